#include "archive/ingest.h"

#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#include "archive/database.h"
#include "archive/search_index.h"
#include "common/text.h"
#include "platform/file.h"
#include "platform/hash.h"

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
// fingerprint index in memory instead of spilling half-done pages to the journal. 64 MiB holds
// the index of a million messages; more only adds to the peak memory of a first import.
constexpr const char* kIngestTuning = "PRAGMA cache_size = -65536";

Result<std::int64_t> count_linked(db::Connection& connection, const std::string& title) {
  MURMEL_ASSIGN_OR_RETURN(auto count, connection.prepare(kCountLinked));
  count.bind(1, title);
  MURMEL_ASSIGN_OR_RETURN(bool has_row, count.step());
  return has_row ? count.column_int(0) : 0;
}

// `YYYY-MM-DDTHH:MM:SS|sender|body`, the text a fingerprint is the digest of, written into
// `text` by hand: snprintf cost more than the hashing.
void fingerprint_text(const ParsedMessage& message, std::string& text) {
  text.clear();
  if (message.time) {
    std::string stored = format_message_time(*message.time);
    stored[10] = 'T';
    text += stored;
  }
  text += '|';
  text += message.sender;
  text += '|';
  text += message.body;
}

platform::Sha256Digest fingerprint_digest(const ParsedMessage& message) {
  thread_local platform::Sha256Hasher hasher;
  thread_local std::string text;
  fingerprint_text(message, text);
  return hasher.digest(text);
}

// The fingerprints a room already holds, as digests in an open-addressing table. A newer export
// repeats almost every stored message; a lookup here costs far less than the insert SQLite would
// have to try and ignore, and far less than a binary search over a million digests.
class KnownFingerprints {
 public:
  void insert(const platform::Sha256Digest& digest) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    std::size_t i = home(digest);
    while (used_[i]) {
      if (slots_[i] == digest) return;
      i = (i + 1) & (slots_.size() - 1);
    }
    slots_[i] = digest;
    used_[i] = true;
    ++size_;
  }

  bool contains(const platform::Sha256Digest& digest) const {
    if (size_ == 0) return false;
    for (std::size_t i = home(digest); used_[i]; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == digest) return true;
    }
    return false;
  }

 private:
  // Digest bytes are uniformly spread already: the first eight serve as the hash.
  std::size_t home(const platform::Sha256Digest& digest) const {
    std::uint64_t h = 0;
    std::memcpy(&h, digest.data(), sizeof h);
    return static_cast<std::size_t>(h) & (slots_.size() - 1);
  }

  // Doubles the table (at most half full, so probes stay short) and places every digest anew.
  void grow() {
    std::vector<platform::Sha256Digest> old_slots(slots_.empty() ? 1024 : slots_.size() * 2);
    std::vector<bool> old_used(old_slots.size(), false);
    old_slots.swap(slots_);  // the empty, larger table takes their place
    old_used.swap(used_);
    size_ = 0;
    for (std::size_t i = 0; i < old_slots.size(); ++i) {
      if (old_used[i]) insert(old_slots[i]);
    }
  }

  std::vector<platform::Sha256Digest> slots_;
  std::vector<bool> used_;
  std::size_t size_ = 0;
};

// Loaded within the ingest transaction, so that nothing can change between the lookup and the
// inserts. A stored fingerprint that is not a digest's hex is left out: its messages still meet
// the table's unique constraint, which ignores them as before.
Result<KnownFingerprints> known_fingerprints(db::Connection& connection, std::int64_t room_id) {
  KnownFingerprints known;
  MURMEL_ASSIGN_OR_RETURN(auto scan,
                          connection.prepare("SELECT fingerprint FROM messages WHERE room_id = ?"));
  scan.bind(1, room_id);
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool row, scan.step());
    if (!row) break;
    platform::Sha256Digest digest;
    if (platform::digest_from_hex(scan.column_text(0), digest)) known.insert(digest);
  }
  return known;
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
  return slug + "__" + platform::sha1_hex(title).substr(0, 8);
}

std::string message_fingerprint(const ParsedMessage& message) {
  return platform::digest_hex(fingerprint_digest(message));
}

#ifdef _WIN32
namespace {

// A Windows path may come in the `\\?\` form that long paths take: "\\?\C:\..." is the file
// "C:\...", and "\\?\UNC\host\share\..." the share "\\host\share\...". The export row keeps
// the plain form, and the standard library cannot make the other one canonical (it fails, or
// takes the prefix for a folder). Other forms (a volume named by its GUID) have no plainer name.
std::string without_verbatim_prefix(const std::string& text) {
  constexpr std::string_view kVerbatim = R"(\\?\)";
  constexpr std::string_view kShare = "UNC\\";
  if (!text.starts_with(kVerbatim)) return text;
  const std::string_view rest = std::string_view(text).substr(kVerbatim.size());
  if (to_lower_ascii(rest.substr(0, kShare.size())) == to_lower_ascii(kShare)) {
    return "\\\\" + std::string(rest.substr(kShare.size()));
  }
  const char letter = rest.empty() ? '\0' : static_cast<char>(rest[0] | 0x20);
  const bool drive = rest.size() >= 3 && letter >= 'a' && letter <= 'z' && rest[1] == ':' &&
                     (rest[2] == '\\' || rest[2] == '/');
  return drive ? std::string(rest) : text;
}

}  // namespace
#endif

std::string stored_export_path(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::filesystem::path given = path_from_text(without_verbatim_prefix(path_text(path)));
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(given, ec);
  return without_verbatim_prefix(path_text(ec ? given : canonical));
#else
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  return path_text(ec ? path : canonical);
#endif
}

Result<Json> ingest_export(const std::filesystem::path& data_folder,
                           const std::filesystem::path& path,
                           const std::optional<std::string>& title) {
  MURMEL_ASSIGN_OR_RETURN(std::string bytes, platform::read_file(path));
  return ingest_export(data_folder, path, std::move(bytes), title);
}

Result<Json> ingest_export(const std::filesystem::path& data_folder,
                           const std::filesystem::path& path, std::string bytes,
                           const std::optional<std::string>& title) {
  const std::string file_hash = platform::sha256_hex(bytes);
  const auto byte_size = static_cast<std::int64_t>(bytes.size());
  // Messages are read straight into the insert below rather than collected first: a vector of a
  // million of them would add as much memory as the file itself.
  const ExportReader reader(std::move(bytes), title);
  const std::string& room_title = reader.title();
  const std::string slug = room_slug(room_title);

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
      MURMEL_RETURN_IF_ERROR(retitle.bind_all(room_title, room_id).run());
    } else {
      MURMEL_ASSIGN_OR_RETURN(auto insert,
                              connection.prepare("INSERT INTO rooms (slug, title) VALUES (?, ?)"));
      MURMEL_RETURN_IF_ERROR(insert.bind_all(slug, room_title).run());
      room_id = connection.last_insert_rowid();
    }
  }

  {
    MURMEL_ASSIGN_OR_RETURN(
        auto existing,
        connection.prepare("SELECT id FROM exports WHERE room_id = ? AND file_hash = ?"));
    existing.bind_all(room_id, file_hash);
    MURMEL_ASSIGN_OR_RETURN(bool duplicate, existing.step());
    if (duplicate) {
      std::int64_t export_id = existing.column_int(0);
      MURMEL_RETURN_IF_ERROR(transaction.commit());
      std::int64_t parsed_count = 0;
      reader.for_each_message([&](const ParsedMessage&) { ++parsed_count; });
      return Json{{"ok", true},
                  {"duplicate_export", true},
                  {"room_id", room_id},
                  {"slug", slug},
                  {"title", room_title},
                  {"export_id", export_id},
                  {"inserted_messages", 0},
                  {"parsed_messages", parsed_count}};
    }
  }

  // The message count is only known once the messages have gone in; the row is completed below,
  // inside the same transaction, so no reader ever sees it without its count.
  MURMEL_ASSIGN_OR_RETURN(auto record_export,
                          connection.prepare("INSERT INTO exports (room_id, path, file_hash, "
                                             "byte_size, message_count) VALUES (?, ?, ?, ?, 0)"));
  MURMEL_RETURN_IF_ERROR(
      record_export.bind_all(room_id, stored_export_path(path), file_hash, byte_size).run());
  const std::int64_t export_id = connection.last_insert_rowid();

  std::int64_t inserted = 0, parsed_count = 0;
  std::uint64_t skipped_lines = 0;
  {
    MURMEL_ASSIGN_OR_RETURN(KnownFingerprints known, known_fingerprints(connection, room_id));
    // One creation time for the whole ingest, read once: the column default would evaluate the
    // clock for every row.
    std::string created_at;
    {
      MURMEL_ASSIGN_OR_RETURN(auto clock, connection.prepare("SELECT datetime('now')"));
      MURMEL_ASSIGN_OR_RETURN(bool has_row, clock.step());
      if (!has_row) return error("could not read the database clock");
      created_at = clock.column_text(0);
    }
    MURMEL_ASSIGN_OR_RETURN(
        auto insert,
        connection.prepare("INSERT OR IGNORE INTO messages (room_id, fingerprint, sent_at, sender, "
                           "body, source_export_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)"));
    insert.bind(1, room_id).bind(6, export_id).bind(7, created_at);
    // The search index takes each new message in the same transaction; rows some other program
    // appended since the last writer go in first, so that its ids keep growing.
    MURMEL_ASSIGN_OR_RETURN(auto search_index, SearchIndexWriter::start(connection));
    MURMEL_RETURN_IF_ERROR(search_index->add_stored_rows());
    std::string sent_at;
    Status status;
    skipped_lines = reader.for_each_message([&](const ParsedMessage& message) {
      ++parsed_count;
      if (!status) return;
      const platform::Sha256Digest digest = fingerprint_digest(message);
      // Already stored: the insert would be ignored. A message repeated within this file is not
      // in the table and meets the unique constraint instead.
      if (known.contains(digest)) return;
      insert.bind(2, platform::digest_hex(digest));
      if (message.time) {
        sent_at = format_message_time(*message.time);
        insert.bind(3, sent_at);
      } else {
        insert.bind(3, nullptr);
      }
      insert.bind(4, message.sender).bind(5, message.body);
      status = insert.run();
      if (!status || connection.changes() == 0) return;
      ++inserted;
      status =
          search_index->add(connection.last_insert_rowid(), room_id,
                            message.time ? std::optional<std::string_view>(sent_at) : std::nullopt,
                            message.sender, message.body);
    });
    MURMEL_RETURN_IF_ERROR(status);
    MURMEL_RETURN_IF_ERROR(search_index->finish());
  }
  MURMEL_RETURN_IF_ERROR(update_room_tally(connection, room_id));
  {
    MURMEL_ASSIGN_OR_RETURN(
        auto count, connection.prepare("UPDATE exports SET message_count = ? WHERE id = ?"));
    MURMEL_RETURN_IF_ERROR(count.bind_all(parsed_count, export_id).run());
  }

  MURMEL_ASSIGN_OR_RETURN(std::int64_t linked_before, count_linked(connection, room_title));
  {
    MURMEL_ASSIGN_OR_RETURN(auto link, connection.prepare(kLinkPreviews));
    MURMEL_RETURN_IF_ERROR(link.bind_all(room_id, room_title).run());
  }
  MURMEL_ASSIGN_OR_RETURN(std::int64_t linked_after, count_linked(connection, room_title));

  MURMEL_RETURN_IF_ERROR(transaction.commit());
  return Json{{"ok", true},
              {"duplicate_export", false},
              {"room_id", room_id},
              {"slug", slug},
              {"title", room_title},
              {"export_id", export_id},
              {"inserted_messages", inserted},
              {"parsed_messages", parsed_count},
              {"skipped_lines", skipped_lines},
              {"replaced_notifications", std::max<std::int64_t>(0, linked_after - linked_before)}};
}

}  // namespace murmel
