#pragma once
// Random bytes from the system's secure source (POSIX: OpenSSL's generator; Windows:
// BCryptGenRandom), for keys, nonces and sign-in tokens.

#include <span>

namespace murmel::platform {

// Fills `out`; false when the system gives no random bytes (then `out` must not be used).
bool fill_random(std::span<unsigned char> out);

}  // namespace murmel::platform
