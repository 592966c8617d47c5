#pragma once
// The one HTTP client of the AI assistant: address check, fixed time-outs, cancel between reads,
// streamed bodies, and the splitting of streamed bytes into event lines. The sending itself is the
// platform's (platform/http_client.h).
//
// Clear-text HTTP is allowed only to this PC; redirects are never followed (a key must not reach
// another host); only http and https are spoken. Loopback hosts are reached without a proxy,
// every other host through the system's proxy (POSIX: the one the usual environment variables
// name).

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace murmel {

struct Endpoint {
  std::string host;  // as written; an IPv6 address keeps its brackets
  std::uint16_t port = 0;
  std::string path;  // begins with '/'; holds the query when there is one
  bool secure = false;
};

// Checks an http(s) address. Errors: "주소는 http:// 또는 https:// 로 시작해야 합니다.",
// "주소 형식이 올바르지 않습니다." (user information), "포트 형식 오류", "암호화되지 않은 http
// 주소는 이 PC(127.0.0.1)에만 쓸 수 있습니다.".
Result<Endpoint> parse_endpoint(std::string_view url);

// Whether the host of an outgoing address (as written, IPv6 in brackets) is this PC: exactly
// 127.0.0.1, localhost or [::1]. It decides where clear-text http may go and which calls skip the
// proxy, so only the exact spellings count. The peer of an accepted connection is another question
// (common/loopback.h), and so is a host the user typed (ai/settings.h, is_local_host).
bool is_loopback_host(std::string_view host);

struct HttpRequest {
  std::string url;
  std::string method = "GET";                                // "GET" or "POST"
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;
};

// A POST of `body` as compact JSON, with Content-Type application/json as its first header.
HttpRequest json_post_request(std::string url, const Json& body);

struct HttpResult {
  std::uint16_t status = 0;
  std::string body;  // only for a status outside 200-299 (at most about 256 KiB)
};

// Receives each chunk of a 2xx body; false stops reading (the call still succeeds).
using ChunkCallback = std::function<bool(std::string_view chunk)>;

// Sends the request. Time-outs: 15 s to resolve and connect, 60 s without sending progress,
// 300 s without receiving anything. `cancel` is looked at before sending and at least once a
// second while waiting or reading ("취소했습니다."). Other errors name the failing phase
// ("네트워크 전송 실패 또는 시간 초과", ...). Thread-safe: calls share nothing.
Result<HttpResult> send_request(const HttpRequest& request, const ChunkCallback& on_chunk,
                                const std::atomic<bool>& cancel);

// send_request collecting a 2xx body (up to 16 MiB); a non-2xx answer's body is returned as is.
Result<HttpResult> get_json_body(const HttpRequest& request, const std::atomic<bool>& cancel);

// Appends `bytes` to `pending` and takes every complete line out of it: "data:" lines give their
// rest (leading white space removed), lines beginning with '{' give the whole line, all other
// lines are dropped. Line ends may be LF or CR LF; invalid UTF-8 reads as U+FFFD. Bytes after the
// last line feed stay pending; at the end of a stream, flush with split_event_lines(pending,
// "\n") when `pending` is not empty.
std::vector<std::string> split_event_lines(std::string& pending, std::string_view bytes);

}  // namespace murmel
