#pragma once
// Outgoing HTTP/1.1 over the system's client library (POSIX: libcurl; Windows: WinHTTP): one
// request, its answer's status, and its body streamed to a callback. The caller has checked the
// address and the header texts; this layer sends exactly what it is given.
//
// Redirects are never followed (a key in a header must not reach another host); only http and
// https are spoken.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace murmel::platform {

struct HttpClientRequest {
  std::string method = "GET";
  bool secure = false;  // https
  std::string host;     // a name, a dotted IPv4 address, or an IPv6 address in brackets
  std::uint16_t port = 0;
  std::string path;                                          // begins with '/'; with the query
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order; no CR or LF
  std::optional<std::string> body;
  std::string user_agent;
  // Straight to the host (for this PC's own services); otherwise through the proxy the system
  // names (POSIX: the usual environment variables; Windows: the system's proxy settings).
  bool no_proxy = false;
};

struct HttpClientResult {
  std::uint16_t status = 0;
  std::string body;  // only for a status outside 200-299: its first kHttpErrorBodyLimit bytes or
                     // a little more (the last read may cross the limit)
};

// Receives each piece of a 2xx body (at most kHttpReadBytes at a time); false stops reading and
// the call still succeeds.
using HttpChunkCallback = std::function<bool(std::string_view chunk)>;

// What the remote side's silence may cost, and how much one read takes.
inline constexpr std::chrono::milliseconds kHttpConnectLimit{15'000};  // resolving included
inline constexpr std::chrono::seconds kHttpSendStallLimit{60};         // no sending progress
inline constexpr std::chrono::seconds kHttpReceiveStallLimit{300};     // nothing received
inline constexpr std::size_t kHttpReadBytes = 16'384;
inline constexpr std::size_t kHttpErrorBodyLimit = 262'144;

// Sends the request and reads the answer. `cancel` is looked at before sending and at least once
// a second while waiting or reading ("취소했습니다."). Other errors name the phase that failed:
// "네트워크 초기화 실패", "네트워크 설정 실패 또는 시간 초과", "네트워크 요청 실패" (an
// address the library refuses), "네트워크 전송 실패 또는 시간 초과" (resolving, connecting,
// the TLS handshake, sending), "네트워크 응답 실패 또는 시간 초과" (sent, but no answer),
// "네트워크 상태 확인 실패 또는 시간 초과" (no readable status), "네트워크 수신 실패 또는 시간
// 초과" (the body broke off). Thread-safe: calls share nothing.
Result<HttpClientResult> send_http_request(const HttpClientRequest& request,
                                           const HttpChunkCallback& on_chunk,
                                           const std::atomic<bool>& cancel);

// One numeric setting of the system's library (POSIX: a CURLoption; Windows: a WinHTTP option
// number, the time in milliseconds) and the value send_http_request gives it.
struct HttpLibraryOption {
  int option = 0;
  long value = 0;
  bool operator==(const HttpLibraryOption&) const = default;
};

// The limits above as send_http_request hands them to the library, in the order it sets them,
// for a test to hold against the library's own names.
std::vector<HttpLibraryOption> http_limit_options();

}  // namespace murmel::platform
