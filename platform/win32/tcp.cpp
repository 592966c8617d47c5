#include "platform/tcp.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/win32/wide.h"
#include "platform/win32/winsock.h"

namespace murmel::platform {

struct SocketAccess {
  static Socket wrap(SOCKET handle) { return Socket(static_cast<NativeHandle>(handle)); }
};

namespace {

SOCKET native(NativeHandle handle) {
  return static_cast<SOCKET>(handle);
}

Socket wrap(SOCKET handle) {
  return SocketAccess::wrap(handle);
}

void close_handle(NativeHandle& handle) {
  if (handle != kNoHandle) ::closesocket(native(handle));
  handle = kNoHandle;
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::string peer_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) return text;
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) return text;
  }
  return "";
}

bool set_non_blocking(SOCKET socket) {
  u_long yes = 1;
  return ::ioctlsocket(socket, FIONBIO, &yes) == 0;
}

void set_no_delay(SOCKET socket) {
  BOOL yes = TRUE;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

// WSAPoll once over one socket; the revents, 0 on a time-out, -1 on a failure.
int poll_one(SOCKET socket, short events, int timeout_ms) {
  WSAPOLLFD entry{socket, events, 0};
  const int polled = ::WSAPoll(&entry, 1, timeout_ms);
  if (polled < 0) return -1;
  return polled == 0 ? 0 : entry.revents;
}

// A UDP socket on 127.0.0.1 connected to itself: what it sends to itself makes it readable, so a
// thread that waits in WSAPoll can be woken through it (Windows has no eventfd that WSAPoll
// could watch). Non-blocking both ways.
Result<SOCKET> self_connected_datagram_socket() {
  MURMEL_RETURN_IF_ERROR(winsock_ready());
  SOCKET socket = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return error(system_message(::WSAGetLastError()));
  sockaddr_in address = loopback_address(0);
  int size = sizeof address;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !set_non_blocking(socket)) {
    const int code = ::WSAGetLastError();
    ::closesocket(socket);
    return error(system_message(code));
  }
  return socket;
}

void send_wake_byte(SOCKET socket) {
  // A full buffer (never in practice) still leaves the socket readable, which is all we need.
  const char one = 1;
  ::send(socket, &one, 1, 0);
}

void drain_datagrams(SOCKET socket) {
  char buffer[64];
  // Each signal is one datagram; a datagram larger than the buffer still counts as read.
  for (int i = 0; i < 4096; ++i) {
    if (::recv(socket, buffer, sizeof buffer, 0) < 0 && ::WSAGetLastError() != WSAEMSGSIZE) return;
  }
}

}  // namespace

Status winsock_ready() {
  // Once per process; the function-local static makes concurrent first calls wait for the one
  // that starts it. Never cleaned up: sockets live until the process ends.
  static const int started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return error(system_message(static_cast<DWORD>(started)));
  return {};
}

Socket::Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close_handle(handle_);
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

Socket::~Socket() {
  close_handle(handle_);
}

Result<Socket> listen_loopback(std::uint16_t port) {
  auto failure = [port](int code) {
    return error("127.0.0.1:" + std::to_string(port) +
                 "에 바인드할 수 없습니다: " + system_message(static_cast<DWORD>(code)));
  };
  if (auto ready = winsock_ready(); !ready) {
    return error("127.0.0.1:" + std::to_string(port) + "에 바인드할 수 없습니다: " + ready.error());
  }
  // Not inheritable: a child process holding a copy would keep the port after the service ends.
  Socket socket = wrap(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!socket.valid()) return failure(::WSAGetLastError());
  const SOCKET handle = native(socket.handle());
  // Without it, another program could bind the same port (SO_REUSEADDR on Windows even lets it
  // take over a port in use). A port whose old connections linger in TIME_WAIT can still be
  // taken on Windows without SO_REUSEADDR.
  BOOL yes = TRUE;
  if (::setsockopt(handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                   sizeof yes) != 0) {
    return failure(::WSAGetLastError());
  }
  sockaddr_in address = loopback_address(port);
  if (::bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(handle, SOMAXCONN) != 0 || !set_non_blocking(handle)) {
    return failure(::WSAGetLastError());
  }
  return socket;
}

std::uint16_t local_port(const Socket& socket) {
  sockaddr_in address{};
  int size = sizeof address;
  if (::getsockname(native(socket.handle()), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

AcceptOutcome accept_connection(const Socket& listener, Accepted& accepted) {
  sockaddr_storage address{};
  int size = sizeof address;
  SOCKET handle = ::accept(native(listener.handle()), reinterpret_cast<sockaddr*>(&address), &size);
  if (handle == INVALID_SOCKET) {
    switch (::WSAGetLastError()) {
      case WSAEWOULDBLOCK:
        return AcceptOutcome::kNoneWaiting;
      case WSAEMFILE:
      case WSAENOBUFS:
        return AcceptOutcome::kOutOfHandles;
      default:
        return AcceptOutcome::kFailed;
    }
  }
  accepted.socket = wrap(handle);
  // An accepted socket takes the listener's non-blocking mode, but not its inheritance flag.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
  if (!set_non_blocking(handle)) return AcceptOutcome::kFailed;
  // Responses leave in one write, but a client that sends a request in pieces would otherwise
  // meet Nagle's algorithm on its next response and wait for a delayed acknowledgement.
  set_no_delay(handle);
  accepted.peer = peer_text(address);
  return AcceptOutcome::kAccepted;
}

Result<Socket> connect_loopback(std::uint16_t port, std::string_view source) {
  MURMEL_RETURN_IF_ERROR(winsock_ready());
  Socket socket = wrap(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!socket.valid()) return error(system_message(::WSAGetLastError()));
  const SOCKET handle = native(socket.handle());
  if (!source.empty()) {
    sockaddr_in from = loopback_address(0);
    if (::inet_pton(AF_INET, std::string(source).c_str(), &from.sin_addr) != 1) {
      return error("not an IPv4 address: " + std::string(source));
    }
    if (::bind(handle, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      return error(system_message(::WSAGetLastError()));
    }
  }
  sockaddr_in address = loopback_address(port);
  if (::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return error(system_message(::WSAGetLastError()));
  }
  set_no_delay(handle);
  return socket;
}

IoResult read_some(const Socket& socket, std::span<char> buffer) {
  const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  const int n = ::recv(native(socket.handle()), buffer.data(), size, 0);
  if (n > 0) return {IoResult::Kind::kData, static_cast<std::size_t>(n)};
  if (n == 0) return {IoResult::Kind::kEnd};
  if (::WSAGetLastError() == WSAEWOULDBLOCK) return {IoResult::Kind::kWouldBlock};
  return {IoResult::Kind::kError};
}

bool write_all(const Socket& socket, std::span<const std::string_view> pieces, int stall_ms) {
  std::vector<WSABUF> buffers;
  buffers.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    // A WSABUF holds at most 4 GiB - 1; larger pieces go in several.
    while (!piece.empty()) {
      const std::size_t part = std::min<std::size_t>(piece.size(), 1u << 30);
      buffers.push_back({static_cast<ULONG>(part), const_cast<char*>(piece.data())});
      piece.remove_prefix(part);
    }
  }
  const SOCKET handle = native(socket.handle());
  std::size_t first = 0;
  while (first < buffers.size()) {
    DWORD sent = 0;
    if (::WSASend(handle, buffers.data() + first, static_cast<DWORD>(buffers.size() - first), &sent,
                  0, nullptr, nullptr) != 0) {
      if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
      const int revents = poll_one(handle, POLLWRNORM, stall_ms);
      if (revents <= 0 || (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
      continue;
    }
    std::size_t written = sent;
    while (first < buffers.size() && written >= buffers[first].len) {
      written -= buffers[first].len;
      ++first;
    }
    if (written > 0) {
      buffers[first].buf += written;
      buffers[first].len -= static_cast<ULONG>(written);
    }
  }
  return true;
}

bool write_now(const Socket& socket, std::string_view bytes) {
  // Windows has no MSG_DONTWAIT: this relies on the socket being non-blocking, as every accepted
  // one is. On a blocking socket (connect_loopback's) it waits for room instead.
  const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
  const int n = ::send(native(socket.handle()), bytes.data(), size, 0);
  return n >= 0 && static_cast<std::size_t>(n) == bytes.size();
}

bool wait_readable(const Socket& socket, int timeout_ms) {
  return poll_one(native(socket.handle()), POLLRDNORM, timeout_ms) > 0;
}

void shutdown_sending(const Socket& socket) {
  ::shutdown(native(socket.handle()), SD_SEND);
}

std::size_t descriptor_limit(std::size_t) {
  // Windows limits sockets by memory, not by a count per process that could be raised; what a
  // process can hold at most is its handle table's size, 2^24 handles.
  return std::size_t{1} << 24;
}

// The Windows poller: WSAPoll has no registration of its own, so the registrations live here and
// each wait polls the armed ones, plus a datagram socket through which a change made by another
// thread wakes the waiter (its next WSAPoll then sees the change). The Poller's handle holds a
// pointer to this state.
struct PollerState {
  struct Registration {
    std::uint64_t token = 0;
    bool repeat = false;
    bool armed = true;
  };

  SOCKET wake = INVALID_SOCKET;
  std::mutex mutex;
  std::condition_variable poll_done;
  std::unordered_map<SOCKET, Registration> registrations;
  // The thread in WSAPoll right now (none: a default id), the sockets it polls, and how many
  // WSAPoll calls have returned, so that remove can wait for the one that still holds a socket.
  std::thread::id waiter;
  std::vector<SOCKET> polled;
  std::uint64_t polls_done = 0;
  bool wake_sent = false;

  ~PollerState() {
    if (wake != INVALID_SOCKET) ::closesocket(wake);
  }

  // Called with the mutex held, after a change: a wait in progress must poll again to see it.
  void wake_waiter() {
    if (waiter != std::thread::id() && waiter != std::this_thread::get_id() && !wake_sent) {
      wake_sent = true;
      send_wake_byte(wake);
    }
  }
};

namespace {

PollerState& state_of(NativeHandle handle) {
  return *reinterpret_cast<PollerState*>(handle);
}

}  // namespace

Result<Poller> Poller::create() {
  MURMEL_ASSIGN_OR_RETURN(SOCKET wake, self_connected_datagram_socket());
  auto* state = new PollerState();
  state->wake = wake;
  return Poller(reinterpret_cast<NativeHandle>(state));
}

Poller::Poller(Poller&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

Poller::~Poller() {
  if (handle_ != kNoHandle) delete &state_of(handle_);
}

Status Poller::add(NativeHandle handle, std::uint64_t token, bool repeat) {
  PollerState& state = state_of(handle_);
  std::lock_guard lock(state.mutex);
  // Like epoll: a socket is registered once.
  if (!state.registrations.try_emplace(native(handle), token, repeat, true).second) {
    return error(system_message(WSAEINVAL));
  }
  state.wake_waiter();
  return {};
}

Status Poller::rearm(NativeHandle handle, std::uint64_t token) {
  PollerState& state = state_of(handle_);
  std::lock_guard lock(state.mutex);
  auto found = state.registrations.find(native(handle));
  if (found == state.registrations.end()) return error(system_message(WSAENOTSOCK));
  found->second = {token, false, true};
  state.wake_waiter();
  return {};
}

void Poller::remove(NativeHandle handle) {
  PollerState& state = state_of(handle_);
  std::unique_lock lock(state.mutex);
  if (state.registrations.erase(native(handle)) == 0) return;
  // The caller closes the socket next. Closing a socket that another thread's WSAPoll still
  // watches is undefined, so wait until that poll has returned.
  if (state.waiter != std::thread::id() && state.waiter != std::this_thread::get_id() &&
      std::ranges::find(state.polled, native(handle)) != state.polled.end()) {
    state.wake_waiter();
    const std::uint64_t done = state.polls_done;
    state.poll_done.wait(lock, [&] { return state.polls_done != done; });
  }
}

std::size_t Poller::wait(std::span<Event> events, int timeout_ms) {
  PollerState& state = state_of(handle_);
  std::vector<WSAPOLLFD> entries;
  {
    std::lock_guard lock(state.mutex);
    entries.reserve(state.registrations.size() + 1);
    entries.push_back({state.wake, POLLRDNORM, 0});
    state.polled.clear();
    for (const auto& [socket, registration] : state.registrations) {
      if (!registration.armed) continue;
      entries.push_back({socket, POLLRDNORM, 0});
      state.polled.push_back(socket);
    }
    state.waiter = std::this_thread::get_id();
  }
  const int polled = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), timeout_ms);
  std::size_t count = 0;
  {
    std::lock_guard lock(state.mutex);
    state.waiter = std::thread::id();
    state.polled.clear();
    ++state.polls_done;
    if (polled < 0) {
      // A socket closed without being removed first makes every WSAPoll fail; epoll would
      // forget it. Drop it, so that the caller's loop does not spin.
      for (std::size_t i = 1; i < entries.size(); ++i) {
        int type = 0;
        int size = sizeof type;
        if (::getsockopt(entries[i].fd, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                         &size) != 0) {
          state.registrations.erase(entries[i].fd);
        }
      }
    } else if (polled > 0) {
      if (entries[0].revents != 0) {
        drain_datagrams(state.wake);
        state.wake_sent = false;
      }
      for (std::size_t i = 1; i < entries.size() && count < events.size(); ++i) {
        if (entries[i].revents == 0) continue;
        // Removed while the poll ran: not reported. (Removed and added again under the same
        // handle, it may be reported once too often; a read then finds nothing and rearms.)
        auto found = state.registrations.find(entries[i].fd);
        if (found == state.registrations.end() || !found->second.armed) continue;
        if (!found->second.repeat) found->second.armed = false;
        events[count++].token = found->second.token;
      }
    }
  }
  state.poll_done.notify_all();
  return count;
}

Result<Wakeup> Wakeup::create() {
  MURMEL_ASSIGN_OR_RETURN(SOCKET socket, self_connected_datagram_socket());
  return Wakeup(static_cast<NativeHandle>(socket));
}

Wakeup::Wakeup(Wakeup&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

Wakeup::~Wakeup() {
  close_handle(handle_);
}

void Wakeup::signal() {
  send_wake_byte(native(handle_));
}

void Wakeup::drain() {
  drain_datagrams(native(handle_));
}

}  // namespace murmel::platform
