#include "platform/stable_file.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/text.h"
#include "platform/win32/security.h"
#include "platform/win32/wide.h"

namespace murmel::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// 100-nanosecond intervals from 1601-01-01 (the FILETIME epoch) to 1970-01-01.
constexpr std::int64_t kUnixEpochInFileTime = 116444736000000000;

std::unexpected<FileFailure> failure(FileProblem problem, const std::filesystem::path& path,
                                     DWORD code) {
  return std::unexpected(FileFailure{problem, system_message(code) + ": " + path_text(path)});
}

std::unexpected<FileFailure> not_regular(const std::filesystem::path& path) {
  return std::unexpected(
      FileFailure{FileProblem::kNotRegular, "not a regular file: " + path_text(path)});
}

// A missing file or a missing folder above it both mean the name is gone.
std::unexpected<FileFailure> open_failure(const std::filesystem::path& path, DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return failure(FileProblem::kVanished, path, code);
    default:
      return failure(FileProblem::kUnreadable, path, code);
  }
}

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// The entry at `path` itself: a reparse point is opened, not followed, and so is a folder (so
// that it can be told apart instead of failing to open).
HANDLE open_entry(const std::filesystem::path& path, DWORD access) {
  return CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

struct Entry {
  bool regular = false;
  FileStamp stamp;
};

// What the open `handle` is; false with GetLastError() set when the system cannot tell.
bool describe(HANDLE handle, Entry& entry) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandle(handle, &info) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  entry.regular =
      GetFileType(handle) == FILE_TYPE_DISK &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  entry.stamp =
      FileStamp{info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                          info.nFileSizeLow),
                // The change time (not the write time): it moves on renames and attribute changes
                // too, and no program can set it back.
                (basic.ChangeTime.QuadPart - kUnixEpochInFileTime) * 100};
  return true;
}

}  // namespace

FileResult<FileStamp> stat_regular_file(const std::filesystem::path& path) {
  Handle file(open_entry(path, FILE_READ_ATTRIBUTES));
  if (!file.valid()) return open_failure(path, GetLastError());
  Entry entry;
  if (!describe(file.get(), entry)) {
    return failure(FileProblem::kUnreadable, path, GetLastError());
  }
  if (!entry.regular) return not_regular(path);
  return entry.stamp;
}

FileResult<std::string> read_stable_file(const std::filesystem::path& path,
                                         const FileStamp& expected, std::int64_t max_size) {
  Handle file(open_entry(path, GENERIC_READ));
  if (!file.valid()) return open_failure(path, GetLastError());
  Entry entry;
  if (!describe(file.get(), entry)) {
    return failure(FileProblem::kUnreadable, path, GetLastError());
  }
  if (!entry.regular) return not_regular(path);
  if (entry.stamp.size > max_size) {
    return std::unexpected(
        FileFailure{FileProblem::kTooLarge, "file too large: " + path_text(path)});
  }
  const auto changed = [&] {
    return std::unexpected(
        FileFailure{FileProblem::kChanged, "file changed while being read: " + path_text(path)});
  };
  if (entry.stamp != expected) return changed();

  const auto size = static_cast<std::size_t>(entry.stamp.size);
  std::string bytes;
  // Room for the one byte more read at the end, so that asking for it copies nothing.
  bytes.reserve(size + 1);
  bytes.resize(size);
  std::size_t filled = 0;
  for (;;) {
    // One byte more than expected is asked for at the end, to see a file that grew.
    if (filled == bytes.size()) bytes.resize(bytes.size() + 1);
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - filled, 1u << 30));
    if (!ReadFile(file.get(), bytes.data() + filled, want, &n, nullptr)) {
      return failure(FileProblem::kUnreadable, path, GetLastError());
    }
    if (n == 0) break;
    filled += n;
    if (filled > size) return changed();
  }
  bytes.resize(filled);
  Entry after;
  if (!describe(file.get(), after)) {
    return failure(FileProblem::kUnreadable, path, GetLastError());
  }
  if (filled != size || after.stamp != expected) return changed();
  return bytes;
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  SECURITY_ATTRIBUTES* security = private_file_attributes();
  if (security == nullptr) return last_windows_error(path);
  // The list applies only when this call creates the file; a reparse point is not followed.
  HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, security, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_windows_error(path);
  FileLock lock(reinterpret_cast<NativeHandle>(handle));
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
    return last_windows_error(path);
  }
  if ((info.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return windows_error(ERROR_CANT_ACCESS_FILE, path);
  }
  // The whole file, waiting as long as another holder keeps it.
  OVERLAPPED where{};
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &where)) {
    return last_windows_error(path);
  }
  return lock;
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

FileLock::~FileLock() {
  if (handle_ == kNoHandle) return;
  HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  // Closing would release the lock too, but only once the system gets round to it; unlocking
  // first hands it over at once. Unlocking a lock never taken (a failed acquire) does nothing.
  OVERLAPPED where{};
  UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &where);
  CloseHandle(handle);
}

}  // namespace murmel::platform
