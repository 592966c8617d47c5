#pragma once
// The archive database `murmel.db` in the data folder.
//
// Core schema (applied as one batch, every statement IF NOT EXISTS, so re-applying changes nothing):
//   rooms(id INTEGER PRIMARY KEY, slug TEXT NOT NULL UNIQUE, title TEXT NOT NULL,
//         created_at TEXT NOT NULL DEFAULT (datetime('now')))
//   exports(id, room_id -> rooms, path TEXT: absolute path of the stored copy,
//           file_hash TEXT: SHA-256 hex of the bytes, byte_size INTEGER,
//           message_count INTEGER DEFAULT 0, created_at, UNIQUE(room_id, file_hash))
//   messages(id: grows with insertion, room_id -> rooms, fingerprint TEXT: SHA-256 hex,
//            sent_at TEXT NULL: local `YYYY-MM-DD HH:MM:SS` with seconds 00, sender TEXT, body TEXT,
//            source_export_id -> exports: the export that first brought it, created_at,
//            UNIQUE(room_id, fingerprint))
//     indexes idx_messages_room_sent(room_id, sent_at), idx_messages_sender(sender),
//             idx_messages_room_id(room_id, id)
//   notifications(id: grows with insertion, received_at TEXT: local `YYYY-MM-DD HH:MM:SS`,
//                 room TEXT NULL (NULL for one-to-one chats), sender TEXT NULL, preview TEXT,
//                 source TEXT, source_key TEXT UNIQUE, message_id -> messages NULL until an
//                 exported message replaces the preview, created_at)
//   room_counts(room_id PRIMARY KEY, message_count): kept by the trigger trg_messages_room_count on
//               every insert into messages, so the room list need not count the rows
// `created_at` values are SQLite UTC `datetime('now')`. Rows are never deleted; only rooms.title and
// notifications.message_id are ever updated. Foreign keys are declared, not enforced.
//
// There is no long-lived connection: every operation opens its own and closes it. Both opens use
// SQLite's default journal mode and a 5-second busy timeout.

#include <filesystem>

#include "archive/sqlite.h"
#include "common/result.h"

namespace murmel {

inline constexpr int kBusyTimeoutMs = 5000;

std::filesystem::path archive_path(const std::filesystem::path& data_folder);

// Creates the data folder if missing (failure ignored), opens or creates murmel.db for writing and
// applies the schema. Errors are SQLite's messages.
Result<db::Connection> open_archive(const std::filesystem::path& data_folder);

// Opens murmel.db read-only; fails when it does not exist. Applies nothing.
Result<db::Connection> open_archive_readonly(const std::filesystem::path& data_folder);

}  // namespace murmel
