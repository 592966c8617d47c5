/*
 * Turns an HttpRequest into a platform request: parse_endpoint splits and checks the address,
 * header_text_ok refuses header text that could break the request's lines, and send_request passes
 * the pieces on with the fixed user agent and a proxy choice from is_loopback_host. get_json_body
 * gathers a 2xx body through send_request's callback. split_event_lines stands apart from sending
 * and keeps an unfinished line in the caller's `pending` between calls.
 */
#include "ai/transport.h"

#include <charconv>

#include "common/text.h"
#include "platform/http_client.h"

namespace murmel {
namespace {

constexpr std::string_view kUserAgent = "Murmel/0.6.0";
// 16 MiB. The check follows the append, so the collected body can pass this by up to one chunk
// before reading stops.
constexpr std::size_t kCollectLimit = 16'777'216;

// A CR or LF would end the header line and let the rest start a header of its own; a colon is
// refused only in names. Empty text passes.
bool header_text_ok(std::string_view text, bool is_name) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || (is_name && c == ':')) return false;
  }
  return true;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

Result<Endpoint> parse_endpoint(std::string_view url) {
  Endpoint endpoint;
  std::string_view rest;
  if (url.starts_with("https://")) {
    endpoint.secure = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return error("주소는 http:// 또는 https:// 로 시작해야 합니다.");
  }
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  endpoint.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) return error("주소 형식이 올바르지 않습니다.");

  // The last colon starts the port: in "[::1]:8443" it follows ']', giving host "[::1]"; in a bare
  // "[::1]" it lies inside the brackets, the digits are "1]" and the port check fails.
  const auto colon = authority.rfind(':');
  const bool bracket_before =
      colon != std::string_view::npos && colon > 0 && authority[colon - 1] == ']';
  if (colon == std::string_view::npos || (bracket_before && !authority.starts_with('['))) {
    endpoint.host = std::string(authority);
    endpoint.port = endpoint.secure ? 443 : 80;
  } else {
    endpoint.host = std::string(authority.substr(0, colon));
    std::string_view digits = authority.substr(colon + 1);
    // std::from_chars takes no sign, so '+' is stripped here ("host:+8443" gives 8443), while "-1"
    // stays refused.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return error("포트 형식 오류");
    }
    endpoint.port = port;
  }
  if (!endpoint.secure && !is_loopback_host(endpoint.host)) {
    return error("암호화되지 않은 http 주소는 이 PC(127.0.0.1)에만 쓸 수 있습니다.");
  }
  return endpoint;
}

HttpRequest json_post_request(std::string url, const Json& body) {
  HttpRequest request;
  request.url = std::move(url);
  request.method = "POST";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = dump_compact(body);
  return request;
}

Result<HttpResult> send_request(const HttpRequest& request, const ChunkCallback& on_chunk,
                                const std::atomic<bool>& cancel) {
  MURMEL_ASSIGN_OR_RETURN(Endpoint endpoint, parse_endpoint(request.url));
  for (const auto& [name, value] : request.headers) {
    if (!header_text_ok(name, true) || !header_text_ok(value, false)) {
      return error("요청 헤더 형식 오류");
    }
  }
  // Checked after the address and headers, so a cancelled call with a bad address still reports
  // the address error.
  if (cancel.load()) return error("취소했습니다.");

  platform::HttpClientRequest sent;
  sent.method = request.method;
  sent.secure = endpoint.secure;
  sent.host = std::move(endpoint.host);
  sent.port = endpoint.port;
  sent.path = std::move(endpoint.path);
  sent.headers = request.headers;
  sent.body = request.body;
  sent.user_agent = kUserAgent;
  sent.no_proxy = is_loopback_host(sent.host);
  MURMEL_ASSIGN_OR_RETURN(platform::HttpClientResult got,
                          platform::send_http_request(sent, on_chunk, cancel));
  return HttpResult{got.status, std::move(got.body)};
}

Result<HttpResult> get_json_body(const HttpRequest& request, const std::atomic<bool>& cancel) {
  std::string collected;
  MURMEL_ASSIGN_OR_RETURN(HttpResult result, send_request(
                                                 request,
                                                 [&](std::string_view chunk) {
                                                   collected.append(chunk);
                                                   return collected.size() < kCollectLimit;
                                                 },
                                                 cancel));
  // Only a 2xx body went through the callback; for other statuses result.body is the one the
  // platform returned and `collected` stays empty.
  if (result.status >= 200 && result.status <= 299) result.body = std::move(collected);
  return result;
}

std::vector<std::string> split_event_lines(std::string& pending, std::string_view bytes) {
  pending.append(bytes);
  std::vector<std::string> events;
  std::size_t start = 0;
  for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view raw(pending.data() + start, end - start);
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
    std::string line = decode_utf8_lossy(raw);
    if (line.starts_with("data:")) {
      std::string_view rest = std::string_view(line).substr(5);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      events.emplace_back(rest);
    } else if (line.starts_with('{')) {
      events.push_back(std::move(line));
    }
  }
  // One erase after the loop instead of one per line; what stays is the unfinished tail.
  pending.erase(0, start);
  return events;
}

}  // namespace murmel
