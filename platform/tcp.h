#pragma once
// TCP on the loopback interface, non-blocking, with a readiness poller: what the service's HTTP
// component needs from the operating system, and nothing more.
//
// Thread safety: a Socket is used by one thread at a time, except that different threads may
// read and write the same socket. A Poller may be changed (add, rearm, remove) from any thread
// while one thread waits on it. A Wakeup may be signalled from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/handle.h"

namespace murmel::platform {

// An owned socket; closed on destruction. Invalid when default-constructed or moved from.
class Socket {
 public:
  Socket() = default;
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool valid() const { return handle_ != kNoHandle; }
  // The system's handle, for the poller; never closed by the caller.
  NativeHandle handle() const { return handle_; }

 private:
  friend struct SocketAccess;
  explicit Socket(NativeHandle handle) : handle_(handle) {}
  NativeHandle handle_ = kNoHandle;
};

// Listens on exactly 127.0.0.1:`port` (0: a free port of the system's choice), non-blocking.
// The port is this socket's alone: a second listener on it fails, whoever opens it (POSIX:
// SO_REUSEADDR, so a port in TIME_WAIT can be taken again, never SO_REUSEPORT; Windows:
// SO_EXCLUSIVEADDRUSE, without which another program could bind the same port). The error
// is "127.0.0.1:<port>에 바인드할 수 없습니다: <system message>".
Result<Socket> listen_loopback(std::uint16_t port);

// The local port a socket is bound to (0 when it cannot be read).
std::uint16_t local_port(const Socket& socket);

struct Accepted {
  Socket socket;     // non-blocking, TCP_NODELAY on
  std::string peer;  // the remote address as text (IPv4 dotted, or IPv6)
};

enum class AcceptOutcome {
  kAccepted,
  kNoneWaiting,   // nothing in the backlog right now
  kOutOfHandles,  // the process or the system has no descriptors left; retry later
  kFailed,        // this one connection failed (the client gave up); try the next
};

// Accepts one pending connection from a listener made by listen_loopback.
AcceptOutcome accept_connection(const Socket& listener, Accepted& accepted);

// A blocking client connection to 127.0.0.1:`port` (tests and probes). Non-blocking is not set.
// `source`, when given, is the local address to connect from (another 127.x.y.z, to stand for
// another peer).
Result<Socket> connect_loopback(std::uint16_t port, std::string_view source = {});

struct IoResult {
  enum class Kind { kData, kWouldBlock, kEnd, kError } kind;
  std::size_t bytes = 0;  // with kData
};

// One read of at most `buffer.size()` bytes. kEnd: the peer closed its side.
IoResult read_some(const Socket& socket, std::span<char> buffer);

// Writes every byte of `pieces`, in order, waiting for room when the socket is full. Gives up
// (false) when the peer goes away or no byte can be written for `stall_ms` milliseconds.
bool write_all(const Socket& socket, std::span<const std::string_view> pieces, int stall_ms);

// Whether the whole of `bytes` could be written right now without waiting. A partial write
// counts as a failure (the connection is then unusable for HTTP anyway).
bool write_now(const Socket& socket, std::string_view bytes);

// Whether the socket has something to read (data, end of stream or an error) within
// `timeout_ms` milliseconds.
bool wait_readable(const Socket& socket, int timeout_ms);

// Ends the sending side (the peer reads end-of-stream) while still allowing reads.
void shutdown_sending(const Socket& socket);

// How many sockets this process may hold open, after raising that limit toward `wanted` as far
// as the system allows; never lowered, and only read when `wanted` is 0. An unlimited limit reads
// as SIZE_MAX. (POSIX: the soft RLIMIT_NOFILE, raised toward the hard one.)
std::size_t descriptor_limit(std::size_t wanted = 0);

// Readiness notification over many sockets. Every registration but a repeating one is one-shot:
// after a socket is reported, it stays silent until rearmed, so that exactly one thread handles
// each readiness.
class Poller {
 public:
  static Result<Poller> create();
  Poller(Poller&& other) noexcept;
  Poller& operator=(Poller&&) = delete;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  ~Poller();

  struct Event {
    std::uint64_t token = 0;
  };

  // Watch `socket` for readability (or end-of-stream, or error) once; `token` comes back in the
  // event. `repeat` keeps the registration armed after each report (for listeners and wakeups).
  Status add(NativeHandle handle, std::uint64_t token, bool repeat = false);
  // Arms a one-shot registration again.
  Status rearm(NativeHandle handle, std::uint64_t token);
  // Stops watching. Call it before closing a watched socket: the system may give the same handle
  // to the next socket it opens.
  void remove(NativeHandle handle);
  // Waits up to `timeout_ms` (-1: forever) and fills `events`; returns how many were filled.
  std::size_t wait(std::span<Event> events, int timeout_ms);

 private:
  explicit Poller(NativeHandle handle) : handle_(handle) {}
  NativeHandle handle_ = kNoHandle;
};

// Wakes a thread that waits in a Poller: signal() makes the wakeup's handle readable until
// drain() is called.
class Wakeup {
 public:
  static Result<Wakeup> create();
  Wakeup(Wakeup&& other) noexcept;
  Wakeup& operator=(Wakeup&&) = delete;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup();

  NativeHandle handle() const { return handle_; }
  void signal();
  void drain();

 private:
  explicit Wakeup(NativeHandle handle) : handle_(handle) {}
  NativeHandle handle_ = kNoHandle;
};

}  // namespace murmel::platform
