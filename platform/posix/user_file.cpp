#include "platform/user_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/time.h"
#include "platform/file.h"
#include "platform/local_time.h"

namespace murmel::platform {
namespace {

// Links that go on longer than this are a loop (the kernel gives up at 40 as well).
constexpr int kMaxLinkHops = 40;
// More backups than this within one second of the same file means something else is wrong.
constexpr int kMaxBackupsPerSecond = 1000;

std::unexpected<std::string> system_error(int code, const std::filesystem::path& path) {
  return error(std::string(std::strerror(code)) + ": " + path.string());
}
std::unexpected<std::string> system_error(const std::filesystem::path& path) {
  return system_error(errno, path);
}

mode_t mode_bits(std::filesystem::perms perms) {
  return static_cast<mode_t>(perms) & 07777;
}

Status write_all(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Fills the open file `fd` with `data`, sets its mode exactly (the umask only ever narrows the
// mode given to open) and flushes it; closes `fd` in every case.
Status fill_and_close(int fd, std::string_view data, mode_t mode,
                      const std::filesystem::path& path) {
  Status status = write_all(fd, data, path);
  if (status && ::fchmod(fd, mode) != 0) status = system_error(path);
  if (status && ::fsync(fd) != 0) status = system_error(path);
  if (::close(fd) != 0 && status) status = system_error(path);
  return status;
}

std::string backup_stamp() {
  LocalTime t = local_time(now());
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buffer;
}

}  // namespace

Result<std::filesystem::path> link_target(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno == ENOENT) return current;
      return system_error(current);
    }
    if (!S_ISLNK(info.st_mode)) return current;
    std::vector<char> buffer(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
    ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
    if (n < 0) return system_error(current);
    std::filesystem::path next(std::string(buffer.data(), static_cast<std::size_t>(n)));
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return system_error(ELOOP, path);
}

Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                    std::string_view data, std::filesystem::perms new_mode) {
  struct stat info {};
  const mode_t mode =
      ::stat(target.c_str(), &info) == 0 ? (info.st_mode & 07777) : mode_bits(new_mode);
  // O_NOFOLLOW: a link planted under the temporary name must not redirect the write.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return system_error(temp);
  Status status = fill_and_close(fd, data, mode, temp);
  if (status && ::rename(temp.c_str(), target.c_str()) != 0) status = system_error(target);
  if (!status) ::unlink(temp.c_str());
  return status;
}

Result<std::filesystem::path> backup_file(const std::filesystem::path& path) {
  MURMEL_ASSIGN_OR_RETURN(std::string data, read_file(path));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return system_error(path);
  const std::string base = path.filename().string() + ".bak-" + backup_stamp();
  for (int n = 1; n <= kMaxBackupsPerSecond; ++n) {
    const std::filesystem::path backup =
        path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    // O_EXCL: an earlier backup under this name is never replaced.
    int fd = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return system_error(backup);
    }
    Status status = fill_and_close(fd, data, info.st_mode & 07777, backup);
    if (!status) {
      ::unlink(backup.c_str());
      return error(status.error());
    }
    return backup;
  }
  return system_error(EEXIST, path.parent_path() / base);
}

Status write_file_with_mode(const std::filesystem::path& path, std::string_view data,
                            std::filesystem::perms mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                  mode_bits(mode) & 0700);
  if (fd < 0) return system_error(path);
  return fill_and_close(fd, data, mode_bits(mode), path);
}

}  // namespace murmel::platform
