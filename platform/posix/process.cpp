#include "platform/process.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "platform/file.h"

extern "C" char** environ;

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

std::filesystem::path own_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

Status start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return error("nothing to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int failed = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (failed != 0) return error(std::string(std::strerror(failed)) + ": " + argv[0]);
  // Not waited for by the caller, but never left a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace murmel::platform
