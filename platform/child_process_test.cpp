#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/process.h"
#include "tests/testing.h"

namespace murmel::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

std::unique_ptr<ChildProcess> start_shell(const std::string& script,
                                          std::vector<std::string> environment = {},
                                          const std::filesystem::path& folder = {}) {
  ChildProcess::Options options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  options.environment = std::move(environment);
  options.working_folder = folder;
  auto child = ChildProcess::start(options);
  EXPECT_TRUE(child) << child.error();
  return child ? std::move(*child) : nullptr;
}

std::string read_all(ChildProcess& child) {
  std::string out;
  while (child.read_output(out, 200) != ChildProcess::ReadOutcome::kEnd) {
  }
  return out;
}

bool process_exists(int pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Whether `pid` still runs: a zombie counts as ended. Used for processes that this process does
// not reap itself (the init process of the machine does, in its own time).
bool process_running(int pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  const std::string stat = testing::read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  return stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

TEST(ChildProcess, PipesEnvironmentFolderAndExitCode) {
  TempDir folder;
  auto child =
      start_shell("cat; echo \"[$ONLY][$HOME]\"; pwd; echo oops >&2; echo last >&2; exit 3",
                  {"ONLY=yes", "PATH=/usr/bin:/bin"}, folder.path());
  ASSERT_TRUE(child);
  // Larger than a pipe's buffer: the writer thread must not hold up the reader.
  const std::string input(200'000, 'x');
  child->feed_input(input + "\n");
  const std::string out = read_all(*child);
  EXPECT_EQ(child->wait(), 3);
  EXPECT_EQ(out, input + "\n[yes][]\n" + std::filesystem::canonical(folder.path()).string() + "\n");
  EXPECT_EQ(child->error_output(), "oops\nlast\n");
}

TEST(ChildProcess, ChildThatIgnoresItsInputDoesNotHurtTheWriter) {
  auto child = start_shell("exec 0<&-; echo done");
  ASSERT_TRUE(child);
  child->feed_input(std::string(1'000'000, 'y'));  // EPIPE, and no SIGPIPE for this process
  EXPECT_EQ(read_all(*child), "done\n");
  EXPECT_EQ(child->wait(), 0);
}

TEST(ChildProcess, KillEndsTheGroupAndReaps) {
  auto child = start_shell("sleep 100 & echo $!; sleep 100");
  ASSERT_TRUE(child);
  child->feed_input("");
  std::string out;
  while (out.find('\n') == std::string::npos) {
    ASSERT_NE(child->read_output(out, 200), ChildProcess::ReadOutcome::kEnd);
  }
  const int grandchild = std::stoi(out);
  const int pid = child->pid();
  child->kill();
  // Reaped: the pid is no child of ours any more, and no zombie remains.
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(process_exists(pid));
  // The grandchild was killed with the group.
  // SIGKILL is delivered at once, but the process may take a moment to end.
  for (int i = 0; i < 250 && process_running(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(process_running(grandchild));
  EXPECT_EQ(child->wait(), 128 + SIGKILL);
}

TEST(ChildProcess, DestructorEndsARunningChild) {
  int pid = -1;
  {
    auto child = start_shell("sleep 100");
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_FALSE(process_exists(pid));
}

TEST(ChildProcess, StartFailureSaysWhy) {
  ChildProcess::Options options;
  options.program = "/nonexistent/tool";
  auto child = ChildProcess::start(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory");
}

TEST(ChildProcess, PathFoldersAndExecutableFiles) {
  TempDir dir;
  write_text(dir / "tool", "#!/bin/sh\n");
  write_text(dir / "plain", "");
  std::filesystem::permissions(dir / "tool", std::filesystem::perms::owner_all);
  {
    ScopedEnv env("PATH", "/a::/b:");
    EXPECT_EQ(path_folders(), (std::vector<std::filesystem::path>{"/a", "/b"}));
  }
  EXPECT_TRUE(is_executable_file(dir / "tool"));
  EXPECT_FALSE(is_executable_file(dir / "plain"));
  EXPECT_FALSE(is_executable_file(dir.path()));
  EXPECT_FALSE(is_executable_file(dir / "missing"));
}

}  // namespace
}  // namespace murmel::platform
