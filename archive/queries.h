#pragma once
// Read operations over the archive. Each opens its own read-only connection, never creates the
// database, and answers with a JSON document ready to send; failures are answered inside it,
// except room_messages, whose failures are told apart by value (its readers answer them
// differently).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "archive/rooms.h"
#include "archive/sqlite.h"
#include "common/json.h"

namespace murmel {

// {"ok", "count", "rooms": [{slug, title, created_at, message_count, last_sent_at}]}, rooms with
// the latest message first, rooms without timed messages last.
Json list_rooms(const std::filesystem::path& data_folder);

// Why room_messages has no page to give.
enum class RoomPageError {
  kDatabaseMissing,  // nothing has been imported yet: no archive file
  kRoomMissing,      // no room answers to the key (see resolve_room)
  kDatabaseFailed,   // the archive could not be read
};

struct RoomPageFailure {
  RoomPageError error = RoomPageError::kDatabaseFailed;
  // kRoomMissing: the room key as asked; kDatabaseFailed: the database's message; else empty.
  std::string detail;
};

// A page document {"ok", "room": {slug, title}, "count", "messages": [{id, sent_at, sender,
// body}], "next_before_id"} (next_before_id is the last id on the page, null when the page is
// empty), or why there is none. Each reader chooses how to answer a failure; no transport is
// implied here.
using RoomPage = std::expected<Json, RoomPageFailure>;

// One page of a room, newest first. `limit` is clamped to 1–500; `before_id` bounds ids from
// above; `since` is a message id (digits only) or a time `YYYY-MM-DD[ T]HH:MM...` bounding from
// below. Reads through the calling thread's kept reader, retrying once on a fresh one.
RoomPage room_messages(const std::filesystem::path& data_folder, const std::string& room_key,
                       std::int64_t limit, std::optional<std::int64_t> before_id,
                       const std::optional<std::string>& since);

// The document every reader answers with: the page itself, or for a failure
// {"ok": false, "error": "db_missing" | "room_not_found" | the database's message,
//  ["slug": the key, for room_not_found,] "messages": []}.
Json room_messages_document(RoomPage page);

// Messages whose body or sender contains `q` (SQLite LIKE: `%` and `_` are wildcards, ASCII case
// ignored), newest first; `room` restricts to one room by exact slug or title. A `q` holding a NUL
// character, which LIKE would read only up to the NUL, is matched as written instead: `%` and `_`
// stand for themselves, ASCII case is still ignored, and only a body or sender that holds the
// same NUL can match.
Json search_messages(const std::filesystem::path& data_folder, const std::string& q,
                     const std::optional<std::string>& room, std::int64_t limit);

// Row counts and the time of the last stored message; always names the database file in "db".
Json archive_stats(const std::filesystem::path& data_folder);

}  // namespace murmel
