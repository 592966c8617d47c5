// Installing the tool into the data folder and onto the user PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <set>

#include "agents/agents.h"
#include "common/time.h"
#include "platform/user_path.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::read_text;
using testing::run_process;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

std::filesystem::perms mode_of(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
}

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

ino_t inode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_ino;
}

// What `command -v murmel` finds in a new login shell of the user, with nothing inherited but
// HOME.
std::string found_by_login_shell(const std::filesystem::path& home) {
  return run_process({"/usr/bin/env", "-i", "HOME=" + home.string(), "/bin/bash", "-lc",
                      "command -v murmel"})
      .out;
}

class Install : public ::testing::Test {
 protected:
  TempDir home_;
  TempDir root_;
  ScopedEnv env_{"HOME", home_.path().string()};
  // Not there yet: the installation makes it.
  std::filesystem::path data_ = root_ / "data";
  std::filesystem::path bin_ = data_ / "bin";
  std::filesystem::path tool_ = bin_ / "murmel";
};

TEST_F(Install, FirstInstallThenARepeatThatRewritesNothing) {
  auto first = install_tool(data_, "image-1", true);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(dump_pretty(*first), dump_pretty(Json{{"ok", true},
                                                  {"path", tool_.string()},
                                                  {"copied", true},
                                                  {"path_added", true},
                                                  {"on_path", true},
                                                  {"hint",
                                                   "새로 연 터미널에서 murmel status 로 "
                                                   "확인하세요."}}));
  EXPECT_EQ(read_text(tool_), "image-1");
  EXPECT_EQ(mode_of(data_), std::filesystem::perms(0700));
  EXPECT_EQ(mode_of(bin_), std::filesystem::perms(0700));
  EXPECT_EQ(mode_of(tool_), std::filesystem::perms(0700));
  EXPECT_EQ(names_in(bin_), std::set<std::string>{"murmel"});
  const std::string profile = read_text(home_ / ".profile");
  EXPECT_EQ(profile, platform::user_path_line(bin_) + "\n");

  const ino_t inode = inode_of(tool_);
  auto second = install_tool(data_, "image-1", true);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["copied"], false);
  EXPECT_EQ((*second)["path_added"], false);
  EXPECT_EQ((*second)["on_path"], true);
  EXPECT_EQ(inode_of(tool_), inode);
  EXPECT_EQ(read_text(home_ / ".profile"), profile);
  EXPECT_EQ(names_in(home_.path()), std::set<std::string>{".profile"});  // and no backup
}

TEST_F(Install, ANewImageReplacesAnIdleCopyAndCollectsLeftovers) {
  ASSERT_TRUE(install_tool(data_, "old", false));
  // What an interrupted installation and an ended server leave behind.
  write_text(bin_ / "murmel.new", "half");
  write_text(bin_ / "murmel.old-1700000000", "ended");
  auto report = install_tool(data_, "new", false);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["copied"], true);
  EXPECT_EQ(read_text(tool_), "new");
  EXPECT_EQ(mode_of(tool_), std::filesystem::perms(0700));
  EXPECT_EQ(names_in(bin_), std::set<std::string>{"murmel"});
}

TEST_F(Install, ARunningCopyIsMovedAsideAndRemovedOnceItHasEnded) {
  std::filesystem::create_directories(bin_);
  std::filesystem::copy_file("/bin/sleep", tool_);
  const std::string running_image = read_text(tool_);
  const int pid = testing::start_process({tool_.string(), "600"});
  ASSERT_GT(pid, 0);

  const auto at = std::chrono::sys_seconds(std::chrono::seconds(1710000000));
  set_clock_for_testing(at);
  auto report = install_tool(data_, "new", false);
  set_clock_for_testing(std::nullopt);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["copied"], true);
  EXPECT_EQ(read_text(tool_), "new");
  EXPECT_EQ(names_in(bin_), (std::set<std::string>{"murmel", "murmel.old-1710000000"}));
  EXPECT_EQ(read_text(bin_ / "murmel.old-1710000000"), running_image);

  // While it runs, later installations keep it.
  ASSERT_TRUE(install_tool(data_, "new", false));
  EXPECT_TRUE(std::filesystem::exists(bin_ / "murmel.old-1710000000"));

  ::kill(pid, SIGKILL);
  EXPECT_EQ(testing::wait_process(pid), -SIGKILL);
  report = install_tool(data_, "new", false);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["copied"], false);
  EXPECT_EQ(names_in(bin_), std::set<std::string>{"murmel"});
}

TEST_F(Install, WithoutPathTheStartUpFilesStayAsTheyAre) {
  auto report = install_tool(data_, "image", false);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["path_added"], false);
  EXPECT_EQ((*report)["on_path"], false);
  EXPECT_FALSE(std::filesystem::exists(home_ / ".profile"));
  EXPECT_EQ(found_by_login_shell(home_.path()), "");
}

TEST_F(Install, AFolderTheUserPutOnPathHimselfIsNotAddedAgain) {
  const std::string own =
      "export PATH=\"$HOME/bin:$PATH\"\nPATH=\"" + bin_.string() + "/:$PATH\"\n";
  write_text(home_ / ".profile", own);
  auto report = install_tool(data_, "image", true);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["path_added"], false);
  EXPECT_EQ((*report)["on_path"], true);
  EXPECT_EQ(read_text(home_ / ".profile"), own);
}

TEST_F(Install, TheLoginShellFindsTheToolInFoldersWithAwkwardNames) {
  for (const std::string name : {"My Data", "it's mine", "cost$HOME", "back`tick`", "\"quoted\""}) {
    SCOPED_TRACE(name);
    const auto data = root_ / name;
    for (int run = 0; run < 2; ++run) {
      auto report = install_tool(data, "#!/bin/sh\n", true);
      ASSERT_TRUE(report) << report.error();
      EXPECT_EQ((*report)["path_added"], run == 0);
      EXPECT_EQ((*report)["on_path"], true);
    }
    EXPECT_EQ(found_by_login_shell(home_.path()), (data / "bin/murmel").string() + "\n");
    // Later lines go in front, so the newest folder is the one found; each appears once.
    const std::string profile = read_text(home_ / ".profile");
    const std::string line = platform::user_path_line(data / "bin");
    EXPECT_EQ(profile.find(line), profile.rfind(line));
  }
}

TEST_F(Install, FailuresSayWhatWentWrongAndLeaveTheFileWorkDone) {
  write_text(root_ / "not-a-folder", "");
  auto blocked = install_tool(root_ / "not-a-folder", "image", true);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("not-a-folder"), std::string::npos) << blocked.error();

  // A folder PATH cannot name: the tool is installed, the PATH is not touched.
  const auto colon = root_ / "a:b";
  auto unnamed = install_tool(colon, "image", true);
  ASSERT_FALSE(unnamed);
  EXPECT_NE(unnamed.error().find("PATH에 넣을 수 없습니다"), std::string::npos);
  EXPECT_EQ(read_text(colon / "bin/murmel"), "image");
  EXPECT_FALSE(std::filesystem::exists(home_ / ".profile"));

  // Without HOME the user PATH cannot be read: the answer is that text.
  ScopedEnv no_home("HOME", std::nullopt);
  auto homeless = install_tool(data_, "image", true);
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error(), "HOME이 설정되지 않아 사용자 PATH를 읽을 수 없습니다.");
  EXPECT_EQ(read_text(tool_), "image");
}

}  // namespace
}  // namespace murmel
