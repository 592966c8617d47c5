#pragma once
// Files, LevelDB-Env style: a few primitives that each platform implements once (platform/posix/
// file.cpp turns every system error into a Result there and nowhere else), and the whole-file
// helpers the program uses, written once on top of them (platform/file.cpp).
//
// Errors are the system's message followed by ": " and the path concerned.
//
// Private by default: every file these functions create gets mode 0600 and every folder 0700,
// whatever the umask, since everything Murmel keeps is somebody's conversations. On Windows the
// same is an access list of its own (nothing inherited) granting the current user alone; below,
// "0600" and "0700" stand for that form there. Where POSIX refuses to follow a symbolic link,
// Windows refuses any reparse point.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/handle.h"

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
  // A file this call creates gets mode 0600, whatever the umask; an existing file keeps its mode.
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
  File(NativeHandle handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  NativeHandle handle_ = kNoHandle;
  std::filesystem::path path_;  // for error texts
};

// Renames `from` to `to`, replacing `to` atomically when it exists.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file at `path`; a missing file is no error.
Status remove_file(const std::filesystem::path& path);

// --- Private folders and modes (one implementation per platform) -------------------------------

// Creates `path` and its missing parents. Every folder this call creates gets mode 0700, whatever
// the umask; folders that exist keep their mode. Fails when a part exists and is not a folder.
Status create_private_folders(const std::filesystem::path& path);

// Gives the regular file at `path` mode 0600. A symbolic link is not followed (an error, and
// nothing changes); a missing file is an error.
Status make_file_private(const std::filesystem::path& path);

// A new, empty folder `<base>/<prefix>XXXXXX` (mkdtemp: a name nobody else can have taken) of
// mode 0700, for working copies of private data. The base is $XDG_RUNTIME_DIR when it names an
// absolute folder that this user owns and nobody else may enter, else the temporary folder. The
// caller removes it after use.
Result<std::filesystem::path> make_private_temp_folder(std::string_view prefix);

// What make_tree_private changed.
struct PrivacyFix {
  int folders = 0;   // folders set to 0700
  int files = 0;     // files set to 0600
  int failures = 0;  // entries that could not be read or changed
  std::string first_error;
  // Whether any mode was changed. Failures alone do not count: a file of another owner would
  // otherwise be reported on every start.
  bool changed() const { return folders + files > 0; }
  // One line for the log: "data folder made private: <n> folders -> 0700, <n> files -> 0600
  // (<root>)", with the failures and the first error when there were any.
  std::string summary(const std::filesystem::path& root) const;
};

// Tightens the tree at `root`: `root` and each folder below it that grants group or others any
// access becomes 0700, each such regular file 0600. `root` itself may be a symbolic link to a
// folder; below it, symbolic links are neither followed nor changed, and other kinds of entry are
// left alone. A missing `root` changes nothing. The files directly in `leave_files_of` (a folder
// below `root`, named through `root`) keep their mode: there, a change of mode would count as a
// change of the file (the inbox takes a file only once its inode has been left alone).
PrivacyFix make_tree_private(const std::filesystem::path& root,
                             const std::filesystem::path& leave_files_of = {});

// --- Whole-file helpers (written once, over the primitives) -------------------------------------

// Reads the whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes `data` to a temporary file beside `path`, flushes it and renames it over `path`, so a
// reader sees either the old or the new content, never a mix.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data);

// Removes the temporaries that `write_file_atomic` calls for `path` left behind when their
// process died before the rename. Only for a caller that knows no such write is under way.
void remove_atomic_write_leftovers(const std::filesystem::path& path);

// Writes `data` to `path`, failing if `path` already exists (never replaces another file).
Status write_new_file(const std::filesystem::path& path, std::string_view data);

// Appends `data` to `path`, creating it when missing.
Status append_file(const std::filesystem::path& path, std::string_view data);

// Creates `path` as an empty file of mode 0600 when nothing is there; an existing file is left as
// it is. For files that another library creates with looser modes (SQLite: 0644 less the umask,
// and its journals copy the mode of the database file).
Status create_private_file(const std::filesystem::path& path);

// Copies the regular file `from` to `to`, which must not exist, as a new file of mode 0600 (the
// mode of `from` is not copied). A partly written `to` is removed again.
Status copy_file_private(const std::filesystem::path& from, const std::filesystem::path& to);

// A JSON object read from a state file: missing, unreadable, invalid or non-object reads as {}.
Json read_json_object_file(const std::filesystem::path& path);

}  // namespace murmel::platform
