/*
 * Provides the byte-level encodings the sign-in needs as standalone functions. random_token draws
 * 32 secure random bytes and renders them with base64url_encode. pkce_challenge hashes a verifier
 * with SHA-256 before the same encoding, and percent_encode escapes values for forms and queries.
 */
#include "ai/oauth_coding.h"

#include <cstdint>

#include "common/hex.h"
#include "platform/hash.h"
#include "platform/random.h"

namespace murmel {

Status random_bytes(std::span<unsigned char> out) {
  if (!platform::fill_random(out)) return error("보안 난수를 만들지 못했습니다.");
  return {};
}

std::optional<std::string> base64_decode_any(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  // Pushes six bits per character into an accumulator and emits a byte whenever eight are
  // available. For example, "TQ" gives 19 and 16; the accumulator then holds 1232 with 12 bits,
  // emits 1232 >> 4 = 77 and keeps 4 bits.
  for (char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+' || c == '-') {
      value = 62;
    } else if (c == '/' || c == '_') {
      value = 63;
    } else {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  // A single character left over cannot hold a byte.
  if (count >= 6) return std::nullopt;
  return out;
}

Result<std::string> random_token() {
  unsigned char bytes[32];
  MURMEL_RETURN_IF_ERROR(random_bytes(bytes));
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string pkce_challenge(std::string_view verifier) {
  const platform::Sha256Digest digest = platform::Sha256Hasher().digest(verifier);
  return base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      const char byte = static_cast<char>(c);
      out.push_back('%');
      // Each escaped byte becomes three characters, for example a space becomes %20.
      out += hex_encode(std::string_view(&byte, 1), HexCase::kUpper);
    }
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Reserves the unpadded length: 32 bytes give (128 + 2) / 3 = 43 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kAlphabet[(bits >> count) & 0x3F]);
    }
  }
  // A leftover of 2 or 4 bits is shifted up and filled with zero bits to make one last character;
  // no '=' is added.
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
  return out;
}

}  // namespace murmel
