#include <gtest/gtest.h>
#include <signal.h>

#include "platform/process.h"

namespace murmel::platform {
namespace {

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
  }

  auto killed = start_shell("sleep 100");
  ASSERT_TRUE(killed);
  killed->kill();
  EXPECT_EQ(killed->ending_signal(), SIGKILL);
  EXPECT_EQ(killed->wait(), 128 + SIGKILL);
}

}  // namespace
}  // namespace murmel::platform
