/*
 * Tests the platform layer's contracts: data-folder resolution from environment variables,
 * whole-file, atomic, new-file and append writes with their error texts, owner-only files and
 * folders, the shared log, loopback port probing and process lookup by name. Each test builds its
 * files in a TempDir and sets variables through ScopedEnv, one set per case. Where the systems
 * differ, Windows and POSIX get separate versions of a test: POSIX checks modes such as 0600 and
 * 0700 under several umasks, and Windows checks access lists through the win32_testing helpers.
 * absolute_text and make_link let the shared tests build paths and links the same way on both
 * systems.
 */
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win32/test_support.h"
#include "platform/win32/wide.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tests/testing.h"

namespace murmel::platform {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// An absolute path of this system for a POSIX-style one: "/d/m" is "C:\\d\\m" on Windows, where a
// path without a drive is not absolute.
std::string absolute_text(std::string_view posix) {
#ifdef _WIN32
  // Every character other than '/' is copied unchanged, so the result is the POSIX text with two
  // characters in front.
  std::string text = "C:";
  for (char c : posix) text += c == '/' ? '\\' : c;
  return text;
#else
  // A POSIX path that starts with '/' is already absolute, so the text is returned as it came.
  return std::string(posix);
#endif
}

// A symbolic link at `link`; false where the system makes none (see win32/test_support.h).
bool make_link(const std::filesystem::path& target, const std::filesystem::path& link) {
#ifdef _WIN32
  // The last argument asks for a directory link when the target is a folder. It is read from the
  // target, so a target that does not exist yet gets a file link.
  return win32_testing::make_symbolic_link(target, link, std::filesystem::is_directory(target));
#else
  // create_symlink throws on failure instead of returning false, so a POSIX system that cannot
  // make the link fails the test instead of skipping its link checks.
  std::filesystem::create_symlink(target, link);
  return true;
#endif
}

#ifdef _WIN32
// Each case sets all four variables at once, so no value left over from an earlier row can decide
// the result.
TEST(DataFolder, ResolutionOrder) {
  // LOCALAPPDATA, then the temporary folder: XDG_DATA_HOME and HOME name no folder Windows uses.
  struct Case {
    std::optional<std::string> murmel, local, xdg, home;
    std::filesystem::path expected;
  };
  // Read once before the loop. No case touches TMP or TEMP, so this expected fallback stays the
  // same for every row.
  const std::filesystem::path tmp = temp_folder();
  // The rows go down the chain. A set MURMEL_DATA_DIR wins even when it is relative. An empty one
  // falls through to LOCALAPPDATA plus Murmel. A relative or empty LOCALAPPDATA skips
  // XDG_DATA_HOME and HOME entirely and lands in the temporary folder.
  const Case cases[] = {
      {"C:\\d\\m", "C:\\d\\l", "C:\\d\\x", "C:\\h", "C:\\d\\m"},
      {"", "C:\\d\\l", "C:\\d\\x", "C:\\h", "C:\\d\\l\\Murmel"},
      {"데이터", std::nullopt, std::nullopt, std::nullopt, path_from_text("데이터")},
      // A path without a drive is relative on Windows.
      {std::nullopt, "\\d\\l", "C:\\d\\x", "C:\\h", tmp / "Murmel"},
      {std::nullopt, "", "C:\\d\\x", "C:\\h", tmp / "Murmel"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, tmp / "Murmel"},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"MURMEL_DATA_DIR", c.murmel},
                   {"LOCALAPPDATA", c.local},
                   {"XDG_DATA_HOME", c.xdg},
                   {"HOME", c.home}});
    // The expected path's text is streamed on failure, so a failing row can be told apart from the
    // others.
    EXPECT_EQ(default_data_folder(), c.expected) << path_text(c.expected);
  }
}

// TMP and TEMP are set to different folders so the test can tell which one temp_folder reads.
// Neither folder is created, so only the path is compared.
TEST(DataFolder, TemporaryFolderFollowsTmp) {
  TempDir dir;
  ScopedEnv env({{"TMP", path_text(dir / "tmp-here")}, {"TEMP", path_text(dir / "temp")}});
  EXPECT_EQ(temp_folder(), dir / "tmp-here");  // TMP first, without GetTempPathW's trailing '\\'
}
#else
TEST(DataFolder, ResolutionOrder) {
  struct Case {
    std::optional<std::string> murmel, local, xdg, home;
    std::string expected;
  };
  // The results are compared as strings, so tmp followed by "/Murmel" must match the joining that
  // default_data_folder does.
  const std::string tmp = temp_folder().string();
  // Cases run in chain order. On POSIX an absolute LOCALAPPDATA still comes before XDG_DATA_HOME.
  // An empty XDG_DATA_HOME falls through to HOME/.local/share, and with nothing set the temporary
  // folder is used.
  const Case cases[] = {
      {"/d/m", "/d/l", "/d/x", "/h", "/d/m"},
      {"", "/d/l", "/d/x", "/h", "/d/l/Murmel"},  // empty MURMEL_DATA_DIR falls through
      // An empty or relative LOCALAPPDATA counts as unset (the one rule of local_app_data).
      {std::nullopt, "", "/d/x", "/h", "/d/x/Murmel"},
      {std::nullopt, "relative/dir", "/d/x", "/h", "/d/x/Murmel"},
      {std::nullopt, std::nullopt, "/d/x", "/h", "/d/x/Murmel"},
      {std::nullopt, std::nullopt, "", "/h", "/h/.local/share/Murmel"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, tmp + "/Murmel"},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"MURMEL_DATA_DIR", c.murmel},
                   {"LOCALAPPDATA", c.local},
                   {"XDG_DATA_HOME", c.xdg},
                   {"HOME", c.home}});
    EXPECT_EQ(default_data_folder().string(), c.expected);
  }
}
#endif

// A value counts only when it is an absolute path on this system. absolute_text builds the one row
// that must come back unchanged on both systems.
TEST(DataFolder, LocalAppDataIsAnAbsoluteFolderOrUnset) {
  const struct {
    std::optional<std::string> value;
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"AppData/Local", std::nullopt},
      {"./Local", std::nullopt},
#ifdef _WIN32
      {"\\Users\\u\\AppData\\Local", std::nullopt},  // no drive: relative to the current one
      {"C:AppData", std::nullopt},                   // relative to the drive's current folder
      {"C:\\Users\\홍길동\\AppData\\Local", path_from_text("C:\\Users\\홍길동\\AppData\\Local")},
#endif
      {absolute_text("/home/u/AppData/Local"), absolute_text("/home/u/AppData/Local")},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"LOCALAPPDATA", c.value}});
    // Streams the raw value, or "(unset)" for nullopt, so a failing row names itself.
    EXPECT_EQ(local_app_data(), c.expected) << c.value.value_or("(unset)");
  }
}

TEST(DataFolder, RelativePathsBecomeAbsolute) {
  // A relative name is joined to the current folder and stays the last component.
  auto absolute = make_absolute("data");
  EXPECT_TRUE(absolute.is_absolute());
  EXPECT_EQ(absolute.filename(), "data");
  // A path that is already absolute comes back equal.
  EXPECT_EQ(make_absolute(absolute_text("/x/y")), absolute_text("/x/y"));
}

// Two writes in a row check that the second one replaces the first. Counting the folder's entries
// afterwards shows that no temporary file is left behind.
TEST(File, AtomicWriteReplacesAndLeavesNoTemporary) {
  TempDir dir;
  auto path = dir / "state.json";
  ASSERT_TRUE(write_file_atomic(path, "one"));
  ASSERT_TRUE(write_file_atomic(path, "two"));
  EXPECT_EQ(read_text(path), "two");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // Exactly one entry, state.json. A temporary left beside the target would make two.
  EXPECT_EQ(entries, 1);
  // A missing parent folder makes the atomic write fail. The write does not create the folder.
  EXPECT_FALSE(write_file_atomic(dir / "missing/x.json", "x"));
  EXPECT_FALSE(read_file(dir / "missing.txt"));
  EXPECT_FALSE(write_new_file(path, "three"));  // never replaces
  EXPECT_EQ(read_text(path), "two");
}

// The reader is opened before the write starts and released only later, from another thread.
TEST(File, AtomicWriteWaitsOutAReaderHoldingTheFileForAMoment) {
  // POSIX replaces the file under the reader; Windows refuses while the reader's handle is open,
  // so the write must wait for it rather than fail.
  TempDir dir;
  const auto path = dir / "cursors.json";
  ASSERT_TRUE(write_file_atomic(path, "old"));
  auto reader = File::open(path, OpenMode::kRead);
  ASSERT_TRUE(reader);
  // After 200 ms the thread moves the reader into a local that goes out of scope at once. This
  // releases the file while the main thread's write is already under way.
  std::thread release([&reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    File closed = std::move(*reader);
  });
  // Starts at once on the main thread, so on Windows it begins while the reader is still open and
  // has to last past the 200 ms delay.
  EXPECT_TRUE(write_file_atomic(path, "new"));
  release.join();
  EXPECT_EQ(read_text(path), "new");
}

TEST(File, ReadsWholeFileWhateverItsSize) {
  TempDir dir;
  // Around the read buffer's sizes and a file whose size stat cannot tell (procfs says 0).
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                           std::size_t{65537}, std::size_t{300001}}) {
    // Filled with a 23-letter cycle instead of zeros, so a block of the read buffer that is
    // misplaced or repeated shows up as a mismatch. Byte 23 is 'a' again and byte 24 is 'b'.
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
    auto path = dir / ("f" + std::to_string(size));
    ASSERT_TRUE(write_new_file(path, data));
    auto read = read_file(path);
    ASSERT_TRUE(read) << size;
    EXPECT_EQ(*read, data) << size;
  }
#ifndef _WIN32
  // Finding "Name:" shows that the read returned real content past the size stat reported.
  auto status = read_file("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Name:"), std::string::npos);
#endif
}

// The system's texts for a missing file, a missing folder on the way and a name that is taken.
#ifdef _WIN32
const std::string kMissingFile = system_message(ERROR_FILE_NOT_FOUND);
// Windows has separate codes for a missing file and for a missing folder on the way.
const std::string kMissingFolder = system_message(ERROR_PATH_NOT_FOUND);
const std::string kExists = system_message(ERROR_FILE_EXISTS);
#else
// POSIX reports both cases as ENOENT, so the same text appears twice.
const std::string kMissingFile = "No such file or directory";
const std::string kMissingFolder = "No such file or directory";
const std::string kExists = "File exists";
#endif

TEST(File, ErrorsNameThePathAndKeepNoPartialFile) {
  TempDir dir;
  auto missing = dir / "missing.txt";
  auto read = read_file(missing);
  ASSERT_FALSE(read);
  // Errors take the form "<system message>: <path>", here with the path of the file that was asked
  // for.
  EXPECT_EQ(read.error(), kMissingFile + ": " + path_text(missing));
  auto nested = dir / "no/such/x.json";
  auto atomic = write_file_atomic(nested, "x");
  ASSERT_FALSE(atomic);
  // The temporary beside the target is what could not be created; it carries this process's id.
  EXPECT_TRUE(atomic.error().starts_with(kMissingFolder + ": " + path_text(nested) + ".tmp-" +
                                         std::to_string(process_id()) + "-"))
      << atomic.error();
  // A file that exists is never replaced, and the refusal leaves it as it was.
  write_text(dir / "kept.txt", "kept");
  // A new-file write onto an existing name fails with the system's "exists" text.
  auto again = write_new_file(dir / "kept.txt", "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kExists + ": " + path_text(dir / "kept.txt"));
  EXPECT_EQ(read_text(dir / "kept.txt"), "kept");
  // Nor is a link planted under the name followed, whether its target exists or not.
  write_text(dir / "outside.txt", "outside");
  // Both links must be made for the checks to run. Where the system makes none, the block is
  // skipped instead of failing.
  if (make_link(dir / "outside.txt", dir / "planted.txt") &&
      make_link(dir / "nowhere.txt", dir / "dangling.txt")) {
    EXPECT_FALSE(write_new_file(dir / "planted.txt", "other"));
    EXPECT_FALSE(write_new_file(dir / "dangling.txt", "other"));
    EXPECT_EQ(read_text(dir / "outside.txt"), "outside");
    // dangling.txt points at nowhere.txt. The refused write must not have created that target
    // through the link.
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere.txt"));
  }
  // Appending creates the file, then adds to it.
  ASSERT_TRUE(append_file(dir / "log", "a"));
  // The second append adds to the file instead of truncating it, so the content reads "ab".
  ASSERT_TRUE(append_file(dir / "log", "b"));
  EXPECT_EQ(read_text(dir / "log"), "ab");
  // Renaming a missing file fails and names the target; removing one is no error.
  auto renamed = rename_file(dir / "none", dir / "target");
  ASSERT_FALSE(renamed);
  // The error names the target of the rename, not the missing source.
  EXPECT_EQ(renamed.error(), kMissingFile + ": " + path_text(dir / "target"));
  EXPECT_TRUE(remove_file(dir / "none"));
  // This also holds when the folder on the way does not exist.
  EXPECT_TRUE(remove_file(dir / "no/such/file"));
}

TEST(File, RenameReplacesAndRemoveTakesReadOnlyFiles) {
  TempDir dir;
  write_text(dir / "state.json", "old");
  write_text(dir / "state.json.new", "new");
  ASSERT_TRUE(rename_file(dir / "state.json.new", dir / "state.json"));
  EXPECT_EQ(read_text(dir / "state.json"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json.new"));
  // A file without write permission is removed all the same, as POSIX unlink removes it.
  write_text(dir / "read-only", "x");
  // Only owner_read is left, so the file has no write permission for anyone.
  std::filesystem::permissions(dir / "read-only", std::filesystem::perms::owner_read);
  ASSERT_TRUE(remove_file(dir / "read-only"));
  EXPECT_FALSE(std::filesystem::exists(dir / "read-only"));
}

TEST(File, StateFilesReadAsObjects) {
  TempDir dir;
  const struct {
    const char* text;  // nullptr: no file
    const char* expected;
  } cases[] = {
      {nullptr, "{}"},
      {"not json", "{}"},
      {"[1]", "{}"},
      {"{\"b\": 1, \"a\": 2}", "{\"b\":1,\"a\":2}"},
  };
  for (const auto& c : cases) {
    auto path = dir / "state.json";
    // Removed before each case, so a file from the previous row never stands in for a missing one.
    std::filesystem::remove(path);
    if (c.text) write_text(path, c.text);
    // Anything that is not a JSON object reads as an empty object, and so does a missing file.
    // Keys keep their order from the file, "b" before "a".
    EXPECT_EQ(dump_compact(read_json_object_file(path)), c.expected)
        << (c.text ? c.text : "(none)");
  }
}

// --- Private files and folders -------------------------------------------------------------------

#ifdef _WIN32
using win32_testing::is_owner_only;
using win32_testing::let_everyone_read;

// Files and folders made here are private as such (win32/test_support.h says what each system
// can show); files and folders made with the system's defaults are not, which shows the check can
// fail.
TEST(PrivateFiles, CreatedFilesAndFoldersAreOwnerOnly) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "atomic", "a"));
  ASSERT_TRUE(write_new_file(dir / "new", "n"));
  ASSERT_TRUE(append_file(dir / "log", "l"));
  ASSERT_TRUE(copy_file_private(dir / "new", dir / "copy"));
  ASSERT_TRUE(create_private_file(dir / "empty"));
  // Every call that creates a file is listed, and each result is checked for an owner-only list
  // below.
  ASSERT_TRUE(File::open(dir / "truncated", OpenMode::kCreateOrTruncate));
  for (const char* name : {"atomic", "new", "log", "copy", "empty", "truncated"}) {
    EXPECT_TRUE(is_owner_only(dir / name)) << name;
  }
  EXPECT_EQ(read_text(dir / "copy"), "n");

  std::filesystem::create_directory(dir / "shared");
  // shared is made with the system's defaults and then opened to everyone, so the new subfolders
  // cannot get their privacy from the parent's list.
  ASSERT_TRUE(let_everyone_read(dir / "shared"));
  // The trailing separator is accepted and makes the same three folders as the form without it.
  ASSERT_TRUE(create_private_folders(dir / "shared/a/b/c/"));
  ASSERT_TRUE(create_private_folders(dir / "shared/a/b/c"));  // all there: nothing to do
  EXPECT_FALSE(is_owner_only(dir / "shared"));                // an existing folder keeps its list
  for (const char* name : {"shared/a", "shared/a/b", "shared/a/b/c"}) {
    EXPECT_TRUE(is_owner_only(dir / name)) << name;
  }
  write_text(dir / "file", "x");
  // Creating a folder under a file fails at that file, and the error names the file, not the full
  // path that was asked for.
  auto through_file = create_private_folders(dir / "file/sub");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error(), system_message(ERROR_DIRECTORY) + ": " + path_text(dir / "file"));
}

TEST(PrivateFiles, ExistingFilesKeepTheirListUnlessReplaced) {
  TempDir dir;
  write_text(dir / "log", "a");
  write_text(dir / "state.json", "{}");
  ASSERT_TRUE(let_everyone_read(dir / "log"));
  ASSERT_TRUE(let_everyone_read(dir / "state.json"));
  // Appending to an existing file leaves its access list as it was.
  ASSERT_TRUE(append_file(dir / "log", "b"));
  EXPECT_FALSE(is_owner_only(dir / "log"));
  EXPECT_EQ(read_text(dir / "log"), "ab");
  // An atomic write puts a new file in place.
  ASSERT_TRUE(write_file_atomic(dir / "state.json", "{\"a\": 1}"));
  EXPECT_TRUE(is_owner_only(dir / "state.json"));
}

TEST(PrivateFiles, CopyNeverReplacesAndKeepsNoPartialFile) {
  TempDir dir;
  // A source that everyone can read shows that the copy's list is made fresh and not carried over
  // from the source.
  write_text(dir / "from", std::string(200000, 'x'));
  ASSERT_TRUE(let_everyone_read(dir / "from"));
  ASSERT_TRUE(copy_file_private(dir / "from", dir / "to"));
  EXPECT_EQ(read_text(dir / "to"), std::string(200000, 'x'));
  EXPECT_TRUE(is_owner_only(dir / "to"));
  auto again = copy_file_private(dir / "from", dir / "to");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kExists + ": " + path_text(dir / "to"));
  // A failed copy from a missing file leaves no target behind.
  EXPECT_FALSE(copy_file_private(dir / "none", dir / "other"));
  EXPECT_FALSE(std::filesystem::exists(dir / "other"));
  EXPECT_FALSE(copy_file_private(dir.path(), dir / "other"));  // a folder is no file to copy
  EXPECT_FALSE(std::filesystem::exists(dir / "other"));
}

TEST(PrivateFiles, MakeFilePrivateChangesFilesNotLinks) {
  TempDir dir;
  write_text(dir / "open.txt", "x");
  ASSERT_TRUE(let_everyone_read(dir / "open.txt"));
  ASSERT_FALSE(is_owner_only(dir / "open.txt"));
  ASSERT_TRUE(make_file_private(dir / "open.txt"));
  EXPECT_TRUE(is_owner_only(dir / "open.txt"));
  EXPECT_EQ(read_text(dir / "open.txt"), "x");
  // A missing path and a folder are both refused.
  EXPECT_FALSE(make_file_private(dir / "missing"));
  EXPECT_FALSE(make_file_private(dir.path()));

  write_text(dir / "target", "x");
  ASSERT_TRUE(let_everyone_read(dir / "target"));
  // Skips only the link checks. The file checks above have already run.
  if (!make_link(dir / "target", dir / "link")) {
    GTEST_SKIP() << "this system makes no symbolic links (Wine 8 reports one made and makes none)";
  }
  // The link is refused, and its target keeps the list that lets everyone read, as the next check
  // shows.
  EXPECT_FALSE(make_file_private(dir / "link"));
  EXPECT_FALSE(is_owner_only(dir / "target"));
}

TEST(PrivateFiles, TempFoldersAreNewAndPrivate) {
  TempDir dir;
  // XDG_RUNTIME_DIR means nothing here; the folders go into the temporary folder (TMP).
  ScopedEnv env({{"TMP", path_text(dir.path())}, {"XDG_RUNTIME_DIR", path_text(dir / "runtime")}});
  std::filesystem::create_directory(dir / "runtime");
  // Two calls with the same prefix must give two different, empty folders directly inside TMP.
  auto first = make_private_temp_folder("murmel-test-");
  auto second = make_private_temp_folder("murmel-test-");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), dir.path());
  EXPECT_TRUE(path_text(first->filename()).starts_with("murmel-test-"));
  // The name is the prefix plus six characters, the length of a XXXXXX template.
  EXPECT_EQ(path_text(first->filename()).size(), std::string("murmel-test-XXXXXX").size());
  EXPECT_TRUE(is_owner_only(*first));
  EXPECT_TRUE(std::filesystem::is_empty(*first));
  // What another library creates inside inherits the folder's one entry (Wine keeps no
  // inheritance: a new file there gets its POSIX mode from the umask).
  if (!win32_testing::running_under_wine()) {
    write_text(*first / "made-by-someone-else", "x");
    const auto list = win32_testing::access_list_of(*first / "made-by-someone-else");
    // The file gets one entry only, for the user: it allows reading and gives others nothing.
    EXPECT_TRUE(list.read && !list.others && list.entries == 1 && list.user_entries == 1);
  }
  // remove_all and not remove, since a file may have been written into the first folder.
  std::filesystem::remove_all(*first);
  std::filesystem::remove_all(*second);
}

TEST(PrivateFiles, TreeIsTightenedWithoutFollowingLinks) {
  TempDir outside;
  write_text(outside / "secret.txt", "x");
  ASSERT_TRUE(let_everyone_read(outside / "secret.txt"));
  ASSERT_TRUE(let_everyone_read(outside.path()));

  TempDir dir;
  const auto root = dir / "data";
  write_text(root / "murmel.db", "db");
  write_text(root / "rooms/a/snapshots/1.txt", "s");
  write_text(root / "rooms/a/meta.json", "{}");
  write_text(root / "inbox/export.txt", "e");
  write_text(root / "kept.txt", "k");
  for (const char* name : {"", "rooms", "rooms/a", "rooms/a/snapshots", "inbox"}) {
    ASSERT_TRUE(let_everyone_read(root / name)) << name;
  }
  for (const char* name :
       {"murmel.db", "rooms/a/snapshots/1.txt", "rooms/a/meta.json", "inbox/export.txt"}) {
    ASSERT_TRUE(let_everyone_read(root / name)) << name;
  }
  ASSERT_TRUE(make_file_private(root / "kept.txt"));  // private already
  // One link points to a file outside the tree and one to a folder outside it. The checks below
  // show that neither target changes.
  const bool links = make_link(outside / "secret.txt", root / "file-link") &&
                     make_link(outside.path(), root / "folder-link");

  // The second argument names a folder in the tree whose files are left as they are. The folder
  // itself is still tightened and counted.
  PrivacyFix fix = make_tree_private(root, root / "inbox");
  EXPECT_EQ(fix.folders, 5);
  EXPECT_EQ(fix.files, 3);
  EXPECT_EQ(fix.failures, 0) << fix.first_error;
  EXPECT_EQ(fix.summary(root), "data folder made private: 5 folders -> 0700, 3 files -> 0600 (" +
                                   path_text(root) + ")");
  for (const char* name : {"", "rooms", "rooms/a", "rooms/a/snapshots", "inbox", "murmel.db",
                           "rooms/a/snapshots/1.txt", "rooms/a/meta.json", "kept.txt"}) {
    EXPECT_TRUE(is_owner_only(root / name)) << name;
  }
  // The inbox's files keep their lists: a change there would count as a change of the file.
  EXPECT_FALSE(is_owner_only(root / "inbox/export.txt"));
  EXPECT_FALSE(is_owner_only(outside / "secret.txt"));
  EXPECT_FALSE(is_owner_only(outside.path()));

  // Nothing left to do; a missing root is nothing to do either.
  EXPECT_FALSE(make_tree_private(root, root / "inbox").changed());
  EXPECT_FALSE(make_tree_private(dir / "missing").changed());
  if (!links) {
    GTEST_SKIP() << "this system makes no symbolic links (Wine 8 reports one made and makes "
                    "none): links in the tree and a linked root were not tried";
  }
  // A root that is a link to a folder is the folder the user chose: it is tightened.
  ASSERT_TRUE(make_link(outside.path(), dir / "linked-data"));
  // Through the link at the root, the outside folder counts as 1 folder and secret.txt as 1 file.
  PrivacyFix linked = make_tree_private(dir / "linked-data");
  EXPECT_EQ(linked.folders, 1);
  EXPECT_EQ(linked.files, 1);
  EXPECT_TRUE(is_owner_only(outside / "secret.txt"));
}
#else
using testing::mode_of;
using testing::ScopedUmask;

TEST(PrivateFiles, CreatedFilesAre0600WhateverTheUmask) {
  // The umasks range from none to 0277, which strips even the owner's write bit, so a 0600 result
  // cannot come from the umask.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    {
      ScopedUmask umask(mask);
      ASSERT_TRUE(write_file_atomic(dir / "atomic", "a"));
      ASSERT_TRUE(write_new_file(dir / "new", "n"));
      ASSERT_TRUE(append_file(dir / "log", "l"));
      ASSERT_TRUE(copy_file_private(dir / "new", dir / "copy"));
      auto file = File::open(dir / "truncated", OpenMode::kCreateOrTruncate);
      ASSERT_TRUE(file);
    }
    // The modes are read after the umask scope has ended. Each file must be 0600 under all three
    // masks.
    for (const char* name : {"atomic", "new", "log", "copy", "truncated"}) {
      EXPECT_EQ(mode_of(dir / name), 0600u) << name;
    }
    EXPECT_EQ(read_text(dir / "copy"), "n");
  }
}

TEST(PrivateFiles, ExistingFilesKeepTheirModeUnlessReplaced) {
  TempDir dir;
  write_text(dir / "log", "a");
  write_text(dir / "state.json", "{}");
  // Both files are opened to 0644, so any change to the mode can be seen.
  std::filesystem::permissions(dir / "log", std::filesystem::perms(0644));
  std::filesystem::permissions(dir / "state.json", std::filesystem::perms(0644));
  ASSERT_TRUE(append_file(dir / "log", "b"));
  EXPECT_EQ(mode_of(dir / "log"), 0644u);
  EXPECT_EQ(read_text(dir / "log"), "ab");
  // An atomic write puts a new file in place.
  ASSERT_TRUE(write_file_atomic(dir / "state.json", "{\"a\": 1}"));
  EXPECT_EQ(mode_of(dir / "state.json"), 0600u);
}

TEST(PrivateFiles, CopyNeverReplacesAndKeepsNoPartialFile) {
  TempDir dir;
  write_text(dir / "from", std::string(200000, 'x'));
  // A 0444 source shows that the target's 0600 comes from the copy and not from the source.
  std::filesystem::permissions(dir / "from", std::filesystem::perms(0444));
  ASSERT_TRUE(copy_file_private(dir / "from", dir / "to"));
  EXPECT_EQ(read_text(dir / "to"), std::string(200000, 'x'));
  EXPECT_EQ(mode_of(dir / "to"), 0600u);
  auto again = copy_file_private(dir / "from", dir / "to");
  ASSERT_FALSE(again);
  // On POSIX the message is the plain strerror text followed by the path.
  EXPECT_EQ(again.error(), "File exists: " + (dir / "to").string());
  auto missing = copy_file_private(dir / "none", dir / "other");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(std::filesystem::exists(dir / "other"));
  // A folder opens but cannot be read: the target made for it is removed again.
  EXPECT_FALSE(copy_file_private(dir.path(), dir / "other"));
  EXPECT_FALSE(std::filesystem::exists(dir / "other"));
}

TEST(PrivateFiles, FoldersCreatedAre0700AndExistingOnesKeepTheirMode) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    std::filesystem::create_directory(dir / "shared");
    // shared is set to 0755 after it is created, so its mode is known whatever the umask is.
    std::filesystem::permissions(dir / "shared", std::filesystem::perms(0755));
    {
      ScopedUmask umask(mask);
      ASSERT_TRUE(create_private_folders(dir / "shared/a/b/c/"));
      ASSERT_TRUE(create_private_folders(dir / "shared/a/b/c"));  // all there: nothing to do
    }
    // The existing parent keeps 0755. Only the folders that were created get 0700.
    EXPECT_EQ(mode_of(dir / "shared"), 0755u);
    for (const char* name : {"shared/a", "shared/a/b", "shared/a/b/c"}) {
      EXPECT_EQ(mode_of(dir / name), 0700u) << name;
    }
  }
  TempDir dir;
  write_text(dir / "file", "x");
  auto through_file = create_private_folders(dir / "file/sub");
  ASSERT_FALSE(through_file);
  // ENOTDIR names the file in the way, not the folder that was asked for.
  EXPECT_EQ(through_file.error(), "Not a directory: " + (dir / "file").string());
}

TEST(PrivateFiles, MakeFilePrivateChangesFilesNotLinks) {
  TempDir dir;
  write_text(dir / "open.txt", "x");
  std::filesystem::permissions(dir / "open.txt", std::filesystem::perms(0644));
  ASSERT_TRUE(make_file_private(dir / "open.txt"));
  EXPECT_EQ(mode_of(dir / "open.txt"), 0600u);
  // Even a file its owner may not read.
  write_text(dir / "write-only", "x");
  std::filesystem::permissions(dir / "write-only", std::filesystem::perms(0222));
  // 0222 gives the owner no read permission, yet the mode is still changed to 0600.
  ASSERT_TRUE(make_file_private(dir / "write-only"));
  EXPECT_EQ(mode_of(dir / "write-only"), 0600u);

  write_text(dir / "target", "x");
  std::filesystem::permissions(dir / "target", std::filesystem::perms(0644));
  std::filesystem::create_symlink(dir / "target", dir / "link");
  // The link is refused, and its target keeps 0644.
  EXPECT_FALSE(make_file_private(dir / "link"));
  EXPECT_EQ(mode_of(dir / "target"), 0644u);
  EXPECT_FALSE(make_file_private(dir / "missing"));
  EXPECT_FALSE(make_file_private(dir.path()));
}

TEST(PrivateFiles, TempFoldersAreNewPrivateAndInAPrivateBase) {
  TempDir dir;
  std::filesystem::create_directory(dir / "runtime");
  std::filesystem::permissions(dir / "runtime", std::filesystem::perms(0700));
  std::filesystem::create_directory(dir / "open-runtime");
  std::filesystem::permissions(dir / "open-runtime", std::filesystem::perms(0755));
  const std::filesystem::path tmp = temp_folder();
  struct Case {
    std::optional<std::string> runtime;
    std::filesystem::path base;
  };
  // An XDG_RUNTIME_DIR becomes the base only when it is absolute, exists and is 0700. Unset,
  // empty, relative, missing or 0755 values fall back to the temporary folder.
  const Case cases[] = {
      {std::nullopt, tmp},
      {"", tmp},
      {"relative", tmp},
      {(dir / "missing").string(), tmp},
      {(dir / "open-runtime").string(), tmp},  // others may enter it: not private
      {(dir / "runtime").string(), dir / "runtime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime.value_or("(unset)"));
    ScopedEnv env("XDG_RUNTIME_DIR", c.runtime);
    // Under umask 022 a folder made with default modes would be 0755, so the 0700 checked below
    // does not come from the umask.
    ScopedUmask umask(022);
    auto first = make_private_temp_folder("murmel-test-");
    auto second = make_private_temp_folder("murmel-test-");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->parent_path(), c.base);
    EXPECT_TRUE(first->filename().string().starts_with("murmel-test-"));
    EXPECT_EQ(first->filename().string().size(), std::string("murmel-test-XXXXXX").size());
    EXPECT_EQ(mode_of(*first), 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(*first));
    // remove is enough here, since both folders were checked to be empty.
    std::filesystem::remove(*first);
    std::filesystem::remove(*second);
  }
}

TEST(PrivateFiles, TreeIsTightenedWithoutFollowingLinks) {
  TempDir outside;
  write_text(outside / "secret.txt", "x");
  std::filesystem::permissions(outside / "secret.txt", std::filesystem::perms(0644));
  std::filesystem::permissions(outside.path(), std::filesystem::perms(0755));

  TempDir dir;
  const auto root = dir / "data";
  write_text(root / "murmel.db", "db");
  write_text(root / "rooms/a/snapshots/1.txt", "s");
  write_text(root / "rooms/a/meta.json", "{}");
  write_text(root / "kept.txt", "k");
  for (const char* folder : {"", "rooms", "rooms/a", "rooms/a/snapshots"}) {
    std::filesystem::permissions(root / folder, std::filesystem::perms(0755));
  }
  for (const char* file : {"murmel.db", "rooms/a/snapshots/1.txt", "rooms/a/meta.json"}) {
    std::filesystem::permissions(root / file, std::filesystem::perms(0644));
  }
  std::filesystem::permissions(root / "kept.txt", std::filesystem::perms(0400));  // private already
  std::filesystem::create_symlink(outside / "secret.txt", root / "file-link");
  std::filesystem::create_symlink(outside.path(), root / "folder-link");

  // Four folders: data, rooms, rooms/a and rooms/a/snapshots. Three files: murmel.db, 1.txt and
  // meta.json. The links are neither counted nor followed.
  PrivacyFix fix = make_tree_private(root);
  EXPECT_EQ(fix.folders, 4);
  EXPECT_EQ(fix.files, 3);
  EXPECT_EQ(fix.failures, 0) << fix.first_error;
  EXPECT_TRUE(fix.changed());
  EXPECT_EQ(fix.summary(root),
            "data folder made private: 4 folders -> 0700, 3 files -> 0600 (" + root.string() + ")");
  for (const char* folder : {"", "rooms", "rooms/a", "rooms/a/snapshots"}) {
    EXPECT_EQ(mode_of(root / folder), 0700u) << folder;
  }
  for (const char* file : {"murmel.db", "rooms/a/snapshots/1.txt", "rooms/a/meta.json"}) {
    EXPECT_EQ(mode_of(root / file), 0600u) << file;
  }
  // 0400 stays as it is. A file already closed to others is not raised to 0600.
  EXPECT_EQ(mode_of(root / "kept.txt"), 0400u);
  EXPECT_EQ(mode_of(outside / "secret.txt"), 0644u);
  EXPECT_EQ(mode_of(outside.path()), 0755u);

  // Nothing left to do; a missing root is nothing to do either.
  EXPECT_FALSE(make_tree_private(root).changed());
  EXPECT_FALSE(make_tree_private(dir / "missing").changed());
  // A root that is a link to a folder is the folder the user chose: it is tightened.
  std::filesystem::create_symlink(outside.path(), dir / "linked-data");
  // Through the root link, the outside folder counts as 1 folder and secret.txt as 1 file, and
  // secret.txt drops to 0600.
  PrivacyFix linked = make_tree_private(dir / "linked-data");
  EXPECT_EQ(linked.folders, 1);
  EXPECT_EQ(linked.files, 1);
  EXPECT_EQ(mode_of(outside / "secret.txt"), 0600u);
  // A result built by hand checks the summary's wording. A count of 1 gives "folder" in the
  // singular, and failures add a count and the first error before the path.
  const PrivacyFix partial{.folders = 1, .files = 0, .failures = 2, .first_error = "E: /x"};
  EXPECT_EQ(partial.summary("/d"),
            "data folder made private: 1 folder -> 0700, 0 files -> 0600, 2 not changed (E: /x) "
            "(/d)");
}

#endif

TEST(Log, LinesFromManyThreadsStayWhole) {
  TempDir dir;
  set_log_path(dir / "agent.log");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads write 200 lines each, 800 in all, and every line has the same length.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        log_line("thread " + std::to_string(t) + " line " + std::string(300, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  set_log_path(std::nullopt);
  // Logged after the path was cleared, so it must not appear and the count stays at 800.
  log_line("dropped: no path");

  std::string text = read_text(dir / "agent.log");
  std::size_t lines = 0, start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    // 20 is the 19-character stamp "YYYY-MM-DD HH:MM:SS" plus the space after it. "thread N line "
    // is the same length for every thread number from 0 to 3.
    ASSERT_EQ(line.size(), 20 + std::string("thread 0 line ").size() + 300) << line;
    // Index 4 is the date's first '-', index 10 the space between date and time, and index 19 the
    // space before the message.
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line[19], ' ');
    ++lines;
  }
  // No text follows the last newline, which shows the last line was written whole.
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(lines, 800u);
}

TEST(Log, MissingFolderDropsLineSilently) {
  TempDir dir;
  set_log_path(dir / "no/such/agent.log");
  log_line("lost");
  set_log_path(std::nullopt);
  // log_line creates no folder on the way; the line is lost and nothing is created.
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

TEST(Log, LineToAnotherLogLeavesTheProcessLogAlone) {
  TempDir dir;
  set_log_path(dir / "agent.log");
  log_line_to(dir / "other.log", "elsewhere");
  set_log_path(std::nullopt);
  // agent.log never appears, so log_line_to did not write to the process-wide path.
  EXPECT_FALSE(std::filesystem::exists(dir / "agent.log"));
  const std::string text = read_text(dir / "other.log");
  // One 20-character stamp plus "elsewhere\n".
  EXPECT_EQ(text.size(), 20 + std::string("elsewhere\n").size()) << text;
  EXPECT_TRUE(text.ends_with(" elsewhere\n"));
#ifdef _WIN32
  EXPECT_TRUE(win32_testing::is_owner_only(dir / "other.log"));
#else
  // A log file created by appending is owner-only, like the other files created here.
  EXPECT_EQ(mode_of(dir / "other.log"), 0600u);
#endif
}

#ifdef _WIN32
TEST(Net, PortHeldByAnotherListenerIsTaken) {
  WSADATA data;
  // Winsock needs WSAStartup before any socket call. The matching WSACleanup is at the end.
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(socket, INVALID_SOCKET);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reads back.
  address.sin_port = 0;
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(socket, 1), 0);
  int length = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  std::uint16_t port = ntohs(address.sin_port);
  // The probe cannot bind while the listener holds the port, and can once the listener is closed.
  EXPECT_FALSE(can_bind_loopback(port));
  ::closesocket(socket);
  EXPECT_TRUE(can_bind_loopback(port));
  WSACleanup();
}
#else
TEST(Net, PortHeldByAnotherListenerIsTaken) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below.
  address.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::uint16_t port = ntohs(address.sin_port);
  // Taken while the listener holds it, and free again once the listener is closed.
  EXPECT_FALSE(can_bind_loopback(port));
  ::close(fd);
  EXPECT_TRUE(can_bind_loopback(port));
}

#endif

}  // namespace
}  // namespace murmel::platform

#include "platform/process.h"

namespace murmel::platform {
namespace {

TEST(Process, FindsRunningProgramsByName) {
  // This test binary is running; its name differs from its command name only in case here.
#ifdef _WIN32
  wchar_t module[MAX_PATH];
  // GetModuleFileNameW returns the number of characters it wrote, so the wstring takes exactly
  // that many.
  const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::string self = path_text(std::filesystem::path(std::wstring(module, length)).filename());
#else
  // /proc/self/exe links to this binary, so its file name is the name to look up.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
#endif
  EXPECT_TRUE(is_process_running(self));
  std::string upper = self;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-casing every byte means this succeeds only if the lookup ignores case.
  EXPECT_TRUE(is_process_running(upper));
  // A name that no program has must give false, so a lookup that always answered true would fail
  // here.
  EXPECT_FALSE(is_process_running("no-such-program-murmel.exe"));
}

}  // namespace
}  // namespace murmel::platform
