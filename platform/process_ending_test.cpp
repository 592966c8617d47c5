/*
 * Checks how a finished child process reports its end. On POSIX a signal is told apart from an
 * exit code that looks the same; on Windows a kill is told apart from exit code 1. Each case
 * starts a child and compares wait(), ending_signal() and was_killed(). On POSIX ending_signal()
 * is also read before wait(), and right after kill() with no wait.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include "platform/process.h"

namespace murmel::platform {
namespace {

#ifndef _WIN32

// Runs `script` through /bin/sh -c. A failed start is recorded as a non-fatal failure and yields
// nullptr, so each caller asserts on the pointer.
std::unique_ptr<ChildProcess> start_shell(const std::string& script) {
  ChildProcess::Options options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  auto child = ChildProcess::start(options);
  EXPECT_TRUE(child) << child.error();
  return child ? std::move(*child) : nullptr;
}

TEST(ChildProcessEnding, ASignalIsToldApartFromALargeExitCode) {
  struct Case {
    const char* script;
    int exit_code;
    int signal;
  };
  // With SIGKILL being 9, "exit 137" and "kill -KILL $$" both make wait() return 137, and only
  // ending_signal() separates them. $$ is the shell's own process, so the kill cases end the child
  // itself by a signal.
  const Case cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"exit 137", 137, 0},
      {"kill -KILL $$", 128 + SIGKILL, SIGKILL},
      {"kill -TERM $$", 128 + SIGTERM, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = start_shell(c.script);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->ending_signal(), 0);  // not reaped yet
    EXPECT_EQ(child->wait(), c.exit_code);
    EXPECT_EQ(child->ending_signal(), c.signal);
    EXPECT_EQ(child->was_killed(), c.signal != 0);
  }

  auto killed = start_shell("sleep 100");
  ASSERT_TRUE(killed);
  // The ending is expected to be known right after kill(), before any wait().
  killed->kill();
  EXPECT_EQ(killed->ending_signal(), SIGKILL);
  EXPECT_TRUE(killed->was_killed());
  EXPECT_EQ(killed->wait(), 128 + SIGKILL);
}

#else  // _WIN32

// Windows has no signals: a child ended by kill() reports exit code 1, which a child may also
// exit with by itself; was_killed tells the two apart.
std::unique_ptr<ChildProcess> start_helper(const std::vector<std::string>& actions) {
  ChildProcess::Options options;
  // The helper sits beside the test executable and acts on words such as "exit:N" and "sleep:N".
  options.program = own_executable_path().parent_path() / "platform_child_helper.exe";
  options.args = actions;
  auto child = ChildProcess::start(options);
  EXPECT_TRUE(child) << child.error();
  return child ? std::move(*child) : nullptr;
}

TEST(ChildProcessEnding, AKillIsToldApartFromTheSameExitCode) {
  // 1 is also the code a kill gives, and 70000 does not fit in a byte, so exit codes must come
  // through whole.
  for (const int code : {0, 1, 3, 137, 255, 70000}) {
    SCOPED_TRACE(code);
    auto child = start_helper({"exit:" + std::to_string(code)});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait(), code);
    EXPECT_FALSE(child->was_killed());
    EXPECT_EQ(child->ending_signal(), 0);
  }

  auto killed = start_helper({"sleep:100000"});
  ASSERT_TRUE(killed);
  killed->kill();
  EXPECT_TRUE(killed->was_killed());
  EXPECT_EQ(killed->ending_signal(), 0);
  EXPECT_EQ(killed->wait(), 1);
  // Killing again, or after the end, changes nothing.
  killed->kill();
  EXPECT_EQ(killed->wait(), 1);
  EXPECT_TRUE(killed->was_killed());
}

#endif

}  // namespace
}  // namespace murmel::platform
