#include "platform/net.h"

#include <winsock2.h>

#include "platform/win32/winsock.h"

namespace murmel::platform {

bool can_bind_loopback(std::uint16_t port) {
  if (!winsock_ready()) return false;
  SOCKET socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return false;
  // Exclusive, as the service's own listener is: the bind then fails for a port any other socket
  // holds, also one bound to every address, where a plain bind of 127.0.0.1 could succeed.
  BOOL yes = TRUE;
  ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::listen(socket, 1) == 0;
  ::closesocket(socket);
  return ok;
}

}  // namespace murmel::platform
