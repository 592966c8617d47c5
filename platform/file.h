#pragma once
// Files, LevelDB-Env style: a few primitives that each platform implements once (platform/posix/
// file.cpp turns every system error into a Result there and nowhere else), and the whole-file
// helpers the program uses, written once on top of them (platform/file.cpp).
//
// Errors are the system's message followed by ": " and the path concerned.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace murmel::platform {

// --- Primitives (one implementation per platform) ------------------------------------------------

enum class OpenMode {
  kRead,              // an existing file, read only
  kCreateOrTruncate,  // write only; created when missing, emptied when present
  kCreateNew,         // write only; fails when the path already exists (never replaces a file)
  kAppend,            // write only, every write at the end; created when missing
};

// An open file, closed on destruction. Used by one thread at a time.
class File {
 public:
  // Created files get mode 0644 (before the umask).
  static Result<File> open(const std::filesystem::path& path, OpenMode mode);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // One read into `buffer`; 0 at the end of the file. Interrupted reads are retried.
  Result<std::size_t> read(std::span<char> buffer);
  // Writes every byte of `data`.
  Status write(std::string_view data);
  // Flushes the file's data to the storage device.
  Status sync();
  // The size of a regular file; nullopt for anything else or when it cannot be read. Only a hint:
  // the file may change under us.
  std::optional<std::uint64_t> size_hint() const;

 private:
  File(int handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  int handle_ = -1;
  std::filesystem::path path_;  // for error texts
};

// Renames `from` to `to`, replacing `to` atomically when it exists.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file at `path`; a missing file is no error.
Status remove_file(const std::filesystem::path& path);

// --- Whole-file helpers (written once, over the primitives) -------------------------------------

// Reads the whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes `data` to a temporary file beside `path`, flushes it and renames it over `path`, so a
// reader sees either the old or the new content, never a mix.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data);

// Writes `data` to `path`, failing if `path` already exists (never replaces another file).
Status write_new_file(const std::filesystem::path& path, std::string_view data);

// Appends `data` to `path`, creating it when missing.
Status append_file(const std::filesystem::path& path, std::string_view data);

// A JSON object read from a state file: missing, unreadable, invalid or non-object reads as {}.
Json read_json_object_file(const std::filesystem::path& path);

}  // namespace murmel::platform
