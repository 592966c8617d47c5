/*
 * Converts SHA-256 digests to and from lower-case hex text, using the common hex helpers.
 */
#include "platform/hash.h"

#include <algorithm>

#include "common/hex.h"

namespace murmel::platform {

std::string digest_hex(const Sha256Digest& digest) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool digest_from_hex(std::string_view hex, Sha256Digest& out) {
  // Rejects the text before decoding, so `out` is left untouched whenever the result is false.
  if (hex.size() != out.size() * 2 || !is_lower_hex(hex)) return false;
  const auto bytes = hex_decode(hex);
  if (!bytes) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

}  // namespace murmel::platform
