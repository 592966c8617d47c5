// End-to-end tests of private modes: the real murmel-app and murmel, run with a umask that would
// leave files readable by others, keep every folder of the data folder 0700 and every file 0600,
// and tighten a data folder that is open to others when they start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/json.h"
#include "tests/testing.h"

namespace murmel {
namespace {

namespace fs = std::filesystem;
using testing::binary_dir;
using testing::read_text;
using testing::run_process;
using testing::TempDir;
using testing::write_text;

using testing::mode_of;
using testing::ScopedUmask;

testing::ProcessResult app(const fs::path& data, const std::string& command) {
  return run_process(
      {(binary_dir() / "murmel-app").string(), "--data-dir", data.string(), command});
}

testing::ProcessResult tool(const fs::path& data, std::vector<std::string> args) {
  args.insert(args.begin(), {(binary_dir() / "murmel").string(), "--data-dir", data.string()});
  return run_process(args);
}

// Every entry below `root` (links not followed) with its mode, as "relative path: mode" lines.
std::vector<std::string> modes_below(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", mode_of(entry.path()));
    out.push_back(fs::relative(entry.path(), root).string() + ": " + mode);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(PrivateModes, EverythingAPassMakesIsPrivateWhateverTheUmask) {
  ScopedUmask umask(022);
  TempDir dir;
  const fs::path data = dir / "data";
  // The first start makes the folder; the user then drops the exports into its inbox, with the
  // modes their umask gives (a folder 0755, files 0644).
  ASSERT_EQ(app(data, "db-stats").exit_code, 0);
  EXPECT_EQ(mode_of(data), 0700u);
  testing::copy_examples_to_inbox(data);
  ASSERT_EQ(mode_of(data / "inbox"), 0755u);

  // A start tightens the folder but leaves the waiting files alone: changing their mode would make
  // them look freshly written, and the pass would wait for them to settle again.
  ASSERT_EQ(tool(data, {"status"}).exit_code, 0);
  EXPECT_EQ(mode_of(data / "inbox"), 0700u);
  for (const auto& entry : fs::directory_iterator(data / "inbox")) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(mode_of(entry.path()), 0644u) << entry.path();
    }
  }
  auto sync = app(data, "inbox-sync");
  ASSERT_EQ(sync.exit_code, 0) << sync.err;
  EXPECT_EQ(parse_json(sync.out).value_or(Json())["processed"], 3) << sync.out;
  auto feed = tool(data, {"--json", "new", "--consumer", "agent"});
  ASSERT_EQ(feed.exit_code, 0) << feed.err;
  ASSERT_EQ(tool(data, {"status"}).exit_code, 0);

  // What the pass and the tool made, every one private.
  std::size_t folders = 0, files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    const auto status = entry.symlink_status();
    if (fs::is_directory(status)) {
      ++folders;
      EXPECT_EQ(mode_of(entry.path()), 0700u) << entry.path();
    } else {
      ++files;
      EXPECT_TRUE(fs::is_regular_file(status)) << entry.path();
      EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    }
  }
  for (const char* name :
       {"murmel.db", "cursors.json", "inbox_state.json", "agent.log", "inbox.lock"}) {
    EXPECT_TRUE(fs::exists(data / name)) << name;
  }
  // inbox, inbox/processed, rooms, and a folder and its snapshots folder per room.
  EXPECT_EQ(folders, 3u + 2 * 3);
  // Per room meta.json, state.json and a snapshot; three processed originals; the five above.
  EXPECT_EQ(files, 3u * 3 + 3 + 5) << testing::read_text(data / "agent.log");

  // Only the inbox folder the user's umask made had to be tightened at start; the files waiting in
  // it became private when the pass took them (a mode change at start would have made them look
  // freshly written).
  const auto lines = lines_of(read_text(data / "agent.log"));
  ASSERT_EQ(lines.size(), 1u) << read_text(data / "agent.log");
  EXPECT_EQ(lines[0].substr(19),
            " data folder made private: 1 folder -> 0700, 0 files -> 0600 (" + data.string() + ")");
}

TEST(PrivateModes, LooseDataFolderIsTightenedAtStartAndLoggedOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> run;  // after the data folder
  };
  const Case cases[] = {
      {"murmel-app", {"db-stats"}},
      {"murmel", {"status"}},
      {"murmel mcp", {"mcp"}},
  };
  ScopedUmask umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir / "data";
    write_text(data / "notes.txt", "private");
    write_text(data / "rooms/a/meta.json", "{}");
    fs::permissions(data, fs::perms(0755));
    fs::permissions(data / "rooms", fs::perms(0755));
    fs::permissions(data / "rooms/a", fs::perms(0700));  // private already
    fs::permissions(data / "notes.txt", fs::perms(0644));
    fs::permissions(data / "rooms/a/meta.json", fs::perms(0640));
    auto start = [&] {
      std::vector<std::string> argv = {(binary_dir() / c.name).string(), "--data-dir",
                                       data.string()};
      if (std::string(c.name) == "murmel mcp") argv[0] = (binary_dir() / "murmel").string();
      argv.insert(argv.end(), c.run.begin(), c.run.end());
      return run_process(argv);
    };
    for (int run = 0; run < 2; ++run) {
      auto r = start();
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(modes_below(data), (std::vector<std::string>{"agent.log: 0600", "notes.txt: 0600",
                                                             "rooms/a/meta.json: 0600",
                                                             "rooms/a: 0700", "rooms: 0700"}))
          << run;
      EXPECT_EQ(mode_of(data), 0700u);
      // One line, from the first start; the second finds nothing to change.
      const auto lines = lines_of(read_text(data / "agent.log"));
      ASSERT_EQ(lines.size(), 1u) << read_text(data / "agent.log");
      EXPECT_EQ(lines[0].substr(19),
                " data folder made private: 2 folders -> 0700, 2 files -> "
                "0600 (" +
                    data.string() + ")");
    }
  }
}

}  // namespace
}  // namespace murmel
