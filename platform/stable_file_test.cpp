#include "platform/stable_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "tests/testing.h"

namespace murmel::platform {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(StableFile, ReadsOnlyTheFileThatWasJudged) {
  struct Case {
    const char* name;
    // Runs between the stamp and the read.
    std::function<void(const std::filesystem::path& file)> meanwhile;
    std::int64_t max_size;
    std::optional<FileProblem> problem;
  };
  const Case cases[] = {
      {"unchanged", [](const auto&) {}, 100, std::nullopt},
      {"appended to", [](const auto& f) { std::ofstream(f, std::ios::app) << " more"; }, 100,
       FileProblem::kChanged},
      {"replaced by another file",
       [](const auto& f) {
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
         std::filesystem::rename(f, f.string() + ".real");
         std::filesystem::create_symlink(f.string() + ".real", f);
       },
       100, FileProblem::kNotRegular},
      {"over the limit", [](const auto&) {}, 4, FileProblem::kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "export.txt";
    write_text(file, "hello");
    auto stamp = stat_regular_file(file);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->size, 5);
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
  std::filesystem::create_symlink(dir / "real.txt", dir / "link.txt");
  EXPECT_EQ(stat_regular_file(dir / "link.txt").error().problem, FileProblem::kNotRegular);
  EXPECT_EQ(stat_regular_file(dir / "missing.txt").error().problem, FileProblem::kVanished);
  EXPECT_EQ(stat_regular_file(dir.path()).error().problem, FileProblem::kNotRegular);
  auto stamp = stat_regular_file(dir / "real.txt");
  ASSERT_TRUE(stamp);
  EXPECT_GE(seconds_since_change(*stamp), -1.0);
  EXPECT_LT(seconds_since_change(*stamp), 60.0);
}

TEST(FileLock, SecondHolderWaitsForTheFirst) {
  TempDir dir;
  auto first = FileLock::acquire(dir / "pass.lock");
  ASSERT_TRUE(first);
  std::atomic<bool> taken{false};
  std::thread second([&] {
    auto lock = FileLock::acquire(dir / "pass.lock");
    EXPECT_TRUE(lock);
    taken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(taken.load());
  { auto release = std::move(*first); }
  second.join();
  EXPECT_TRUE(taken.load());
}

}  // namespace
}  // namespace murmel::platform
