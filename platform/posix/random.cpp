/*
 * Fills a buffer with OpenSSL random bytes, in pieces of at most INT_MAX, since RAND_bytes takes
 * an int length.
 */
#include "platform/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace murmel::platform {

bool fill_random(std::span<unsigned char> out) {
  while (!out.empty()) {
    const std::size_t part = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(part)) != 1) return false;
    out = out.subspan(part);
  }
  return true;
}

}  // namespace murmel::platform
