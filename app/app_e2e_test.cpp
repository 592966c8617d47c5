// End-to-end tests of the murmel-app executable: each runs the real program with its own data
// folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <random>
#include <thread>

#include "archive/database.h"
#include "common/json.h"
#include "platform/hash.h"
#include "platform/net.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::binary_dir;
using testing::read_text;
using testing::run_process;
using testing::TempDir;
using testing::write_text;

// Runs the built murmel-app with its data folder passed explicitly, so the environment variable
// tested below has no effect here.
testing::ProcessResult app(const std::filesystem::path& data, const std::string& command) {
  return run_process(
      {(binary_dir() / "murmel-app").string(), "--data-dir", data.string(), command});
}

// A parse failure is reported with stdout and stderr but does not stop the test; it returns null
// Json so the later checks fail visibly.
Json output_json(const testing::ProcessResult& r) {
  auto parsed = parse_json(r.out);
  EXPECT_TRUE(parsed) << r.out << r.err;
  return parsed ? *parsed : Json();
}

TEST(AppE2E, DbStatsOnAFreshFolderCreatesNoDatabase) {
  TempDir dir;
  auto data = dir / "fresh";
  auto r = app(data, "db-stats");
  EXPECT_EQ(r.exit_code, 0);
  // The output is compared byte for byte, which fixes the key order, the two-space indent and the
  // trailing newline.
  EXPECT_EQ(r.out,
            "{\n  \"ok\": true,\n  \"empty\": true,\n  \"rooms\": 0,\n  \"messages\": 0,\n"
            "  \"exports\": 0,\n  \"db\": \"" +
                (data / "murmel.db").string() + "\"\n}\n");
  // Asking for stats creates the data folder but must not create the database file.
  EXPECT_TRUE(std::filesystem::is_directory(data));
  EXPECT_FALSE(std::filesystem::exists(data / "murmel.db"));
}

TEST(AppE2E, InboxSyncOverTheExamples) {
  TempDir dir;
  testing::copy_examples_to_inbox(dir.path());
  Json pass = output_json(app(dir.path(), "inbox-sync"));
  EXPECT_EQ(pass["processed"], 3);
  for (const auto& entry : pass["results"]) {
    EXPECT_EQ(entry["ingest"]["ok"], true) << entry.dump();
    // The examples are three files, and each must insert more than ten messages.
    EXPECT_GT(entry["ingest"]["inserted_messages"].get<int>(), 10);
  }
  Json stats = output_json(app(dir.path(), "db-stats"));
  EXPECT_EQ(stats["rooms"], 3);
  EXPECT_EQ(stats["exports"], 3);
  // A second pass finds nothing to do.
  EXPECT_EQ(output_json(app(dir.path(), "inbox-sync"))["processed"], 0);
}

TEST(AppE2E, DatabaseThatIsNotSqliteIsReportedNotCrashedOn) {
  TempDir dir;
  // 8192 bytes of 'z' where the database should be, so it cannot be opened as SQLite.
  write_text(dir / "murmel.db", std::string(8192, 'z'));
  auto stats = app(dir.path(), "db-stats");
  EXPECT_EQ(stats.exit_code, 1);
  EXPECT_EQ(output_json(stats)["error"], "db_open_failed");
  // A file in the inbox still gets its own result entry when the database cannot be opened.
  write_text(dir / "inbox/a.txt", "방\n\n2024년 1월 5일 오후 2:03, 민수 : 안녕\n");
  auto sync = app(dir.path(), "inbox-sync");
  EXPECT_EQ(sync.exit_code, 1);
  Json entry = output_json(sync)["results"][0];
  EXPECT_EQ(entry["reason"], "ingest_failed");
  EXPECT_TRUE(entry["error"].is_string());
  // A file whose ingest failed stays in the inbox for a later pass.
  EXPECT_TRUE(std::filesystem::exists(dir / "inbox/a.txt"));
}

TEST(AppE2E, DataFolderFromEnvironment) {
  TempDir dir;
  // Without --data-dir, MURMEL_DATA_DIR chooses the folder, and the database path is reported
  // inside it.
  auto r = run_process({(binary_dir() / "murmel-app").string(), "db-stats"},
                       {{"MURMEL_DATA_DIR", (dir / "env-data").string()}});
  EXPECT_EQ(output_json(r)["db"], (dir / "env-data/murmel.db").string());
}

TEST(CrashHook, EveryKindOfDeathLeavesARecord) {
  struct Case {
    const char* how;
    const char* record;  // what the crash record starts with
    int signal;
  };
  // An uncaught exception and a panic both end the process with SIGABRT, like abort.
  const Case cases[] = {
      {"segv", "fatal signal SIGSEGV", SIGSEGV},
      {"abort", "fatal signal SIGABRT", SIGABRT},
      {"throw", "uncaught exception: worker gave up", SIGABRT},
      {"panic", "state is poisoned at ", SIGABRT},
  };
  const auto shared = std::filesystem::temp_directory_path() / "Murmel-panic.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir dir;
    // A link laid at the record's name is replaced, never written through.
    const auto elsewhere = dir / "elsewhere.txt";
    write_text(elsewhere, "untouched");
    const auto record = dir / "Murmel-panic.txt";
    // The record's path is a link to another file, so writing through it would change that file's
    // text.
    std::filesystem::create_symlink(elsewhere, record);
    // crash_child gets the log path and the way to die as its two arguments.
    auto r =
        run_process({(binary_dir() / "crash_child").string(), (dir / "agent.log").string(), c.how});
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_FALSE(std::filesystem::is_symlink(record));
    EXPECT_EQ(read_text(elsewhere), "untouched");
    // Nothing in the temporary folder that every user shares.
    EXPECT_FALSE(std::filesystem::exists(shared));
    std::string text = read_text(record);
    EXPECT_TRUE(text.starts_with(c.record)) << text;
    std::string log = read_text(dir / "agent.log");
    // Asserted so that the substr calls below stay in range.
    ASSERT_GT(log.size(), 20u);
    // The log line is a 19-character stamp, then " panic: " in characters 19 to 26, then the
    // record text.
    EXPECT_EQ(log.substr(19, 8), " panic: ");
    EXPECT_EQ(log.substr(27), text + "\n");  // one line: the stamp, then the record
  }
}

// A synthetic export of `n` messages in the PC layout.
std::string big_export(int n) {
  std::string text = "대량 방 님과 카카오톡 대화\n저장한 날짜 : 2024-01-05 14:00:00\n\n";
  for (int i = 0; i < n; ++i) {
    // One message per minute, 1440 per day, with a date line before each day: i = 1500 falls on
    // day 2 at minute 60, written as "오전 1:00".
    if (i % 1440 == 0)
      text += "--------------- 2024년 1월 " + std::to_string(1 + i / 1440) + "일 ---------------\n";
    int minute = i % 1440;
    int hour = minute / 60;
    // Senders cycle through seven names; hours 0 and 12 are both shown as 12.
    text += "[사람" + std::to_string(i % 7) + "] [" + (hour < 12 ? "오전 " : "오후 ") +
            std::to_string(hour % 12 == 0 ? 12 : hour % 12) + ":" + (minute % 60 < 10 ? "0" : "") +
            std::to_string(minute % 60) + "] 메시지 본문 " + std::to_string(i) + "\n";
  }
  return text;
}

// Two archives give the same string only if they hold the same rooms, the same export count, and
// messages with the same count, id sum and fingerprints in group_concat order.
std::string archive_rows(const std::filesystem::path& data) {
  auto c = open_archive_readonly(data);
  if (!c) return "no archive";
  auto s = c->prepare(
      "SELECT (SELECT group_concat(slug || title) FROM rooms), (SELECT COUNT(*) FROM exports),"
      " (SELECT COUNT(*) || ':' || SUM(id) || ':' || group_concat(fingerprint, '') FROM messages)");
  // Distinct strings for "no archive" and "unreadable" make a failed comparison explain itself.
  if (!s || !*s->step()) return "unreadable";
  return s->column_text(0) + "|" + std::to_string(s->column_int(1)) + "|" +
         platform::sha256_hex(s->column_text(2));
}

// The snapshot files of every room, partial ones included.
std::vector<std::string> snapshot_files(const std::filesystem::path& data) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code form makes a missing rooms folder yield an empty list instead of throwing.
  for (std::filesystem::recursive_directory_iterator it(data / "rooms", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file()) names.push_back(it->path().filename().string());
  }
  // Dropping .json files leaves only snapshot files, including any .partial ones.
  std::erase_if(names, [](const std::string& n) { return n.ends_with(".json"); });
  return names;
}

// Each element a data folder with one large export waiting, old enough to be taken at once.
std::vector<std::unique_ptr<TempDir>> folders_with_export(int n, const std::string& text) {
  std::vector<std::unique_ptr<TempDir>> dirs;
  for (int i = 0; i < n; ++i) {
    dirs.push_back(std::make_unique<TempDir>());
    write_text(*dirs.back() / "inbox/big.txt", text);
  }
  // One wait covers all the folders, since their files were all written just before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  return dirs;
}

TEST(AppE2E, KilledIngestLeavesAllOrNothingAndARerunCompletesIt) {
  // 30000 messages make the ingest long enough for a kill 20 to 419 ms after start to land in the
  // middle of it.
  const std::string text = big_export(30000);
  // Nine folders: eight for the kill rounds and the last one for the clean run.
  auto dirs = folders_with_export(9, text);
  // The clean result to compare against.
  const auto& clean = *dirs.back();
  ASSERT_EQ(app(clean.path(), "inbox-sync").exit_code, 0);
  const std::string expected = archive_rows(clean.path());

  // A fixed seed makes the kill delays repeat from run to run.
  std::mt19937 rng(7);
  int interrupted = 0;
  for (int round = 0; round < 8; ++round) {
    const TempDir& dir = *dirs[round];
    int pid = testing::start_process(
        {(binary_dir() / "murmel-app").string(), "--data-dir", dir.path().string(), "inbox-sync"});
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 400));
    ::kill(pid, SIGKILL);
    // Only rounds where the kill actually ended the process count; a pass that finished first
    // returns its own exit code instead.
    if (testing::wait_process(pid) == -SIGKILL) ++interrupted;

    // A kill before the database file was made leaves nothing to check.
    if (std::filesystem::exists(dir / "murmel.db")) {
      auto c = open_archive_readonly(dir.path());
      ASSERT_TRUE(c);
      auto check = c->prepare("PRAGMA integrity_check");
      ASSERT_TRUE(check && *check->step());
      EXPECT_EQ(check->column_text(0), "ok");
      auto count = c->prepare("SELECT COUNT(*) FROM messages");
      // All of the file's messages or none: the interrupted write is rolled back for this reader.
      if (count && *count->step()) {
        EXPECT_TRUE(count->column_int(0) == 0 || count->column_int(0) == 30000)
            << count->column_int(0);
      }
    }
    // The rerun must finish and give exactly the rows of the clean run.
    ASSERT_EQ(app(dir.path(), "inbox-sync").exit_code, 0);
    EXPECT_EQ(archive_rows(dir.path()), expected) << "round " << round;
    // One snapshot, named by the archive; nothing left of the interrupted pass.
    const auto snapshots = snapshot_files(dir.path());
    EXPECT_TRUE(snapshots.size() == 1 && !snapshots[0].ends_with(".partial"))
        << "round " << round << ": " << ::testing::PrintToString(snapshots);
  }
  // Without at least one real interruption the rounds would only show normal passes.
  EXPECT_GT(interrupted, 0);
}

TEST(AppE2E, PassThatCannotGetTheWriteLockLeavesTheExportForTheNextOne) {
  const std::string text = big_export(3000);
  auto dirs = folders_with_export(2, text);
  ASSERT_EQ(app(dirs[1]->path(), "inbox-sync").exit_code, 0);
  const std::string expected = archive_rows(dirs[1]->path());

  const TempDir& dir = *dirs[0];
  // BEGIN IMMEDIATE takes the write lock at once and keeps it until the ROLLBACK further down.
  auto holder = open_archive(dir.path());  // another writer, holding the lock throughout
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));

  // Killed while it waits for the lock.
  int pid = testing::start_process(
      {(binary_dir() / "murmel-app").string(), "--data-dir", dir.path().string(), "inbox-sync"});
  ASSERT_GT(pid, 0);
  // One second lets the pass reach its wait for the lock before it is killed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ::kill(pid, SIGKILL);
  EXPECT_EQ(testing::wait_process(pid), -SIGKILL);

  // Gives up after the busy timeout: the failure is reported and the file stays.
  auto failed = app(dir.path(), "inbox-sync");
  EXPECT_EQ(failed.exit_code, 1);
  Json pass = output_json(failed);
  EXPECT_EQ(pass["ok"], false);
  EXPECT_EQ(pass["error"], "database is locked");
  EXPECT_EQ(pass["results"][0]["reason"], "ingest_failed");
  EXPECT_TRUE(std::filesystem::exists(dir / "inbox/big.txt"));
  // The failed pass must leave no snapshot, partial or named.
  EXPECT_EQ(snapshot_files(dir.path()), std::vector<std::string>{});

  // With the lock released, the next pass matches the reference, empties the inbox and leaves one
  // snapshot.
  ASSERT_TRUE(holder->exec("ROLLBACK"));
  ASSERT_EQ(app(dir.path(), "inbox-sync").exit_code, 0);
  EXPECT_EQ(archive_rows(dir.path()), expected);
  EXPECT_FALSE(std::filesystem::exists(dir / "inbox/big.txt"));
  EXPECT_EQ(snapshot_files(dir.path()).size(), 1u);
}

TEST(AppE2E, ConcurrentPassesOfTwoProgramsSnapshotEachFileOnce) {
  TempDir dir;
  // Six small exports with distinct room names and one message each.
  for (int i = 0; i < 6; ++i) {
    write_text(dir / "inbox" / ("f" + std::to_string(i) + ".txt"),
               "방 " + std::to_string(i) +
                   " 님과 카카오톡 대화\n\n2024년 1월 5일 오후 2:03, 민수 : " + std::to_string(i) +
                   "\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  std::vector<int> pids;
  // Three passes race over the same folder.
  for (int p = 0; p < 3; ++p) {
    pids.push_back(testing::start_process(
        {(binary_dir() / "murmel-app").string(), "--data-dir", dir.path().string(), "inbox-sync"}));
  }
  for (int pid : pids) EXPECT_EQ(testing::wait_process(pid), 0);
  // Each file is snapshotted once and stored once: six exports and six messages in total.
  EXPECT_EQ(snapshot_files(dir.path()).size(), 6u);
  auto c = open_archive_readonly(dir.path());
  auto s = c->prepare("SELECT (SELECT COUNT(*) FROM exports), (SELECT COUNT(*) FROM messages)");
  ASSERT_TRUE(*s->step());
  EXPECT_EQ(s->column_int(0), 6);
  EXPECT_EQ(s->column_int(1), 6);
}

}  // namespace
}  // namespace murmel

namespace murmel {
namespace {

TEST(AppE2E, PortProbeSkipsPortsTakenByOthers) {
  // Another program holds 8765–8770.
  std::vector<int> held;
  // Ports in this range that cannot be bound are closed again, because they are already taken
  // anyway.
  for (std::uint16_t port = 8765; port <= 8770; ++port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd, 1) == 0) {
      held.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  // The expected URL names 8771, so the test cannot pass when that port is busy.
  if (!platform::can_bind_loopback(8771)) GTEST_SKIP() << "port 8771 is in use on this machine";
  TempDir dir;
  testing::ServingProcess app(
      {(binary_dir() / "murmel-app").string(), "--data-dir", dir.path().string(), "serve"});
  auto doc = parse_json(app.first_output());
  ASSERT_TRUE(doc) << app.first_output();
  // The first free port after the held range is served, and its URL is the first line the server
  // prints.
  EXPECT_EQ(dump_compact(*doc), R"({"ok":true,"url":"http://127.0.0.1:8771/"})");
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace murmel

namespace murmel {
namespace {

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Only ASCII letters, digits and "-_." stay as they are; each byte of a multibyte character
    // becomes its own %XX.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      // High nibble, then low nibble: a space (0x20) becomes "%20".
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// GET over a real socket with curl; the status and the JSON body.
std::pair<int, Json> curl_get(std::uint16_t port, const std::string& target) {
  // -w puts a newline and the HTTP status after the body, so the two can be split apart.
  auto r = run_process({"/usr/bin/curl", "-s", "-w", "\n%{http_code}",
                        "http://127.0.0.1:" + std::to_string(port) + target});
  auto split = r.out.rfind('\n');
  // Without a newline there is no status to read, which is reported as status 0.
  if (split == std::string::npos) return {0, Json()};
  auto body = parse_json(std::string_view(r.out).substr(0, split));
  // A body that is not JSON becomes null instead of failing the call.
  return {std::atoi(r.out.c_str() + split + 1), body.value_or(Json())};
}

TEST(AppE2E, WatcherBuildsTheGraphThatTheReadApiServes) {
  TempDir dir;
  testing::copy_examples_to_inbox(dir.path(), {"pc-team.txt"});
  // A free port keeps this server clear of the fixed ports in the probe test.
  const std::uint16_t port = testing::free_loopback_port();
  testing::ServingProcess server({(binary_dir() / "murmel-app").string(), "--port",
                                  std::to_string(port), "--data-dir", dir.path().string(),
                                  "serve"});

  // Before the watcher's first round the graph does not exist yet, and the answer is empty.
  auto [status, view] = curl_get(port, "/api/v1/graph");
  ASSERT_EQ(status, 200) << view;
  // Polls up to 300 times at 100 ms, about 30 seconds in all, while the graph is still empty.
  for (int i = 0; i < 300 && view["nodes"].empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    view = curl_get(port, "/api/v1/graph").second;
  }
  ASSERT_FALSE(view["nodes"].empty()) << "the watcher built no graph within 30 s";
  EXPECT_EQ(view["counts"]["by_type"]["Room"], 1);
  EXPECT_EQ(view["counts"]["by_type"]["Person"], 4);

  auto [found_status, places] =
      curl_get(port, "/api/v1/graph/entities?type=Place&q=" + percent_encoded("회의실a동"));
  EXPECT_EQ(found_status, 200);
  ASSERT_EQ(places["count"], 1) << places;
  const auto place_id = places["entities"][0]["id"].get<std::int64_t>();
  auto [detail_status, detail] =
      curl_get(port, "/api/v1/graph/entities/" + std::to_string(place_id));
  EXPECT_EQ(detail_status, 200);
  // The place must have exactly one relation, which is checked below as an incoming located_at
  // from an event.
  ASSERT_EQ(detail["entity"]["relations"].size(), 1u) << detail;
  const Json& located = detail["entity"]["relations"][0];
  EXPECT_EQ(located["type"], "located_at");
  EXPECT_EQ(located["direction"], "in");
  EXPECT_EQ(located["other"]["type"], "Event");
  EXPECT_EQ(located["evidence"][0]["sender"], "김민수");

  // A non-numeric id gets status 400 with a JSON error body.
  EXPECT_EQ(curl_get(port, "/api/v1/graph/entities/abc"),
            (std::pair<int, Json>{400, Json{{"ok", false}, {"error", "bad_id"}}}));
  // An unknown path under the API gets 404.
  EXPECT_EQ(curl_get(port, "/api/v1/graphs").first, 404);
}

}  // namespace
}  // namespace murmel
