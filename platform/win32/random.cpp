#include "platform/random.h"

// <windows.h> first: it declares the types the other system headers use.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>

namespace murmel::platform {

bool fill_random(std::span<unsigned char> out) {
  while (!out.empty()) {
    const std::size_t part = std::min<std::size_t>(out.size(), 0x7FFFFFFF);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(part),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    out = out.subspan(part);
  }
  return true;
}

}  // namespace murmel::platform
