#pragma once
// Incremental parsing of HTTP/1.0 and HTTP/1.1 requests as the loopback service receives them:
// bytes go in as they arrive, in pieces of any size; complete requests come out one at a time.
// No I/O and no threads: the caller owns the connection.
//
// What is accepted (and why where it is not obvious):
//   - the request line `method SP target SP HTTP/1.x`; any token is a method (the router answers
//     methods it does not serve); the target is kept byte for byte; empty lines before it are
//     skipped, as clients may send a stray CRLF after a previous body;
//   - lines may end in CRLF or a bare LF;
//   - header values lose surrounding spaces and tabs; names keep their case; order is kept;
//     line folding and control characters are refused;
//   - a body is framed by Content-Length (repeats must agree) or by `Transfer-Encoding: chunked`
//     (HTTP/1.1 only, never together with Content-Length, no other coding); chunk extensions and
//     trailers are read and dropped; without either header the body is empty;
//   - exactly one `Host` in HTTP/1.1, at most one in HTTP/1.0 (RFC 9112, 3.2);
//   - keep-alive: HTTP/1.1 unless `Connection: close`, HTTP/1.0 only with `Connection:
//     keep-alive`.
// A refusal carries the status to answer before closing the connection: 400 malformed (a missing
// or repeated Host among them), 413 body over the limit (announced by Content-Length: refused as
// soon as the head is in), 414 request line over the limit, 431 head over its size or field count,
// 501 a transfer coding other than chunked, 505 an HTTP major version other than 1.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murmel::http {

using Field = std::pair<std::string, std::string>;

struct Limits {
  std::size_t request_line = 16 * 1024;  // bytes of the request line, its line end excluded
  std::size_t head = 64 * 1024;          // the whole head: lines, line ends and the empty line
  std::size_t fields = 100;              // header lines
  std::size_t body = 64 * 1024 * 1024;   // decoded body bytes
};

struct Request {
  std::string method;
  std::string target;  // as sent, not decoded
  int minor_version = 1;
  std::vector<Field> headers;  // in arrival order
  std::string body;
  bool keep_alive = true;  // whether the connection may carry another request after this one
};

class RequestParser {
 public:
  enum class Phase {
    kIdle,      // no byte of the next request yet
    kHead,      // inside the request line or the headers
    kBody,      // head complete, body bytes still to come
    kComplete,  // a whole request is ready: take() it
    kFailed,    // refused: answer failure_status() and close
  };

  explicit RequestParser(const Limits& limits = {}) : limits_(limits) {}

  // Consumes bytes from the front of `bytes` and returns how many it took. Stops at the end of a
  // complete request, so the rest (a pipelined next request) stays with the caller; takes nothing
  // once complete or failed. Also stops at the end of a head that announces a body (phase kBody,
  // nothing of the body taken yet), so that the caller can judge the head before reading on: the
  // next feed() takes the body.
  std::size_t feed(std::string_view bytes);

  Phase phase() const { return phase_; }
  // The request as far as it has come: method, target, version and headers once the head is
  // complete (phases kBody and kComplete), the body so far.
  const Request& head() const { return request_; }
  // 400, 413, 414, 431, 501 or 505 once failed.
  int failure_status() const { return failure_status_; }
  // Whether the client waits for `100 Continue` before it sends the body still to come (an
  // HTTP/1.1 head with `Expect: 100-continue` and a body, phase kBody).
  bool expects_continue() const { return phase_ == Phase::kBody && expect_continue_; }

  // The complete request; the parser is then idle, ready for the next one. Only in kComplete.
  Request take();

 private:
  enum class BodyFraming { kNone, kLength, kChunkSize, kChunkData, kChunkEnd, kTrailer };

  // Moves bytes into line_ up to and including the next LF, `most` bytes at the most. True when
  // line_ holds a whole line (its line end removed); false when the bytes ran out first.
  bool take_line(std::string_view bytes, std::size_t& at, std::size_t most = SIZE_MAX);
  bool too_long(bool whole, std::size_t most) const;
  void head_line();
  void finish_head();
  void body_bytes(std::string_view bytes, std::size_t& at);
  void chunk_size_line();
  void fail(int status);

  Limits limits_;
  Phase phase_ = Phase::kIdle;
  int failure_status_ = 0;
  Request request_;
  bool request_line_seen_ = false;
  bool expect_continue_ = false;
  std::size_t head_bytes_ = 0;
  std::string line_;
  BodyFraming framing_ = BodyFraming::kNone;
  std::size_t remaining_ = 0;  // body bytes of the current Content-Length body or chunk
};

}  // namespace murmel::http
