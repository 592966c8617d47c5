// The user PATH through the shell start-up files, the shell quoting, and the careful replacement
// of files that belong to the user.
#include "platform/user_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/time.h"
#include "platform/user_file.h"
#include "tests/testing.h"

namespace murmel::platform {
namespace {

using testing::read_text;
using testing::run_process;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

std::filesystem::perms mode_of(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The files in `folder` whose names start with `prefix`.
int files_starting_with(const std::filesystem::path& folder, const std::string& prefix) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) ++n;
  }
  return n;
}

TEST(ShellQuote, QuotesEverythingButPlainWords) {
  const struct {
    std::string word, quoted;
  } cases[] = {
      {"/home/u/.local/share/Murmel/bin/murmel", "/home/u/.local/share/Murmel/bin/murmel"},
      {"--data-dir", "--data-dir"},
      {"a+b:c@d_e", "a+b:c@d_e"},
      {"", "''"},
      {"/My Data/murmel", "'/My Data/murmel'"},
      {"/it's/murmel", "'/it'\\''s/murmel'"},
      {"/a\"b", "'/a\"b'"},
      {"/cost$HOME", "'/cost$HOME'"},
      {"/back`id`", "'/back`id`'"},
      {"~/x", "'~/x'"},
      {"/a*b?[c]", "'/a*b?[c]'"},
      {"/홍길동/bin", "'/홍길동/bin'"},
      {"/line\nbreak", "'/line\nbreak'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(shell_quote(c.word), c.quoted);
    // What a shell makes of the quoted word is the word itself.
    auto echoed = run_process({"/bin/sh", "-c", "printf '%s|' " + shell_quote(c.word)});
    EXPECT_EQ(echoed.out, c.word + "|");
  }
}

TEST(UserPath, ListComparison) {
  const struct {
    std::string list, folder;
    bool contains;
  } cases[] = {
      {"/usr/bin:/d/bin", "/d/bin", true}, {"/d/bin/", "/d/bin", true},
      {"/d/bin", "/d/bin/", true},         {"  /d//bin//  :/x", "/d/bin", true},
      {"/D/bin", "/d/bin", false},  // case matters here
      {"/d/binx:/d", "/d/bin", false},     {"", "/d/bin", false},
      {" : ::", "/d/bin", false},          {"/my dir/bin", "/my dir/bin", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " / " + c.folder);
    EXPECT_EQ(path_list_contains(c.list, c.folder), c.contains);
  }
}

TEST(UserPath, ReadsWhatTheProfileAssignsAsTheShellWould) {
  TempDir home;
  ScopedEnv env({{"HOME", home.path().string()}, {"MURMEL_TEST_SET", "/set"}});
  const std::string h = home.path().string();
  const struct {
    std::string profile;
    std::string list;
  } cases[] = {
      {"", ""},
      {"export PATH=\"$HOME/.local/share/Murmel/bin:$PATH\"\n", h + "/.local/share/Murmel/bin"},
      {"PATH=~/bin/:$PATH:~/tail\n", h + "/bin/:" + h + "/tail"},
      {"if [ -d \"$HOME/bin\" ] ; then\n    PATH=\"$HOME/bin:$PATH\"\nfi\n", h + "/bin"},
      {"PATH=\"${HOME}/x:${PATH}\"; export PATH\n", h + "/x"},
      {"PATH=$MURMEL_TEST_SET/a:${MURMEL_TEST_UNSET}/b:$PATH\n", "/set/a:/b"},
      {"PATH='/lit$HOME':$PATH\n", "/lit$HOME"},
      {"PATH=/a\\ b:$PATH\n", "/a b"},
      {"# PATH=/commented:$PATH\n", ""},
      {"echo \"PATH=/quoted\"; MANPATH=/man:$MANPATH\n", ""},
      {"true # PATH=/after-comment\n", ""},
      {"PATH=/one:$PATH; PATH=/two:$PATH\n", "/one:/two"},
      {user_path_line("/my data/it's") + "\n", "/my data/it's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    write_text(home / ".profile", c.profile);
    auto list = read_user_path();
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(*list, c.list);
  }
  std::filesystem::remove(home / ".profile");
  EXPECT_EQ(read_user_path().value_or("?"), "");

  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(read_user_path());
}

// A home like a fresh Debian account's: ~/.profile reads ~/.bashrc for bash, and ~/.bashrc does
// nothing for shells that are not interactive.
void debian_like_home(const std::filesystem::path& home) {
  write_text(home / ".profile",
             "if [ -n \"$BASH_VERSION\" ]; then\n"
             "    if [ -f \"$HOME/.bashrc\" ]; then\n"
             "\t. \"$HOME/.bashrc\"\n"
             "    fi\n"
             "fi\n"
             "if [ -d \"$HOME/bin\" ] ; then\n"
             "    PATH=\"$HOME/bin:$PATH\"\n"
             "fi");  // no final line break
  write_text(home / ".bashrc", "case $- in\n    *i*) ;;\n      *) return;;\nesac\n");
}

// What a fresh shell of the user prints for `script`, with nothing inherited but HOME.
std::string fresh_shell(const std::filesystem::path& home, const std::string& flags,
                        const std::string& script) {
  return run_process({"/usr/bin/env", "-i", "HOME=" + home.string(), "/bin/bash", flags, script})
      .out;
}

TEST(UserPath, AddsOneMarkedLineThatNewShellsFollow) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  debian_like_home(home.path());
  const std::string profile_before = read_text(home / ".profile");
  const std::string bashrc_before = read_text(home / ".bashrc");
  const std::filesystem::path folder = home / "data dir/it's/bin";
  write_text(folder / "murmel-probe", "#!/bin/sh\n");
  std::filesystem::permissions(folder / "murmel-probe", std::filesystem::perms::owner_all);

  ASSERT_TRUE(read_user_path());
  EXPECT_FALSE(path_list_contains(*read_user_path(), folder));
  ASSERT_TRUE(add_to_user_path(folder));
  ASSERT_TRUE(path_list_contains(read_user_path().value_or(""), folder));

  const std::string line = user_path_line(folder);
  EXPECT_EQ(read_text(home / ".profile"), profile_before + "\n" + line + "\n");
  EXPECT_EQ(read_text(home / ".bashrc"), bashrc_before + line + "\n");
  EXPECT_EQ(files_starting_with(home.path(), ".profile.bak-"), 1);
  EXPECT_EQ(files_starting_with(home.path(), ".bashrc.bak-"), 1);

  // A login shell, an interactive one and one that is both find the folder, and find it once.
  const std::string wanted = (folder / "murmel-probe").string() + "\n";
  EXPECT_EQ(fresh_shell(home.path(), "-lc", "command -v murmel-probe"), wanted);
  EXPECT_EQ(fresh_shell(home.path(), "-ic", "command -v murmel-probe"), wanted);
  EXPECT_EQ(count_of(fresh_shell(home.path(), "-lic", "echo \"$PATH\""), folder.string()), 1);

  // Adding again changes nothing and backs nothing up.
  ASSERT_TRUE(add_to_user_path(folder));
  EXPECT_EQ(count_of(read_text(home / ".profile"), line), 1);
  EXPECT_EQ(count_of(read_text(home / ".bashrc"), line), 1);
  EXPECT_EQ(files_starting_with(home.path(), ".profile.bak-"), 1);
}

TEST(UserPath, CreatesAMissingProfileButNoBashrc) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  ASSERT_TRUE(add_to_user_path("/opt/murmel/bin"));
  EXPECT_EQ(read_text(home / ".profile"), user_path_line("/opt/murmel/bin") + "\n");
  EXPECT_EQ(mode_of(home / ".profile"), std::filesystem::perms(0644));
  EXPECT_FALSE(std::filesystem::exists(home / ".bashrc"));
  EXPECT_EQ(files_starting_with(home.path(), ".profile.bak-"), 0);
}

TEST(UserPath, RefusesFoldersThatPathCannotName) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  for (std::string folder : {"/a:b/bin", "/a\nb/bin"}) {
    auto added = add_to_user_path(folder);
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().find("PATH에 넣을 수 없습니다"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(home / ".profile"));
}

TEST(UserPath, AProfileFromADotfilesRepositoryStaysALink) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  write_text(home / "dotfiles/profile", "umask 022\n");
  std::filesystem::permissions(home / "dotfiles/profile", std::filesystem::perms(0640));
  std::filesystem::create_symlink("dotfiles/profile", home / ".profile");

  ASSERT_TRUE(add_to_user_path("/opt/murmel/bin"));
  ASSERT_TRUE(std::filesystem::is_symlink(home / ".profile"));
  EXPECT_EQ(read_text(home / "dotfiles/profile"),
            "umask 022\n" + user_path_line("/opt/murmel/bin") + "\n");
  EXPECT_EQ(mode_of(home / "dotfiles/profile"), std::filesystem::perms(0640));
  EXPECT_EQ(files_starting_with(home.path(), ".profile.bak-"), 1);
  EXPECT_EQ(files_starting_with(home / "dotfiles", "profile."), 0);  // no temporary left
}

TEST(UserFile, BackupsWithinOneSecondAllSurvive) {
  TempDir dir;
  set_clock_for_testing(std::chrono::sys_days{std::chrono::March / 5 / 2024} +
                        std::chrono::hours(5) + std::chrono::minutes(7));  // 14:07 in Seoul
  const auto file = dir / "config.json";
  std::vector<std::filesystem::path> backups;
  for (const std::string content : {"first", "second", "third"}) {
    write_text(file, content);
    auto backup = backup_file(file);
    ASSERT_TRUE(backup) << backup.error();
    backups.push_back(*backup);
  }
  set_clock_for_testing(std::nullopt);
  EXPECT_EQ(backups[0], dir / "config.json.bak-20240305-140700");
  EXPECT_EQ(backups[1], dir / "config.json.bak-20240305-140700-2");
  EXPECT_EQ(backups[2], dir / "config.json.bak-20240305-140700-3");
  EXPECT_EQ(read_text(backups[0]), "first");
  EXPECT_EQ(read_text(backups[1]), "second");
  EXPECT_EQ(read_text(backups[2]), "third");
}

TEST(UserFile, ReplacementKeepsTheModeAndFollowsLinks) {
  TempDir dir;
  write_text(dir / "real/config", "old");
  std::filesystem::permissions(dir / "real/config", std::filesystem::perms(0604));
  std::filesystem::create_symlink(dir / "real/config", dir / "hop1");
  std::filesystem::create_symlink("hop1", dir / "hop2");

  auto target = link_target(dir / "hop2");
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, dir / "real/config");
  ASSERT_TRUE(replace_file(*target, dir / "real/config.tmp", "new", std::filesystem::perms(0600)));
  EXPECT_EQ(read_text(dir / "hop2"), "new");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "hop2"));
  EXPECT_EQ(mode_of(dir / "real/config"), std::filesystem::perms(0604));
  EXPECT_FALSE(std::filesystem::exists(dir / "real/config.tmp"));

  ASSERT_TRUE(replace_file(dir / "fresh", dir / "fresh.tmp", "x", std::filesystem::perms(0600)));
  EXPECT_EQ(mode_of(dir / "fresh"), std::filesystem::perms(0600));

  std::filesystem::create_symlink("loop-b", dir / "loop-a");
  std::filesystem::create_symlink("loop-a", dir / "loop-b");
  EXPECT_FALSE(link_target(dir / "loop-a"));
  // A link whose file is missing yet points at where the file will be.
  std::filesystem::create_symlink("later/file", dir / "dangling");
  EXPECT_EQ(link_target(dir / "dangling").value_or(""), dir / "later/file");
}

TEST(UserFile, PrivateFoldersAndFiles) {
  TempDir dir;
  ASSERT_TRUE(create_private_folders(dir / "a/b/c"));
  for (const char* folder : {"a", "a/b", "a/b/c"}) {
    EXPECT_EQ(mode_of(dir / folder), std::filesystem::perms(0700)) << folder;
  }
  std::filesystem::permissions(dir / "a", std::filesystem::perms(0755));
  ASSERT_TRUE(create_private_folders(dir / "a/b/d"));
  EXPECT_EQ(mode_of(dir / "a"), std::filesystem::perms(0755));  // an existing folder is kept

  write_text(dir / "file", "x");
  EXPECT_FALSE(create_private_folders(dir / "file/sub"));

  // The mode is exact whatever the umask and an earlier file's mode.
  write_text(dir / "tool", "old");
  std::filesystem::permissions(dir / "tool", std::filesystem::perms(0666));
  const mode_t old_umask = ::umask(0077);
  ASSERT_TRUE(write_file_with_mode(dir / "tool", "new", std::filesystem::perms::owner_all));
  ::umask(old_umask);
  EXPECT_EQ(read_text(dir / "tool"), "new");
  EXPECT_EQ(mode_of(dir / "tool"), std::filesystem::perms(0700));
}

}  // namespace
}  // namespace murmel::platform
