// `murmel install` end to end: the real binary installs itself into a temporary data folder and
// onto the PATH of a temporary HOME.
#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::read_text;
using testing::run_process;
using testing::TempDir;

// Each test gets a fresh HOME and data folder. The data path contains an apostrophe, so the PATH
// line written into .profile must survive shell quoting for a login shell to find the tool.
class InstallE2E : public ::testing::Test {
 protected:
  testing::ProcessResult murmel(const std::filesystem::path& program,
                                std::vector<std::string> args) {
    args.insert(args.begin(), program.string());
    return run_process(args,
                       {{"HOME", home_.path().string()}, {"MURMEL_DATA_DIR", data_.string()}});
  }
  testing::ProcessResult murmel(std::vector<std::string> args) {
    return murmel(testing::binary_dir() / "murmel", std::move(args));
  }
  // env -i clears the environment except HOME, and bash -l reads ~/.profile. As a result only what
  // install wrote can put the tool on PATH.
  std::string login_shell(const std::string& script) {
    return run_process(
               {"/usr/bin/env", "-i", "HOME=" + home_.path().string(), "/bin/bash", "-lc", script})
        .out;
  }

  TempDir home_;
  TempDir root_;
  std::filesystem::path data_ = root_ / "it's data";
  std::filesystem::path tool_ = data_ / "bin/murmel";
};

TEST_F(InstallE2E, InstallsItselfOntoThePathOnce) {
  auto first = murmel({"install"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "설치: " + tool_.string() + "\nPATH: 추가함 — 새 터미널부터 적용\n");
  EXPECT_EQ(read_text(tool_), read_text(testing::binary_dir() / "murmel"));
  // The installed copy has exactly owner read, write and execute, with nothing for group or
  // others.
  EXPECT_EQ(std::filesystem::status(tool_).permissions() & std::filesystem::perms::mask,
            std::filesystem::perms::owner_all);

  // A new login shell runs the installed copy by its name.
  EXPECT_EQ(login_shell("command -v murmel"), tool_.string() + "\n");
  EXPECT_EQ(login_shell("murmel version"), "murmel 0.6.0\n");

  // The profile is saved so the test can show that a second install does not append to it again.
  const std::string profile = read_text(home_ / ".profile");
  // A second run finds an identical copy and the tool already on PATH, so it copies nothing and
  // adds nothing.
  auto again = murmel({"--json", "install"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out,
            dump_pretty(Json{{"ok", true},
                             {"path", tool_.string()},
                             {"copied", false},
                             {"path_added", false},
                             {"on_path", true},
                             {"hint", "새로 연 터미널에서 murmel status 로 확인하세요."}}) +
                "\n");
  EXPECT_EQ(read_text(home_ / ".profile"), profile);

  // The installed copy installing itself finds nothing to do either.
  auto self = murmel(tool_, {"install"});
  EXPECT_EQ(self.exit_code, 0) << self.err;
  EXPECT_EQ(self.out, "설치: " + tool_.string() + "\nPATH: 이미 있음\n");
}

// With --no-path, no .profile is created, so a later run reports on_path false.
TEST_F(InstallE2E, NoPathLeavesTheStartUpFilesAlone) {
  auto run = murmel({"install", "--no-path"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "설치: " + tool_.string() + "\nPATH: 추가 안 함\n");
  EXPECT_TRUE(std::filesystem::exists(tool_));
  EXPECT_FALSE(std::filesystem::exists(home_ / ".profile"));

  auto json = murmel({"install", "--no-path", "--json"});
  EXPECT_EQ(json.exit_code, 0);
  auto report = parse_json(json.out);
  ASSERT_TRUE(report) << json.out;
  EXPECT_EQ((*report)["copied"], false);
  EXPECT_EQ((*report)["path_added"], false);
  EXPECT_EQ((*report)["on_path"], false);
}

// --data-dir points at a regular file, so nothing can be created beneath it. Install then fails
// with exit 2 and prints nothing on standard output in text form.
TEST_F(InstallE2E, AFailureExitsWithTwo) {
  testing::write_text(root_ / "file", "");
  auto text = murmel({"install", "--data-dir", (root_ / "file").string()});
  EXPECT_EQ(text.exit_code, 2);
  EXPECT_EQ(text.out, "");
  EXPECT_TRUE(text.err.starts_with("오류: ")) << text.err;
  // The error names the part of the path that is in the way.
  EXPECT_NE(text.err.find((root_ / "file").string()), std::string::npos) << text.err;

  // In JSON form the failure still comes as an ok=false document on standard output.
  auto json = murmel({"--json", "install", "--data-dir", (root_ / "file").string()});
  EXPECT_EQ(json.exit_code, 2);
  auto document = parse_json(json.out);
  ASSERT_TRUE(document) << json.out;
  EXPECT_EQ((*document)["ok"], false);
  EXPECT_TRUE((*document)["error"].is_string());
}

}  // namespace
}  // namespace murmel
