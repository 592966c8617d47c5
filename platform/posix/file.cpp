#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/env.h"
#include "platform/paths.h"

namespace murmel::platform {
namespace {

// The one place where errno becomes an error value.
std::unexpected<std::string> system_error(const std::filesystem::path& path) {
  return error(std::string(std::strerror(errno)) + ": " + path.string());
}

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateFolder = 0700;
// Folders nested deeper than this are not walked: each level holds a descriptor open.
constexpr int kMaxWalkDepth = 64;

// The flags of a mode for a file that already exists (no O_CREAT).
int existing_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::kRead:
      return O_RDONLY;
    case OpenMode::kCreateOrTruncate:
      return O_WRONLY | O_TRUNC;
    case OpenMode::kCreateNew:
      return O_WRONLY;
    case OpenMode::kAppend:
      return O_WRONLY | O_APPEND;
  }
  return O_RDONLY;
}

// Opens `path` creating it when missing; `created` tells which happened. Creation is tried first
// with O_EXCL, so a file this call did not create is never taken for a new one.
int open_or_create(const std::filesystem::path& path, OpenMode mode, bool& created) {
  const int flags = existing_flags(mode) | O_CLOEXEC;
  for (int attempt = 0;; ++attempt) {
    int handle = ::open(path.c_str(), flags | O_CREAT | O_EXCL, kPrivateFile);
    if (handle >= 0) {
      created = true;
      return handle;
    }
    if (errno != EEXIST || mode == OpenMode::kCreateNew) return -1;
    handle = ::open(path.c_str(), flags);
    if (handle >= 0 || errno != ENOENT || attempt >= 16) return handle;
    // Removed between the two calls: try again.
  }
}

}  // namespace

Result<File> File::open(const std::filesystem::path& path, OpenMode mode) {
  if (mode == OpenMode::kRead) {
    int handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0) return system_error(path);
    return File(handle, path);
  }
  bool created = false;
  int handle = open_or_create(path, mode, created);
  if (handle < 0) return system_error(path);
  // The umask may have taken bits from 0600; a private file needs exactly these.
  if (created && ::fchmod(handle, kPrivateFile) != 0) {
    auto failure = system_error(path);
    ::close(handle);
    ::unlink(path.c_str());
    return failure;
  }
  return File(handle, path);
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(handle_);
}

Result<std::size_t> File::read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(handle_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return system_error(path_);
  }
}

Status File::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(handle_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(path_);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status File::sync() {
  if (::fsync(handle_) != 0) return system_error(path_);
  return {};
}

std::optional<std::uint64_t> File::size_hint() const {
  struct stat info {};
  if (::fstat(handle_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return system_error(to);
  return {};
}

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return system_error(path);
  return {};
}

Status create_private_folders(const std::filesystem::path& path) {
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    if (part.empty()) continue;
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return system_error(current);
      }
      continue;
    }
    if (errno != ENOENT) return system_error(current);
    if (::mkdir(current.c_str(), kPrivateFolder) != 0) {
      // Made by someone else meanwhile: fine when it is a folder.
      if (errno == EEXIST && ::stat(current.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
      return system_error(current);
    }
    // The umask may have taken bits from 0700.
    if (::chmod(current.c_str(), kPrivateFolder) != 0) return system_error(current);
  }
  return {};
}

Status make_file_private(const std::filesystem::path& path) {
  struct stat info {};
  int handle = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (handle < 0) {
    // A file its owner may not read can still have its mode changed, by name.
    if (errno != EACCES) return system_error(path);
    if (::lstat(path.c_str(), &info) != 0) return system_error(path);
    if (!S_ISREG(info.st_mode)) {
      errno = EINVAL;
      return system_error(path);
    }
    if (::chmod(path.c_str(), kPrivateFile) != 0) return system_error(path);
    return {};
  }
  Status status;
  if (::fstat(handle, &info) != 0) {
    status = system_error(path);
  } else if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    status = system_error(path);
  } else if ((info.st_mode & 07777) != kPrivateFile && ::fchmod(handle, kPrivateFile) != 0) {
    status = system_error(path);
  }
  ::close(handle);
  return status;
}

namespace {

// The folder working copies go under: $XDG_RUNTIME_DIR when it is usable, else nullopt.
std::optional<std::filesystem::path> runtime_folder() {
  const auto value = env_text("XDG_RUNTIME_DIR");
  if (!value || value->front() != '/') return std::nullopt;
  struct stat info {};
  if (::stat(value->c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return std::filesystem::path(*value);
}

Result<std::filesystem::path> make_temp_folder_in(const std::filesystem::path& base,
                                                  std::string_view prefix) {
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return system_error(pattern);
  std::filesystem::path made(pattern);
  // mkdtemp asks for 0700, which the umask may have reduced.
  if (::chmod(made.c_str(), kPrivateFolder) != 0) {
    auto failure = system_error(made);
    ::rmdir(made.c_str());
    return failure;
  }
  return made;
}

void note_failure(PrivacyFix& fix, const std::filesystem::path& path) {
  if (fix.failures++ == 0)
    fix.first_error = std::string(std::strerror(errno)) + ": " + path.string();
}

// Tightens the open folder `handle` (taken over and closed here) and everything below it.
void tighten_folder(int handle, const std::filesystem::path& path, int depth,
                    const std::filesystem::path& leave_files_of, PrivacyFix& fix) {
  struct stat info {};
  if (::fstat(handle, &info) != 0) {
    note_failure(fix, path);
    ::close(handle);
    return;
  }
  if ((info.st_mode & 077) != 0) {
    if (::fchmod(handle, kPrivateFolder) == 0) {
      ++fix.folders;
    } else {
      note_failure(fix, path);
    }
  }
  DIR* folder = ::fdopendir(handle);
  if (folder == nullptr) {
    note_failure(fix, path);
    ::close(handle);
    return;
  }
  const int folder_handle = ::dirfd(folder);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) {
      if (errno != 0) note_failure(fix, path);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::filesystem::path child = path / name;
    struct stat child_info {};
    if (::fstatat(folder_handle, entry->d_name, &child_info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) note_failure(fix, child);  // a file removed meanwhile is no failure
      continue;
    }
    if (S_ISDIR(child_info.st_mode)) {
      if (depth >= kMaxWalkDepth) continue;
      int child_handle =
          ::openat(folder_handle, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child_handle < 0) {
        if (errno != ENOENT) note_failure(fix, child);
        continue;
      }
      tighten_folder(child_handle, child, depth + 1, leave_files_of, fix);
    } else if (S_ISREG(child_info.st_mode) && (child_info.st_mode & 077) != 0 &&
               path != leave_files_of) {
      // By name, which would follow a link put here since the look above; that could only make
      // the link's target private, never open anything up.
      if (::fchmodat(folder_handle, entry->d_name, kPrivateFile, 0) == 0) {
        ++fix.files;
      } else if (errno != ENOENT) {
        note_failure(fix, child);
      }
    }
  }
  ::closedir(folder);
}

}  // namespace

Result<std::filesystem::path> make_private_temp_folder(std::string_view prefix) {
  if (auto runtime = runtime_folder()) {
    if (auto made = make_temp_folder_in(*runtime, prefix)) return made;
  }
  return make_temp_folder_in(temp_folder(), prefix);
}

PrivacyFix make_tree_private(const std::filesystem::path& root,
                             const std::filesystem::path& leave_files_of) {
  PrivacyFix fix;
  // The root may be a link the user made to where the data lives; below it nothing is followed.
  int handle = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle < 0) {
    if (errno != ENOENT) note_failure(fix, root);
    return fix;
  }
  tighten_folder(handle, root, 0, leave_files_of, fix);
  return fix;
}

}  // namespace murmel::platform
