#pragma once
// Storing one exported chat file in the archive. Repeated exports of a room overlap almost
// entirely, so identity rules make ingest idempotent: a room is its slug, a file its content hash,
// a message its fingerprint within the room.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "archive/export_parser.h"
#include "common/json.h"
#include "common/result.h"

namespace murmel {

// The stable key of a room: the title with every run of characters other than letters, digits,
// `-` and `_` turned into one `_`, `_` trimmed from the ends, cut to 40 characters ("room" when
// nothing is left), then `__` and the first 8 hex digits of the SHA-1 of the untrimmed title.
std::string room_slug(std::string_view title);

// SHA-256 hex of `<YYYY-MM-DDTHH:MM:SS or empty>|<sender>|<body>`.
std::string message_fingerprint(const ParsedMessage& message);

// The text exports.path holds for the file at `path`: its absolute form with links resolved (also
// before the file itself exists); on Windows never in the long form that begins with `\\?\`.
std::string stored_export_path(const std::filesystem::path& path);

// Ingests the file at `path` in one transaction: the room (created or retitled), the export row,
// the messages the room lacks, and links from notification previews to the messages that replace
// them. Returns the ingest result object, or the error text (the archive is then unchanged).
Result<Json> ingest_export(const std::filesystem::path& data_folder,
                           const std::filesystem::path& path,
                           const std::optional<std::string>& title);

// The same for a file already read: `bytes` are what `path` holds, or will hold once the caller
// puts them there (the export row records `path`). Spares reading a large export a second time.
Result<Json> ingest_export(const std::filesystem::path& data_folder,
                           const std::filesystem::path& path, std::string bytes,
                           const std::optional<std::string>& title);

}  // namespace murmel
