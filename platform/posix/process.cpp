#include "platform/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "common/text.h"
#include "platform/file.h"

namespace murmel::platform {
namespace {

// The kernel keeps at most 15 bytes of the command name.
constexpr std::size_t kCommLength = 15;

std::string first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

bool is_process_running(std::string_view name) {
  const std::string wanted = to_lower_ascii(name);
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    auto exe = std::filesystem::read_symlink(it->path() / "exe", link_ec);
    if (!link_ec && to_lower_ascii(exe.filename().string()) == wanted) return true;
    std::string comm = to_lower_ascii(first_line(it->path() / "comm"));
    if (!comm.empty() &&
        (comm == wanted || (comm.size() == kCommLength && wanted.starts_with(comm)))) {
      return true;
    }
  }
  return false;
}

bool is_executable_running(const std::filesystem::path& path) {
  struct stat wanted {};
  if (::stat(path.c_str(), &wanted) != 0) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // stat follows the exe link to the file the process runs, whatever its name is now; for
    // another user's process it fails, and that process is skipped.
    struct stat running {};
    if (::stat((it->path() / "exe").c_str(), &running) != 0) continue;
    if (running.st_dev == wanted.st_dev && running.st_ino == wanted.st_ino) return true;
  }
  return false;
}

Result<std::string> read_own_executable() {
  // The link opens the very file the process runs, not whatever now has its name.
  return read_file("/proc/self/exe");
}

std::int64_t process_id() {
  return ::getpid();
}

}  // namespace murmel::platform
