/*
 * Wraps POSIX TCP sockets on the IPv4 loopback address, an epoll-based Poller and an eventfd-based
 * Wakeup. Each one owns a single descriptor, closes it on destruction and hands it over on a move,
 * leaving -1 behind. A server opens a listener with listen_loopback and registers descriptors with
 * Poller::add under a 64-bit token. After each wait it accepts or reads with read_some, and must
 * call rearm on one-shot registrations before they report again. Listening and accepted sockets
 * are non-blocking, so write_all polls for writability when the send buffer fills, while write_now
 * gives up.
 */
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace murmel::platform {

// Builds a Socket from a raw descriptor on behalf of the functions in this file; the anonymous
// wrap below forwards to it.
struct SocketAccess {
  static Socket wrap(int handle) { return Socket(handle); }
};

namespace {

Socket wrap(int handle) {
  return SocketAccess::wrap(handle);
}

// Closes only a valid descriptor and always leaves -1, so a second call, as from a destructor
// after a move, closes nothing.
void close_handle(NativeHandle& handle) {
  if (handle >= 0) ::close(handle);
  handle = -1;
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Formats an IPv4 or IPv6 peer address; any other family, or a failed conversion, gives an empty
// string. The buffer is sized for the longer IPv6 form.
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

// Only read readiness is watched. Without repeat the registration is one-shot: after one report
// epoll disables it until Poller::rearm modifies it again.
std::uint32_t epoll_flags(bool repeat) {
  return EPOLLIN | (repeat ? 0u : static_cast<std::uint32_t>(EPOLLONESHOT));
}

}  // namespace

Socket::Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  // The self-check keeps a socket from closing its own descriptor and then taking back -1.
  if (this != &other) {
    close_handle(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Socket::~Socket() {
  close_handle(handle_);
}

// Port 0 lets the system choose, which local_port then reports. On any failure the socket's
// destructor closes the descriptor, and the message carries errno's text.
Result<Socket> listen_loopback(std::uint16_t port) {
  auto failure = [port](int code) {
    return error("127.0.0.1:" + std::to_string(port) +
                 "에 바인드할 수 없습니다: " + std::strerror(code));
  };
  Socket socket = wrap(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return failure(errno);
  // Lets a restarted service take its port back from connections still in TIME_WAIT. Not
  // SO_REUSEPORT: that would let a second copy of the program share the port.
  int yes = 1;
  ::setsockopt(socket.handle(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address = loopback_address(port);
  // listen runs only when bind succeeded, so errno belongs to whichever call failed.
  if (::bind(socket.handle(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.handle(), SOMAXCONN) != 0) {
    return failure(errno);
  }
  return socket;
}

std::uint16_t local_port(const Socket& socket) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  // 0 doubles as the failure value.
  if (::getsockname(socket.handle(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

// Accepts one pending connection without blocking; accepted is changed only on success. Running
// out of descriptors or memory is reported as its own outcome, apart from other failures.
AcceptOutcome accept_connection(const Socket& listener, Accepted& accepted) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  int handle = ::accept4(listener.handle(), reinterpret_cast<sockaddr*>(&address), &size,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (handle < 0) {
    switch (errno) {
      // The #if keeps platforms where EWOULDBLOCK equals EAGAIN from getting a duplicate case
      // label, which would not compile.
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        return AcceptOutcome::kNoneWaiting;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        return AcceptOutcome::kOutOfHandles;
      default:
        return AcceptOutcome::kFailed;
    }
  }
  accepted.socket = wrap(handle);
  // Responses leave in one write, but a client that sends a request in pieces would otherwise
  // meet Nagle's algorithm on its next response and wait for a delayed acknowledgement.
  int yes = 1;
  ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  accepted.peer = peer_text(address);
  return AcceptOutcome::kAccepted;
}

// Unlike the listener, this socket blocks, so connect waits for the handshake. An empty source
// leaves the local address to the system.
Result<Socket> connect_loopback(std::uint16_t port, std::string_view source) {
  Socket socket = wrap(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return error(std::strerror(errno));
  if (!source.empty()) {
    // Port 0 here means any local port; inet_pton then overwrites the loopback address with
    // source.
    sockaddr_in from = loopback_address(0);
    if (::inet_pton(AF_INET, std::string(source).c_str(), &from.sin_addr) != 1) {
      return error("not an IPv4 address: " + std::string(source));
    }
    if (::bind(socket.handle(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      return error(std::strerror(errno));
    }
  }
  sockaddr_in address = loopback_address(port);
  if (::connect(socket.handle(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return error(std::strerror(errno));
  }
  int yes = 1;
  ::setsockopt(socket.handle(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return socket;
}

// A zero-byte recv means the peer closed its sending side (kEnd), and interrupted calls are
// retried. An empty buffer also makes recv return 0, so buffer must not be empty.
IoResult read_some(const Socket& socket, std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::recv(socket.handle(), buffer.data(), buffer.size(), 0);
    if (n > 0) return {IoResult::Kind::kData, static_cast<std::size_t>(n)};
    if (n == 0) return {IoResult::Kind::kEnd};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::Kind::kWouldBlock};
    return {IoResult::Kind::kError};
  }
}

// Sends all pieces with gather writes, looping over partial sends. On a full send buffer it waits
// up to stall_ms for writability, so a client that stops reading ends the call with false rather
// than blocking it forever. With no non-empty piece it returns true at once.
bool write_all(const Socket& socket, std::span<const std::string_view> pieces, int stall_ms) {
  std::vector<iovec> vectors;
  vectors.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    if (!piece.empty()) vectors.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  std::size_t first = 0;
  while (first < vectors.size()) {
    msghdr message{};
    message.msg_iov = vectors.data() + first;
    message.msg_iovlen = vectors.size() - first;
    // MSG_NOSIGNAL: a client that has gone away must not raise SIGPIPE in the service.
    ssize_t n = ::sendmsg(socket.handle(), &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd ready{static_cast<int>(socket.handle()), POLLOUT, 0};
      int polled;
      do {
        polled = ::poll(&ready, 1, stall_ms);
      } while (polled < 0 && errno == EINTR);
      // A poll timeout or failure, or an error or hang-up on the socket, ends the write as failed.
      if (polled <= 0 || (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
      continue;
    }
    auto written = static_cast<std::size_t>(n);
    // Example: pieces of 4 and 6 bytes with n = 7 skip the first (3 left over), then advance the
    // second by 3, leaving its last 3 bytes for the next sendmsg.
    while (first < vectors.size() && written >= vectors[first].iov_len) {
      written -= vectors[first].iov_len;
      ++first;
    }
    if (written > 0) {
      vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + written;
      vectors[first].iov_len -= written;
    }
  }
  return true;
}

// A single non-blocking send that counts as success only if every byte left at once; a partial
// send returns false even though part of bytes was sent.
bool write_now(const Socket& socket, std::string_view bytes) {
  ssize_t n;
  do {
    n = ::send(socket.handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n >= 0 && static_cast<std::size_t>(n) == bytes.size();
}

// Also true when the socket has hung up or failed, since poll reports those without being asked; a
// timeout or a failed poll gives false.
bool wait_readable(const Socket& socket, int timeout_ms) {
  pollfd ready{static_cast<int>(socket.handle()), POLLIN, 0};
  int polled;
  do {
    polled = ::poll(&ready, 1, timeout_ms);
  } while (polled < 0 && errno == EINTR);
  return polled > 0;
}

// Half-closes the socket: the peer reads end of stream, while this side can still read.
void shutdown_sending(const Socket& socket) {
  ::shutdown(socket.handle(), SHUT_WR);
}

// Raises the soft open-file limit toward wanted, capped at the hard limit, and never lowers it.
// Example: soft 1024, hard 4096, wanted 10000 sets and returns 4096; if setrlimit fails, 1024 is
// returned. An unlimited value maps to SIZE_MAX.
std::size_t descriptor_limit(std::size_t wanted) {
  auto as_size = [](rlim_t value) {
    if (value == RLIM_INFINITY || value > std::numeric_limits<std::size_t>::max()) {
      return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(value);
  };
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;  // the usual default
  if (wanted > as_size(limit.rlim_cur) && limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur =
        as_size(limit.rlim_max) < wanted ? limit.rlim_max : static_cast<rlim_t>(wanted);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return as_size(limit.rlim_cur);
}

Result<Poller> Poller::create() {
  int handle = ::epoll_create1(EPOLL_CLOEXEC);
  if (handle < 0) return error(std::strerror(errno));
  return Poller(handle);
}

Poller::Poller(Poller&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Poller::~Poller() {
  close_handle(handle_);
}

Status Poller::add(NativeHandle handle, std::uint64_t token, bool repeat) {
  epoll_event event{};
  event.events = epoll_flags(repeat);
  event.data.u64 = token;
  if (::epoll_ctl(handle_, EPOLL_CTL_ADD, handle, &event) != 0) return error(std::strerror(errno));
  return {};
}

// Re-enables a handle that has reported, with the same or a new token; a repeating registration
// becomes one-shot.
Status Poller::rearm(NativeHandle handle, std::uint64_t token) {
  epoll_event event{};
  event.events = epoll_flags(false);
  event.data.u64 = token;
  if (::epoll_ctl(handle_, EPOLL_CTL_MOD, handle, &event) != 0) return error(std::strerror(errno));
  return {};
}

// Failures, such as removing a handle never added, are ignored.
void Poller::remove(NativeHandle handle) {
  ::epoll_ctl(handle_, EPOLL_CTL_DEL, handle, nullptr);
}

// Takes at most 256 ready registrations per call, or fewer if events is shorter, and passes on
// only their tokens, not which readiness fired. An empty events span gives capacity 0, which
// epoll_wait rejects, so 0 is returned.
std::size_t Poller::wait(std::span<Event> events, int timeout_ms) {
  std::array<epoll_event, 256> ready;
  int capacity = static_cast<int>(std::min(events.size(), ready.size()));
  int n = ::epoll_wait(handle_, ready.data(), capacity, timeout_ms);
  if (n <= 0) return 0;  // timeout, or EINTR: the caller loops anyway
  for (int i = 0; i < n; ++i)
    events[static_cast<std::size_t>(i)].token = ready[static_cast<std::size_t>(i)].data.u64;
  return static_cast<std::size_t>(n);
}

Result<Wakeup> Wakeup::create() {
  // Starts at zero and does not block, so drain on an unsignalled Wakeup returns at once.
  int handle = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (handle < 0) return error(std::strerror(errno));
  return Wakeup(handle);
}

Wakeup::Wakeup(Wakeup&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Wakeup::~Wakeup() {
  close_handle(handle_);
}

void Wakeup::signal() {
  std::uint64_t one = 1;
  // A full counter (never in practice) still leaves the handle readable, which is all we need.
  [[maybe_unused]] ssize_t n = ::write(handle_, &one, sizeof one);
}

// One read returns and clears the whole counter, so every signal since the last drain is consumed
// together.
void Wakeup::drain() {
  std::uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(handle_, &count, sizeof count);
}

}  // namespace murmel::platform
