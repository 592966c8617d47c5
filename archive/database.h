#pragma once
// The archive database `murmel.db` in the data folder.
//
// Core schema (applied as one batch, every statement IF NOT EXISTS, so re-applying changes
// nothing):
//   rooms(id INTEGER PRIMARY KEY, slug TEXT NOT NULL UNIQUE, title TEXT NOT NULL,
//         created_at TEXT NOT NULL DEFAULT (datetime('now')))
//   exports(id, room_id -> rooms, path TEXT: absolute path of the stored copy,
//           file_hash TEXT: SHA-256 hex of the bytes, byte_size INTEGER,
//           message_count INTEGER DEFAULT 0, created_at, UNIQUE(room_id, file_hash))
//   messages(id: grows with insertion, room_id -> rooms, fingerprint TEXT: SHA-256 hex,
//            sent_at TEXT NULL: local `YYYY-MM-DD HH:MM:SS` with seconds 00, sender TEXT, body
//            TEXT, source_export_id -> exports: the export that first brought it, created_at,
//            UNIQUE(room_id, fingerprint))
//     indexes idx_messages_room_sent(room_id, sent_at), idx_messages_sender(sender),
//             idx_messages_room_id(room_id, id)
//   notifications(id: grows with insertion, received_at TEXT: local `YYYY-MM-DD HH:MM:SS`,
//                 room TEXT NULL (NULL for one-to-one chats), sender TEXT NULL, preview TEXT,
//                 source TEXT, source_key TEXT UNIQUE, message_id -> messages NULL until an
//                 exported message replaces the preview, created_at)
//   room_tallies(room_id PRIMARY KEY, message_count, counted_upto): the room's number of messages
//               with an id up to counted_upto; the room list adds the rows above it, so the count
//               holds whoever wrote them. Brought up to date by every ingest in its transaction
//               (update_room_tally).
//   search_postings, search_grams, search_state: the search index (archive/search_index.h)
// `created_at` values are SQLite UTC `datetime('now')`. Rows are never deleted; only rooms.title
// and notifications.message_id are ever updated. Foreign keys are declared, not enforced.
//
// There is no long-lived connection: every operation opens its own and closes it, except the
// thread's kept reader below, for the hottest read. All opens use SQLite's default journal
// mode and a 5-second busy timeout.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/sqlite.h"
#include "common/result.h"

namespace murmel {

inline constexpr int kBusyTimeoutMs = 5000;

std::filesystem::path archive_path(const std::filesystem::path& data_folder);

// Creates the data folder if missing (failure ignored), opens or creates murmel.db for writing and
// applies the schema; builds the search index of an older archive once, with progress on a
// terminal (see update_search_index). Errors are SQLite's messages.
Result<db::Connection> open_archive(const std::filesystem::path& data_folder);

// Opens murmel.db read-only; fails when it does not exist. Applies nothing.
Result<db::Connection> open_archive_readonly(const std::filesystem::path& data_folder);

// Brings the kept message count of `room_id` up to its highest message id. Whoever inserts
// messages calls it inside the same transaction, on a connection from open_archive.
Status update_room_tally(db::Connection& connection, std::int64_t room_id);

// A read-only connection that a thread keeps between calls, with the statements it has prepared,
// for read paths that run many times a second (a page of a room): opening, parsing the schema and
// preparing anew would cost more than the read itself. It sees every committed write, as any
// connection does when a read begins. Never holds a read open between uses: every statement is
// reset when its lease ends, and a Read ends when it goes out of scope. Used by one thread only.
class ArchiveReader {
 public:
  // A kept statement, lent out for one use: reset (its read ended) when the lease goes away.
  class Lease {
   public:
    explicit Lease(db::Statement& statement, bool& lent) : statement_(&statement), lent_(&lent) {}
    Lease(Lease&& other) noexcept
        : statement_(std::exchange(other.statement_, nullptr)), lent_(other.lent_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    db::Statement& operator*() const { return *statement_; }
    db::Statement* operator->() const { return statement_; }

   private:
    db::Statement* statement_;
    bool* lent_;
  };

  // One read transaction around several statements, so that they see the same state of the
  // archive and take the file lock once. Ends (rolls back: nothing is written) when it goes away.
  class Read {
   public:
    explicit Read(ArchiveReader& reader) : reader_(&reader) {}
    Read(Read&& other) noexcept : reader_(std::exchange(other.reader_, nullptr)) {}
    Read& operator=(Read&&) = delete;
    ~Read();

   private:
    ArchiveReader* reader_;
  };

  explicit ArchiveReader(db::Connection connection) : connection_(std::move(connection)) {}

  db::Connection& connection() { return connection_; }
  // `sql` prepared on its first use and kept; the error is SQLite's message, or that the
  // statement is already lent out.
  Result<Lease> statement(std::string_view sql);
  Result<Read> read();
  // Whether the connection can serve another call: no statement lent out, no read left open.
  bool idle() const;

 private:
  struct Kept {
    std::string sql;
    db::Statement statement;
    bool lent = false;
  };
  db::Connection connection_;
  // Declared after the connection, so destroyed (finalized) before it closes.
  std::vector<std::unique_ptr<Kept>> kept_;
};

// The calling thread's ArchiveReader for murmel.db in `data_folder`, opened as
// open_archive_readonly does when the thread has none, had one for another folder, left it
// busy, or the file at the path is no longer the one it opened (deleted, replaced or moved).
// After an SQLite error the caller calls forget_cached_archive_reader, so that the next call
// starts afresh. The pointer is valid until then or until the next call.
Result<ArchiveReader*> cached_archive_reader(const std::filesystem::path& data_folder);
void forget_cached_archive_reader();

}  // namespace murmel
