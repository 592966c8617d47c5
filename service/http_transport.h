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
// Timeouts (HttpTimeouts) close the connection without an answer, so that a silent or trickling
// client holds nothing for long. A refused request (malformed, too large; see http_parser.h) is
// answered with its status and `Connection: close`, then the rest of what the client sends is read
// and dropped for a while, so that the answer is not lost to a connection reset.

#include <chrono>
#include <cstdint>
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
  void respond(int status, std::string_view content_type, const std::vector<http::Field>& headers,
               std::string_view body);

 private:
  friend class HttpTransport;
  HttpExchange(http_detail::TransportState* state, http_detail::Connection* connection,
               http::Request request);

  http_detail::TransportState* state_;  // null once answered or moved from
  http_detail::Connection* connection_;
  http::Request request_;
};

// Deadlines are checked four times a second, so a connection may outlive one by that much.
struct HttpTimeouts {
  // No byte of a next request, on a new connection or after an answer.
  std::chrono::milliseconds idle{5000};
  // A head not complete this long after its first byte; a body with no progress for this long.
  std::chrono::milliseconds request{10000};
  // After a refusal or a closing answer, how long the rest of the input is read and dropped.
  std::chrono::milliseconds linger{2000};
};

class HttpTransport {
 public:
  // Binds 127.0.0.1:`port` (0: a free port) and starts the component's thread. The error is
  // the bind failure in words, naming the port.
  static Result<std::unique_ptr<HttpTransport>> start(std::uint16_t port,
                                                      const HttpTimeouts& timeouts = {});

  // Stops, then closes every connection. Every exchange must have been answered or dropped.
  ~HttpTransport();

  std::uint16_t port() const { return port_; }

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
