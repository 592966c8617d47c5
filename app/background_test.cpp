/*
 * Tests the inbox watcher and the graph catch-up from the outside. record_pass is checked with a
 * fixed clock. The watcher is run on a real thread over a temporary data folder and stopped
 * through its atomic flag. catch_up_graph is checked against an absent archive and a broken one,
 * and the log is redirected to a file per test so that its exact text can be compared.
 */
#include "app/background.h"

#include <gtest/gtest.h>

#include <thread>

#include "archive/database.h"
#include "archive/inbox.h"
#include "common/time.h"
#include "platform/log.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A short chat export with a header, a date line and two messages; written into the inbox, it
// gives a pass exactly one file to process.
const std::string kExport =
    "개발팀 님과 카카오톡 대화\n저장한 날짜 : 2024-01-05 18:00:00\n\n"
    "--------------- 2024년 1월 5일 금요일 ---------------\n"
    "[민수] [오후 2:03] 안녕하세요\n[지영] [오후 2:04] 네 안녕하세요\n";

// Sends the log to a file of its own for one test.
class ScopedLog {
 public:
  explicit ScopedLog(std::filesystem::path path) : path_(std::move(path)) {
    platform::set_log_path(path_);
  }
  // Resetting the path keeps later tests from logging into this test's temporary folder after it
  // is removed.
  ~ScopedLog() { platform::set_log_path(std::nullopt); }
  std::string text() const {
    // An absent file reads as empty, which is how the "no archive yet" case proves that nothing
    // was logged.
    return std::filesystem::exists(path_) ? read_text(path_) : std::string();
  }

 private:
  std::filesystem::path path_;
};

TEST(InboxWatcher, RecordPassKeepsHandledFileNames) {
  // 2024-01-05 05:03:09 UTC.
  set_clock_for_testing(std::chrono::system_clock::from_time_t(1704430989));
  AppState state;
  Json result{{"processed", 1},
              {"results", Json::array({Json{{"file", "a.txt"}, {"skipped", false}},
                                       Json{{"file", "b.txt"}, {"skipped", true}}})}};
  // The stored result keeps "processed" and turns "results" into "files", which lists only the
  // entries not skipped: b.txt, marked skipped, is dropped.
  record_pass(state, result);
  ASSERT_TRUE(state.inbox_last_run);
  EXPECT_EQ(*state.inbox_last_run, now());
  EXPECT_EQ(dump_compact(*state.inbox_last_result), R"({"processed":1,"files":["a.txt"]})");
  // Restores the real clock so other tests see the current time.
  set_clock_for_testing(std::nullopt);
}

TEST(InboxWatcher, WatcherTakesWaitingFilesAndRunsTheCatchUp) {
  TempDir dir;
  auto state = std::make_shared<AppState>();
  state->data_folder = dir.path();
  write_text(dir / "inbox/a.txt", kExport);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread watcher([&] {
    run_inbox_watcher(
        state, [&] { ++rounds; }, stop);
  });
  // With the default interval of 10 s, the first round comes after about that long; 300 polls of
  // 100 ms give up after 30 s.
  for (int i = 0; i < 300 && rounds.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  watcher.join();
  EXPECT_GE(rounds.load(), 1);
  // The watcher wrote this state under the mutex; the test reads it the same way.
  std::lock_guard lock(state->mutex);
  ASSERT_TRUE(state->inbox_last_result);
  EXPECT_EQ(dump_compact(*state->inbox_last_result), R"({"processed":1,"files":["a.txt"]})");
}

TEST(InboxWatcher, FailedGraphCatchUpIsLogged) {
  struct Case {
    const char* name;
    std::optional<std::string> archive;  // the archive file's bytes; nullopt: no archive
    bool logged;
  };
  const Case cases[] = {
      {"no archive yet", std::nullopt, false},
      {"archive that is not a database", std::string(4096, 'x'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.archive) write_text(archive_path(dir.path()), *c.archive);
    ScopedLog log(dir / "agent.log");
    catch_up_graph(dir.path());
    const std::string text = log.text();
    if (!c.logged) {
      EXPECT_EQ(text, "");
      continue;
    }
    // One stamped line naming the run and SQLite's reason.
    ASSERT_TRUE(text.ends_with("\n")) << text;
    // The only line feed is the last character, so exactly one line was written.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    // The first 19 characters are the stamp; the next 21 are exactly " graph rules failed: ".
    EXPECT_EQ(text.substr(19, 21), " graph rules failed: ") << text;
    EXPECT_NE(text.find("not a database"), std::string::npos) << text;
  }
}

TEST(InboxWatcher, CatchUpAfterEachRoundLogsItsFailure) {
  // The wiring the program uses: a watcher round over a broken archive leaves a log line.
  TempDir dir;
  write_text(archive_path(dir.path()), std::string(4096, 'x'));
  ScopedLog log(dir / "agent.log");
  auto state = std::make_shared<AppState>();
  state->data_folder = dir.path();
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    run_inbox_watcher(
        state, [&] { catch_up_graph(dir.path()); }, stop, std::chrono::milliseconds(10));
  });
  // Waits for the outcome, however long the machine takes; the test runner's time-out is the cap.
  while (log.text().find('\n') == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  watcher.join();
  EXPECT_NE(log.text().find("graph rules failed: "), std::string::npos);
}

}  // namespace
}  // namespace murmel
