#pragma once
// Request handling of the loopback service, independent of the HTTP library: a request view goes
// in, exactly one response comes out.
//
// Order of the rules: the caller must be on this machine (loopback peer); at most one Host and one
// Origin header (400 duplicate_header); the Host and Origin headers, when present, must name this
// service, the host name in any case and the port exactly (a page elsewhere cannot reach the
// archive by DNS rebinding); a request a browser marks `Sec-Fetch-Site: cross-site` or
// `same-site` is refused (403 cross_site): a page elsewhere can make a browser send a GET without
// any Origin (an <img>), and a feed read moves its consumer's cursor; only GET, and POST under
// /api/, are served; POSTs need the interface header `X-Murmel: ui` and a POST route; then the
// routes. Everything up to the POST route is decided by the head alone (refuse_head), so that the
// transport can refuse a request before reading its body.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/loopback.h"  // is_loopback_peer, the first rule
#include "common/number.h"
#include "common/query.h"
#include "service/app_state.h"

namespace murmel {

using Header = std::pair<std::string, std::string>;

struct ServiceRequest {
  std::optional<std::string> peer;  // the remote address, when known
  std::string method;
  std::string target;  // path and query as sent, not decoded
  std::vector<Header> headers;
  std::string body;  // POST only
};

struct ServiceResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<Header> headers;
  // Runs once the answer has been handed whole to the connection (`sent`), or given up on because
  // the client went away or stalled first: what an answer commits (a feed cursor) is committed only
  // when sent, so that it never moves past what nobody received.
  std::function<void(bool sent)> after_response = {};
};

inline constexpr std::size_t kMaxPostBody = 64 * 1024 * 1024;

// The whole of request handling.
ServiceResponse serve_one(AppState& state, const ServiceRequest& request);

// The rules above that need only the head (the body of `head` is not looked at): the refusal, or
// nullopt when the request goes on to its route. serve_one applies them first.
std::optional<ServiceResponse> refuse_head(AppState& state, const ServiceRequest& head);
// For a head whose body is still to come: refuse_head, then 413 body_not_allowed for any request
// but a POST (the only requests that read a body). nullopt: read the body.
std::optional<ServiceResponse> refuse_before_body(AppState& state, const ServiceRequest& head);

// Compact JSON with `Content-Type: application/json; charset=utf-8` and `Cache-Control: no-store`.
ServiceResponse json_response(int status, const Json& value);
// error_document(code, hint) as the response body.
ServiceResponse error_response(int status, std::string_view code,
                               std::optional<std::string_view> hint = std::nullopt);

// Splits at `&` and the first `=`, then percent-decodes keys and values (`+` is a space, a `%`
// without two hex digits stays, invalid UTF-8 becomes U+FFFD).
QueryPairs parse_query(std::string_view query);
std::string percent_decode(std::string_view text);
// The value of the first pair whose key matches exactly.
std::optional<std::string> query_param(const QueryPairs& pairs, std::string_view name);

// The body as JSON: null when empty, not UTF-8 or not JSON.
Json read_json_body(const ServiceRequest& request);

// Queues `command` for the app window (202), or refuses it when running headless (409 app_only).
ServiceResponse enqueue_app_command(AppState& state, WindowCommand command);

}  // namespace murmel
