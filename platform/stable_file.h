#pragma once
// Taking files that other programs drop into a folder: a browser may still be downloading one,
// a copy may still be under way, the user may move it away or leave a link to somewhere else.
// So a file is judged by what its directory entry is (never through a link), its size is known
// before a byte is read, and whether it changed while being read can be told afterwards.
//
// Also a lock file, so that programs sharing a folder take turns at it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "common/result.h"
#include "platform/handle.h"

namespace murmel::platform {

// What identifies one state of a file: the same file (its volume and its number there: device
// and inode on POSIX, volume serial and file index on Windows), the same size, and no change to
// it since (the change time moves on every write, truncation, rename or time stamp set, and
// nobody can set it back).
struct FileStamp {
  std::uint64_t volume = 0, file_id = 0;
  std::int64_t size = 0;
  std::int64_t change_ns = 0;  // the file's change time, in nanoseconds since the Unix epoch
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

enum class FileProblem {
  kVanished,    // the name no longer exists
  kNotRegular,  // a link, folder, pipe, device or socket
  kTooLarge,    // larger than the limit given
  kChanged,     // written to, replaced or truncated while it was being read
  kUnreadable,  // anything else (permissions, I/O); `text` says what
};

struct FileFailure {
  FileProblem problem;
  std::string text;  // the system's message and the path
};

template <typename T>
using FileResult = std::expected<T, FileFailure>;

// The entry at `path` itself (a link is reported as kNotRegular, not followed).
FileResult<FileStamp> stat_regular_file(const std::filesystem::path& path);

// Reads the whole regular file at `path` without following a link, refusing kTooLarge before
// reading anything when it holds more than `max_size` bytes. Fails with kChanged when the file
// read is not the one `expected` describes, or changed while being read.
FileResult<std::string> read_stable_file(const std::filesystem::path& path,
                                         const FileStamp& expected, std::int64_t max_size);

// The seconds since the file last changed (negative when its time lies ahead of the clock).
inline double seconds_since_change(const FileStamp& stamp) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return static_cast<double>(now - stamp.change_ns) / 1e9;
}

// An exclusive advisory lock on a file, held until destruction or until the process ends (a
// killed holder never leaves it taken). Threads of one process must exclude each other
// themselves: the lock belongs to the open file, and each acquisition opens its own.
class FileLock {
 public:
  // Waits until the lock on `path` (created 0600 when missing) is free, then takes it.
  static Result<FileLock> acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(NativeHandle handle) : handle_(handle) {}
  NativeHandle handle_ = kNoHandle;
};

}  // namespace murmel::platform
