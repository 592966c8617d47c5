#pragma once
// The read API under /api/v1/: plain GETs for agents on this machine.

#include <filesystem>
#include <optional>
#include <string_view>

#include "service/app_state.h"
#include "service/router.h"

namespace murmel {

inline constexpr const char* kProductVersion = "0.6.0";

// Answers the GET routes of the read API; nullopt when `path` is not one of them.
std::optional<ServiceResponse> serve_read_api(AppState& state, std::string_view path,
                                              const QueryPairs& query,
                                              const std::filesystem::path& data_folder);

// The OpenAPI 3.0.3 document of the read API, its server URL naming `port`.
Json openapi_document(std::uint16_t port);

}  // namespace murmel
