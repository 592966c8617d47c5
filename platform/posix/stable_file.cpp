/*
 * Reads a regular file only if it still matches a stamp taken earlier and stays unchanged while
 * being read. It also holds an exclusive advisory lock on a file. A caller first takes a stamp
 * with stat_regular_file, then passes it to read_stable_file. A different device, inode, size or
 * change time before, during or after the read gives kChanged, and every failure is sorted into a
 * FileProblem. Symbolic links are never followed.
 */
#include "platform/stable_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace murmel::platform {
namespace {

std::unexpected<FileFailure> failure(FileProblem problem, const std::filesystem::path& path,
                                     int error_number) {
  return std::unexpected(
      FileFailure{problem, std::string(std::strerror(error_number)) + ": " + path.string()});
}

// ENOENT and ENOTDIR both mean the name is gone (the folder holding it may be gone too).
std::unexpected<FileFailure> open_failure(const std::filesystem::path& path, int error_number) {
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
      return failure(FileProblem::kVanished, path, error_number);
    case ELOOP:  // O_NOFOLLOW met a link
      return failure(FileProblem::kNotRegular, path, error_number);
    default:
      return failure(FileProblem::kUnreadable, path, error_number);
  }
}

// Change time becomes nanoseconds: 3 s and 5 ns give 3000000005. It moves on content writes and
// metadata changes alike.
FileStamp stamp_of(const struct stat& info) {
  return FileStamp{
      static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
      static_cast<std::int64_t>(info.st_size),
      static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

// Closes the descriptor on every return from read_stable_file.
class Descriptor {
 public:
  explicit Descriptor(int handle) : handle_(handle) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (handle_ >= 0) ::close(handle_);
  }
  int get() const { return handle_; }

 private:
  int handle_;
};

}  // namespace

FileResult<FileStamp> stat_regular_file(const std::filesystem::path& path) {
  struct stat info {};
  // lstat reports a symbolic link as not regular instead of following it.
  if (::lstat(path.c_str(), &info) != 0) return open_failure(path, errno);
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(
        FileFailure{FileProblem::kNotRegular, "not a regular file: " + path.string()});
  }
  return stamp_of(info);
}

FileResult<std::string> read_stable_file(const std::filesystem::path& path,
                                         const FileStamp& expected, std::int64_t max_size) {
  // Non-blocking, so that a pipe put in the file's place cannot hold the open.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return open_failure(path, errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return failure(FileProblem::kUnreadable, path, errno);
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(
        FileFailure{FileProblem::kNotRegular, "not a regular file: " + path.string()});
  }
  // The limit is checked before any buffer is sized from st_size.
  if (info.st_size > max_size) {
    return std::unexpected(FileFailure{FileProblem::kTooLarge, "file too large: " + path.string()});
  }
  const auto changed = [&] {
    return std::unexpected(
        FileFailure{FileProblem::kChanged, "file changed while being read: " + path.string()});
  };
  // This catches a file replaced by a new inode or rewritten since it was stamped.
  if (stamp_of(info) != expected) return changed();

  std::string bytes;
  // Room for the one byte more read at the end, so that asking for it copies nothing.
  bytes.reserve(static_cast<std::size_t>(info.st_size) + 1);
  bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  for (;;) {
    // One byte more than expected is asked for at the end, to see a file that grew.
    if (filled == bytes.size()) bytes.resize(bytes.size() + 1);
    ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(FileProblem::kUnreadable, path, errno);
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled > static_cast<std::size_t>(info.st_size)) return changed();
  }
  bytes.resize(filled);
  struct stat after {};
  if (::fstat(file.get(), &after) != 0) return failure(FileProblem::kUnreadable, path, errno);
  // A shrunken file fails the count; the second fstat catches writes that kept the size.
  if (filled != static_cast<std::size_t>(info.st_size) || stamp_of(after) != expected) {
    return changed();
  }
  return bytes;
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  // Creates the lock file with owner-only permissions if missing; a link in its place fails the
  // open.
  int handle = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (handle < 0) return error(std::string(std::strerror(errno)) + ": " + path.string());
  // The lock is built before flock, so its destructor closes the descriptor on the error return.
  FileLock lock(handle);
  // Blocks until other holders release; interrupted waits are retried.
  while (::flock(handle, LOCK_EX) != 0) {
    if (errno != EINTR) return error(std::string(std::strerror(errno)) + ": " + path.string());
  }
  return lock;
}

// The moved-from lock gets -1, so its destructor closes nothing.
FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock::~FileLock() {
  if (handle_ >= 0) ::close(handle_);  // closing the last descriptor releases the lock
}

}  // namespace murmel::platform
