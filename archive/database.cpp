#include "archive/database.h"

#include <algorithm>
#include <system_error>

#include "archive/search_index.h"
#include "platform/file.h"

namespace murmel {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS rooms (
  id INTEGER PRIMARY KEY,
  slug TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS exports (
  id INTEGER PRIMARY KEY,
  room_id INTEGER NOT NULL REFERENCES rooms(id),
  path TEXT NOT NULL,
  file_hash TEXT NOT NULL,
  byte_size INTEGER NOT NULL,
  message_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE(room_id, file_hash)
);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY,
  room_id INTEGER NOT NULL REFERENCES rooms(id),
  fingerprint TEXT NOT NULL,
  sent_at TEXT,
  sender TEXT NOT NULL,
  body TEXT NOT NULL,
  source_export_id INTEGER REFERENCES exports(id),
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE(room_id, fingerprint)
);
CREATE INDEX IF NOT EXISTS idx_messages_room_sent ON messages(room_id, sent_at);
CREATE INDEX IF NOT EXISTS idx_messages_sender ON messages(sender);
-- Pages of one room newest first, and its message count: without it both walk the whole room.
CREATE INDEX IF NOT EXISTS idx_messages_room_id ON messages(room_id, id);
-- Notification feed: truncated previews seen before the chat is exported.
-- message_id is set once an exported message replaces the preview.
CREATE TABLE IF NOT EXISTS notifications (
  id INTEGER PRIMARY KEY,
  received_at TEXT NOT NULL,
  room TEXT,
  sender TEXT,
  preview TEXT NOT NULL,
  source TEXT NOT NULL,
  source_key TEXT NOT NULL UNIQUE,
  message_id INTEGER REFERENCES messages(id),
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

}  // namespace

std::filesystem::path archive_path(const std::filesystem::path& data_folder) {
  return data_folder / "murmel.db";
}

namespace {

// The number of messages of each room up to a message id, so that the room list reads one row
// per room and counts only the rows above that id (through the (room_id, id) index): the count
// stays right whoever appended rows, and costs little. The ingest brings it up to date in its own
// transaction. An archive written before the table existed is counted once, on the first open
// for writing, under the write lock. (A trigger would keep it too, but costs each inserted row a
// statement journal and more than doubles the time of a large import.) The table replaces
// room_counts, a count without its id that an older program raised blindly.
constexpr const char* kRoomTallies = R"sql(
CREATE TABLE IF NOT EXISTS room_tallies (
  room_id INTEGER PRIMARY KEY,
  message_count INTEGER NOT NULL,
  counted_upto INTEGER NOT NULL
);
INSERT INTO room_tallies (room_id, message_count, counted_upto)
  SELECT room_id, COUNT(*), MAX(id) FROM messages GROUP BY room_id;
DROP TABLE IF EXISTS room_counts;
)sql";

Status ensure_room_tallies(db::Connection& connection) {
  MURMEL_ASSIGN_OR_RETURN(bool present, connection.has_table("room_tallies"));
  if (present) return {};
  MURMEL_ASSIGN_OR_RETURN(auto transaction, db::Transaction::begin(connection, "BEGIN IMMEDIATE"));
  // Another writer may have added it while this one waited for the lock.
  MURMEL_ASSIGN_OR_RETURN(present, connection.has_table("room_tallies"));
  if (!present) MURMEL_RETURN_IF_ERROR(connection.exec(kRoomTallies));
  return transaction.commit();
}

}  // namespace

Result<db::Connection> open_archive(const std::filesystem::path& data_folder) {
  // Private by default: the folder 0700 and the database 0600 before SQLite would create it 0644
  // (its journals copy the database file's mode).
  (void)platform::create_private_folders(data_folder);
  (void)platform::create_private_file(archive_path(data_folder));
  MURMEL_ASSIGN_OR_RETURN(
      auto connection,
      db::Connection::open(archive_path(data_folder), db::Connection::Mode::kReadWriteCreate,
                           kBusyTimeoutMs));
  // 16 KiB pages hold four times the index entries of the default 4 KiB, which a million-message
  // import feels in every insert. The setting only takes effect on a file that has no tables yet;
  // an existing archive keeps its page size.
  (void)connection.exec("PRAGMA page_size = 16384");
  MURMEL_RETURN_IF_ERROR(connection.exec(kSchema));
  MURMEL_RETURN_IF_ERROR(ensure_room_tallies(connection));
  MURMEL_RETURN_IF_ERROR(update_search_index(connection));
  return connection;
}

Status update_room_tally(db::Connection& connection, std::int64_t room_id) {
  std::int64_t count = 0, upto = 0;
  {
    MURMEL_ASSIGN_OR_RETURN(
        auto tally, connection.prepare_cached(
                        "SELECT message_count, counted_upto FROM room_tallies WHERE room_id = ?1"));
    tally.bind(1, room_id);
    MURMEL_ASSIGN_OR_RETURN(bool found, tally.step());
    if (found) {
      count = tally.column_int(0);
      upto = tally.column_int(1);
    }
  }
  MURMEL_ASSIGN_OR_RETURN(auto above,
                          connection.prepare_cached("SELECT COUNT(*), MAX(id) FROM messages "
                                                    "WHERE room_id = ?1 AND id > ?2"));
  above.bind_all(room_id, upto);
  MURMEL_ASSIGN_OR_RETURN(bool has_row, above.step());
  if (!has_row || above.column_int(0) == 0) return {};
  MURMEL_ASSIGN_OR_RETURN(
      auto write,
      connection.prepare_cached("INSERT OR REPLACE INTO room_tallies (room_id, message_count, "
                                "counted_upto) VALUES (?1, ?2, ?3)"));
  return write.bind_all(room_id, count + above.column_int(0), above.column_int(1)).run();
}

Result<db::Connection> open_archive_readonly(const std::filesystem::path& data_folder) {
  const auto path = archive_path(data_folder);
  MURMEL_ASSIGN_OR_RETURN(
      auto connection, db::Connection::open(path, db::Connection::Mode::kReadOnly, kBusyTimeoutMs));
  // A writer that died mid-transaction leaves a hot journal, which only a read-write connection
  // may roll back; until one does, every read-only statement fails. Roll it back here, so readers
  // see the archive as it was before the interrupted write instead of an error.
  sqlite3_stmt* probe = nullptr;
  if (sqlite3_prepare_v2(connection.handle(), "SELECT 1 FROM sqlite_master LIMIT 1", -1, &probe,
                         nullptr) == SQLITE_OK) {
    sqlite3_step(probe);
  }
  sqlite3_finalize(probe);
  if (sqlite3_extended_errcode(connection.handle()) != SQLITE_READONLY_ROLLBACK) return connection;
  {
    MURMEL_ASSIGN_OR_RETURN(
        auto writer, db::Connection::open(path, db::Connection::Mode::kReadWrite, kBusyTimeoutMs));
    MURMEL_RETURN_IF_ERROR(writer.exec("SELECT 1 FROM sqlite_master LIMIT 1"));
  }
  return db::Connection::open(path, db::Connection::Mode::kReadOnly, kBusyTimeoutMs);
}

namespace {

thread_local std::unique_ptr<ArchiveReader> cached_reader;
thread_local std::filesystem::path cached_reader_path;

// Whether the file the connection has open is still the one at its path. SQLite compares the
// path's file identity with that of the open file, which cannot have been reused while open.
bool still_at_path(db::Connection& connection) {
  int moved = 1;
  return sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) ==
             SQLITE_OK &&
         moved == 0;
}

}  // namespace

ArchiveReader::Lease::~Lease() {
  if (!statement_) return;
  statement_->reset();
  *lent_ = false;
}

ArchiveReader::Read::~Read() {
  if (!reader_) return;
  if (auto rollback = reader_->statement("ROLLBACK")) (void)(*rollback)->run();
}

Result<ArchiveReader::Lease> ArchiveReader::statement(std::string_view sql) {
  for (auto& kept : kept_) {
    if (kept->sql != sql) continue;
    if (kept->lent) return error("statement already in use: " + kept->sql);
    kept->lent = true;
    return Lease(kept->statement, kept->lent);
  }
  MURMEL_ASSIGN_OR_RETURN(auto prepared, connection_.prepare(sql));
  kept_.push_back(std::make_unique<Kept>(Kept{std::string(sql), std::move(prepared), true}));
  return Lease(kept_.back()->statement, kept_.back()->lent);
}

Result<ArchiveReader::Read> ArchiveReader::read() {
  MURMEL_ASSIGN_OR_RETURN(auto begin, statement("BEGIN"));
  MURMEL_RETURN_IF_ERROR(begin->run());
  return Read(*this);
}

bool ArchiveReader::idle() const {
  return sqlite3_get_autocommit(connection_.handle()) != 0 &&
         std::none_of(kept_.begin(), kept_.end(), [](const auto& kept) { return kept->lent; });
}

Result<ArchiveReader*> cached_archive_reader(const std::filesystem::path& data_folder) {
  auto path = archive_path(data_folder);
  if (cached_reader && cached_reader_path == path && cached_reader->idle() &&
      still_at_path(cached_reader->connection())) {
    return cached_reader.get();
  }
  cached_reader.reset();
  MURMEL_ASSIGN_OR_RETURN(auto connection, open_archive_readonly(data_folder));
  cached_reader = std::make_unique<ArchiveReader>(std::move(connection));
  cached_reader_path = std::move(path);
  return cached_reader.get();
}

void forget_cached_archive_reader() {
  cached_reader.reset();
}

}  // namespace murmel
