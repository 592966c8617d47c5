#pragma once
// What the system names an open file, socket, pipe or other kernel object by: a descriptor on
// POSIX, a HANDLE or SOCKET on Windows. It is held as an integer wide enough for either, so that
// no header of this layer needs a system header.

#include <cstdint>

namespace murmel::platform {

using NativeHandle = std::intptr_t;
// No object: -1 is an invalid descriptor, INVALID_HANDLE_VALUE and INVALID_SOCKET alike.
inline constexpr NativeHandle kNoHandle = -1;

}  // namespace murmel::platform
