#pragma once
// Shared test support. Every test binary runs with its own temporary HOME, XDG folders, TMPDIR and
// TZ=Asia/Seoul (set up before any test), so no test can touch the real user's folders.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace murmel::platform {
class ChildProcess;
}

namespace murmel::testing {

// A fresh folder under the test run's temporary root, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `text` to `path`, creating the missing folders.
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

struct ProcessResult {
  int exit_code = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;      // the signal that ended it, else 0
  std::string out;
  std::string err;  // at least its last 64 KiB
};

// Runs `argv` (argv[0] a path) with the current environment plus `env` (a value of nullopt
// removes the variable), feeding `input` on standard input, and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          const std::string& input = "");

// Starts `argv` with nothing on standard input and returns its process id (-1 when it cannot be
// started). What it prints is dropped when it is waited for; a child that prints more than a pipe
// holds waits until then.
int start_process(const std::vector<std::string>& argv);
// Waits for a process started by start_process; returns its exit status, or -signal when a
// signal ended it.
int wait_process(int pid);

// A long-running child process whose first output is one JSON document (murmel-app serve prints
// its address that way). Killed and reaped on destruction, with everything it started; what it
// wrote to standard error is shown then when the test has failed.
class ServingProcess {
 public:
  explicit ServingProcess(const std::vector<std::string>& argv);
  ~ServingProcess();
  ServingProcess(const ServingProcess&) = delete;
  ServingProcess& operator=(const ServingProcess&) = delete;
  // What the process printed up to and including its first closing brace.
  const std::string& first_output() const { return printed_; }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  std::string printed_;
  std::atomic<bool> stopping_{false};
  std::thread drainer_;  // reads (and drops) its later output
};

// Sets (a value of nullopt removes) environment variables for one scope and restores them
// afterwards. A change of TZ takes effect at once (tzset), both ways.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values);
  ScopedEnv(const std::string& name, const std::optional<std::string>& value)
      : ScopedEnv(std::map<std::string, std::optional<std::string>>{{name, value}}) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

#ifndef _WIN32
// The permission bits of `path` itself (a link is not followed); 0xFFFF when it cannot be read.
unsigned mode_of(const std::filesystem::path& path);

// Sets this process's umask, which the programs it starts inherit, for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned saved_;
};
#endif

// A loopback port nothing listens on right now, different on each call within the process; the
// start depends on the process id so that test binaries running side by side rarely collide.
std::uint16_t free_loopback_port();

// Copies the repository's example exports (all of them, or only `names`) into `data_folder`/inbox.
void copy_examples_to_inbox(const std::filesystem::path& data_folder,
                            const std::vector<std::string>& names = {});

// The folder holding the built executables (murmel-app, murmel).
std::filesystem::path binary_dir();

// The repository's examples/ folder.
std::filesystem::path examples_dir();

}  // namespace murmel::testing
