/*
 * Checks that stat_regular_file and read_stable_file judge the directory entry itself and read
 * only the file that was judged, and that FileLock makes a second holder wait. The main test
 * writes "hello", stamps it, changes it in one of several ways, then reads with that stamp. Cases
 * needing symbolic links are skipped where the system cannot make them, which links_work and
 * make_link find out.
 */
#include "platform/stable_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "tests/testing.h"

#ifdef _WIN32
#include "platform/win32/test_support.h"
#endif

namespace murmel::platform {
namespace {

using testing::TempDir;
using testing::write_text;

// A symbolic link at `link`; false where the system makes none (see win32/test_support.h).
bool make_link(const std::filesystem::path& target, const std::filesystem::path& link) {
#ifdef _WIN32
  // Returns the helper's answer, which is false when no link was made.
  return win32_testing::make_symbolic_link(target, link);
#else
  std::filesystem::create_symlink(target, link);
  return true;
#endif
}

// Probes link making in a throwaway folder on Windows; POSIX always makes them.
bool links_work() {
#ifdef _WIN32
  TempDir dir;
  return win32_testing::symbolic_links_work(dir.path());
#else
  return true;
#endif
}

TEST(StableFile, ReadsOnlyTheFileThatWasJudged) {
  struct Case {
    const char* name;
    // Runs between the stamp and the read.
    std::function<void(const std::filesystem::path& file)> meanwhile;
    std::int64_t max_size;
    std::optional<FileProblem> problem;
    bool needs_links = false;
  };
  // Every case starts from the 5-byte file "hello". The last case's limit of 4 is below that size,
  // so it fails with kTooLarge without any change.
  const Case cases[] = {
      {"unchanged", [](const auto&) {}, 100, std::nullopt},
      {"appended to", [](const auto& f) { std::ofstream(f, std::ios::app) << " more"; }, 100,
       FileProblem::kChanged},
      {"replaced by another file",
       [](const auto& f) {
         // "other" has the same 5 bytes as "hello", so the rename is caught by the file's number
         // and change time, not its size.
         write_text(f.string() + ".new", "other");
         std::filesystem::rename(f.string() + ".new", f);
       },
       100, FileProblem::kChanged},
      {"truncated", [](const auto& f) { std::filesystem::resize_file(f, 2); }, 100,
       FileProblem::kChanged},
      {"moved away", [](const auto& f) { std::filesystem::remove(f); }, 100,
       FileProblem::kVanished},
      {"a link put in its place",
       [](const auto& f) {
         // The real file survives under a new name and the link points to it, so following the
         // link would read the same bytes. Only not following it gives kNotRegular.
         std::filesystem::path real = f;
         real += ".real";
         std::filesystem::rename(f, real);
         make_link(real, f);
       },
       100, FileProblem::kNotRegular, true},
      {"over the limit", [](const auto&) {}, 4, FileProblem::kTooLarge},
  };
  const bool links = links_work();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_links && !links) continue;  // Wine 8 makes no symbolic links
    TempDir dir;
    const auto file = dir / "export.txt";
    write_text(file, "hello");
    auto stamp = stat_regular_file(file);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->size, 5);
    // The change happens after the stamp is taken and before the read, the window read_stable_file
    // must catch.
    c.meanwhile(file);
    auto bytes = read_stable_file(file, *stamp, c.max_size);
    if (c.problem) {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().problem, *c.problem) << bytes.error().text;
    } else {
      ASSERT_TRUE(bytes) << bytes.error().text;
      EXPECT_EQ(*bytes, "hello");
    }
  }
}

TEST(StableFile, StatNeverFollowsALink) {
  TempDir dir;
  write_text(dir / "real.txt", "x");
  EXPECT_EQ(stat_regular_file(dir / "missing.txt").error().problem, FileProblem::kVanished);
  // A missing parent folder also reads as kVanished, not kUnreadable.
  EXPECT_EQ(stat_regular_file(dir / "no/such/file.txt").error().problem, FileProblem::kVanished);
  EXPECT_EQ(stat_regular_file(dir.path()).error().problem, FileProblem::kNotRegular);
  auto stamp = stat_regular_file(dir / "real.txt");
  ASSERT_TRUE(stamp);
  // The margin of one second allows the file's change time to lie slightly ahead of the system
  // clock.
  EXPECT_GE(seconds_since_change(*stamp), -1.0);
  EXPECT_LT(seconds_since_change(*stamp), 60.0);
  // The same file, unchanged, has the same stamp; another file of the same size and age does
  // not (its number differs).
  write_text(dir / "other.txt", "x");
  EXPECT_EQ(stat_regular_file(dir / "real.txt").value_or(FileStamp{}), *stamp);
  EXPECT_NE(stat_regular_file(dir / "other.txt")->file_id, stamp->file_id);
  EXPECT_EQ(stat_regular_file(dir / "other.txt")->volume, stamp->volume);
  // A folder is not read as a file either.
  EXPECT_EQ(read_stable_file(dir.path(), *stamp, 100).error().problem, FileProblem::kNotRegular);
  if (!make_link(dir / "real.txt", dir / "link.txt")) {
    GTEST_SKIP() << "this system makes no symbolic links (Wine 8 reports one made and makes none)";
  }
  EXPECT_EQ(stat_regular_file(dir / "link.txt").error().problem, FileProblem::kNotRegular);
  EXPECT_EQ(read_stable_file(dir / "link.txt", *stamp, 100).error().problem,
            FileProblem::kNotRegular);
}

TEST(FileLock, SecondHolderWaitsForTheFirst) {
  TempDir dir;
  auto first = FileLock::acquire(dir / "pass.lock");
  ASSERT_TRUE(first);
  std::atomic<bool> taken{false};
  // Opens its own lock file, so it blocks even within the same process.
  std::thread second([&] {
    auto lock = FileLock::acquire(dir / "pass.lock");
    EXPECT_TRUE(lock);
    taken = true;
  });
  // 200 ms gives the second thread time to block; taken must still be false.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(taken.load());
  { auto release = std::move(*first); }
  second.join();
  EXPECT_TRUE(taken.load());
}

#ifdef _WIN32
// The lock is the system's lock on the file, which any other handle (another process's too) sees,
// and the lock file is private.
TEST(FileLock, IsALockOnTheFileItself) {
  TempDir dir;
  const auto path = dir / "pass.lock";
  HANDLE other = INVALID_HANDLE_VALUE;
  {
    auto lock = FileLock::acquire(path);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_TRUE(win32_testing::is_owner_only(path));
    // A second handle with full sharing stands for another process. An exclusive, non-waiting lock
    // over the whole range fails while FileLock holds it.
    other = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    OVERLAPPED where{};
    EXPECT_FALSE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                            MAXDWORD, &where));
  }
  // Released on destruction, at once.
  OVERLAPPED where{};
  // With the FileLock destroyed, the same request succeeds at once.
  EXPECT_TRUE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                         MAXDWORD, &where));
  UnlockFileEx(other, 0, MAXDWORD, MAXDWORD, &where);
  CloseHandle(other);
}
#endif

}  // namespace
}  // namespace murmel::platform
