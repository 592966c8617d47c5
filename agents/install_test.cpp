// Installing the tool into the data folder and onto the user PATH.
#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/win32/test_support.h"
#endif

#include <chrono>
#include <set>

#include "agents/agents.h"
#include "agents/user_path_sandbox.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/names.h"
#include "platform/process.h"
#include "platform/stable_file.h"
#include "platform/user_path.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::UserPathSandbox;
using testing::write_text;

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(path_text(entry.path().filename()));
  }
  return names;
}

// This system's name of the program file `stem` ("murmel" is murmel.exe on Windows).
std::string program(const std::string& stem) {
  return platform::executable_file_name(stem);
}

// Only the user may use it: mode 0700 on POSIX, an access list of the user's own on Windows.
bool is_private(const std::filesystem::path& path) {
#ifdef _WIN32
  return platform::win32_testing::is_owner_only(path);
#else
  return (std::filesystem::status(path).permissions() & std::filesystem::perms::mask) ==
         std::filesystem::perms(0700);
#endif
}

// The same file, unchanged since: its volume, number, size and change time.
platform::FileStamp stamp_of(const std::filesystem::path& path) {
  return platform::stat_regular_file(path).value_or(platform::FileStamp{});
}

#ifndef _WIN32
// What `command -v murmel` finds in a new login shell of the user, with nothing inherited but
// HOME.
std::string found_by_login_shell(const std::filesystem::path& home) {
  return testing::run_process({"/usr/bin/env", "-i", "HOME=" + home.string(), "/bin/bash", "-lc",
                               "command -v murmel"})
      .out;
}
#endif

class Install : public ::testing::Test {
 protected:
  TempDir home_;
  TempDir root_;
  ScopedEnv env_{"HOME", path_text(home_.path())};
  UserPathSandbox user_path_;
  // Not there yet: the installation makes it.
  std::filesystem::path data_ = root_ / "data";
  std::filesystem::path bin_ = data_ / "bin";
  std::filesystem::path tool_ = bin_ / program("murmel");
};

TEST_F(Install, FirstInstallThenARepeatThatRewritesNothing) {
#ifdef _WIN32
  user_path_.store(std::nullopt);
#endif
  auto first = install_tool(data_, "image-1", true);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(dump_pretty(*first), dump_pretty(Json{{"ok", true},
                                                  {"path", path_text(tool_)},
                                                  {"copied", true},
                                                  {"path_added", true},
                                                  {"on_path", true},
                                                  {"hint",
                                                   "새로 연 터미널에서 murmel status 로 "
                                                   "확인하세요."}}));
  EXPECT_EQ(read_text(tool_), "image-1");
  EXPECT_TRUE(is_private(data_));
  EXPECT_TRUE(is_private(bin_));
  EXPECT_TRUE(is_private(tool_));
  EXPECT_EQ(names_in(bin_), std::set<std::string>{program("murmel")});
#ifdef _WIN32
  // A missing PATH becomes the folder alone.
  EXPECT_EQ(user_path_.stored(), path_text(bin_));
  const auto path_before = user_path_.stored();
#else
  const std::string profile = read_text(home_ / ".profile");
  EXPECT_EQ(profile, platform::user_path_line(bin_) + "\n");
#endif

  const platform::FileStamp stamp = stamp_of(tool_);
  auto second = install_tool(data_, "image-1", true);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["copied"], false);
  EXPECT_EQ((*second)["path_added"], false);
  EXPECT_EQ((*second)["on_path"], true);
  EXPECT_EQ(stamp_of(tool_), stamp);
#ifdef _WIN32
  EXPECT_EQ(user_path_.stored(), path_before);
#else
  EXPECT_EQ(read_text(home_ / ".profile"), profile);
  EXPECT_EQ(names_in(home_.path()), std::set<std::string>{".profile"});  // and no backup
#endif
}

TEST_F(Install, ANewImageReplacesAnIdleCopyAndCollectsLeftovers) {
  ASSERT_TRUE(install_tool(data_, "old", false));
  // What an interrupted installation and an ended server leave behind.
  write_text(bin_ / (program("murmel") + ".new"), "half");
  write_text(bin_ / program("murmel.old-1700000000"), "ended");
  auto report = install_tool(data_, "new", false);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["copied"], true);
  EXPECT_EQ(read_text(tool_), "new");
  EXPECT_TRUE(is_private(tool_));
  EXPECT_EQ(names_in(bin_), std::set<std::string>{program("murmel")});
}

TEST_F(Install, ARunningCopyIsMovedAsideAndRemovedOnceItHasEnded) {
  std::filesystem::create_directories(bin_);
  platform::ChildProcess::Options options;
#ifdef _WIN32
  // The platform's test helper, which sleeps when told to.
  std::filesystem::copy_file(testing::binary_dir() / "platform_child_helper.exe", tool_);
  options.args = {"sleep:600000"};
#else
  std::filesystem::copy_file("/bin/sleep", tool_);
  options.args = {"600"};
#endif
  const std::string running_image = read_text(tool_);
  options.program = tool_;
  options.environment = platform::current_environment();
  auto running = platform::ChildProcess::start(options);
  ASSERT_TRUE(running) << running.error();

  const auto at = std::chrono::sys_seconds(std::chrono::seconds(1710000000));
  set_clock_for_testing(at);
  auto report = install_tool(data_, "new", false);
  set_clock_for_testing(std::nullopt);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["copied"], true);
  EXPECT_EQ(read_text(tool_), "new");
  const std::string displaced = program("murmel.old-1710000000");
  EXPECT_EQ(names_in(bin_), (std::set<std::string>{program("murmel"), displaced}));
  EXPECT_EQ(read_text(bin_ / displaced), running_image);

  // While it runs, later installations keep it.
  ASSERT_TRUE(install_tool(data_, "new", false));
  EXPECT_TRUE(std::filesystem::exists(bin_ / displaced));

  (*running)->kill();
  EXPECT_TRUE((*running)->was_killed());
  report = install_tool(data_, "new", false);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["copied"], false);
  EXPECT_EQ(names_in(bin_), std::set<std::string>{program("murmel")});
}

TEST_F(Install, WithoutPathTheUserPathStaysAsItIs) {
#ifdef _WIN32
  user_path_.store("C:\\Tools");
#endif
  auto report = install_tool(data_, "image", false);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["path_added"], false);
  EXPECT_EQ((*report)["on_path"], false);
#ifdef _WIN32
  EXPECT_EQ(user_path_.stored(), "C:\\Tools");
#else
  EXPECT_FALSE(std::filesystem::exists(home_ / ".profile"));
  EXPECT_EQ(found_by_login_shell(home_.path()), "");
#endif
}

TEST(UserPathContains, FillsInReferencesWhereTheSystemDoes) {
  TempDir dir;
  ScopedEnv env({{"MURMEL_TEST_ROOT", path_text(dir.path())}, {"MURMEL_TEST_UNSET", std::nullopt}});
  const auto bin = dir / "bin";
  const std::string root = path_text(dir.path());
#ifdef _WIN32
  const struct {
    std::string list;
    bool contains;
  } cases[] = {
      {root + "\\bin", true},
      {"C:\\x;%MURMEL_TEST_ROOT%\\bin;C:\\y", true},
      {"%murmel_test_root%\\BIN\\", true},  // names and folders in any case
      {"%MURMEL_TEST_UNSET%\\bin", false},  // stays as written
      {"%%MURMEL_TEST_ROOT%\\bin", false},  // "%%" is no reference: "%" and then the value
      {"%MURMEL_TEST_ROOT\\bin", false},    // no partner: no reference
      {"%MURMEL_TEST_ROOT%%MURMEL_TEST_UNSET%\\bin", false},
      {"", false},
  };
#else
  // POSIX lists know no such references: only the folder as written counts.
  const struct {
    std::string list;
    bool contains;
  } cases[] = {
      {"/x:" + root + "/bin:/y", true},
      {"%MURMEL_TEST_ROOT%/bin", false},
      {"", false},
  };
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(user_path_contains(c.list, bin), c.contains);
  }
}

#ifdef _WIN32
TEST_F(Install, AFolderTheUserPutOnPathHimselfIsNotAddedAgain) {
  // Written another way: a reference to a variable, another case, a trailing separator.
  ScopedEnv root("MURMEL_TEST_ROOT", path_text(root_.path()));
  const std::string own = "C:\\Tools;%MURMEL_TEST_ROOT%\\DATA\\Bin\\;";
  user_path_.store(own);
  auto report = install_tool(data_, "image", true);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["path_added"], false);
  EXPECT_EQ((*report)["on_path"], true);
  EXPECT_EQ(user_path_.stored(), own);
}

TEST_F(Install, TheFolderIsAppendedToTheUserPathOnce) {
  const struct {
    std::optional<std::string> before;
    std::string after_prefix;  // the folder follows
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"C:\\Tools", "C:\\Tools;"},
      {"C:\\Tools;", "C:\\Tools;"},  // the trailing separator is not doubled
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.value_or("(none)"));
    user_path_.store(c.before);
    for (const std::string name : {"My Data", "it's mine", "데이터", "100%"}) {
      SCOPED_TRACE(name);
      const auto bin = root_ / name / "bin";
      auto report = install_tool(root_ / name, "image", true);
      ASSERT_TRUE(report) << report.error();
      EXPECT_EQ((*report)["on_path"], true);
      auto again = install_tool(root_ / name, "image", true);
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ((*again)["path_added"], false);
      const auto list = platform::read_user_path();
      ASSERT_TRUE(list) << list.error();
      EXPECT_TRUE(platform::path_list_contains(*list, bin));
      EXPECT_EQ(list->find(path_text(bin)), list->rfind(path_text(bin)));
    }
    EXPECT_EQ(user_path_.stored(), c.after_prefix + path_text(root_ / "My Data" / "bin") + ";" +
                                       path_text(root_ / "it's mine" / "bin") + ";" +
                                       path_text(root_ / "데이터" / "bin") + ";" +
                                       path_text(root_ / "100%" / "bin"));
  }
}
#else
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
#endif

TEST_F(Install, FailuresSayWhatWentWrongAndLeaveTheFileWorkDone) {
  write_text(root_ / "not-a-folder", "");
  auto blocked = install_tool(root_ / "not-a-folder", "image", true);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("not-a-folder"), std::string::npos) << blocked.error();

  // A folder PATH cannot name (its list separator is in the name): the tool is installed, the
  // PATH is not touched.
#ifdef _WIN32
  user_path_.store("C:\\Tools");
  const auto unnamed_data = root_ / "a;b";
#else
  const auto unnamed_data = root_ / "a:b";
#endif
  auto unnamed = install_tool(unnamed_data, "image", true);
  ASSERT_FALSE(unnamed);
  EXPECT_NE(unnamed.error().find("PATH에 넣을 수 없습니다"), std::string::npos);
  EXPECT_EQ(read_text(unnamed_data / "bin" / program("murmel")), "image");
#ifdef _WIN32
  EXPECT_EQ(user_path_.stored(), "C:\\Tools");
#else
  EXPECT_FALSE(std::filesystem::exists(home_ / ".profile"));

  // Without HOME the user PATH cannot be read: the answer is that text. (Windows keeps the user
  // PATH in the registry, which needs no variable.)
  ScopedEnv no_home("HOME", std::nullopt);
  auto homeless = install_tool(data_, "image", true);
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error(), "HOME이 설정되지 않아 사용자 PATH를 읽을 수 없습니다.");
  EXPECT_EQ(read_text(tool_), "image");
#endif
}

}  // namespace
}  // namespace murmel
