// End-to-end tests of the real `murmel` binary against a prepared data folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "archive/database.h"
#include "common/json.h"
#include "platform/file.h"
#include "tests/archive_testing.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::run_process;
using testing::TempDir;
using testing::write_text;

// Declared so that posix_spawn can hand the child this test process's own environment unchanged.
extern "C" char** environ;

// Runs `argv` with standard output on /dev/full (every write fails: "No space left on device"),
// collecting standard error.
testing::ProcessResult run_into_full_output(const std::vector<std::string>& argv) {
  // If the pipe or the spawn fails, this result is returned without filling it in.
  testing::ProcessResult result;
  // posix_spawn takes non-const char* pointers. The strings are copied into `args` so those
  // pointers stay valid until the spawn, and the trailing nullptr ends the argument vector as exec
  // requires.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  int err[2];
  // O_CLOEXEC keeps the pipe ends out of the child. The dup2 onto descriptor 2 makes a copy
  // without that flag, so the child's standard error stays open.
  if (::pipe2(err, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so a command that reads input sees end of file at once
  // instead of waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Every write to /dev/full fails with ENOSPC, which makes the tool meet output it cannot
  // deliver.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  // posix_spawn, unlike posix_spawnp, does not search PATH, so argv[0] must be a full path;
  // callers build it from binary_dir().
  const int rc = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  // The parent closed its write end just before this. Without that, the read loop would never see
  // end of file, because the parent's own copy would keep the pipe open. When the spawn failed,
  // nothing is read or waited for.
  if (rc == 0) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) {
      result.err.append(buffer, static_cast<std::size_t>(n));
    }
    // Standard error is drained to end of file before waitpid, so a child that fills the pipe
    // buffer cannot deadlock against a parent that is waiting for it to exit.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only a normal exit sets exit_code and only a fatal signal sets signal, so tests can check
    // signal == 0 to tell a crash apart from a failure exit.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  ::close(err[0]);
  return result;
}

// Every test in the suite reads the same data folder, which is built once. Tests that save cursors
// use their own consumer names ("reader", "full-text", "full-json"), so one test does not take
// away another's first run.
class CliE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder is kept on the heap so it outlives each test; TearDownTestSuite deletes it.
    data_ = new TempDir();
    // Three messages in one room. The 200-character message lets the search test check how
    // previews are shortened, and the first line gives the schedule command something to find.
    std::string family =
        "가족 님과 카카오톡 대화\n저장한 날짜 : 2024-03-06 09:00:00\n\n"
        "--------------- 2024년 3월 5일 화요일 ---------------\n"
        "[엄마] [오후 2:05] 내일 오후 3시 회의실A동에서 만나자\n"
        "[아빠] [오후 2:07] 좋아\n"
        "[엄마] [오후 2:09] " +
        std::string(200, 'x') + "\n";
    // The two exports use different line formats. processed == 2 shows both were taken in, which
    // makes 4 messages in all (3 + 1); status and the cursor id m4 count on that.
    Json pass = testing::inbox_pass_with(
        data_->path(),
        {{"family.txt", family},
         {"work.txt",
          "회사\n\n2024년 3월 4일 오전 9:00, 팀장 : 금요일까지 보고서 제출 부탁드립니다\n"}});
    ASSERT_EQ(pass["processed"], 2);
    auto c = open_archive(data_->path());
    // A notification with no room, inserted straight into the table. It becomes the n1 half of
    // cursors and the "알림 1" count in status.
    ASSERT_TRUE(
        c->exec("INSERT INTO notifications (received_at, room, sender, preview, source, "
                "source_key) VALUES ('2024-03-06 10:00:00', NULL, '민수', '밥 먹었어?…', "
                "'toast', 'k1')"));
  }
  static void TearDownTestSuite() {
    delete data_;
    data_ = nullptr;
  }
  // An empty `data` means the shared folder, so a test cannot pass an empty --data-dir through
  // this helper.
  static testing::ProcessResult murmel(std::vector<std::string> args,
                                       const std::string& data = "") {
    args.insert(args.begin(), {(testing::binary_dir() / "murmel").string(), "--data-dir",
                               data.empty() ? data_->path().string() : data});
    return run_process(args);
  }
  static TempDir* data_;
};

TempDir* CliE2E::data_ = nullptr;

TEST_F(CliE2E, TextForms) {
  // In the text form, the family room row shows its 3 messages and its last time, with 오후 2:09
  // written as 14:09:00. The footer counts 2 rooms.
  auto rooms = murmel({"rooms"});
  EXPECT_EQ(rooms.exit_code, 0);
  EXPECT_NE(
      rooms.out.find(
          "     3개  2024-03-05 14:09:00  가족 님과 카카오톡 대화  (가족_님과_카카오톡_대화__"),
      std::string::npos)
      << rooms.out;
  EXPECT_TRUE(rooms.out.ends_with("— 2개 방\n"));

  // The family room holds ids 1–3. With --limit 2 the newest two come back oldest first (2, then
  // 3), and the footer says that --before-id 2 fetches the page that holds id 1.
  auto messages = murmel({"messages", "가족", "--limit", "2"});
  EXPECT_EQ(messages.exit_code, 0);
  EXPECT_TRUE(
      messages.out.starts_with("# 가족 님과 카카오톡 대화\n[2024-03-05 14:07:00] #2 아빠: 좋아\n"))
      << messages.out;
  EXPECT_TRUE(messages.out.ends_with("— 2개 · 더 이전: --before-id 2\n"));

  // The 200-x message is cut to 159 x's plus "…", and it is the only match.
  auto search = murmel({"search", "x"});
  EXPECT_NE(search.out.find("엄마: " + std::string(159, 'x') + "…\n"), std::string::npos);
  EXPECT_TRUE(search.out.ends_with("— \"x\" 1건\n"));

  // On this consumer's first check the two most recent items are one message and one notification.
  // The saved cursor m4.n1 (message 4, notification 1) is what `cursors` and `status` show
  // afterwards, so those calls must follow this one.
  auto feed = murmel({"new", "--consumer", "reader", "--limit", "2"});
  EXPECT_EQ(feed.exit_code, 0);
  EXPECT_NE(feed.out.find("[2024-03-06 10:00:00] (알림 미리보기) 민수: 밥 먹었어?…\n"),
            std::string::npos)
      << feed.out;
  EXPECT_NE(
      feed.out.find("— 새 항목 2개 (메시지 1, 알림 1) · 첫 확인이라 최근 항목 · cursor m4.n1 · "
                    "consumer reader 저장됨\n"),
      std::string::npos)
      << feed.out;

  auto cursors = murmel({"cursors"});
  EXPECT_TRUE(cursors.out.starts_with("reader: m4.n1 (")) << cursors.out;

  auto schedule = murmel({"schedule"});
  EXPECT_EQ(schedule.exit_code, 0);
  EXPECT_NE(schedule.out.find("약속 "), std::string::npos) << schedule.out;
  EXPECT_TRUE(schedule.out.ends_with("개 (규칙 기반, 원문을 확인하세요)\n")) << schedule.out;

  auto status = murmel({"status"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_TRUE(status.out.starts_with("Murmel CLI 0.6.0\n데이터     " + data_->path().string() +
                                     "\n"
                                     "쌓인 대화  방 2 · 메시지 4 · 알림 1 · 마지막 적재 "))
      << status.out;
  EXPECT_NE(status.out.find("커서       reader: m4.n1 ("), std::string::npos);
}

// Exit 2 marks arguments rejected before any document exists. Exit 1 marks a document with
// ok=false, such as room_not_found or bad_cursor. The --limit=1 form is accepted like --limit 1.
TEST_F(CliE2E, ArgumentRulesAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // expected standard error (empty: nothing)
  };
  const Case cases[] = {
      {{"messages", "가족", "--limit", "ten"}, 2, "오류: --limit는 숫자여야 합니다: ten\n"},
      {{"messages", "가족", "--before-id", "x"}, 2, "오류: --before-id는 숫자여야 합니다.\n"},
      {{"messages"}, 2, "오류: 방 이름이 필요합니다: murmel messages <방>\n"},
      {{"search", " "}, 2, "오류: 검색어가 필요합니다: murmel search <검색어>\n"},
      {{"messages", "nosuchroom"}, 1, "오류: room_not_found\n"},
      {{"new", "--since", "x1"},
       1,
       "오류: bad_cursor — cursor는 m<id>.n<id> 또는 메시지 id 숫자입니다.\n"},
      {{"messages", "가족", "--limit=1"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    auto r = murmel(c.args);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  // With --json, a failed document goes to standard output as JSON, and standard error stays
  // empty.
  auto json_missing = murmel({"--json", "messages", "nosuchroom"});
  EXPECT_EQ(json_missing.exit_code, 1);
  EXPECT_EQ(json_missing.err, "");
  EXPECT_EQ(parse_json(json_missing.out)->at("error"), "room_not_found");
  // Only the first argument names the room; the last --limit counts.
  auto page = parse_json(
      murmel({"--json", "messages", "가족", "회사", "--limit", "5", "--limit", "1"}).out);
  EXPECT_EQ((*page)["room"]["title"], "가족 님과 카카오톡 대화");
  EXPECT_EQ((*page)["count"], 1);
  // The positionals after `search` are joined with one space into a single query.
  auto joined = parse_json(murmel({"--json", "search", "보고서", "제출"}).out);
  EXPECT_EQ((*joined)["q"], "보고서 제출");
  EXPECT_EQ((*joined)["count"], 1);
  // schedule_for_cli clamps a limit of 0 up to 1, so at most one candidate comes back.
  auto capped = parse_json(murmel({"--json", "schedule", "--limit", "0"}).out);
  EXPECT_LE((*capped)["count"].get<int>(), 1);
}

// Starts the app's HTTP server on the same folder and checks that each `--json` document is
// byte-for-byte equal to the HTTP answer once both are dumped compactly. The targets carry the
// Korean names percent-encoded as UTF-8.
TEST_F(CliE2E, JsonDocumentsEqualTheHttpOnes) {
  const std::uint16_t port = testing::free_loopback_port();
  testing::ServingProcess app({(testing::binary_dir() / "murmel-app").string(), "--port",
                               std::to_string(port), "--data-dir", data_->path().string(),
                               "serve"});
  ASSERT_TRUE(parse_json(app.first_output())) << app.first_output();
  auto http_get = [&](const std::string& target) {
    auto r = run_process(
        {"/usr/bin/env", "curl", "-s", "http://127.0.0.1:" + std::to_string(port) + target});
    // When curl fails or its reply is not JSON, a string holding curl's standard error is compared
    // instead, so the mismatch shows why.
    return parse_json(r.out).value_or(Json("curl failed: " + r.err));
  };
  struct Case {
    std::vector<std::string> args;
    std::string target;
  };
  const Case cases[] = {
      {{"rooms"}, "/api/v1/rooms"},
      {{"messages", "가족", "--limit", "2"}, "/api/v1/rooms/%EA%B0%80%EC%A1%B1/messages?limit=2"},
      {{"search", "회의", "--limit", "5"}, "/api/v1/search?q=%ED%9A%8C%EC%9D%98&limit=5"},
      {{"new", "--since", "m1.n0", "--peek"}, "/api/v1/new?since=m1.n0&peek=1"},
      {{"messages", "nosuchroom"}, "/api/v1/rooms/nosuchroom/messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto cli = parse_json(murmel(args).out);
    ASSERT_TRUE(cli);
    EXPECT_EQ(dump_compact(*cli), dump_compact(http_get(c.target)));
  }
}

// Covers both output forms. Each uses its own consumer, so each starts from a first run.
TEST_F(CliE2E, OutputThatCannotBeWrittenFailsAndMovesNoCursor) {
  auto full = [](std::vector<std::string> args) {
    args.insert(args.begin(), {(testing::binary_dir() / "murmel").string(), "--data-dir",
                               data_->path().string()});
    return run_into_full_output(args);
  };
  const std::string why = "오류: 표준 출력에 쓰지 못했습니다: No space left on device\n";
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json);
    const std::string consumer = json ? "full-json" : "full-text";
    std::vector<std::string> args = {"new", "--consumer", consumer};
    if (json) args.insert(args.begin(), "--json");
    auto lost = full(args);
    EXPECT_EQ(lost.exit_code, 1);
    EXPECT_EQ(lost.signal, 0);
    EXPECT_EQ(lost.err, why);
    // The write failed, so no cursor was saved for this consumer.
    EXPECT_FALSE(
        platform::read_json_object_file(data_->path() / "cursors.json").contains(consumer));
    // The items that never reached anyone are still there for the next reader.
    auto next = parse_json(murmel({"--json", "new", "--consumer", consumer}).out);
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["first_run"], true);
    // The next reader still gets a first run with all 5 items (4 messages + 1 notification). Once
    // that run's cursor is saved, a third call finds 0.
    EXPECT_EQ((*next)["count"], 5);
    auto after = parse_json(murmel({"--json", "new", "--consumer", consumer}).out);
    EXPECT_EQ((*after)["count"], 0);
  }
  // Every command checks its output.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"rooms"}, {"--json", "status"}, {"version"}, {"help"}}) {
    SCOPED_TRACE(args.back());
    auto r = full(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.ends_with(why)) << r.err;
  }
}

// A data folder that does not exist is not an error for rooms or status: both exit 0, and the
// folder is still not created.
TEST_F(CliE2E, MissingOrBrokenDataFolder) {
  TempDir dir;
  auto missing = (dir / "nowhere").string();
  auto rooms = murmel({"rooms"}, missing);
  EXPECT_EQ(rooms.exit_code, 0);
  EXPECT_EQ(rooms.out, "쌓인 대화방이 없습니다. 카카오톡에서 대화를 내보내 Murmel에 넣으세요.\n");
  auto status = murmel({"status"}, missing);
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_NE(status.out.find("쌓인 대화  아직 없음 (DB 없음)\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(missing));  // the tool never creates the folder

  // 4096 bytes of 'z' where the database file should be. Each command that reads the archive must
  // exit 1 with an "오류: " message and no crash signal, while status still exits 0.
  write_text(dir / "broken/murmel.db", std::string(4096, 'z'));
  const auto broken = (dir / "broken").string();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"rooms"},
                                               {"messages", "x"},
                                               {"search", "x"},
                                               {"new"},
                                               {"schedule"}}) {
    SCOPED_TRACE(args[0]);
    auto r = murmel(args, broken);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("오류: ")) << r.err;
    EXPECT_EQ(r.signal, 0);
  }
  EXPECT_EQ(murmel({"status"}, broken).exit_code, 0);
}

}  // namespace
}  // namespace murmel
