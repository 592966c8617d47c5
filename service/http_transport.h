#pragma once
// The service's HTTP/1.1 component. One thread of its own accepts connections on 127.0.0.1 and
// reads requests off them; each complete request joins one first-in-first-out queue, from which
// the threads that call next_request() take it; the taker writes the answer, and the connection
// is then watched for its next request again.
//
// A connection carries one request at a time: bytes a client sends ahead (pipelining) stay
// buffered, unread, until the current answer is written. So an idle or slow client costs no
// worker, and requests of many connections are served in the order they became complete.
//
// Each request has an absolute deadline: its head and its body must be in within
// HttpTimeouts::request of its first byte, however steadily the bytes trickle; a connection
// without a request in progress is closed after HttpTimeouts::idle. Both close without an answer.
//
// Connections are capped in total and per peer address (HttpOptions). At a cap the transport keeps
// accepting and closes the connection that matters least instead: the one idle longest, else
// one lingering after a refusal, else the one whose request has been coming in longest. A
// connection whose request is queued or being answered is never closed for a newcomer.
//
// A head that announces a body is shown to HttpOptions::check_head before any byte of the body is
// read; a refusal it returns is answered at once. A refused request (by check_head or by the
// parser: malformed, too large; see http_parser.h) is answered with `Connection: close`, and its
// body is never read into memory: what the client still sends is read and dropped, a few MiB for a
// short while at most, so that the answer is not lost to a connection reset.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "service/http_parser.h"

namespace murmel {

class HttpTransport;
namespace http_detail {
struct Connection;
struct TransportState;
}  // namespace http_detail

// One request taken from the queue, and the means to answer it. Move-only; answer exactly once.
// An exchange dropped unanswered answers 500, so that its connection is never left waiting.
class HttpExchange {
 public:
  HttpExchange(HttpExchange&& other) noexcept;
  HttpExchange& operator=(HttpExchange&&) = delete;
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;
  ~HttpExchange();

  // The remote address as text (IPv4 dotted).
  const std::string& peer() const;
  // Headers and body may be moved out; the answer needs only the method, version and keep-alive.
  http::Request& request() { return request_; }

  // Writes the status line, `content_type` (when not empty), `headers`, Content-Length and,
  // when the connection ends after this answer, `Connection: close`; then the body (none for
  // HEAD). Blocks while the client does not read, up to 5 s, then gives the connection up.
  // True when the whole answer was handed to the connection; false when the client went away or
  // stalled first (or the exchange was answered already).
  bool respond(int status, std::string_view content_type, const std::vector<http::Field>& headers,
               std::string_view body);

 private:
  friend class HttpTransport;
  HttpExchange(http_detail::TransportState* state, http_detail::Connection* connection,
               http::Request request);

  http_detail::TransportState* state_;  // null once answered or moved from
  http_detail::Connection* connection_;
  http::Request request_;
};

// Deadlines are checked four times a second (more often when a timeout is shorter than a
// second), so a connection may outlive one by that much.
struct HttpTimeouts {
  // No byte of a next request, on a new connection or after an answer.
  std::chrono::milliseconds idle{5000};
  // From a request's first byte until its head and its whole body are in: an absolute deadline,
  // not a pause between bytes.
  std::chrono::milliseconds request{10000};
  // After a refusal or a closing answer, how long the rest of the input is read and dropped.
  std::chrono::milliseconds linger{2000};
};

// An answer given without a worker (a refusal of check_head).
struct HttpAnswer {
  int status = 0;
  std::string content_type;
  std::vector<http::Field> headers;
  std::string body;
};

// Judges a complete head whose body is still to come: `head` holds method, target, version and
// headers, its body empty. Returns the refusal to answer, or nullopt to read the body. Called on
// the transport's own thread, so it must be quick and must not block.
using HeadCheck =
    std::function<std::optional<HttpAnswer>(const std::string& peer, const http::Request& head)>;

struct HttpOptions {
  HttpTimeouts timeouts;
  // Open connections at the most, in total and from one peer address. A total of 0 takes
  // default_connection_caps() of the process's descriptor limit; a per-peer cap of 0 is three
  // quarters of the total in force.
  std::size_t max_connections = 0;
  std::size_t max_per_peer = 0;
  http::Limits limits;
  HeadCheck check_head;  // empty: every body is read
};

struct ConnectionCaps {
  std::size_t total = 0;
  std::size_t per_peer = 0;
};

// Caps that fit a process allowed `descriptor_limit` open descriptors: the total keeps an eighth
// of them and 128 more for the rest of the program (database files, logs, pipes), with 16384 at
// the most; one peer may hold three quarters of the total.
ConnectionCaps default_connection_caps(std::size_t descriptor_limit);

class HttpTransport {
 public:
  // Binds 127.0.0.1:`port` (0: a free port) and starts the component's thread. The error is
  // the bind failure in words, naming the port.
  static Result<std::unique_ptr<HttpTransport>> start(std::uint16_t port, HttpOptions options = {});

  // Stops, then closes every connection. Every exchange must have been answered or dropped.
  ~HttpTransport();

  std::uint16_t port() const { return port_; }
  // The caps in force (the defaults resolved).
  ConnectionCaps caps() const;

  // Blocks until a complete request is ready and returns it, oldest first; nullopt once the
  // transport is stopped. Safe to call from several threads.
  std::optional<HttpExchange> next_request();

  // Stops accepting and reading, and wakes every next_request() with nullopt. Exchanges already
  // taken may still be answered. Idempotent.
  void stop();

 private:
  explicit HttpTransport(std::unique_ptr<http_detail::TransportState> state);

  std::unique_ptr<http_detail::TransportState> state_;
  std::uint16_t port_ = 0;
};

}  // namespace murmel
