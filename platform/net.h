#pragma once

#include <cstdint>

namespace murmel::platform {

// Whether a listening TCP socket can be bound on 127.0.0.1:`port` right now. The socket is closed
// again before returning.
bool can_bind_loopback(std::uint16_t port);

}  // namespace murmel::platform
