// The user PATH through the shell start-up files, the shell quoting, and the careful replacement
// of files that belong to the user.
#include "platform/user_path.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include "platform/win32/test_support.h"
#include "platform/win32/wide.h"
// After <windows.h>, which test_support.h includes.
#include <shellapi.h>
#else
#include <sys/stat.h>
#endif

#include <chrono>
#include <optional>
#include <string>

#include "common/text.h"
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

#ifdef _WIN32
// A symbolic link at `link`; false where the system makes none (see win32/test_support.h).
bool make_link_for_test(const std::filesystem::path& target, const std::filesystem::path& link) {
  return win32_testing::make_symbolic_link(target, link);
}
#else
// Masking with perms::mask keeps only the 07777 permission bits and drops perms::unknown, so the
// result compares directly with values such as perms(0644); std::filesystem::status follows links,
// so a link reports its target's mode.
std::filesystem::perms mode_of(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
}

// Counts matches that may overlap, because each search resumes one character after the last match
// start: "aa" in "aaa" counts 2, and an empty `part` counts text.size() + 1.
int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The files in `folder` whose names start with `prefix`.
int files_starting_with(const std::filesystem::path& folder, const std::string& prefix) {
  // Looks at the folder's own entries only, without recursing, and counts every kind of entry; the
  // tests use it to count backups named after a file plus ".bak-".
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) ++n;
  }
  return n;
}

#endif

#ifdef _WIN32
// Each case is checked twice: against the expected text, and by splitting the quoted word back
// with the system's splitter.
TEST(ShellQuote, QuotesForTheWindowsCommandLine) {
  const struct {
    std::string word, quoted;
  } cases[] = {
      {"C:\\Murmel\\bin\\murmel.exe", "C:\\Murmel\\bin\\murmel.exe"},
      {"--data-dir", "--data-dir"},
      {"back\\\\slashes", "back\\\\slashes"},  // only before a quote do they count
      {"", "\"\""},
      {"C:\\My Data\\murmel.exe", "\"C:\\My Data\\murmel.exe\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"C:\\with space\\", "\"C:\\with space\\\\\""},  // the last one would end the quote
      {"tab\there", "\"tab\there\""},
      {"C:\\홍길동 폴더", "\"C:\\홍길동 폴더\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(shell_quote(c.word), c.quoted);
    // What the system's own splitter makes of the quoted word is the word itself.
    const std::wstring line = L"murmel.exe " + to_wide(shell_quote(c.word)) + L" next";
    int count = 0;
    // CommandLineToArgvW returns one block holding all the arguments, which LocalFree releases.
    wchar_t** args = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(args, nullptr);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(to_utf8(args[1]), c.word);
    EXPECT_EQ(to_utf8(args[2]), "next");
    LocalFree(args);
  }
}

// The cases show case folding beyond ASCII, '/' and '\' as one separator, quoted entries and blank
// entries; "\server" does not match "\\server", so the leading pair of a network name is not
// collapsed like the repeated separators inside a path.
TEST(UserPath, ListComparison) {
  const struct {
    std::string list, folder;
    bool contains;
  } cases[] = {
      {"C:\\Windows;C:\\d\\bin", "C:\\d\\bin", true},
      {"c:\\D\\BIN", "C:\\d\\bin", true},  // case does not matter here
      {"C:\\Ä\\bin", "C:\\ä\\bin", true},
      {"C:\\d\\bin\\", "C:\\d\\bin", true},
      {"C:\\d\\bin", "C:\\d\\bin\\", true},
      {"C:/d//bin", "C:\\d\\bin", true},
      {" \"C:\\My Data\\bin\" ;C:\\x", "C:\\My Data\\bin", true},
      {"\\\\server\\share\\bin", "\\\\server\\share\\bin", true},
      {"\\server\\share\\bin", "\\\\server\\share\\bin", false},
      {"C:\\d\\binx;C:\\d", "C:\\d\\bin", false},
      {"C:\\d\\bin:C:\\x", "C:\\d\\bin", false},  // ':' separates nothing here
      {"", "C:\\d\\bin", false},
      {" ; ;;", "C:\\d\\bin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " / " + c.folder);
    EXPECT_EQ(path_list_contains(c.list, path_from_text(c.folder)), c.contains);
  }
}

// The user PATH in the registry of the prefix the tests run in (MURMEL_WINE_OWN_PREFIX=1 keeps
// the shared one clean); the value found is put back afterwards, or removed when there was none.
// Test programs running side by side share that one value, so each test holds a named mutex
// while it uses it.
class UserPathRegistry : public ::testing::Test {
 protected:
  // A registry value exactly as stored: its type and its bytes, terminating NULs included, so
  // TearDown can write it back unchanged.
  struct Value {
    DWORD type = REG_NONE;
    std::vector<BYTE> bytes;
  };

  void SetUp() override {
    // The "Local\" name makes the mutex one per session, shared by every test program there; FALSE
    // means it is not owned until the wait below.
    lock_ = CreateMutexW(nullptr, FALSE, L"Local\\murmel-test-user-path");
    ASSERT_NE(lock_, nullptr);
    // An abandoned mutex (a test program that died holding it) is taken all the same.
    ASSERT_NE(WaitForSingleObject(lock_, INFINITE), WAIT_FAILED);
    // Creates the Environment key when it is missing; KEY_SET_VALUE covers both RegSetValueExW and
    // RegDeleteValueW in TearDown.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0,
                              KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
    // Taken after the mutex is held, so the snapshot is not another test program's temporary
    // value.
    saved_ = stored();
  }

  void TearDown() override {
    // Restores the exact type and bytes found in SetUp, or deletes the value when there was none;
    // the mutex is released only afterwards, so no other program sees this test's value.
    if (saved_) {
      RegSetValueExW(key_, L"Path", 0, saved_->type, saved_->bytes.data(),
                     static_cast<DWORD>(saved_->bytes.size()));
    } else {
      RegDeleteValueW(key_, L"Path");
    }
    RegCloseKey(key_);
    ReleaseMutex(lock_);
    CloseHandle(lock_);
  }

  // Two calls: the first asks only for the size, the second fills the buffer and sets `size` to
  // the bytes it copied, and the vector is cut to that count.
  std::optional<Value> stored() const {
    Value value;
    DWORD size = 0;
    // A missing value reads as nullopt, and TearDown then turns that into deleting whatever the
    // test stored.
    if (RegQueryValueExW(key_, L"Path", nullptr, &value.type, nullptr, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    value.bytes.resize(size);
    RegQueryValueExW(key_, L"Path", nullptr, &value.type, value.bytes.data(), &size);
    value.bytes.resize(size);
    return value;
  }

  // The stored text (without its terminating NULs) and its type; "(none)" when there is none.
  std::pair<std::string, DWORD> stored_text() const {
    const auto value = stored();
    if (!value) return {"(none)", REG_NONE};
    // The bytes are read as UTF-16 units; an odd last byte is dropped by the division, so 7 bytes
    // give 3 units.
    std::wstring text(reinterpret_cast<const wchar_t*>(value->bytes.data()),
                      value->bytes.size() / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return {to_utf8(text), value->type};
  }

  // Stores `text` followed by `nuls` NULs (1: as Windows stores text).
  void store(const std::string& text, DWORD type, int nuls = 1) {
    // `nuls` = 0 stores text with no terminator at all, as the read test needs.
    std::wstring wide = to_wide(text);
    wide.append(static_cast<std::size_t>(nuls), L'\0');
    // The byte count includes the appended NULs: "C:\a" with one NUL is 5 units, 10 bytes.
    ASSERT_EQ(RegSetValueExW(key_, L"Path", 0, type, reinterpret_cast<const BYTE*>(wide.data()),
                             static_cast<DWORD>(wide.size() * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

  // The result is ignored, so removing a value that is not there is not an error.
  void remove() { RegDeleteValueW(key_, L"Path"); }

  HANDLE lock_ = nullptr;
  HKEY key_ = nullptr;
  std::optional<Value> saved_;
};

TEST_F(UserPathRegistry, AddsOnceToAMissingValue) {
  remove();
  // value_or("?") tells a failed read apart from the empty list a missing value must give.
  EXPECT_EQ(read_user_path().value_or("?"), "");
  const std::filesystem::path folder =
      path_from_text("C:\\Users\\홍길동\\AppData\\Local\\Murmel\\bin");
  ASSERT_TRUE(add_to_user_path(folder));
  // A value that did not exist is created as REG_EXPAND_SZ holding only the folder, with no
  // separator.
  EXPECT_EQ(stored_text(),
            std::make_pair(std::string("C:\\Users\\홍길동\\AppData\\Local\\Murmel\\bin"),
                           DWORD{REG_EXPAND_SZ}));
  EXPECT_EQ(read_user_path().value_or("?"), path_text(folder));
  // Named again, in another case and with a trailing separator: nothing changes.
  ASSERT_TRUE(add_to_user_path(folder));
  // Different case and a trailing '\' still match the stored entry, so the value keeps one entry.
  ASSERT_TRUE(add_to_user_path(path_from_text("c:\\users\\홍길동\\appdata\\local\\murmel\\BIN\\")));
  EXPECT_EQ(stored_text().first, path_text(folder));
}

TEST_F(UserPathRegistry, AppendsKeepingTheKindOfValue) {
  // The variable exists only while `env` lives, so the expandable cases fill in
  // %MURMEL_TEST_TOOLS% as C:\Tools.
  ScopedEnv env("MURMEL_TEST_TOOLS", "C:\\Tools");
  const struct {
    std::string before;
    DWORD type;
    std::string folder;
    std::string after;
    DWORD type_after;
  } cases[] = {
      {"C:\\Windows", REG_SZ, "C:\\M\\bin", "C:\\Windows;C:\\M\\bin", REG_SZ},
      {"C:\\Windows;", REG_SZ, "C:\\M\\bin", "C:\\Windows;C:\\M\\bin", REG_SZ},
      {"%USERPROFILE%\\bin", REG_EXPAND_SZ, "C:\\M\\bin", "%USERPROFILE%\\bin;C:\\M\\bin",
       REG_EXPAND_SZ},
      {"", REG_SZ, "C:\\M\\bin", "C:\\M\\bin", REG_EXPAND_SZ},
      {"C:\\m\\BIN\\;C:\\Windows", REG_SZ, "C:\\M\\bin", "C:\\m\\BIN\\;C:\\Windows", REG_SZ},
      // A reference names the folder once it is filled in, but only in an expandable value.
      {"%MURMEL_TEST_TOOLS%\\bin", REG_EXPAND_SZ, "C:\\Tools\\bin", "%MURMEL_TEST_TOOLS%\\bin",
       REG_EXPAND_SZ},
      {"%MURMEL_TEST_TOOLS%\\bin", REG_SZ, "C:\\Tools\\bin",
       "%MURMEL_TEST_TOOLS%\\bin;C:\\Tools\\bin", REG_SZ},
  };
  // The cases cover a trailing ';' that is not doubled, an empty REG_SZ that becomes
  // REG_EXPAND_SZ, a folder already named in another case, and a reference that counts only in an
  // expandable value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before + " + " + c.folder);
    // Each case stores its own starting value, so no case depends on the one before.
    store(c.before, c.type);
    ASSERT_TRUE(add_to_user_path(path_from_text(c.folder)));
    EXPECT_EQ(stored_text(), std::make_pair(c.after, c.type_after));
  }
}

TEST_F(UserPathRegistry, ReadsTheTextWithoutTrailingNuls) {
  // Three terminating NULs and, below, none at all must both read back as the bare text.
  store("C:\\a;C:\\b", REG_SZ, 3);
  EXPECT_EQ(read_user_path().value_or("?"), "C:\\a;C:\\b");
  store("%SystemRoot%\\x", REG_EXPAND_SZ, 0);                    // no terminator at all
  EXPECT_EQ(read_user_path().value_or("?"), "%SystemRoot%\\x");  // as stored: not filled in
  const DWORD number = 7;
  // A number in place of text: reading fails, and adding fails without rewriting the value, whose
  // type stays REG_DWORD.
  ASSERT_EQ(RegSetValueExW(key_, L"Path", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                           sizeof number),
            ERROR_SUCCESS);
  EXPECT_FALSE(read_user_path());
  EXPECT_FALSE(add_to_user_path("C:\\M\\bin"));
  EXPECT_EQ(stored_text().second, DWORD{REG_DWORD});
}

TEST_F(UserPathRegistry, RefusesFoldersThatPathCannotName) {
  store("C:\\Windows", REG_SZ);
  for (std::string folder : {"C:\\a;b\\bin", "C:\\a\nb\\bin"}) {
    auto added = add_to_user_path(path_from_text(folder));
    ASSERT_FALSE(added);
    // The error text must hold the implementation's fixed message, whichever character made the
    // folder unusable.
    EXPECT_NE(added.error().find("PATH에 넣을 수 없습니다"), std::string::npos);
  }
  // Both refusals left the stored value and its type as they were.
  EXPECT_EQ(stored_text(), std::make_pair(std::string("C:\\Windows"), DWORD{REG_SZ}));
  EXPECT_EQ(user_path_line("C:\\M\\bin"), "C:\\M\\bin");
}
#else
// Each quoted word also goes through /bin/sh, which must hand printf back the word unchanged.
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

// Unlike the Windows cases, case matters; white space around an entry is trimmed while a space
// inside one is kept.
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

// HOME points at a fresh folder and MURMEL_TEST_SET is set while MURMEL_TEST_UNSET is not, so
// "${MURMEL_TEST_UNSET}/b" reads as "/b".
TEST(UserPath, ReadsWhatTheProfileAssignsAsTheShellWould) {
  TempDir home;
  ScopedEnv env({{"HOME", home.path().string()}, {"MURMEL_TEST_SET", "/set"}});
  const std::string h = home.path().string();
  // Among the cases: "~/bin/:$PATH:~/tail" gives h + "/bin/:" + h + "/tail" (the trailing '/'
  // kept, $PATH dropped), single quotes keep "$HOME" literally, and two assignments on one line
  // both count, in order.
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
    // Each case rewrites ~/.profile before reading it.
    write_text(home / ".profile", c.profile);
    auto list = read_user_path();
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(*list, c.list);
  }
  // With the file gone the list reads as empty, not as a failure.
  std::filesystem::remove(home / ".profile");
  EXPECT_EQ(read_user_path().value_or("?"), "");

  // nullopt unsets HOME until `no_home` goes out of scope; reading must then fail.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(read_user_path());
}

// A home like a fresh Debian account's: ~/.profile reads ~/.bashrc for bash, and ~/.bashrc does
// nothing for shells that are not interactive.
void debian_like_home(const std::filesystem::path& home) {
  // The missing final line break checks that an appended line starts on a line of its own.
  write_text(home / ".profile",
             "if [ -n \"$BASH_VERSION\" ]; then\n"
             "    if [ -f \"$HOME/.bashrc\" ]; then\n"
             "\t. \"$HOME/.bashrc\"\n"
             "    fi\n"
             "fi\n"
             "if [ -d \"$HOME/bin\" ] ; then\n"
             "    PATH=\"$HOME/bin:$PATH\"\n"
             "fi");  // no final line break
  // Non-interactive shells return early here, so a line appended to the end of ~/.bashrc runs only
  // in interactive shells.
  write_text(home / ".bashrc", "case $- in\n    *i*) ;;\n      *) return;;\nesac\n");
}

// What a fresh shell of the user prints for `script`, with nothing inherited but HOME.
std::string fresh_shell(const std::filesystem::path& home, const std::string& flags,
                        const std::string& script) {
  // env -i drops the test program's environment, so the folder can come only from the start-up
  // files; `flags` chooses a login shell (-l), an interactive one (-i) or both.
  return run_process({"/usr/bin/env", "-i", "HOME=" + home.string(), "/bin/bash", flags, script})
      .out;
}

TEST(UserPath, AddsOneMarkedLineThatNewShellsFollow) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  debian_like_home(home.path());
  const std::string profile_before = read_text(home / ".profile");
  const std::string bashrc_before = read_text(home / ".bashrc");
  // A space and an apostrophe in the folder make the written line depend on shell_quote.
  const std::filesystem::path folder = home / "data dir/it's/bin";
  write_text(folder / "murmel-probe", "#!/bin/sh\n");
  // The probe must be executable, or command -v does not report it.
  std::filesystem::permissions(folder / "murmel-probe", std::filesystem::perms::owner_all);

  ASSERT_TRUE(read_user_path());
  EXPECT_FALSE(path_list_contains(*read_user_path(), folder));
  ASSERT_TRUE(add_to_user_path(folder));
  ASSERT_TRUE(path_list_contains(read_user_path().value_or(""), folder));

  const std::string line = user_path_line(folder);
  // ~/.profile lacked a final line break, so one is put before the line; ~/.bashrc ended with one,
  // so the line follows directly.
  EXPECT_EQ(read_text(home / ".profile"), profile_before + "\n" + line + "\n");
  EXPECT_EQ(read_text(home / ".bashrc"), bashrc_before + line + "\n");
  EXPECT_EQ(files_starting_with(home.path(), ".profile.bak-"), 1);
  EXPECT_EQ(files_starting_with(home.path(), ".bashrc.bak-"), 1);

  // A login shell, an interactive one and one that is both find the folder, and find it once.
  const std::string wanted = (folder / "murmel-probe").string() + "\n";
  // A non-interactive login shell reads ~/.profile, and its ~/.bashrc returns early, so only the
  // ~/.profile line can supply the folder.
  EXPECT_EQ(fresh_shell(home.path(), "-lc", "command -v murmel-probe"), wanted);
  // A non-login interactive bash reads only ~/.bashrc, so here the folder comes from the line
  // appended there.
  EXPECT_EQ(fresh_shell(home.path(), "-ic", "command -v murmel-probe"), wanted);
  // The login interactive shell runs both lines, through ~/.bashrc sourced from ~/.profile; the
  // check that PATH already holds the folder keeps it to one occurrence.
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
  // Nothing existed: ~/.profile is created with mode 0644, without a backup, and no ~/.bashrc is
  // made.
  ASSERT_TRUE(add_to_user_path("/opt/murmel/bin"));
  EXPECT_EQ(read_text(home / ".profile"), user_path_line("/opt/murmel/bin") + "\n");
  EXPECT_EQ(mode_of(home / ".profile"), std::filesystem::perms(0644));
  EXPECT_FALSE(std::filesystem::exists(home / ".bashrc"));
  EXPECT_EQ(files_starting_with(home.path(), ".profile.bak-"), 0);
}

TEST(UserPath, RefusesFoldersThatPathCannotName) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  // ':' would split the folder into two PATH entries and a line break would end the written line,
  // so both are refused before any file is touched.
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
  // The link is relative, as dotfiles managers usually make them.
  std::filesystem::create_symlink("dotfiles/profile", home / ".profile");

  // The change goes to the link's target: ~/.profile stays a link, the target keeps its 0640 mode
  // and its earlier text, and the backup is named after the link in the home folder.
  ASSERT_TRUE(add_to_user_path("/opt/murmel/bin"));
  ASSERT_TRUE(std::filesystem::is_symlink(home / ".profile"));
  EXPECT_EQ(read_text(home / "dotfiles/profile"),
            "umask 022\n" + user_path_line("/opt/murmel/bin") + "\n");
  EXPECT_EQ(mode_of(home / "dotfiles/profile"), std::filesystem::perms(0640));
  EXPECT_EQ(files_starting_with(home.path(), ".profile.bak-"), 1);
  // The temporary file lives beside the target, in dotfiles, and must be gone once it replaced the
  // target.
  EXPECT_EQ(files_starting_with(home / "dotfiles", "profile."), 0);  // no temporary left
}

#endif

TEST(UserFile, BackupsWithinOneSecondAllSurvive) {
#ifdef _WIN32
  // Backup names use local time, so on Windows the test runs only in the zone the expected names
  // assume.
  if (!win32_testing::system_zone_is_seoul()) {
    GTEST_SKIP() << "the backup names are local times in Seoul; this system's zone differs";
  }
#endif
  TempDir dir;
  // With the clock held at one instant, all three backups fall in the same second.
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
  // The real clock comes back before the checks.
  set_clock_for_testing(std::nullopt);
  EXPECT_EQ(backups[0], dir / "config.json.bak-20240305-140700");
  // The name already taken gets "-2", then "-3", so no backup overwrites an earlier one and each
  // keeps the content it copied.
  EXPECT_EQ(backups[1], dir / "config.json.bak-20240305-140700-2");
  EXPECT_EQ(backups[2], dir / "config.json.bak-20240305-140700-3");
  EXPECT_EQ(read_text(backups[0]), "first");
  EXPECT_EQ(read_text(backups[1]), "second");
  EXPECT_EQ(read_text(backups[2]), "third");
}

#ifdef _WIN32
using win32_testing::access_list_of;
using win32_testing::is_owner_only;
using win32_testing::let_everyone_read;

TEST(UserFile, ReplacementKeepsTheListAndFollowsLinks) {
  TempDir dir;
  write_text(dir / "real/config", "old");
  ASSERT_TRUE(let_everyone_read(dir / "real/config"));
  // Replacing a file keeps the old file's access list, not the list the 0600 mode would give, and
  // removes the temporary.
  ASSERT_TRUE(replace_file(dir / "real/config", dir / "real/config.tmp", "new",
                           std::filesystem::perms(0600)));
  EXPECT_EQ(read_text(dir / "real/config"), "new");
  EXPECT_FALSE(is_owner_only(dir / "real/config"));  // the old file's list, not the new mode's
  EXPECT_TRUE(access_list_of(dir / "real/config").others);
  EXPECT_FALSE(std::filesystem::exists(dir / "real/config.tmp"));
  // A backup copies the content and the list, never replacing an earlier backup.
  auto backup = backup_file(dir / "real/config");
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(read_text(*backup), "new");
  EXPECT_TRUE(access_list_of(*backup).others);

  // A file made fresh gets the owner-only list that 0600 stands for.
  ASSERT_TRUE(replace_file(dir / "fresh", dir / "fresh.tmp", "x", std::filesystem::perms(0600)));
  EXPECT_TRUE(is_owner_only(dir / "fresh"));
  // A path that is no link, existing or not, is its own target.
  EXPECT_EQ(link_target(dir / "fresh").value_or(""), dir / "fresh");
  EXPECT_EQ(link_target(dir / "later/file").value_or(""), dir / "later/file");

  // Systems that cannot make links skip the rest rather than fail.
  if (!make_link_for_test(dir / "real/config", dir / "hop1") ||
      !make_link_for_test("hop1", dir / "hop2")) {
    GTEST_SKIP() << "this system makes no symbolic links (Wine 8 reports one made and makes none)";
  }
  // Both hops are followed to the real file, and replacing that file leaves the links in place.
  auto target = link_target(dir / "hop2");
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(*target, dir / "real/config");
  ASSERT_TRUE(
      replace_file(*target, dir / "real/config.tmp", "newer", std::filesystem::perms(0600)));
  EXPECT_EQ(read_text(dir / "hop2"), "newer");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "hop2"));
  // Two links that point at each other have no target, so link_target fails.
  ASSERT_TRUE(make_link_for_test("loop-b", dir / "loop-a"));
  ASSERT_TRUE(make_link_for_test("loop-a", dir / "loop-b"));
  EXPECT_FALSE(link_target(dir / "loop-a"));
  // A link whose file is missing yet points at where the file will be.
  ASSERT_TRUE(make_link_for_test("later\\file", dir / "dangling"));
  EXPECT_EQ(link_target(dir / "dangling").value_or(""), dir / "later\\file");
}

TEST(UserFile, WrittenWithExactlyTheListTheModeSays) {
  TempDir dir;
  write_text(dir / "tool", "old");
  ASSERT_TRUE(let_everyone_read(dir / "tool"));
  // The old file's wider list is replaced by the exact list the mode says: owner only for
  // owner_all.
  ASSERT_TRUE(write_file_with_mode(dir / "tool", "new", std::filesystem::perms::owner_all));
  EXPECT_EQ(read_text(dir / "tool"), "new");
  EXPECT_TRUE(is_owner_only(dir / "tool"));
  ASSERT_TRUE(write_file_with_mode(dir / "fresh", "x", std::filesystem::perms(0600)));
  EXPECT_TRUE(is_owner_only(dir / "fresh"));
  // Modes that let others in: the folder's list, as a file made there without one would get
  // (Wine keeps no inheritance, so only Windows shows it).
  ASSERT_TRUE(write_file_with_mode(dir / "tool", "newer", std::filesystem::perms(0755)));
  EXPECT_EQ(read_text(dir / "tool"), "newer");
  if (!win32_testing::running_under_wine()) {
    EXPECT_FALSE(access_list_of(dir / "tool").is_protected);
  }
}
#else
TEST(UserFile, ReplacementKeepsTheModeAndFollowsLinks) {
  TempDir dir;
  write_text(dir / "real/config", "old");
  std::filesystem::permissions(dir / "real/config", std::filesystem::perms(0604));
  std::filesystem::create_symlink(dir / "real/config", dir / "hop1");
  std::filesystem::create_symlink("hop1", dir / "hop2");

  auto target = link_target(dir / "hop2");
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, dir / "real/config");
  // The 0600 passed in does not apply to an existing file: its 0604 mode survives the replacement.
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
  // Every folder made gets 0700, at each of the three levels.
  ASSERT_TRUE(create_private_folders(dir / "a/b/c"));
  for (const char* folder : {"a", "a/b", "a/b/c"}) {
    EXPECT_EQ(mode_of(dir / folder), std::filesystem::perms(0700)) << folder;
  }
  std::filesystem::permissions(dir / "a", std::filesystem::perms(0755));
  // Folders that already exist are used as they are, their modes unchanged.
  ASSERT_TRUE(create_private_folders(dir / "a/b/d"));
  EXPECT_EQ(mode_of(dir / "a"), std::filesystem::perms(0755));  // an existing folder is kept

  write_text(dir / "file", "x");
  // A path component that is a file makes creation fail.
  EXPECT_FALSE(create_private_folders(dir / "file/sub"));

  // The mode is exact whatever the umask and an earlier file's mode.
  write_text(dir / "tool", "old");
  std::filesystem::permissions(dir / "tool", std::filesystem::perms(0666));
  // The old 0666 mode is not kept and the umask in force does not narrow the result: the file ends
  // with exactly the 0700 asked for.
  const mode_t old_umask = ::umask(0077);
  ASSERT_TRUE(write_file_with_mode(dir / "tool", "new", std::filesystem::perms::owner_all));
  ::umask(old_umask);
  EXPECT_EQ(read_text(dir / "tool"), "new");
  EXPECT_EQ(mode_of(dir / "tool"), std::filesystem::perms(0700));
}

#endif

}  // namespace
}  // namespace murmel::platform
