// Arbitrary bytes through the service's HTTP request parser, as a client could send them. The
// first byte picks the limits and how the rest is cut into reads; the same bytes are then parsed
// whole and in those pieces, and both must give the same requests and the same refusal. Traps
// when they differ, when the parser takes more than it was given or takes bytes after it has
// finished, or when a request breaks a limit or the shape the service relies on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/http_parser.h"

namespace {

using murmel::http::Limits;
using murmel::http::Request;
using murmel::http::RequestParser;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

struct Outcome {
  std::vector<Request> requests;
  int failure = 0;
  RequestParser::Phase end = RequestParser::Phase::kIdle;
};

bool no_spaces_or_controls(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  return !text.empty();
}

Outcome parse(std::string_view input, std::size_t piece, const Limits& limits) {
  RequestParser parser(limits);
  Outcome outcome;
  std::string pending;
  std::size_t delivered = 0;
  for (;;) {
    std::size_t used = parser.feed(pending);
    require(used <= pending.size());
    pending.erase(0, used);
    if (parser.phase() == RequestParser::Phase::kComplete) {
      require(parser.feed("x") == 0);
      Request request = parser.take();
      require(request.minor_version == 0 || request.minor_version == 1);
      require(no_spaces_or_controls(request.method));
      require(no_spaces_or_controls(request.target));
      require(request.target.size() <= limits.request_line);
      require(request.headers.size() <= limits.fields);
      require(request.body.size() <= limits.body);
      for (const auto& [name, value] : request.headers) {
        require(!name.empty() && name.find(':') == std::string::npos);
        require(value.find_first_of("\r\n") == std::string::npos);
      }
      outcome.requests.push_back(std::move(request));
      require(outcome.requests.size() <= input.size());
      continue;
    }
    if (parser.phase() == RequestParser::Phase::kFailed) {
      require(parser.feed("x") == 0);
      outcome.failure = parser.failure_status();
      require(outcome.failure == 400 || outcome.failure == 413 || outcome.failure == 414 ||
              outcome.failure == 431 || outcome.failure == 501 || outcome.failure == 505);
      outcome.end = parser.phase();
      return outcome;
    }
    // Short of a whole request, the parser keeps nothing back, but for the body after a head
    // that announces one: it stops there so that the head can be judged first.
    if (used > 0 && !pending.empty()) {
      require(parser.phase() == RequestParser::Phase::kBody);
      require(parser.head().body.empty());
      continue;
    }
    require(pending.empty());
    if (delivered == input.size()) {
      outcome.end = parser.phase();
      return outcome;
    }
    std::size_t n = std::min(piece, input.size() - delivered);
    pending.append(input.substr(delivered, n));
    delivered += n;
  }
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.failure != b.failure || a.end != b.end || a.requests.size() != b.requests.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.requests.size(); ++i) {
    const Request& x = a.requests[i];
    const Request& y = b.requests[i];
    if (x.method != y.method || x.target != y.target || x.minor_version != y.minor_version ||
        x.headers != y.headers || x.body != y.body || x.keep_alive != y.keep_alive) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  Limits limits;
  if (control & 0x80) {
    // Small limits, so that short inputs reach every refusal.
    limits.request_line = 24;
    limits.head = 96;
    limits.fields = 4;
    limits.body = 32;
  }
  std::size_t piece = 1 + (control & 0x0F);
  Outcome whole = parse(input, input.size() + 1, limits);
  Outcome pieces = parse(input, piece, limits);
  require(same(whole, pieces));
  return 0;
}
