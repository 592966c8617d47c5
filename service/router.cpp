#include "service/router.h"

#include <algorithm>

#include "common/text.h"
#include "service/app_api.h"
#include "service/read_api.h"

namespace murmel {
namespace {

bool is_interface_request(const ServiceRequest& request) {
  return std::any_of(request.headers.begin(), request.headers.end(), [](const Header& h) {
    return to_lower_ascii(h.first) == "x-murmel" && h.second == "ui";
  });
}

std::optional<std::string> header(const ServiceRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (to_lower_ascii(key) == name) return value;
  }
  return std::nullopt;
}

// The Host and Origin values a page of this service (or an agent on this machine) sends.
bool is_own_host(std::string_view host, std::uint16_t port) {
  std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix || host == "[::1]" + suffix;
}

bool is_own_origin(std::string_view origin, std::uint16_t port) {
  std::string suffix = ":" + std::to_string(port);
  return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

ServiceResponse serve_post(AppState& state, const ServiceRequest& request, std::string_view path) {
  const Json body = read_json_body(request);
  if (!is_interface_request(request)) {
    return error_response(403, "ui_only", "다른 에이전트용 API는 GET /api/v1/* 읽기 전용입니다.");
  }
  if (auto answer = serve_app_post(state, path, body)) return std::move(*answer);
  return error_response(404, "not_found");
}

ServiceResponse serve_get(AppState& state, const ServiceRequest& request, std::string_view path,
                          const QueryPairs& query, const std::filesystem::path& data_folder) {
  if (auto answer = serve_read_api(state, path, query, data_folder)) return std::move(*answer);
  if (path.starts_with("/api/ai/") && !is_interface_request(request)) {
    return error_response(403, "ui_only");
  }
  if (auto answer = serve_app_get(state, path)) return std::move(*answer);
  return error_response(404, "not_found");
}

}  // namespace

ServiceResponse json_response(int status, const Json& value) {
  return ServiceResponse{status,
                         "application/json; charset=utf-8",
                         dump_compact(value),
                         {{"Cache-Control", "no-store"}}};
}

ServiceResponse error_response(int status, std::string_view code,
                               std::optional<std::string_view> hint) {
  return json_response(status, error_document(code, hint));
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += c == '+' ? ' ' : c;
  }
  return decode_utf8_lossy(bytes);
}

QueryPairs parse_query(std::string_view query) {
  QueryPairs pairs;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = query.find('&', start);
    std::string_view part = query.substr(start, end == std::string_view::npos ? end : end - start);
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(percent_decode(part), std::string());
    } else {
      pairs.emplace_back(percent_decode(part.substr(0, eq)), percent_decode(part.substr(eq + 1)));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pairs;
}

std::optional<std::string> query_param(const QueryPairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

Json read_json_body(const ServiceRequest& request) {
  std::string_view body = request.body;
  if (body.size() > kMaxPostBody) body = body.substr(0, kMaxPostBody);
  if (body.empty() || !is_valid_utf8(body)) return nullptr;
  auto parsed = parse_json(body);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

ServiceResponse enqueue_app_command(AppState& state, WindowCommand command) {
  {
    std::lock_guard lock(state.mutex);
    if (state.windowed) {
      state.pending_commands.push_back(std::move(command));
      return json_response(202, Json{{"ok", true}, {"queued", true}});
    }
  }
  return error_response(409, "app_only", "앱 창에서만 쓸 수 있는 기능입니다.");
}

bool is_loopback_peer(std::string_view address) {
  if (address == "::1") return true;
  // Dotted IPv4 whose first octet is 127; mapped IPv6 forms do not count.
  if (!address.starts_with("127.")) return false;
  int dots = 0;
  for (char c : address) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

ServiceResponse serve_one(AppState& state, const ServiceRequest& request) {
  if (!request.peer || !is_loopback_peer(*request.peer)) return error_response(403, "local_only");

  std::uint16_t port;
  std::filesystem::path data_folder;
  {
    std::lock_guard lock(state.mutex);
    port = state.port;
    data_folder = state.data_folder;
  }
  if (auto host = header(request, "host"); host && !is_own_host(*host, port)) {
    return error_response(403, "bad_host");
  }
  if (auto origin = header(request, "origin"); origin && !is_own_origin(*origin, port)) {
    return error_response(403, "bad_origin");
  }

  std::string_view target = request.target;
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  QueryPairs query;
  if (question != std::string_view::npos) query = parse_query(target.substr(question + 1));

  if (request.method == "GET") return serve_get(state, request, path, query, data_folder);
  if (request.method == "POST" && path.size() >= 5 && path.starts_with("/api/")) {
    return serve_post(state, request, path);
  }
  return error_response(405, "method_not_allowed");
}

}  // namespace murmel
