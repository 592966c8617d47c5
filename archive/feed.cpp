/*
 * Builds the new-item feed from the archive database and keeps one cursor per consumer in
 * cursors.json. read_feed_uncommitted checks the cursor text and consumer name, looks up the
 * stored cursor and calls read_page. read_page fetches up to limit+1 candidates of each kind past
 * the start and merges them by time. The answer and the moved cursor come back in a FeedRead, and
 * only commit_feed_cursor (through save_cursor) writes the file; read_feed is those two calls in
 * order. One process-wide mutex guards every read and write of cursors.json.
 */
#include "archive/feed.h"

#include <algorithm>
#include <compare>
#include <mutex>
#include <system_error>
#include <vector>

#include "archive/database.h"
#include "common/number.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/file.h"
#include "platform/local_time.h"

namespace murmel {
namespace {

// Sent unchanged as the "note" field of every successful answer.
constexpr const char* kNote =
    "source=export는 내보내기로 적재된 원문, source=notification은 알림 미리보기(잘린 "
    "텍스트)입니다. "
    "같은 대화가 나중에 내보내지면 원문으로 대체되어 알림 항목은 빠집니다.";

// Serialises read-modify-write of cursors.json within this process, so that concurrent saves for
// different consumers do not drop each other's entries; reads take it too, because on Windows a
// file cannot be replaced while another thread has it open.
std::mutex cursors_mutex;

// A candidate item with its ordering key: sent_at (or loaded_at) for messages, received_at for
// notifications.
struct Item {
  // Chooses which cursor bound (m or n) the item advances and which kind wins a tie in
  // comes_first.
  bool is_message = true;
  std::int64_t id = 0;
  // Compared as plain text, so it gives time order only while all times share one fixed-width
  // format.
  std::string key;
  Json json;
};

// Ascending order: key, then messages before notifications, then id.
bool comes_first(const Item& a, const Item& b) {
  // Text comparison: "2024-01-02 08:00:00" < "2024-01-02 09:00:00". On an equal key the message
  // goes first, so a message and a preview from the same second always keep one order.
  if (a.key != b.key) return a.key < b.key;
  if (a.is_message != b.is_message) return a.is_message;
  return a.id < b.id;
}

// Returns 0 when the statement yields no row.
Result<std::int64_t> max_id(db::Connection& c, const char* sql) {
  MURMEL_ASSIGN_OR_RETURN(auto s, c.prepare(sql));
  MURMEL_ASSIGN_OR_RETURN(bool row, s.step());
  return row ? s.column_int(0) : 0;
}

// `order` is pasted into the SQL text, so callers pass only "ASC" or "DESC"; `count` is limit+1 so
// the caller can tell that more rows exist.
Result<std::vector<Item>> message_candidates(db::Connection& c, std::int64_t after,
                                             const char* order, std::int64_t count) {
  std::string sql =
      "SELECT m.id, m.sent_at, m.sender, m.body, m.created_at, r.slug, r.title\n"
      "         FROM messages m JOIN rooms r ON r.id = m.room_id\n"
      "         WHERE m.id > ?1 ORDER BY m.id ";
  sql += order;
  sql += " LIMIT ?2";
  MURMEL_ASSIGN_OR_RETURN(auto s, c.prepare(sql));
  s.bind_all(after, count);
  std::vector<Item> items;
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    Item item;
    item.id = s.column_int(0);
    auto sent_at = s.column_optional_text(1);
    std::string loaded_at = s.column_text(4);
    // A message without sent_at is keyed by its load time, which then sorts among sent times as
    // text.
    item.key = sent_at.value_or(loaded_at);
    item.json =
        Json{{"source", "export"},         {"id", item.id},
             {"room", s.column_text(6)},   {"room_slug", s.column_text(5)},
             {"sender", s.column_text(2)}, {"sent_at", sent_at ? Json(*sent_at) : Json(nullptr)},
             {"body", s.column_text(3)},   {"loaded_at", loaded_at}};
    items.push_back(std::move(item));
  }
  return items;
}

// Only previews whose message_id is NULL, i.e. not yet linked to an archived message, are
// candidates.
Result<std::vector<Item>> notification_candidates(db::Connection& c, std::int64_t after,
                                                  const char* order, std::int64_t count) {
  std::string sql =
      "SELECT id, received_at, room, sender, preview, source FROM notifications\n"
      "         WHERE id > ?1 AND message_id IS NULL ORDER BY id ";
  sql += order;
  sql += " LIMIT ?2";
  MURMEL_ASSIGN_OR_RETURN(auto s, c.prepare(sql));
  s.bind_all(after, count);
  std::vector<Item> items;
  auto text_or_null = [&](int i) {
    return s.column_is_null(i) ? Json(nullptr) : Json(s.column_text(i));
  };
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    Item item;
    item.is_message = false;
    item.id = s.column_int(0);
    item.key = s.column_text(1);
    item.json =
        Json{{"source", "notification"},  {"id", item.id},           {"room", text_or_null(2)},
             {"sender", text_or_null(3)}, {"received_at", item.key}, {"preview", s.column_text(4)},
             {"preview_truncated", true}, {"via", s.column_text(5)}};
    items.push_back(std::move(item));
  }
  return items;
}

// has_more is only computed for reads that have a start cursor; a first run leaves it false.
struct FeedPage {
  std::vector<Item> items;
  FeedCursor cursor;
  bool has_more = false;
};

// Both lists are read from one read-only connection. The maximum ids are read before the
// candidates so a first run can mark everything present as seen.
Result<FeedPage> read_page(const std::filesystem::path& data_folder,
                           const std::optional<FeedCursor>& start, std::int64_t limit) {
  MURMEL_ASSIGN_OR_RETURN(auto c, open_archive_readonly(data_folder));
  MURMEL_ASSIGN_OR_RETURN(std::int64_t max_message, max_id(c, "SELECT MAX(id) FROM messages"));
  MURMEL_ASSIGN_OR_RETURN(bool notifications, c.has_table("notifications"));
  std::int64_t max_notification = 0;
  if (notifications) {
    MURMEL_ASSIGN_OR_RETURN(max_notification, max_id(c, "SELECT MAX(id) FROM notifications"));
  }
  // Without a start the newest rows are needed, so both lists run descending from id 0; with a
  // start they run ascending from its bounds.
  const char* order = start ? "ASC" : "DESC";
  MURMEL_ASSIGN_OR_RETURN(auto messages,
                          message_candidates(c, start ? start->m : 0, order, limit + 1));
  std::vector<Item> previews;
  if (notifications) {
    MURMEL_ASSIGN_OR_RETURN(previews,
                            notification_candidates(c, start ? start->n : 0, order, limit + 1));
  }

  FeedPage page;
  if (!start) {
    // First run: only the latest context, and everything present now counts as seen.
    std::vector<Item> all = std::move(messages);
    // On the first run the tie-break ignores kind. Items are sorted newest first by key then id,
    // cut to `limit`, and reversed into oldest-first order. Example: 5000 messages with limit 50
    // give ids 4951..5000.
    std::move(previews.begin(), previews.end(), std::back_inserter(all));
    std::sort(all.begin(), all.end(), [](const Item& a, const Item& b) {
      return a.key != b.key ? a.key > b.key : a.id > b.id;
    });
    if (static_cast<std::int64_t>(all.size()) > limit) all.resize(static_cast<std::size_t>(limit));
    std::reverse(all.begin(), all.end());
    page.items = std::move(all);
    // The cursor jumps to the maxima, not to the items shown, so older rows left out of this page
    // are never handed out later.
    page.cursor = FeedCursor{max_message, max_notification};
    return page;
  }

  // Each kind is taken in id order and the two lists are merged by time, so the kept items of each
  // kind are its lowest ids: the cursor never passes an item that was not handed out, even when
  // ids and times disagree (an older export ingested after a newer one).
  const std::size_t total = messages.size() + previews.size();
  // Worked case: messages 5001 (10:00), 5002 (09:00) and 5003 (09:30), previews n1 (08:00) and n2
  // (09:45), limit 2. Head 5001 loses to n1, then to n2, and the page is full with n1 and n2. The
  // m bound stays put, so 5002 waits behind 5001.
  std::size_t mi = 0, ni = 0;
  while (static_cast<std::int64_t>(page.items.size()) < limit &&
         (mi < messages.size() || ni < previews.size())) {
    bool take_message =
        ni >= previews.size() || (mi < messages.size() && comes_first(messages[mi], previews[ni]));
    page.items.push_back(std::move(take_message ? messages[mi++] : previews[ni++]));
  }
  // Each list holds at most limit+1 rows, and the page takes min(limit, total), so a total above
  // `limit` means candidates were left behind.
  page.has_more = total > static_cast<std::size_t>(limit);
  page.cursor = *start;
  // Starting from *start keeps the bound of a kind that had no items on this page.
  for (const Item& item : page.items) {
    auto& bound = item.is_message ? page.cursor.m : page.cursor.n;
    bound = std::max(bound, item.id);
  }
  // Nothing was cut off: pass previews that were replaced meanwhile and are no longer listed.
  if (!page.has_more && page.cursor.n < max_notification) page.cursor.n = max_notification;
  // The merge follows id order within each kind, so the page may be out of time order until this
  // sort. Example: 5001 then 5002 is shown as 5002 (09:00), 5001 (10:00).
  std::sort(page.items.begin(), page.items.end(), comes_first);
  return page;
}

// The order in which consumers leave a full cursors.json: lowest last_used first (an entry
// without one counts as 0), then the oldest updated_at, then the name.
struct UseRank {
  std::int64_t last_used = 0;
  std::string updated_at;
  std::string name;
  friend auto operator<=>(const UseRank&, const UseRank&) = default;
};

// Non-object entries and missing or wrongly typed fields keep 0 or "", so such entries rank lowest
// and leave first.
UseRank use_rank(const std::string& name, const Json& entry) {
  UseRank rank{0, "", name};
  if (!entry.is_object()) return rank;
  if (auto it = entry.find("last_used"); it != entry.end() && it->is_number_integer()) {
    rank.last_used = it->get<std::int64_t>();
  }
  if (auto it = entry.find("updated_at"); it != entry.end() && it->is_string()) {
    rank.updated_at = it->get<std::string>();
  }
  return rank;
}

Status save_cursor(const std::filesystem::path& data_folder, const std::string& consumer,
                   const FeedCursor& cursor) {
  std::lock_guard lock(cursors_mutex);
  MURMEL_RETURN_IF_ERROR(platform::create_private_folders(data_folder));
  const auto path = data_folder / "cursors.json";
  Json all = platform::read_json_object_file(path);
  // The new last_used is one more than the largest in the file. Example: entries up to 999 give
  // the saving consumer 1000.
  std::int64_t last_used = 0;
  for (auto it = all.begin(); it != all.end(); ++it) {
    last_used = std::max(last_used, use_rank(it.key(), *it).last_used);
  }
  // Copying the old entry keeps its unknown keys; a non-object value is replaced by a fresh
  // object.
  Json entry = all.contains(consumer) && all[consumer].is_object() ? all[consumer] : Json::object();
  entry["cursor"] = format_cursor(cursor);
  entry["updated_at"] = platform::local_time_text(now());
  entry["last_used"] = last_used + 1;
  all[consumer] = std::move(entry);
  // The saved consumer holds the strictly largest last_used, so it ranks last and is never among
  // the dropped entries.
  if (all.size() > kMaxFeedConsumers) {
    std::vector<UseRank> ranks;
    for (auto it = all.begin(); it != all.end(); ++it) ranks.push_back(use_rank(it.key(), *it));
    const std::size_t excess = ranks.size() - kMaxFeedConsumers;
    // Only the `excess` lowest ranks need ordering; the rest may stay unsorted.
    std::partial_sort(ranks.begin(), ranks.begin() + static_cast<std::ptrdiff_t>(excess),
                      ranks.end());
    for (std::size_t i = 0; i < excess; ++i) all.erase(ranks[i].name);
  }
  return platform::write_file_atomic(path, dump_pretty(all));
}

// The lock is held only for the file read. A missing entry, a non-object entry or unparsable
// cursor text gives nullopt, which the caller treats as a first run.
std::optional<FeedCursor> stored_cursor(const std::filesystem::path& data_folder,
                                        const std::string& consumer) {
  Json all = [&] {
    std::lock_guard lock(cursors_mutex);
    return platform::read_json_object_file(data_folder / "cursors.json");
  }();
  auto it = all.find(consumer);
  if (it == all.end() || !it->is_object()) return std::nullopt;
  auto text = it->find("cursor");
  if (text == it->end() || !text->is_string()) return std::nullopt;
  return parse_cursor(text->get<std::string>());
}

}  // namespace

std::optional<FeedCursor> parse_cursor(std::string_view text) {
  // A bare integer sets only the message bound, e.g. "10" gives m10.n0.
  text = trim_unicode(text);
  if (text.empty()) return std::nullopt;
  if (auto bare = parse_int(text)) return FeedCursor{*bare, 0};
  FeedCursor cursor;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find_first_of(".,", start);
    // With npos the substr takes the rest of the text. An empty piece, as in "m1..n2" or a
    // trailing ".", is rejected by the check below.
    std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (piece.empty() || (piece.front() != 'm' && piece.front() != 'n')) return std::nullopt;
    auto value = parse_int(piece.substr(1));
    if (!value) return std::nullopt;
    (piece.front() == 'm' ? cursor.m : cursor.n) = *value;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return cursor;
}

std::string format_cursor(const FeedCursor& cursor) {
  // Always writes both letters with m first, a form parse_cursor reads back unchanged.
  return "m" + std::to_string(cursor.m) + ".n" + std::to_string(cursor.n);
}

bool is_valid_consumer(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // Checks byte by byte, so any non-ASCII UTF-8 byte fails.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

FeedRead read_feed_uncommitted(const std::filesystem::path& data_folder,
                               const std::optional<std::string>& cursor,
                               const std::optional<std::string>& consumer, std::int64_t limit,
                               bool peek) {
  FeedRead read;
  std::optional<FeedCursor> explicit_cursor;
  // A cursor that is blank after trimming counts as absent.
  if (cursor && !trim_unicode(*cursor).empty()) {
    explicit_cursor = parse_cursor(*cursor);
    if (!explicit_cursor) {
      read.document =
          error_document("bad_cursor", "cursor는 m<id>.n<id> 또는 메시지 id 숫자입니다.");
      return read;
    }
  }
  // An explicit cursor without a consumer leaves `name` empty, so nothing is looked up or saved.
  // Without either, the consumer is "default".
  std::optional<std::string> name;
  if (consumer && !trim_unicode(*consumer).empty()) {
    name = std::string(trim_unicode(*consumer));
  } else if (!explicit_cursor) {
    name = "default";
  }
  if (name && !is_valid_consumer(*name)) {
    read.document =
        error_document("bad_consumer", "consumer 이름은 영문·숫자·-_. 64자 이내입니다.");
    return read;
  }
  // The stored cursor is read even when an explicit cursor wins, so that the two can be compared
  // before deciding whether to write.
  const std::optional<FeedCursor> stored =
      name ? stored_cursor(data_folder, *name) : std::optional<FeedCursor>();
  const std::optional<FeedCursor> start = explicit_cursor ? explicit_cursor : stored;
  // Example: 0 becomes 1 and 5000 becomes 1000.
  limit = std::clamp<std::int64_t>(limit, 1, 1000);

  FeedPage page;
  std::error_code ec;
  // Without a database nothing is opened or created. A failed existence check counts as no
  // database, and the start (or m0.n0) is returned as the cursor, which is still saved for a named
  // consumer.
  if (std::filesystem::exists(archive_path(data_folder), ec)) {
    auto page_read = read_page(data_folder, start, limit);
    if (!page_read) {
      read.document = error_document(page_read.error());
      return read;
    }
    page = std::move(*page_read);
  } else {
    page.cursor = start.value_or(FeedCursor{});
  }

  // cursor_saved is true even when no write follows, because an unchanged cursor is stored
  // already.
  const bool saved = !peek && name.has_value();
  // A cursor that did not move is stored already: the file is not written again.
  if (saved && stored != page.cursor) {
    read.consumer = *name;
    read.cursor = page.cursor;
  }

  Json items = Json::array();
  std::int64_t message_items = 0;
  for (Item& item : page.items) {
    // The bool adds 1 for each message.
    message_items += item.is_message;
    items.push_back(std::move(item.json));
  }
  const auto count = static_cast<std::int64_t>(items.size());
  read.document = Json{{"ok", true},
                       {"consumer", name ? Json(*name) : Json(nullptr)},
                       {"since", start ? Json(format_cursor(*start)) : Json(nullptr)},
                       {"first_run", !start},
                       {"cursor", format_cursor(page.cursor)},
                       {"cursor_saved", saved},
                       {"count", count},
                       {"messages", message_items},
                       {"notifications", count - message_items},
                       {"has_more", page.has_more},
                       {"note", kNote},
                       {"items", std::move(items)}};
  return read;
}

// A read with no consumer set returns an empty, successful Status.
Status commit_feed_cursor(const std::filesystem::path& data_folder, const FeedRead& read) {
  if (!read.consumer) return {};
  return save_cursor(data_folder, *read.consumer, read.cursor);
}

// A failed save replaces the whole answer with an error, so a caller of read_feed never receives
// items whose cursor was not stored.
Json read_feed(const std::filesystem::path& data_folder, const std::optional<std::string>& cursor,
               const std::optional<std::string>& consumer, std::int64_t limit, bool peek) {
  FeedRead read = read_feed_uncommitted(data_folder, cursor, consumer, limit, peek);
  if (auto written = commit_feed_cursor(data_folder, read); !written) {
    return error_document("cursor_save_failed: " + written.error());
  }
  return std::move(read.document);
}

}  // namespace murmel
