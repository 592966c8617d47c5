#pragma once
// The endpoints of the program's own web interface: the status document it polls, the agents
// report, inbox actions (open, sync, import of dropped files), settings, the KakaoTalk pane
// commands, agent linking, and the interface's own files. Agents use the read API instead.
//
// The caller has already applied the service's rules (loopback peer, Host, Origin); POST routes
// are reached only with the interface header.

#include <optional>
#include <string_view>

#include "common/json.h"
#include "service/app_state.h"
#include "service/router.h"

namespace murmel {

// GET /api/app/status, GET /api/app/agents and the interface files (`/`, `/index.html`,
// `/app.js`, ..., `/fonts/...`); nullopt for any other path.
std::optional<ServiceResponse> serve_app_get(AppState& state, std::string_view path);

// Whether `path` is one of the POST routes below (decided from a request's head, before its body).
bool is_app_post_route(std::string_view path);

// POST /api/open-inbox, /api/sync, /api/import and /api/app/...; nullopt for any other path.
// `body` is the request's JSON (null when absent or not JSON). An answer of a route that ran an
// inbox pass carries the pass's number under `pass`, the number the status's `watcher.pass` shows
// while it is the last recorded pass.
std::optional<ServiceResponse> serve_app_post(AppState& state, std::string_view path,
                                              const Json& body);

// The status document: keys and their order are what the page reads.
Json app_status_document(AppState& state);

}  // namespace murmel
