#pragma once
// The read API under /api/v1/: plain GETs for agents on this machine.

#include <filesystem>
#include <optional>
#include <string_view>

#include "graph/queries.h"
#include "service/app_state.h"
#include "service/router.h"

namespace murmel {

inline constexpr const char* kProductVersion = "0.6.0";

// Answers the GET routes of the read API; nullopt when `path` is not one of them.
std::optional<ServiceResponse> serve_read_api(AppState& state, std::string_view path,
                                              const QueryPairs& query,
                                              const std::filesystem::path& data_folder);

// The graph routes: "/api/v1/graph" (view), "/api/v1/graph/entities" (search) and
// "/api/v1/graph/entities/<id>" (detail, the id a signed decimal integer). Any other path handed
// here is 404 not_found, a bad id 400 bad_id, an unknown entity 404 entity_not_found and a
// database error 500. Before the graph exists, every path but the view and the search is an
// entity that is not there (404 entity_not_found), so clients see one answer until a rule run.
ServiceResponse graph_request(const std::filesystem::path& data_folder, std::string_view path,
                              const QueryPairs& query);

// How the graph routes read their query text: the first occurrence of a name counts; empty
// `type`, `room` and `q` mean no filter; a missing, empty or unreadable `limit` takes the default
// (the graph clamps what is given).
GraphFilter graph_filter(const QueryPairs& query);
EntityFilter entity_filter(const QueryPairs& query);

// The OpenAPI 3.0.3 document of the read API, its server URL naming `port`.
Json openapi_document(std::uint16_t port);

}  // namespace murmel
