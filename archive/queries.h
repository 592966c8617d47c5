#pragma once
// Read operations over the archive. Each opens its own read-only connection, never creates the
// database, and answers with a JSON document ready to send; failures are answered inside it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "archive/sqlite.h"
#include "common/json.h"

namespace murmel {

struct RoomRef {
  std::int64_t id = 0;
  std::string slug;
  std::string title;
};

// A room by exact slug, else exact title (oldest wins), else a part of a title that exactly one
// room contains (Unicode case ignored). Ambiguous or unknown keys give nullopt.
Result<std::optional<RoomRef>> resolve_room(db::Connection& connection, const std::string& room_key);

// {"ok", "count", "rooms": [{slug, title, created_at, message_count, last_sent_at}]}, rooms with
// the latest message first, rooms without timed messages last.
Json list_rooms(const std::filesystem::path& data_folder);

struct HttpAnswer {
  int status = 200;
  Json body;
};

// One page of a room, newest first. `limit` is clamped to 1–500; `before_id` bounds ids from
// above; `since` is a message id (digits only) or a time `YYYY-MM-DD[ T]HH:MM...` bounding from
// below.
HttpAnswer room_messages(const std::filesystem::path& data_folder, const std::string& room_key,
                         std::int64_t limit, std::optional<std::int64_t> before_id,
                         const std::optional<std::string>& since);

// Messages whose body or sender contains `q` (SQLite LIKE: `%` and `_` are wildcards, ASCII case
// ignored), newest first; `room` restricts to one room by exact slug or title.
Json search_messages(const std::filesystem::path& data_folder, const std::string& q,
                     const std::optional<std::string>& room, std::int64_t limit);

// Row counts and the time of the last stored message; always names the database file in "db".
Json archive_stats(const std::filesystem::path& data_folder);

}  // namespace murmel
