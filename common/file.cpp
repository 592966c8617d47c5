#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace murmel {
namespace {

std::string system_error_text(const std::filesystem::path& path) {
  return std::string(std::strerror(errno)) + ": " + path.string();
}

Status write_all(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return error(system_error_text(path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error(system_error_text(path));
  // Sized from the file up front: exports run to tens of megabytes, and growing the string as
  // it fills would copy them several times over. The size is only a hint; reading goes on to
  // the end of the file whatever it says.
  struct stat info {};
  std::size_t capacity = 1 << 16;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    capacity = static_cast<std::size_t>(info.st_size) + 1;
  }
  std::string out(capacity, '\0');
  std::size_t size = 0;
  for (;;) {
    if (size == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + size, out.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto text = system_error_text(path);
      ::close(fd);
      return error(text);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(size);
  return out;
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view data) {
  // A per-process counter keeps concurrent writers of the same file from sharing a temporary.
  static std::atomic<unsigned long> counter{0};
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return error(system_error_text(tmp));
  auto written = write_all(fd, data, tmp);
  if (written && ::fsync(fd) != 0) written = error(system_error_text(tmp));
  ::close(fd);
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = error(system_error_text(path));
  if (!written) ::unlink(tmp.c_str());
  return written;
}

Status write_new_file(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return error(system_error_text(path));
  auto written = write_all(fd, data, path);
  ::close(fd);
  if (!written) ::unlink(path.c_str());
  return written;
}

Status append_file(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return error(system_error_text(path));
  auto written = write_all(fd, data, path);
  ::close(fd);
  return written;
}

std::string path_text(const std::filesystem::path& path) { return path.generic_string(); }

}  // namespace murmel
