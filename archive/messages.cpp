#include "archive/messages.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "archive/database.h"
#include "archive/rooms.h"
#include "archive/search_index.h"

namespace murmel {
namespace {

// The newest messages of the archive, read first: a common keyword has its newest matches among
// them, and reading them costs a few milliseconds even when it has none.
constexpr std::int64_t kNewestWindow = 20000;

// Asked for this many hits, the index lists every match of a keyword that has fewer, so the
// newest ids are known.
constexpr std::int64_t kIndexedMatchLimit = 1000;

struct IdRange {
  std::int64_t above;
  std::int64_t upto;
};

Result<std::vector<std::int64_t>> ids_of(db::Statement& query) {
  std::vector<std::int64_t> ids;
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool row, query.step());
    if (!row) break;
    ids.push_back(query.column_int(0));
  }
  return ids;
}

// The ids of up to `limit` of the rooms' messages that match `pattern`, newest first: of those in
// `range` when given, walked in id order from the newest (through the room index SQLite would read
// every message of the rooms before ordering them); else of all, through the room index.
Result<std::vector<std::int64_t>> scanned_matches(db::Connection& connection,
                                                  const std::vector<std::int64_t>& rooms,
                                                  const std::string& pattern,
                                                  std::optional<IdRange> range,
                                                  std::int64_t limit) {
  const std::string where =
      range ? "id > ?2 AND id <= ?3 AND +room_id IN (" + db::placeholders(4, rooms.size())
            : "room_id IN (" + db::placeholders(2, rooms.size());
  MURMEL_ASSIGN_OR_RETURN(auto query, connection.prepare("SELECT id FROM messages WHERE " + where +
                                                         ") AND (body LIKE ?1 OR sender LIKE ?1) "
                                                         "ORDER BY id DESC LIMIT " +
                                                         std::to_string(limit)));
  query.bind(1, pattern);
  if (range) query.bind(2, range->above).bind(3, range->upto);
  db::bind_ids(query, range ? 4 : 2, rooms);
  return ids_of(query);
}

// The keyword's matches in `rooms` when the search index knows them all; nullopt otherwise.
Result<std::optional<std::vector<std::int64_t>>> indexed_matches(
    ArchiveReader& reader, const std::vector<std::int64_t>& rooms, const std::string& keyword,
    std::int64_t limit) {
  using Matches = std::optional<std::vector<std::int64_t>>;
  MURMEL_ASSIGN_OR_RETURN(Json hits,
                          search_through_index(reader, keyword, std::nullopt, kIndexedMatchLimit));
  if (!hits.is_array() || std::ssize(hits) >= kIndexedMatchLimit) return Matches();
  std::vector<std::int64_t> ids;
  if (hits.empty()) return Matches(std::move(ids));
  // Hits name their room by slug, which is unique.
  MURMEL_ASSIGN_OR_RETURN(const auto chosen, room_slugs(reader.connection(), rooms));
  for (const Json& hit : hits) {
    if (chosen.contains(hit["slug"].get<std::string>()))
      ids.push_back(hit["id"].get<std::int64_t>());
  }
  std::ranges::sort(ids, std::greater<>());
  if (std::ssize(ids) > limit) ids.resize(static_cast<std::size_t>(limit));
  return Matches(std::move(ids));
}

}  // namespace

Result<RoomMessagesAfter> RoomMessagesAfter::prepare(db::Connection& connection) {
  MURMEL_ASSIGN_OR_RETURN(auto statement,
                          connection.prepare("SELECT id, sent_at, sender, body FROM messages WHERE "
                                             "room_id = ? AND id > ? ORDER BY id"));
  return RoomMessagesAfter(std::move(statement));
}

void RoomMessagesAfter::start(std::int64_t room_id, std::int64_t after_id) {
  statement_.reset();
  statement_.bind_all(room_id, after_id);
}

Result<bool> RoomMessagesAfter::next() {
  return statement_.step();
}

Result<std::vector<std::string>> most_active_senders(db::Connection& connection,
                                                     std::int64_t room_id, std::int64_t limit) {
  MURMEL_ASSIGN_OR_RETURN(
      auto query,
      connection.prepare("SELECT sender FROM messages WHERE room_id = ? GROUP BY sender ORDER BY "
                         "COUNT(*) DESC LIMIT ?"));
  query.bind_all(room_id, limit);
  std::vector<std::string> senders;
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool row, query.step());
    if (!row) break;
    senders.push_back(query.column_text(0));
  }
  return senders;
}

Result<std::vector<StoredMessage>> messages_by_id(db::Connection& connection,
                                                  const std::vector<std::int64_t>& ids,
                                                  const std::vector<std::int64_t>& room_ids) {
  const int first_room = static_cast<int>(ids.size()) + 1;
  MURMEL_ASSIGN_OR_RETURN(
      auto rows, connection.prepare(
                     "SELECT m.id, m.sent_at, m.sender, m.body, r.slug, r.title "
                     "FROM messages m JOIN rooms r ON r.id = m.room_id WHERE m.id IN (" +
                     db::placeholders(1, ids.size()) + ") AND m.room_id IN (" +
                     db::placeholders(first_room, room_ids.size()) + ") ORDER BY m.room_id, m.id"));
  db::bind_ids(rows, 1, ids);
  db::bind_ids(rows, first_room, room_ids);
  std::vector<StoredMessage> messages;
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool row, rows.step());
    if (!row) break;
    messages.push_back(StoredMessage{rows.column_int(0), rows.column_optional_text(1),
                                     rows.column_text(2), rows.column_text(3), rows.column_text(4),
                                     rows.column_text(5)});
  }
  return messages;
}

Result<std::vector<std::int64_t>> newest_message_ids(db::Connection& connection,
                                                     const std::vector<std::int64_t>& room_ids,
                                                     std::int64_t limit) {
  MURMEL_ASSIGN_OR_RETURN(auto query,
                          connection.prepare("SELECT id FROM messages WHERE room_id IN (" +
                                             db::placeholders(1, room_ids.size()) +
                                             ") ORDER BY id DESC LIMIT " + std::to_string(limit)));
  db::bind_ids(query, 1, room_ids);
  return ids_of(query);
}

Result<std::vector<std::int64_t>> newest_keyword_matches(ArchiveReader& reader,
                                                         const std::vector<std::int64_t>& room_ids,
                                                         const std::string& keyword,
                                                         std::int64_t limit) {
  if (room_ids.empty()) return std::vector<std::int64_t>();
  const std::string pattern = "%" + keyword + "%";
  db::Connection& connection = reader.connection();
  MURMEL_ASSIGN_OR_RETURN(auto newest, connection.prepare("SELECT MAX(id) FROM messages"));
  MURMEL_ASSIGN_OR_RETURN(bool any, newest.step());
  if (!any || newest.column_is_null(0)) return std::vector<std::int64_t>();
  const std::int64_t newest_id = newest.column_int(0);
  const std::int64_t window_start = newest_id - kNewestWindow;
  MURMEL_ASSIGN_OR_RETURN(auto ids, scanned_matches(connection, room_ids, pattern,
                                                    IdRange{window_start, newest_id}, limit));
  // Enough matches among the newest messages are the newest matches of all.
  if (std::ssize(ids) >= limit) return ids;
  // With a quarter of them among the newest messages, walking on to older ones finds the rest
  // after a few times as many messages again.
  if (std::ssize(ids) < limit / 4) {
    MURMEL_ASSIGN_OR_RETURN(auto indexed, indexed_matches(reader, room_ids, keyword, limit));
    if (indexed) return std::move(*indexed);
    // Common elsewhere but rare in these rooms: every message of the rooms may be read.
    return scanned_matches(connection, room_ids, pattern, std::nullopt, limit);
  }
  MURMEL_ASSIGN_OR_RETURN(
      auto older, scanned_matches(connection, room_ids, pattern,
                                  IdRange{std::numeric_limits<std::int64_t>::min(), window_start},
                                  limit - std::ssize(ids)));
  ids.insert(ids.end(), older.begin(), older.end());
  return ids;
}

}  // namespace murmel
