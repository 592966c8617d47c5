#include "service/http_parser.h"

#include <algorithm>
#include <cstring>

#include "common/hex.h"

namespace murmel::http {
namespace {

// A chunk-size line is a hexadecimal number and perhaps an extension; nothing honest is longer.
constexpr std::size_t kMaxChunkLine = 4096;

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

// Visible characters, spaces, tabs and bytes of non-ASCII text; no other control character.
bool is_field_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

bool is_target(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7F;
  });
}

std::string_view trim(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x | 0x20 : x) == (y >= 'A' && y <= 'Z' ? y | 0x20 : y);
         });
}

// Calls `visit` with each non-empty element of a comma-separated list, spaces trimmed.
template <typename Visit>
void for_each_element(std::string_view list, Visit visit) {
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = list.find(',', start);
    std::string_view element = trim(list.substr(start, comma - start));
    if (!element.empty()) visit(element);
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

}  // namespace

std::size_t RequestParser::feed(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (phase_ == Phase::kIdle) phase_ = Phase::kHead;
    if (phase_ == Phase::kHead) {
      // Takes no byte past the first limit it would cross, so that the answer depends on the
      // bytes alone, not on how they were cut into reads.
      std::size_t room = limits_.head + 1 - head_bytes_;
      if (!request_line_seen_) room = std::min(room, limits_.request_line + 2 - line_.size());
      std::size_t before = at;
      bool whole = take_line(bytes, at, room);
      head_bytes_ += at - before;
      if (!request_line_seen_ && too_long(whole, limits_.request_line)) {
        fail(414);
      } else if (head_bytes_ > limits_.head) {
        fail(431);
      } else if (whole) {
        head_line();
        line_.clear();
        // A head that announces a body is judged before any byte of that body is taken.
        if (phase_ == Phase::kBody) break;
      }
    } else if (phase_ == Phase::kBody) {
      body_bytes(bytes, at);
    } else {
      break;
    }
  }
  return at;
}

Request RequestParser::take() {
  Request request = std::move(request_);
  *this = RequestParser(limits_);
  return request;
}

bool RequestParser::take_line(std::string_view bytes, std::size_t& at, std::size_t most) {
  const char* start = bytes.data() + at;
  std::size_t available = std::min(bytes.size() - at, most);
  const auto* lf = static_cast<const char*>(std::memchr(start, '\n', available));
  std::size_t taken = lf ? static_cast<std::size_t>(lf - start) + 1 : available;
  line_.append(start, taken);
  at += taken;
  if (!lf) return false;
  line_.pop_back();
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  return true;
}

bool RequestParser::too_long(bool whole, std::size_t most) const {
  // An unfinished line may hold one byte more: the CR of its line end.
  return line_.size() > most + (whole ? 0 : 1);
}

void RequestParser::head_line() {
  if (!request_line_seen_) {
    if (line_.empty()) return;  // a stray line end before the request
    request_line_seen_ = true;
    std::string_view line = line_;
    std::size_t first = line.find(' ');
    std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) return fail(400);
    std::string_view method = line.substr(0, first);
    std::string_view target = line.substr(first + 1, second - first - 1);
    std::string_view version = line.substr(second + 1);
    if (!is_token(method) || !is_target(target)) return fail(400);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (version.size() != 8 || !version.starts_with("HTTP/") || !digit(version[5]) ||
        version[6] != '.' || !digit(version[7])) {
      return fail(400);
    }
    if (version[5] != '1') return fail(505);
    request_.method = method;
    request_.target = target;
    // A later 1.x is answered as 1.1, the highest this side speaks.
    request_.minor_version = version[7] == '0' ? 0 : 1;
    return;
  }
  if (line_.empty()) return finish_head();
  if (request_.headers.size() >= limits_.fields) return fail(431);
  // Folded continuation lines are obsolete and a known way to smuggle headers past a reader.
  if (line_[0] == ' ' || line_[0] == '\t') return fail(400);
  std::string_view line = line_;
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return fail(400);
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim(line.substr(colon + 1));
  if (!is_token(name) || !is_field_value(value)) return fail(400);
  request_.headers.emplace_back(name, value);
}

void RequestParser::finish_head() {
  bool close = false, keep_alive = false, has_length = false, has_coding = false;
  std::size_t length = 0;
  std::size_t hosts = 0;
  std::size_t codings = 0;
  bool chunked_only = true;
  for (const auto& [name, value] : request_.headers) {
    if (equals_ignoring_case(name, "connection")) {
      for_each_element(value, [&](std::string_view option) {
        if (equals_ignoring_case(option, "close")) close = true;
        if (equals_ignoring_case(option, "keep-alive")) keep_alive = true;
      });
    } else if (equals_ignoring_case(name, "content-length")) {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        return fail(400);
      }
      // Saturates just above the limit: every larger value gets the same answer.
      std::size_t parsed = 0;
      for (char digit : value) {
        parsed = std::min(parsed * 10 + static_cast<std::size_t>(digit - '0'), limits_.body + 1);
      }
      // Two lengths that disagree leave the end of the body open to interpretation.
      if (has_length && parsed != length) return fail(400);
      has_length = true;
      length = parsed;
    } else if (equals_ignoring_case(name, "transfer-encoding")) {
      has_coding = true;
      for_each_element(value, [&](std::string_view coding) {
        ++codings;
        if (!equals_ignoring_case(coding, "chunked")) chunked_only = false;
      });
    } else if (equals_ignoring_case(name, "host")) {
      ++hosts;
    } else if (equals_ignoring_case(name, "expect")) {
      if (equals_ignoring_case(value, "100-continue")) expect_continue_ = true;
    }
  }
  const bool http11 = request_.minor_version == 1;
  request_.keep_alive = !close && (http11 || keep_alive);
  expect_continue_ = expect_continue_ && http11;

  if (has_coding) {
    // HTTP/1.0 has no transfer codings, and a length beside one is a smuggling attempt.
    if (!http11 || has_length) return fail(400);
    if (codings != 1 || !chunked_only) return fail(501);
  } else if (has_length && length > limits_.body) {
    return fail(413);
  }
  // HTTP/1.1 asks for exactly one Host (RFC 9112, 3.2); a second one leaves open which name the
  // request is for. Checked after the framing, so that a length over the limit is still a 413.
  if (hosts > 1 || (http11 && hosts == 0)) return fail(400);

  if (has_coding) {
    framing_ = BodyFraming::kChunkSize;
    head_bytes_ = 0;  // now counts the trailer section
    phase_ = Phase::kBody;
    return;
  }
  if (has_length && length > 0) {
    framing_ = BodyFraming::kLength;
    remaining_ = length;
    request_.body.reserve(std::min<std::size_t>(length, 64 * 1024));
    phase_ = Phase::kBody;
    return;
  }
  phase_ = Phase::kComplete;
}

void RequestParser::body_bytes(std::string_view bytes, std::size_t& at) {
  switch (framing_) {
    case BodyFraming::kLength:
    case BodyFraming::kChunkData: {
      std::size_t taken = std::min(remaining_, bytes.size() - at);
      request_.body.append(bytes.substr(at, taken));
      at += taken;
      remaining_ -= taken;
      if (remaining_ == 0) {
        if (framing_ == BodyFraming::kLength) {
          phase_ = Phase::kComplete;
        } else {
          framing_ = BodyFraming::kChunkEnd;
        }
      }
      return;
    }
    case BodyFraming::kChunkSize: {
      bool whole = take_line(bytes, at);
      if (too_long(whole, kMaxChunkLine)) return fail(400);
      if (whole) {
        chunk_size_line();
        line_.clear();
      }
      return;
    }
    case BodyFraming::kChunkEnd:
      // Only the line end may follow a chunk's data.
      if (take_line(bytes, at)) {
        if (!line_.empty()) return fail(400);
        framing_ = BodyFraming::kChunkSize;
      } else if (line_ != "\r") {
        return fail(400);
      }
      return;
    case BodyFraming::kTrailer: {
      std::size_t before = at;
      bool whole = take_line(bytes, at);
      head_bytes_ += at - before;
      if (head_bytes_ > limits_.head) return fail(431);
      if (!whole) return;
      // Trailer fields are read past and dropped: nothing here depends on them.
      if (line_.empty()) phase_ = Phase::kComplete;
      line_.clear();
      return;
    }
    case BodyFraming::kNone:
      return fail(400);
  }
}

void RequestParser::chunk_size_line() {
  std::string_view line = line_;
  std::size_t size = 0;
  std::size_t digits = 0;
  for (; digits < line.size() && hex_digit_value(line[digits]) >= 0; ++digits) {
    size = size * 16 + static_cast<std::size_t>(hex_digit_value(line[digits]));
    if (size > limits_.body) return fail(413);
  }
  if (digits == 0) return fail(400);
  std::string_view rest = trim(line.substr(digits));
  if (!rest.empty() && rest[0] != ';') return fail(400);  // only an extension may follow
  if (size > limits_.body - request_.body.size()) return fail(413);
  if (size == 0) {
    framing_ = BodyFraming::kTrailer;
  } else {
    framing_ = BodyFraming::kChunkData;
    remaining_ = size;
  }
}

void RequestParser::fail(int status) {
  phase_ = Phase::kFailed;
  failure_status_ = status;
}

}  // namespace murmel::http
