#include "archive/ingest.h"

#include <cstdio>
#include <system_error>

#include "archive/database.h"
#include "common/file.h"
#include "common/hash.h"
#include "common/text.h"

namespace murmel {
namespace {

// Previews are linked to the message of the same room and sender whose text begins with the
// preview (minus the ellipsis, spaces and dots that truncation adds) and whose time lies within
// 600 seconds; the nearest in time wins, then the lowest id. A one-to-one chat's preview has no
// room and matches when its sender is the room's title. SQLite 3.40 refuses an ORDER BY that names
// the outer row inside the correlated subquery, so the distance is computed one level down and
// ordered on as a plain column.
constexpr const char* kLinkPreviews = R"sql(
UPDATE notifications SET message_id = (
  SELECT id FROM (
    SELECT m.id AS id,
           abs(strftime('%s', m.sent_at) - strftime('%s', notifications.received_at)) AS distance
    FROM messages m
    WHERE m.room_id = ?1 AND m.sender = notifications.sender
      AND substr(m.body, 1, length(rtrim(notifications.preview, '… .')))
          = rtrim(notifications.preview, '… .')
      AND abs(strftime('%s', m.sent_at) - strftime('%s', notifications.received_at)) <= 600)
  ORDER BY distance, id LIMIT 1)
WHERE message_id IS NULL AND length(rtrim(preview, '… .')) > 0
  AND (room = ?2 OR (room IS NULL AND sender = ?2))
)sql";

constexpr const char* kCountLinked =
    "SELECT COUNT(*) FROM notifications WHERE message_id IS NOT NULL "
    "AND (room = ?1 OR (room IS NULL AND sender = ?1))";

// The ingest connection works on one large transaction; a bigger page cache keeps the
// fingerprint index in memory instead of spilling half-done pages to the journal.
constexpr const char* kIngestTuning = "PRAGMA cache_size = -131072";

std::string stored_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return path_text(ec ? path : canonical);
}

Result<std::int64_t> count_linked(db::Connection& connection, const std::string& title) {
  MURMEL_ASSIGN_OR_RETURN(auto count, connection.prepare(kCountLinked));
  count.bind(1, title);
  MURMEL_ASSIGN_OR_RETURN(bool has_row, count.step());
  return has_row ? count.column_int(0) : 0;
}

}  // namespace

std::string room_slug(std::string_view title) {
  std::string_view trimmed = trim_unicode(title);
  std::string safe;
  safe.reserve(trimmed.size());
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    std::size_t start = pos;
    char32_t cp = next_code_point(trimmed, pos);
    // Invalid bytes decode as U+FFFD, which is neither letter nor digit.
    if (cp == U'-' || cp == U'_' || (cp != U'\uFFFD' && is_unicode_alnum(cp))) {
      if (cp == U'_' && !safe.empty() && safe.back() == '_') continue;
      safe.append(trimmed.substr(start, pos - start));
    } else if (safe.empty() || safe.back() != '_') {
      safe += '_';
    }
  }
  std::string_view core = safe;
  while (!core.empty() && core.front() == '_') core.remove_prefix(1);
  while (!core.empty() && core.back() == '_') core.remove_suffix(1);
  std::string slug = core.empty() ? std::string("room") : std::string(take_chars(core, 40));
  return slug + "__" + sha1_hex(title).substr(0, 8);
}

std::string message_fingerprint(const ParsedMessage& message) {
  std::string text;
  text.reserve(message.sender.size() + message.body.size() + 24);
  if (message.time) {
    const MessageTime& t = *message.time;
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02u:%02u:%02u", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    text += buffer;
  }
  text += '|';
  text += message.sender;
  text += '|';
  text += message.body;
  return sha256_hex(text);
}

Result<Json> ingest_export(const std::filesystem::path& data_folder,
                           const std::filesystem::path& path,
                           const std::optional<std::string>& title) {
  MURMEL_ASSIGN_OR_RETURN(std::string bytes, read_file(path));
  const std::string file_hash = sha256_hex(bytes);
  const auto byte_size = static_cast<std::int64_t>(bytes.size());
  ParsedExport parsed = parse_export(std::move(bytes), title);
  const std::string slug = room_slug(parsed.title);

  MURMEL_ASSIGN_OR_RETURN(auto connection, open_archive(data_folder));
  (void)connection.exec(kIngestTuning);
  MURMEL_ASSIGN_OR_RETURN(auto transaction, db::Transaction::begin(connection));

  std::int64_t room_id = 0;
  {
    MURMEL_ASSIGN_OR_RETURN(auto find, connection.prepare("SELECT id FROM rooms WHERE slug = ?"));
    find.bind(1, slug);
    MURMEL_ASSIGN_OR_RETURN(bool found, find.step());
    if (found) {
      room_id = find.column_int(0);
      MURMEL_ASSIGN_OR_RETURN(auto retitle,
                              connection.prepare("UPDATE rooms SET title = ? WHERE id = ?"));
      MURMEL_RETURN_IF_ERROR(retitle.bind_all(parsed.title, room_id).run());
    } else {
      MURMEL_ASSIGN_OR_RETURN(auto insert,
                              connection.prepare("INSERT INTO rooms (slug, title) VALUES (?, ?)"));
      MURMEL_RETURN_IF_ERROR(insert.bind_all(slug, parsed.title).run());
      room_id = connection.last_insert_rowid();
    }
  }

  const auto parsed_count = static_cast<std::int64_t>(parsed.messages.size());
  {
    MURMEL_ASSIGN_OR_RETURN(
        auto existing,
        connection.prepare("SELECT id FROM exports WHERE room_id = ? AND file_hash = ?"));
    existing.bind_all(room_id, file_hash);
    MURMEL_ASSIGN_OR_RETURN(bool duplicate, existing.step());
    if (duplicate) {
      std::int64_t export_id = existing.column_int(0);
      MURMEL_RETURN_IF_ERROR(transaction.commit());
      return Json{{"ok", true},
                  {"duplicate_export", true},
                  {"room_id", room_id},
                  {"slug", slug},
                  {"title", parsed.title},
                  {"export_id", export_id},
                  {"inserted_messages", 0},
                  {"parsed_messages", parsed_count}};
    }
  }

  MURMEL_ASSIGN_OR_RETURN(auto record_export,
                          connection.prepare("INSERT INTO exports (room_id, path, file_hash, "
                                             "byte_size, message_count) VALUES (?, ?, ?, ?, ?)"));
  MURMEL_RETURN_IF_ERROR(
      record_export.bind_all(room_id, stored_path(path), file_hash, byte_size, parsed_count).run());
  const std::int64_t export_id = connection.last_insert_rowid();

  std::int64_t inserted = 0;
  {
    MURMEL_ASSIGN_OR_RETURN(
        auto insert,
        connection.prepare("INSERT OR IGNORE INTO messages (room_id, fingerprint, sent_at, sender, "
                           "body, source_export_id) VALUES (?, ?, ?, ?, ?, ?)"));
    insert.bind(1, room_id).bind(6, export_id);
    for (const ParsedMessage& message : parsed.messages) {
      insert.bind(2, message_fingerprint(message));
      if (message.time) {
        insert.bind(3, format_message_time(*message.time));
      } else {
        insert.bind(3, nullptr);
      }
      insert.bind(4, message.sender).bind(5, message.body);
      MURMEL_RETURN_IF_ERROR(insert.run());
      inserted += connection.changes();
    }
  }

  MURMEL_ASSIGN_OR_RETURN(std::int64_t linked_before, count_linked(connection, parsed.title));
  {
    MURMEL_ASSIGN_OR_RETURN(auto link, connection.prepare(kLinkPreviews));
    MURMEL_RETURN_IF_ERROR(link.bind_all(room_id, parsed.title).run());
  }
  MURMEL_ASSIGN_OR_RETURN(std::int64_t linked_after, count_linked(connection, parsed.title));

  MURMEL_RETURN_IF_ERROR(transaction.commit());
  return Json{{"ok", true},
              {"duplicate_export", false},
              {"room_id", room_id},
              {"slug", slug},
              {"title", parsed.title},
              {"export_id", export_id},
              {"inserted_messages", inserted},
              {"parsed_messages", parsed_count},
              {"skipped_lines", parsed.skipped_lines},
              {"replaced_notifications", std::max<std::int64_t>(0, linked_after - linked_before)}};
}

}  // namespace murmel
