#pragma once
// The new-item feed: archived messages (source "export") and notification previews that no
// archived message has replaced yet (source "notification"), merged in time order, with a saved
// cursor per consumer.
//
// Cursor text: `m<message id>.n<notification id>` (pieces split at `.` or `,`, either order, later
// pieces win, a missing letter is 0) or a bare message id; signs allowed, surrounding white space
// ignored.
//
// `cursors.json` in the data folder: {"<consumer>": {"cursor": "m1.n2", "updated_at":
// "<local YYYY-MM-DD HH:MM:SS>"}, ...}; unknown keys and other consumers are kept, the file is
// replaced atomically.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace murmel {

struct FeedCursor {
  std::int64_t m = 0;  // the largest message id handed out
  std::int64_t n = 0;  // the largest notification id handed out
  friend bool operator==(const FeedCursor&, const FeedCursor&) = default;
};

std::optional<FeedCursor> parse_cursor(std::string_view text);
std::string format_cursor(const FeedCursor& cursor);

// 1–64 ASCII letters, digits, `-`, `_` or `.`.
bool is_valid_consumer(std::string_view name);

// One feed call. `cursor` (explicit start) and `consumer` are optional; `limit` is clamped to
// 1–1000; `peek` reads without saving. Returns the feed answer, or an {"ok": false, ...} refusal
// (bad_cursor, bad_consumer, a database error, cursor_save_failed).
Json read_feed(const std::filesystem::path& data_folder, const std::optional<std::string>& cursor,
               const std::optional<std::string>& consumer, std::int64_t limit, bool peek);

}  // namespace murmel
