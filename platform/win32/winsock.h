#pragma once
// Winsock's start-up, shared by the socket code of platform/win32. Only for platform/win32.

#include "common/result.h"

namespace murmel::platform {

// Starts Winsock 2.2 once per process (thread-safe); every function that opens a socket calls it
// first. The error is the system's message.
Status winsock_ready();

}  // namespace murmel::platform
