#include "tests/testing.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/text.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/tcp.h"

namespace murmel::testing {
namespace {

std::filesystem::path& run_root() {
  static std::filesystem::path root;
  return root;
}

// Isolates the whole test binary from the user's folders before any test runs.
class IsolationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    run_root() = new_run_root();
    ASSERT_FALSE(run_root().empty());
    auto home = run_root() / "home";
    auto tmp = run_root() / "tmp";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(tmp);
    const auto text = [](const std::filesystem::path& path) { return path_text(path); };
    platform::set_env("HOME", text(home));
    platform::set_env("XDG_DATA_HOME", text(home / ".local" / "share"));
    platform::set_env("XDG_CONFIG_HOME", text(home / ".config"));
    platform::set_env("TMPDIR", text(tmp));
    platform::set_env("MURMEL_DATA_DIR", std::nullopt);
#ifdef _WIN32
    // Windows finds the user's folders through these; each points into the run's own home.
    platform::set_env("USERPROFILE", text(home));
    platform::set_env("APPDATA", text(home / "AppData" / "Roaming"));
    platform::set_env("LOCALAPPDATA", text(home / "AppData" / "Local"));
    platform::set_env("TEMP", text(tmp));
    platform::set_env("TMP", text(tmp));
#else
    platform::set_env("LOCALAPPDATA", std::nullopt);
#endif
    platform::set_env("TZ", "Asia/Seoul");
  }

 private:
  // A new folder of this run under the system's temporary folder, with a name nobody else has.
  static std::filesystem::path new_run_root() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto candidate = std::filesystem::temp_directory_path() /
                             ("murmel-test-" + std::to_string(platform::process_id()) + "-" +
                              std::to_string(random() % 1000000));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) return candidate;
    }
    return {};
  }

 public:
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(run_root(), ec);
  }
};

const auto* const kIsolation = ::testing::AddGlobalTestEnvironment(new IsolationEnvironment);

// The child's whole environment: this process's, with `changes` applied (nullopt removes).
std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> merged;
  for (const std::string& entry : platform::current_environment()) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> environment;
  for (const auto& [name, value] : merged) environment.push_back(name + "=" + value);
  return environment;
}

std::unique_ptr<platform::ChildProcess> start_child(
    const std::vector<std::string>& argv,
    const std::map<std::string, std::optional<std::string>>& env = {}) {
  if (argv.empty()) return nullptr;
  platform::ChildProcess::Options options;
  options.program = argv[0];
  options.args.assign(argv.begin() + 1, argv.end());
  options.environment = environment_with(env);
  auto child = platform::ChildProcess::start(options);
  return child ? std::move(*child) : nullptr;
}

// Reads standard output to its end (standard error is drained alongside).
std::string read_to_end(platform::ChildProcess& child) {
  std::string out;
  while (child.read_output(out, 200) != platform::ChildProcess::ReadOutcome::kEnd) {
  }
  return out;
}

// The children of start_process, until wait_process reaps them.
std::mutex started_mutex;
std::map<int, std::unique_ptr<platform::ChildProcess>> started;

}  // namespace

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  path_ =
      run_root() / ("t" + std::to_string(platform::process_id()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env,
                          const std::string& input) {
  ProcessResult result;
  auto child = start_child(argv, env);
  if (!child) {
    result.err = "spawn failed";
    return result;
  }
  child->feed_input(input);
  result.out = read_to_end(*child);
  const int code = child->wait();
  result.signal = child->ending_signal();
  result.exit_code = result.signal != 0 ? -1 : code;
  result.err = child->error_output();
  return result;
}

int start_process(const std::vector<std::string>& argv) {
  auto child = start_child(argv);
  if (!child) return -1;
  child->feed_input("");  // nothing to read: the child sees the end of its input at once
  const int pid = static_cast<int>(child->pid());
  std::lock_guard lock(started_mutex);
  started[pid] = std::move(child);
  return pid;
}

int wait_process(int pid) {
  std::unique_ptr<platform::ChildProcess> child;
  {
    std::lock_guard lock(started_mutex);
    if (const auto found = started.find(pid); found != started.end()) {
      child = std::move(found->second);
      started.erase(found);
    }
  }
  if (!child) return -1000;
  (void)read_to_end(*child);  // what it printed is not wanted
  const int code = child->wait();
  return child->ending_signal() != 0 ? -child->ending_signal() : code;
}

ServingProcess::ServingProcess(const std::vector<std::string>& argv) : child_(start_child(argv)) {
  if (!child_) return;
  child_->feed_input("");
  std::string out;
  while (out.find('}') == std::string::npos &&
         child_->read_output(out, 200) != platform::ChildProcess::ReadOutcome::kEnd) {
  }
  printed_ = out.substr(0, out.find('}') == std::string::npos ? out.size() : out.find('}') + 1);
  // Whatever it prints later is read and dropped, so that a full pipe never stalls it.
  drainer_ = std::thread([this] {
    std::string ignored;
    while (!stopping_.load() &&
           child_->read_output(ignored, 100) != platform::ChildProcess::ReadOutcome::kEnd) {
      ignored.clear();
    }
  });
}

ServingProcess::~ServingProcess() {
  stopping_ = true;
  if (drainer_.joinable()) drainer_.join();
  if (!child_) return;
  child_->kill();
  // Its diagnostics, for the reader of a failed test.
  if (::testing::Test::HasFailure() && !child_->error_output().empty()) {
    std::cerr << "standard error of " << child_->pid() << ":\n" << child_->error_output();
  }
}

std::filesystem::path binary_dir() {
  return MURMEL_BINARY_DIR;
}
std::filesystem::path examples_dir() {
  return MURMEL_SOURCE_DIR "/examples";
}

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    platform::set_env(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) platform::set_env(name, value);
}

namespace {

// A port the kernel picks for a listener on 127.0.0.1, released at once. The kernel spreads
// such picks over its whole ephemeral range, so test processes running side by side rarely meet;
// counting up from a base (by process id, say) made neighbouring processes hand out the same
// ports, and one server found its port taken by another test's server.
std::uint16_t kernel_chosen_port() {
  auto listener = platform::listen_loopback(0);
  return listener ? platform::local_port(*listener) : 0;
}

}  // namespace

std::uint16_t free_loopback_port() {
  // Within one process, never the same port twice: a test may ask for several before it binds.
  static std::mutex mutex;
  static std::set<std::uint16_t> handed_out;
  std::lock_guard lock(mutex);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::uint16_t port = kernel_chosen_port();
    if (port != 0 && handed_out.insert(port).second) return port;
  }
  ADD_FAILURE() << "no free loopback port";
  return 0;
}

void copy_examples_to_inbox(const std::filesystem::path& data_folder,
                            const std::vector<std::string>& names) {
  std::filesystem::create_directories(data_folder / "inbox");
  for (const auto& entry : std::filesystem::directory_iterator(examples_dir())) {
    const std::string name = entry.path().filename().string();
    const bool wanted = names.empty() ? entry.path().extension() == ".txt"
                                      : std::find(names.begin(), names.end(), name) != names.end();
    if (wanted) std::filesystem::copy_file(entry.path(), data_folder / "inbox" / name);
  }
}

#ifndef _WIN32
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0xFFFF;
  return info.st_mode & 07777;
}

ScopedUmask::ScopedUmask(unsigned mask) : saved_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() {
  ::umask(static_cast<mode_t>(saved_));
}
#endif

}  // namespace murmel::testing
