#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "platform/env.h"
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

Status open_with_default_program(std::string_view target) {
  return start_detached({"xdg-open", std::string(target)});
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

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::vector<std::filesystem::path> path_folders() {
  std::vector<std::filesystem::path> folders;
  const auto value = env_text("PATH");
  if (!value) return folders;
  std::string_view rest(*value);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty()) folders.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

namespace {

// Keeps the standard-error tail bounded: only its last lines are ever shown.
constexpr std::size_t kErrorTailBytes = 64 * 1024;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void close_fd(NativeHandle& fd) {
  if (fd >= 0) ::close(static_cast<int>(fd));
  fd = kNoHandle;
}

// Reads what is there without blocking; false at the end of the stream or on an error.
bool read_available(NativeHandle handle, std::string& out) {
  const int fd = static_cast<int>(handle);
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

void keep_tail(std::string& text) {
  if (text.size() > 2 * kErrorTailBytes) text.erase(0, text.size() - kErrorTailBytes);
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const Options& options) {
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* pair : {in_pipe, out_pipe, err_pipe}) {
      close_fd(pair[0]);
      close_fd(pair[1]);
    }
  };
  // Close-on-exec everywhere: a pipe end inherited by another child would keep a stream open.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const std::string failure = std::strerror(errno);
    close_all();
    return error(failure);
  }

  std::vector<std::string> argv_strings;
  argv_strings.push_back(options.program.string());
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = options.environment;
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.working_folder.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_folder.c_str());
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group (to end everything it starts), default signal handling and an empty
  // signal mask, whatever this process has set up for itself.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    close_all();
    return error(std::strerror(failed));
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->input_ = in_pipe[1];
  child->output_ = out_pipe[0];
  child->errors_ = err_pipe[0];
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  ::fcntl(child->output_, F_SETFL, O_NONBLOCK);
  ::fcntl(child->errors_, F_SETFL, O_NONBLOCK);
  return child;
}

ChildProcess::~ChildProcess() {
  if (!reaped_) kill();
  // The child is gone, so a write still blocked on its input has failed by now.
  if (writer_.joinable()) writer_.join();
  close_fd(input_);
  close_output_pipes();
}

void ChildProcess::feed_input(std::string input) {
  if (writer_.joinable() || input_ < 0) return;
  const int fd = static_cast<int>(input_);
  input_ = kNoHandle;  // the writer owns it now
  writer_ = std::thread([fd, input = std::move(input)] {
    // A child that exits without reading everything makes the write fail with EPIPE; the signal
    // that comes with it must not end this process. It is blocked on this thread only and taken
    // back before the thread ends.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::string_view rest = input;
    bool broken = false;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken = errno == EPIPE;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (broken) {
      const timespec no_wait{0, 0};
      while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
      }
    }
  });
}

ChildProcess::ReadOutcome ChildProcess::read_output(std::string& out, int timeout_ms) {
  if (output_ < 0) return ReadOutcome::kEnd;
  pollfd fds[2] = {{static_cast<int>(output_), POLLIN, 0}, {static_cast<int>(errors_), POLLIN, 0}};
  const nfds_t count = errors_ >= 0 ? 2 : 1;
  const int ready = ::poll(fds, count, timeout_ms);
  if (ready <= 0) return ReadOutcome::kNothingYet;  // time-out, or EINTR: the caller asks again
  if (count == 2 && fds[1].revents != 0) drain_errors();
  if (fds[0].revents == 0) return ReadOutcome::kNothingYet;
  const std::size_t before = out.size();
  const bool open = read_available(output_, out);
  if (!open) close_fd(output_);
  if (out.size() > before) return ReadOutcome::kData;
  return open ? ReadOutcome::kNothingYet : ReadOutcome::kEnd;
}

void ChildProcess::drain_errors() {
  if (errors_ < 0) return;
  if (!read_available(errors_, error_output_)) close_fd(errors_);
  keep_tail(error_output_);
}

void ChildProcess::kill() {
  if (reaped_) return;
  // The whole group: a tool that started helpers of its own must not leave them behind.
  const auto pid = static_cast<pid_t>(pid_);
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  exit_code_ = exit_code_of(status);
  ending_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  killed_ = ending_signal_ != 0;
}

int ChildProcess::wait() {
  if (!reaped_) {
    int status = 0;
    pid_t done = -1;
    while ((done = ::waitpid(static_cast<pid_t>(pid_), &status, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    exit_code_ = done == pid_ ? exit_code_of(status) : -1;
    ending_signal_ = done == pid_ && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    killed_ = ending_signal_ != 0;
  }
  // What the child wrote to standard error before it ended. A helper it left running may hold
  // the pipe open (and even keep writing), so this stops after a quiet second, and after two
  // seconds in all, rather than waiting for the end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (errors_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{static_cast<int>(errors_), POLLIN, 0};
    if (::poll(&fd, 1, 1000) <= 0) break;
    drain_errors();
  }
  return exit_code_;
}

void ChildProcess::close_output_pipes() {
  close_fd(output_);
  close_fd(errors_);
}

}  // namespace murmel::platform
