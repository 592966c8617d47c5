#include "archive/queries.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "archive/database.h"
#include "archive/search_index.h"
#include "common/text.h"

namespace murmel {
namespace {

bool archive_exists(const std::filesystem::path& data_folder) {
  std::error_code ec;
  return std::filesystem::exists(archive_path(data_folder), ec);
}

std::int64_t clamp_limit(std::int64_t limit) {
  return std::clamp<std::int64_t>(limit, 1, 500);
}

Result<Json> room_list_rows(const std::filesystem::path& data_folder) {
  MURMEL_ASSIGN_OR_RETURN(auto connection, open_archive_readonly(data_folder));
  // The kept counts plus the rows above them; an archive last written before they existed is
  // counted room by room.
  MURMEL_ASSIGN_OR_RETURN(bool kept, connection.has_table("room_tallies"));
  MURMEL_ASSIGN_OR_RETURN(auto statement, connection.prepare(kept ? R"sql(
    SELECT r.slug, r.title, r.created_at,
           COALESCE(t.message_count, 0) +
             (SELECT COUNT(*) FROM messages m
              WHERE m.room_id = r.id AND m.id > COALESCE(t.counted_upto, 0)) AS message_count,
           (SELECT MAX(sent_at) FROM messages m WHERE m.room_id = r.id) AS last_sent_at
    FROM rooms r LEFT JOIN room_tallies t ON t.room_id = r.id
    ORDER BY (last_sent_at IS NULL), last_sent_at DESC, r.id DESC)sql"
                                                                  : R"sql(
    SELECT r.slug, r.title, r.created_at,
           (SELECT COUNT(*) FROM messages m WHERE m.room_id = r.id) AS message_count,
           (SELECT MAX(sent_at) FROM messages m WHERE m.room_id = r.id) AS last_sent_at
    FROM rooms r
    ORDER BY (last_sent_at IS NULL), last_sent_at DESC, r.id DESC)sql"));
  return statement.all_rows_json();
}

Result<Json> room_page(ArchiveReader& reader, const std::string& room_key, std::int64_t limit,
                       std::int64_t before, std::int64_t since_id, const std::string& since_time,
                       bool& room_missing) {
  // One read for the room lookup and the page: one lock and one check for changes instead of
  // one per statement, and both see the same state of the archive.
  MURMEL_ASSIGN_OR_RETURN(auto reading, reader.read());
  MURMEL_ASSIGN_OR_RETURN(auto room, resolve_room(reader, room_key));
  if (!room) {
    room_missing = true;
    return Json();
  }
  MURMEL_ASSIGN_OR_RETURN(auto statement, reader.statement(R"sql(
    SELECT id, sent_at, sender, body FROM messages
    WHERE room_id = ?1 AND id < ?2 AND id > ?3 AND (?4 = '' OR sent_at >= ?4)
    ORDER BY id DESC LIMIT ?5)sql"));
  statement->bind_all(room->id, before, since_id, since_time, limit);
  MURMEL_ASSIGN_OR_RETURN(Json messages, statement->all_rows_json());
  Json next = messages.empty() ? Json(nullptr) : messages.back()["id"];
  return Json{{"ok", true},
              {"room", {{"slug", room->slug}, {"title", room->title}}},
              {"count", messages.size()},
              {"messages", std::move(messages)},
              {"next_before_id", std::move(next)}};
}

// A search text holding a NUL, matched as written (see search_messages): LIKE reads its pattern
// only up to the first NUL, so "%a\0b%" would find every text containing "a". Only a text that
// holds a NUL itself can contain the query, and instr() compares all of a text's bytes, so SQLite
// offers those few and each is checked here.
Result<Json> search_literal(ArchiveReader& reader, const std::string& q,
                            const std::optional<std::string>& room, std::int64_t limit) {
  std::string sql =
      "SELECT m.id, m.sent_at, m.sender, m.body, r.slug, r.title AS room\n"
      "FROM messages m JOIN rooms r ON r.id = m.room_id\n"
      "WHERE (instr(m.body, char(0)) > 0 OR instr(m.sender, char(0)) > 0)";
  sql += room ? " AND (r.slug = ?1 OR r.title = ?1)" : "";
  sql += " ORDER BY m.sent_at DESC, m.id DESC";
  MURMEL_ASSIGN_OR_RETURN(auto statement, reader.statement(sql));
  if (room) statement->bind(1, *room);
  const std::string needle = to_lower_ascii(q);
  auto contains = [&](std::string_view text) {
    return to_lower_ascii(text).find(needle) != std::string::npos;
  };
  Json hits = Json::array();
  while (static_cast<std::int64_t>(hits.size()) < limit) {
    MURMEL_ASSIGN_OR_RETURN(bool has_row, statement->step());
    if (!has_row) break;
    if (contains(statement->column_bytes(3)) || contains(statement->column_bytes(2))) {
      hits.push_back(statement->row_json());
    }
  }
  return hits;
}

Result<Json> search_rows(const std::filesystem::path& data_folder, const std::string& q,
                         const std::optional<std::string>& room, std::int64_t limit) {
  MURMEL_ASSIGN_OR_RETURN(ArchiveReader * reader, cached_archive_reader(data_folder));
  // The index and the rows it points at are read in one transaction, so they agree.
  MURMEL_ASSIGN_OR_RETURN(auto reading, reader->read());
  if (q.find('\0') != std::string::npos) return search_literal(*reader, q, room, limit);
  MURMEL_ASSIGN_OR_RETURN(auto indexed, search_through_index(*reader, q, room, limit));
  if (!indexed.is_null()) return indexed;
  // Without a usable index, every message is read.
  std::string sql =
      "SELECT m.id, m.sent_at, m.sender, m.body, r.slug, r.title AS room\n"
      "                    FROM messages m JOIN rooms r ON r.id = m.room_id\n"
      "                    WHERE (m.body LIKE ?1 OR m.sender LIKE ?1) ";
  sql += room ? " AND (r.slug = ?2 OR r.title = ?2) ORDER BY m.sent_at DESC, m.id DESC LIMIT ?3"
              : " ORDER BY m.sent_at DESC, m.id DESC LIMIT ?2";
  MURMEL_ASSIGN_OR_RETURN(auto statement, reader->statement(sql));
  statement->bind(1, "%" + q + "%");
  if (room) {
    statement->bind(2, *room).bind(3, limit);
  } else {
    statement->bind(2, limit);
  }
  return statement->all_rows_json();
}

std::int64_t count_or_zero(db::Connection& connection, const std::string& sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return 0;
  auto row = statement->step();
  return row && *row ? statement->column_int(0) : 0;
}

}  // namespace

Json list_rooms(const std::filesystem::path& data_folder) {
  if (!archive_exists(data_folder)) {
    return Json{{"ok", true}, {"count", 0}, {"rooms", Json::array()}};
  }
  auto rows = room_list_rows(data_folder);
  if (!rows) {
    Json failure = error_document(rows.error());
    failure["rooms"] = Json::array();
    return failure;
  }
  return Json{{"ok", true}, {"count", rows->size()}, {"rooms", std::move(*rows)}};
}

RoomPage room_messages(const std::filesystem::path& data_folder, const std::string& room_key,
                       std::int64_t limit, std::optional<std::int64_t> before_id,
                       const std::optional<std::string>& since) {
  limit = clamp_limit(limit);
  std::int64_t before = before_id.value_or(std::numeric_limits<std::int64_t>::max());
  std::int64_t since_id = 0;
  std::string since_time;
  if (since) {
    std::string_view trimmed = trim_unicode(*since);
    bool digits = !trimmed.empty() && std::all_of(trimmed.begin(), trimmed.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      // An id too large for 64 bits lies above every message.
      auto parsed = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), since_id);
      if (parsed.ec != std::errc()) since_id = std::numeric_limits<std::int64_t>::max();
    } else {
      since_time = trimmed;
      std::replace(since_time.begin(), since_time.end(), 'T', ' ');
    }
  }
  if (!archive_exists(data_folder)) {
    return std::unexpected(RoomPageFailure{RoomPageError::kDatabaseMissing, {}});
  }
  // Pages are read many times a second by agents and the interface, so they use the thread's
  // kept reader rather than opening, parsing the schema and preparing for each.
  bool room_missing = false;
  auto read_page = [&]() -> Result<Json> {
    MURMEL_ASSIGN_OR_RETURN(ArchiveReader * reader, cached_archive_reader(data_folder));
    return room_page(*reader, room_key, limit, before, since_id, since_time, room_missing);
  };
  auto page = read_page();
  if (!page) {
    // A kept connection can fail where a fresh one would not (only opening rolls back the hot
    // journal an interrupted writer left): read once more from a fresh one.
    forget_cached_archive_reader();
    page = read_page();
  }
  if (!page) {
    forget_cached_archive_reader();
    return std::unexpected(RoomPageFailure{RoomPageError::kDatabaseFailed, page.error()});
  }
  if (room_missing) return std::unexpected(RoomPageFailure{RoomPageError::kRoomMissing, room_key});
  return std::move(*page);
}

Json room_messages_document(RoomPage page) {
  if (page) return std::move(*page);
  Json document;
  switch (page.error().error) {
    case RoomPageError::kDatabaseMissing:
      document = error_document("db_missing");
      break;
    case RoomPageError::kRoomMissing:
      document = error_document("room_not_found");
      document["slug"] = std::move(page.error().detail);
      break;
    case RoomPageError::kDatabaseFailed:
      document = error_document(page.error().detail);
      break;
  }
  document["messages"] = Json::array();
  return document;
}

Json search_messages(const std::filesystem::path& data_folder, const std::string& q,
                     const std::optional<std::string>& room, std::int64_t limit) {
  std::string query(trim_unicode(q));
  limit = clamp_limit(limit);
  if (query.empty() || !archive_exists(data_folder)) {
    return Json{{"ok", true}, {"q", query}, {"count", 0}, {"messages", Json::array()}};
  }
  auto rows = search_rows(data_folder, query, room, limit);
  if (!rows) {
    // A kept connection can fail where a fresh one would not (see room_messages): once more.
    forget_cached_archive_reader();
    rows = search_rows(data_folder, query, room, limit);
  }
  if (!rows) {
    forget_cached_archive_reader();
    return Json{{"ok", false}, {"q", query}, {"error", rows.error()}, {"messages", Json::array()}};
  }
  return Json{{"ok", true}, {"q", query}, {"count", rows->size()}, {"messages", std::move(*rows)}};
}

Json archive_stats(const std::filesystem::path& data_folder) {
  std::string db = path_text(archive_path(data_folder));
  if (!archive_exists(data_folder)) {
    return Json{{"ok", true},    {"empty", true}, {"rooms", 0},
                {"messages", 0}, {"exports", 0},  {"db", db}};
  }
  auto connection = open_archive_readonly(data_folder);
  // Opening succeeds lazily for a file that is not a database; the first read tells.
  bool readable = false;
  if (connection) {
    auto probe = connection->prepare("SELECT COUNT(*) FROM sqlite_master");
    readable = probe && probe->step().has_value();
  }
  if (!readable) {
    Json failure = error_document("db_open_failed");
    failure["db"] = db;
    return failure;
  }

  std::int64_t notifications = 0;
  if (auto exists = connection->has_table("notifications"); exists && *exists) {
    notifications = count_or_zero(*connection, "SELECT COUNT(*) FROM notifications");
  }
  Json last_loaded = nullptr;
  // The newest row by id instead of MAX over every row: found through the table's key in a
  // moment instead of a scan of the whole table. Rows are never deleted, ids grow with each
  // insert and an ingest stamps all its rows with the time it began, so the two agree as long as
  // the clock never goes backwards between ingests.
  if (auto last = connection->prepare("SELECT created_at FROM messages ORDER BY id DESC LIMIT 1")) {
    auto row = last->step();
    if (row && *row && !last->column_is_null(0)) last_loaded = last->column_text(0);
  }
  return Json{{"ok", true},
              {"rooms", count_or_zero(*connection, "SELECT COUNT(*) FROM rooms")},
              {"messages", count_or_zero(*connection, "SELECT COUNT(*) FROM messages")},
              {"exports", count_or_zero(*connection, "SELECT COUNT(*) FROM exports")},
              {"notifications", notifications},
              {"last_loaded_at", std::move(last_loaded)},
              {"db", db}};
}

}  // namespace murmel
