#include "service/router.h"

#include <algorithm>
#include <initializer_list>

#include "ai/routes.h"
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

// What the rules read from the headers, in one pass over them.
struct HeadFields {
  std::size_t hosts = 0;
  std::size_t origins = 0;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  // What a browser sends when a page of another site (or of another port of this machine: the
  // same site) makes the request, with or without an Origin: an <img>, a form, a script.
  bool cross_site = false;
  bool interface = false;  // X-Murmel: ui
};

HeadFields head_fields(const ServiceRequest& request) {
  HeadFields fields;
  for (const auto& [key, value] : request.headers) {
    const std::string name = to_lower_ascii(key);
    if (name == "host") {
      ++fields.hosts;
      fields.host = value;
    } else if (name == "origin") {
      ++fields.origins;
      fields.origin = value;
    } else if (name == "sec-fetch-site") {
      const std::string site = to_lower_ascii(value);
      if (site == "cross-site" || site == "same-site") fields.cross_site = true;
    } else if (name == "x-murmel" && value == "ui") {
      fields.interface = true;
    }
  }
  return fields;
}

// `authority` is `name:port` with one of the names this machine answers to, in any case (host
// names are case-insensitive), and exactly this service's port.
bool is_own_authority(std::string_view authority, std::uint16_t port,
                      std::initializer_list<std::string_view> names) {
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (authority.substr(colon + 1) != std::to_string(port)) return false;
  const std::string name = to_lower_ascii(authority.substr(0, colon));
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The Host and Origin values a page of this service (or an agent on this machine) sends.
bool is_own_host(std::string_view host, std::uint16_t port) {
  return is_own_authority(host, port, {"127.0.0.1", "localhost", "[::1]"});
}

bool is_own_origin(std::string_view origin, std::uint16_t port) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() < kScheme.size() ||
      to_lower_ascii(origin.substr(0, kScheme.size())) != kScheme) {
    return false;
  }
  return is_own_authority(origin.substr(kScheme.size()), port, {"127.0.0.1", "localhost"});
}

// A POST to any path but the interface's routes is refused from its head, its body unread.
bool is_post_route(std::string_view path) {
  // Every path under /api/ai/ is the assistant's to answer, an unknown one with its own 404.
  return is_app_post_route(path) || path.starts_with("/api/ai/");
}

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// Reached only for the POST routes, after refuse_head.
ServiceResponse serve_post(AppState& state, const ServiceRequest& request, std::string_view path,
                           const std::filesystem::path& data_folder) {
  if (path.starts_with("/api/ai/")) {
    AiAnswer answer = ai_post(data_folder, path, read_json_body(request));
    return json_response(answer.status, answer.body);
  }
  if (auto answer = serve_app_post(state, path, read_json_body(request))) {
    return std::move(*answer);
  }
  return error_response(404, "not_found");
}

ServiceResponse serve_get(AppState& state, const ServiceRequest& request, std::string_view path,
                          const QueryPairs& query, const std::filesystem::path& data_folder) {
  if (auto answer = serve_read_api(state, path, query, data_folder)) return std::move(*answer);
  if (path.starts_with("/api/ai/")) {
    if (!is_interface_request(request)) return error_response(403, "ui_only");
    AiAnswer answer = ai_get(data_folder, path, query);
    return json_response(answer.status, answer.body);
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
  return form_decode(text);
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

std::optional<ServiceResponse> refuse_head(AppState& state, const ServiceRequest& head) {
  if (!head.peer || !is_loopback_peer(*head.peer)) return error_response(403, "local_only");
  const HeadFields fields = head_fields(head);
  // Which name or page a request comes for must not depend on which of two values is read.
  if (fields.hosts > 1) {
    return error_response(400, "duplicate_header", "Host 헤더는 한 번만 보낼 수 있습니다.");
  }
  if (fields.origins > 1) {
    return error_response(400, "duplicate_header", "Origin 헤더는 한 번만 보낼 수 있습니다.");
  }
  std::uint16_t port;
  {
    std::lock_guard lock(state.mutex);
    port = state.port;
  }
  if (fields.host && !is_own_host(*fields.host, port)) return error_response(403, "bad_host");
  if (fields.origin && !is_own_origin(*fields.origin, port)) {
    return error_response(403, "bad_origin");
  }
  if (fields.cross_site) {
    return error_response(403, "cross_site",
                          "다른 사이트의 페이지는 이 서비스를 부를 수 없습니다.");
  }
  if (head.method == "GET") return std::nullopt;
  const std::string_view path = path_of(head.target);
  if (head.method != "POST" || path.size() < 5 || !path.starts_with("/api/")) {
    return error_response(405, "method_not_allowed");
  }
  if (!fields.interface) {
    return error_response(403, "ui_only", "다른 에이전트용 API는 GET /api/v1/* 읽기 전용입니다.");
  }
  if (!is_post_route(path)) return error_response(404, "not_found");
  return std::nullopt;
}

std::optional<ServiceResponse> refuse_before_body(AppState& state, const ServiceRequest& head) {
  if (auto refusal = refuse_head(state, head)) return refusal;
  // Only the POST routes read a body; a GET has no use for one.
  if (head.method != "POST") {
    return error_response(413, "body_not_allowed", "GET 요청은 본문을 보낼 수 없습니다.");
  }
  return std::nullopt;
}

ServiceResponse serve_one(AppState& state, const ServiceRequest& request) {
  if (auto refusal = refuse_head(state, request)) return std::move(*refusal);

  std::filesystem::path data_folder;
  {
    std::lock_guard lock(state.mutex);
    data_folder = state.data_folder;
  }
  std::string_view target = request.target;
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  QueryPairs query;
  if (question != std::string_view::npos) query = parse_query(target.substr(question + 1));

  if (request.method == "GET") return serve_get(state, request, path, query, data_folder);
  return serve_post(state, request, path, data_folder);
}

}  // namespace murmel
