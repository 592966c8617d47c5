/*
 * Finds rooms by slug, exact title or a unique part of a title, and lists rooms by exact name, all
 * rooms, or the slugs of given ids. Each query is written once as a template over a `prepare`
 * callable. The connection overloads prepare fresh statements, and the reader overloads borrow the
 * reader's kept ones; `statement_of` gives a plain statement reference in either case. `room_of`
 * expects the columns id, slug, title in that order, so every room query selects them that way.
 */
#include "archive/rooms.h"

#include "archive/database.h"
#include "common/text.h"

namespace murmel {
namespace {

// Statements come freshly prepared, or lent by a kept reader.
db::Statement& statement_of(db::Statement& statement) {
  return statement;
}
db::Statement& statement_of(const ArchiveReader::Lease& lease) {
  return *lease;
}

// The lambda captures the connection by reference, so it must not outlive it.
auto preparer(db::Connection& connection) {
  return [&connection](std::string_view sql) { return connection.prepare(sql); };
}
auto preparer(ArchiveReader& reader) {
  return [&reader](std::string_view sql) { return reader.statement(sql); };
}

RoomRef room_of(const db::Statement& statement) {
  return RoomRef{statement.column_int(0), statement.column_text(1), statement.column_text(2)};
}

// `prepare(sql)` gives a Result of either kind.
template <typename Prepare>
Result<std::vector<RoomRef>> rooms_of(Prepare& prepare, const char* sql,
                                      const std::optional<std::string>& key) {
  // `prepared` owns the statement or lease for the rest of the function, and the reference from
  // `statement_of` is only valid while it lives.
  MURMEL_ASSIGN_OR_RETURN(auto prepared, prepare(sql));
  db::Statement& statement = statement_of(prepared);
  // With no key the SQL has no parameter to bind, as in `kAllRooms`.
  if (key) statement.bind(1, *key);
  std::vector<RoomRef> rooms;
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool has_row, statement.step());
    if (!has_row) break;
    rooms.push_back(room_of(statement));
  }
  return rooms;
}

template <typename Prepare>
Result<std::optional<RoomRef>> first_room(Prepare& prepare, const char* sql,
                                          const std::string& key) {
  MURMEL_ASSIGN_OR_RETURN(auto prepared, prepare(sql));
  db::Statement& statement = statement_of(prepared);
  statement.bind(1, key);
  MURMEL_ASSIGN_OR_RETURN(bool found, statement.step());
  // A missing row is an empty optional, not an error.
  if (!found) return std::optional<RoomRef>();
  return std::optional<RoomRef>(room_of(statement));
}

template <typename Prepare>
Result<std::optional<RoomRef>> find_room(Prepare prepare, const std::string& room_key,
                                         RoomKeyReach reach) {
  MURMEL_ASSIGN_OR_RETURN(
      auto by_slug,
      first_room(prepare, "SELECT id, slug, title FROM rooms WHERE slug = ?1", room_key));
  // Under kSlug an empty slug result is final. For example, "잡담 모임" with kSlug yields nullopt even
  // though room 2 has that title.
  if (by_slug || reach == RoomKeyReach::kSlug) return by_slug;
  MURMEL_ASSIGN_OR_RETURN(
      auto by_title,
      first_room(prepare, "SELECT id, slug, title FROM rooms WHERE title = ?1 ORDER BY id LIMIT 1",
                 room_key));
  if (by_title || reach == RoomKeyReach::kSlugOrTitle) return by_title;

  // An empty needle would be found in every title, so a key that is blank after trimming names no
  // room.
  std::string needle = to_lower_unicode(trim_unicode(room_key));
  if (needle.empty()) return std::optional<RoomRef>();
  MURMEL_ASSIGN_OR_RETURN(auto prepared, prepare("SELECT id, slug, title FROM rooms"));
  db::Statement& all = statement_of(prepared);
  std::optional<RoomRef> match;
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool has_row, all.step());
    if (!has_row) break;
    std::string title = all.column_text(2);
    // Titles are lowered but not trimmed before the substring test.
    if (to_lower_unicode(title).find(needle) == std::string::npos) continue;
    // A part of a title that names several rooms is no answer at all.
    if (match) return std::optional<RoomRef>();
    // Only the first matching row is kept; a second match returns nullopt at once. For example,
    // "공지" appears in the titles of rooms 1 and 3, so it resolves to nothing.
    match = RoomRef{all.column_int(0), all.column_text(1), std::move(title)};
  }
  return match;
}

// `?1` appears twice but is bound once, so slug and title are compared with the same key.
constexpr const char* kRoomsNamed =
    "SELECT id, slug, title FROM rooms WHERE slug = ?1 OR title = ?1 ORDER BY id";
constexpr const char* kAllRooms = "SELECT id, slug, title FROM rooms ORDER BY id";

}  // namespace

Result<std::optional<RoomRef>> resolve_room(db::Connection& connection, const std::string& room_key,
                                            RoomKeyReach reach) {
  return find_room(preparer(connection), room_key, reach);
}

Result<std::optional<RoomRef>> resolve_room(ArchiveReader& reader, const std::string& room_key,
                                            RoomKeyReach reach) {
  return find_room(preparer(reader), room_key, reach);
}

Result<std::vector<RoomRef>> rooms_named(db::Connection& connection, const std::string& room_key) {
  auto prepare = preparer(connection);
  return rooms_of(prepare, kRoomsNamed, room_key);
}

Result<std::vector<RoomRef>> rooms_named(ArchiveReader& reader, const std::string& room_key) {
  auto prepare = preparer(reader);
  return rooms_of(prepare, kRoomsNamed, room_key);
}

Result<std::vector<RoomRef>> all_rooms(db::Connection& connection) {
  auto prepare = preparer(connection);
  return rooms_of(prepare, kAllRooms, std::nullopt);
}

Result<std::vector<RoomRef>> all_rooms(ArchiveReader& reader) {
  auto prepare = preparer(reader);
  return rooms_of(prepare, kAllRooms, std::nullopt);
}

Result<std::set<std::string>> room_slugs(db::Connection& connection,
                                         const std::vector<std::int64_t>& room_ids) {
  // The IN list is numbered from parameter 1 to match `bind_ids` at 1. The set drops duplicate
  // slugs and sorts them, and ids with no row add nothing, whatever order the ids are given in.
  MURMEL_ASSIGN_OR_RETURN(auto statement,
                          connection.prepare("SELECT slug FROM rooms WHERE id IN (" +
                                             db::placeholders(1, room_ids.size()) + ")"));
  db::bind_ids(statement, 1, room_ids);
  std::set<std::string> slugs;
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) break;
    slugs.insert(statement.column_text(0));
  }
  return slugs;
}

}  // namespace murmel
