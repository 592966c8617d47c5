#include "platform/hash.h"

// <windows.h> first: it declares the types the other system headers use.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <cstdlib>

#include "common/hex.h"

namespace murmel::platform {
namespace {

// BCryptHashData takes a ULONG count; longer input goes in parts.
constexpr std::size_t kMaxPart = 0x7FFFFFFF;

PUCHAR input_bytes(std::string_view bytes) {
  // BCrypt only reads the input, but its signature takes a mutable pointer.
  return reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
}

bool hash_into(BCRYPT_HASH_HANDLE hash, std::string_view bytes, unsigned char* out,
               ULONG out_size) {
  while (!bytes.empty()) {
    const std::size_t part = std::min(bytes.size(), kMaxPart);
    if (!BCRYPT_SUCCESS(BCryptHashData(hash, input_bytes(bytes), static_cast<ULONG>(part), 0))) {
      return false;
    }
    bytes.remove_prefix(part);
  }
  return BCRYPT_SUCCESS(BCryptFinishHash(hash, out, out_size, 0));
}

// An algorithm provider opened once per process: opening one costs far more than hashing a short
// message. Providers may be shared by threads; hash objects may not.
BCRYPT_ALG_HANDLE provider(const wchar_t* algorithm) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0))) return nullptr;
  return handle;
}

// The digest of `bytes`; the system only fails here when out of memory or misconfigured, which
// nothing that hashes could survive either.
template <std::size_t N>
std::string one_shot_hex(BCRYPT_ALG_HANDLE algorithm, std::string_view bytes) {
  unsigned char digest[N];
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (algorithm == nullptr ||
      !BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
    std::abort();
  }
  const bool done = hash_into(hash, bytes, digest, N);
  BCryptDestroyHash(hash);
  if (!done) std::abort();
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), N));
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  static const BCRYPT_ALG_HANDLE algorithm = provider(BCRYPT_SHA256_ALGORITHM);
  return one_shot_hex<32>(algorithm, bytes);
}

std::string sha1_hex(std::string_view bytes) {
  static const BCRYPT_ALG_HANDLE algorithm = provider(BCRYPT_SHA1_ALGORITHM);
  return one_shot_hex<20>(algorithm, bytes);
}

// Its own provider, opened for reusable hashes, and one hash object that finishing resets.
struct Sha256Hasher::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM,
                                                  nullptr, BCRYPT_HASH_REUSABLE_FLAG)) ||
      !BCRYPT_SUCCESS(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0,
                                       BCRYPT_HASH_REUSABLE_FLAG))) {
    std::abort();
  }
}

Sha256Hasher::~Sha256Hasher() = default;

Sha256Digest Sha256Hasher::digest(std::string_view bytes) {
  Sha256Digest out;
  if (!hash_into(state_->hash, bytes, out.data(), static_cast<ULONG>(out.size()))) std::abort();
  return out;
}

}  // namespace murmel::platform
