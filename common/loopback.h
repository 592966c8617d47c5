#pragma once
// Whether the other end of an accepted connection is this PC. The one answer for every listener:
// the service and the sign-in's callback listener refuse anyone else.
//
// Other questions about "this PC" have their own homes, because their inputs differ: the host of
// an outgoing address (ai/transport.h, is_loopback_host) and a host the user typed
// (ai/settings.h, is_local_host).

#include <string_view>

namespace murmel {

// Four dot-separated decimal numbers of 1 to 3 digits, each at most 255, the first one 127.
bool is_loopback_ipv4(std::string_view text);

// A peer address as the system writes it (dotted IPv4, or IPv6 text): IPv4 127.0.0.0/8 or exactly
// ::1. IPv4-mapped IPv6 forms and other spellings of ::1 do not count: the listeners bind IPv4
// 127.0.0.1 only, so such a peer is not what it seems.
bool is_loopback_peer(std::string_view peer);

}  // namespace murmel
