#pragma once
// Documents of the tool's commands that gather more than one part of the system.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"

namespace murmel {

// {"ok", "version", "data_dir", "db_exists", "stats", "app_running", "kakao",
//  "notification_feed", "cursors"}: what an agent needs to know before it reads.
Json status_document(const std::filesystem::path& data_folder);

// {"ok": true, "count": n, "candidates": [...]}; `limit` below 1 reads as 1, above 200 as 200.
Json schedule_for_cli(const std::filesystem::path& data_folder,
                      const std::optional<std::string>& room, std::int64_t limit);

}  // namespace murmel
