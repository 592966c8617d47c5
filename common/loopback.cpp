/*
 * Decides whether a peer's address text is this PC: dotted IPv4 whose first number is 127, checked
 * part by part, or exactly the IPv6 text ::1.
 */
#include "common/loopback.h"

namespace murmel {

bool is_loopback_ipv4(std::string_view text) {
  int parts = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // Counting parts makes "127.1" and five-part texts fail, while a trailing dot already failed as
  // an empty part.
  return parts == 4;
}

bool is_loopback_peer(std::string_view peer) {
  return peer == "::1" || is_loopback_ipv4(peer);
}

}  // namespace murmel
