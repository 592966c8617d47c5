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
// "<local YYYY-MM-DD HH:MM:SS>", "last_used": <n>}, ...}. `last_used` orders the consumers by
// their last save: each save gives its consumer one more than the largest in the file (an entry
// written before the field existed counts as 0). The file holds at most kMaxFeedConsumers
// consumers: a save that would pass that drops those saved longest ago (lowest last_used, then
// oldest updated_at, then name). Unknown keys of an entry and the other consumers are kept; the
// file is replaced atomically, and only when a consumer's cursor changes: a read that hands out
// nothing new leaves it untouched.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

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

inline constexpr std::size_t kMaxFeedConsumers = 1000;

// A feed answer whose cursor is not saved yet, for readers that save it only once the answer has
// reached its consumer (the command-line tool: output that could not be written must not move
// the cursor past items nobody saw).
struct FeedRead {
  // The answer, or an {"ok": false, ...} refusal (bad_cursor, bad_consumer, a database error).
  // Its cursor_saved says whether the consumer's cursor is (or, once committed, will be) stored.
  Json document;
  // The cursor to store for `consumer`; nullopt when nothing is to be written (a peek, an
  // explicit cursor without a consumer, a refusal, or a cursor that did not move).
  std::optional<std::string> consumer;
  FeedCursor cursor;
};

// One feed call without saving. `cursor` (explicit start) and `consumer` are optional; `limit` is
// clamped to 1–1000; `peek` reads without saving.
FeedRead read_feed_uncommitted(const std::filesystem::path& data_folder,
                               const std::optional<std::string>& cursor,
                               const std::optional<std::string>& consumer, std::int64_t limit,
                               bool peek);

// Saves the cursor of `read` in cursors.json (nothing when it has none to save).
Status commit_feed_cursor(const std::filesystem::path& data_folder, const FeedRead& read);

// One feed call: read_feed_uncommitted, then commit_feed_cursor. Returns the feed answer, or an
// {"ok": false, ...} refusal (bad_cursor, bad_consumer, a database error, cursor_save_failed).
Json read_feed(const std::filesystem::path& data_folder, const std::optional<std::string>& cursor,
               const std::optional<std::string>& consumer, std::int64_t limit, bool peek);

}  // namespace murmel
