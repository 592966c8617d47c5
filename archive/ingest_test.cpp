/*
 * Tests ingest_export, room_slug and stored_export_path against a fresh temporary data folder for
 * each case, checking outcomes through SQL on read-only connections. The IngestTest fixture writes
 * export text files, ingests them, inserts notification rows, and reads back which message a
 * notification's preview was linked to. The cases cover idempotence (the same file twice,
 * overlapping exports, repeated lines), the slug and stored-path rules, rollback when a statement
 * fails, and the rules for matching previews to messages. The concurrency cases cover readers
 * during a write, a writer waiting for another connection's lock, and two processes ingesting at
 * once; the last re-runs this test program as a child process.
 */
#include "archive/ingest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "archive/database.h"
#include "archive/queries.h"
#include "common/text.h"
#include "platform/env.h"
#include "platform/process.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::TempDir;
using testing::write_text;

// A dated-layout export of `title` holding `lines` (each "H:MM, sender : body", afternoon of
// 2024-01-05).
std::string dated_export(const std::string& title, const std::vector<std::string>& lines) {
  // The title line and the save-date line come before the messages. With two message lines,
  // SameFileTwiceIsOneExport expects exactly one skipped line.
  std::string text = title + "\n저장한 날짜 : 2024-01-05 18:00:00\n\n";
  // Every message line is dated 2024-01-05 and marked afternoon, so "2:03" is stored as 14:03, as
  // StoresCanonicalPathSizeAndTimes checks.
  for (const auto& line : lines) text += "2024년 1월 5일 오후 " + line + "\n";
  return text;
}

// Returns the first column of the first row as an integer, so it suits single-value queries such
// as COUNT, MIN or MAX. Failures are non-fatal expectations, and a failed lookup still reaches
// column_int.
std::int64_t scalar(const std::filesystem::path& data, const std::string& sql) {
  auto c = open_archive_readonly(data);
  EXPECT_TRUE(c);
  auto s = c->prepare(sql);
  EXPECT_TRUE(s) << s.error();
  auto row = s->step();
  EXPECT_TRUE(row && *row);
  return s->column_int(0);
}

class IngestTest : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name, const std::string& text) {
    auto path = dir_ / name;
    write_text(path, text);
    return path;
  }
  // On failure it records the error and returns an empty Json, so the caller's later expectations
  // fail instead of the test stopping.
  Json ingest(const std::filesystem::path& path, std::optional<std::string> title = std::nullopt) {
    auto result = ingest_export(dir_.path(), path, title);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : Json();
  }
  // Makes source_key the concatenation of time, sender and preview, so each preview a test adds
  // gets its own key. A missing room is how the tests model a one-to-one chat.
  void add_preview(const std::string& at, std::optional<std::string> room,
                   const std::string& sender, const std::string& preview) {
    auto c = open_archive(dir_.path());
    ASSERT_TRUE(c);
    auto s = c->prepare(
        "INSERT INTO notifications (received_at, room, sender, preview, source, source_key) "
        "VALUES (?, ?, ?, ?, 'test', ?)");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind_all(at, room, sender, preview, at + sender + preview).run());
  }
  // Assumes exactly one notification carries this preview text. Returns nullopt when its
  // message_id is NULL, meaning the preview was never linked.
  std::optional<std::int64_t> linked(const std::string& preview) {
    auto c = open_archive_readonly(dir_.path());
    auto s = c->prepare("SELECT message_id FROM notifications WHERE preview = ?");
    s->bind(1, preview);
    EXPECT_TRUE(*s->step());
    if (s->column_is_null(0)) return std::nullopt;
    return s->column_int(0);
  }
  TempDir dir_;
};

TEST(Slug, ShapeAndHash) {
  EXPECT_EQ(room_slug("홍길동"), "홍길동__" + std::string("8413234f"));
  EXPECT_EQ(room_slug("Team A-1").substr(0, 10), "Team_A-1__");
  EXPECT_EQ(room_slug("!!!").substr(0, 6), "room__");
  // Both titles reduce to the stem "A_B". Only the hash suffix, taken from the untrimmed title,
  // keeps the two slugs apart.
  EXPECT_NE(room_slug("A.B"), room_slug("A,B"));
  EXPECT_EQ(room_slug("A.B").substr(0, 5), "A_B__");
  std::string long_title(50, 'k');
  // The 50-character title is cut to 40 before the "__" separator. The expected value borrows the
  // hash part from the slug itself, because only the prefix is under test.
  EXPECT_EQ(room_slug(long_title), std::string(40, 'k') + "__" + room_slug(long_title).substr(42));
  EXPECT_NE(room_slug(" x"), room_slug("x"));  // the hash is of the untrimmed title
}

// The second ingest reads the same bytes, so the content hash matches and no export row or message
// is added. The results are compared as compact text, so the duplicate result has exactly these
// keys and, unlike the first, carries no skipped_lines.
TEST_F(IngestTest, SameFileTwiceIsOneExport) {
  auto path = file("a.txt", dated_export("방", {"2:03, 민수 : 안녕", "2:04, 지영 : 반가워"}));
  Json first = ingest(path);
  EXPECT_EQ(first["duplicate_export"], false);
  EXPECT_EQ(first["inserted_messages"], 2);
  EXPECT_EQ(first["skipped_lines"], 1);
  Json second = ingest(path);
  EXPECT_EQ(dump_compact(second), dump_compact(Json{{"ok", true},
                                                    {"duplicate_export", true},
                                                    {"room_id", first["room_id"]},
                                                    {"slug", first["slug"]},
                                                    {"title", "방"},
                                                    {"export_id", first["export_id"]},
                                                    {"inserted_messages", 0},
                                                    {"parsed_messages", 2}}));
  EXPECT_EQ(scalar(dir_.path(), "SELECT COUNT(*) FROM exports"), 1);
  EXPECT_EQ(scalar(dir_.path(), "SELECT COUNT(*) FROM messages"), 2);
}

TEST_F(IngestTest, NewerExportAddsOnlyNewMessages) {
  std::vector<std::string> lines;
  // One line per minute from 1:00, each with a numbered body, so all 900 fingerprints differ.
  for (int i = 0; i < 900; ++i) {
    lines.push_back(std::to_string(1 + i / 60) + ":" + (i % 60 < 10 ? "0" : "") +
                    std::to_string(i % 60) + ", 민수 : 메시지 " + std::to_string(i));
  }
  Json old_result = ingest(file("old.txt", dated_export("팀", lines)));
  // Five more lines from another sender, at 11:50 to 11:54. They share a body but differ in time,
  // so each has its own fingerprint.
  for (int i = 0; i < 5; ++i) lines.push_back("11:5" + std::to_string(i) + ", 지영 : 새 소식");
  Json new_result = ingest(file("new.txt", dated_export("팀", lines)));
  EXPECT_EQ(new_result["inserted_messages"], 5);
  EXPECT_EQ(new_result["parsed_messages"], 905);
  // The messages stay tied to the export that first brought them; the newer export is credited
  // only with the five it added.
  EXPECT_EQ(scalar(dir_.path(), "SELECT COUNT(*) FROM messages WHERE source_export_id = " +
                                    dump_compact(old_result["export_id"])),
            900);
  EXPECT_EQ(scalar(dir_.path(), "SELECT COUNT(*) FROM messages WHERE source_export_id = " +
                                    dump_compact(new_result["export_id"])),
            5);
  // New messages get higher ids than everything before them.
  EXPECT_EQ(scalar(dir_.path(), "SELECT MIN(id) FROM messages WHERE sender = '지영'"), 901);
}

// The first two lines match in minute, sender and body, so they share one fingerprint and one is
// dropped. The 2:04 line differs in time and is kept: 3 parsed, 2 inserted.
TEST_F(IngestTest, RepeatedMessageInSameMinuteIsStoredOnce) {
  Json r = ingest(file("a.txt", dated_export("방", {"2:03, 민수 : ㅋㅋ", "2:03, 민수 : ㅋㅋ",
                                                    "2:04, 민수 : ㅋㅋ"})));
  EXPECT_EQ(r["parsed_messages"], 3);
  EXPECT_EQ(r["inserted_messages"], 2);
}

// A new title gives a new slug and so a new room, and the same message is stored again because
// fingerprints are unique only within a room. The title hint then routes a third file into room 2,
// whatever title that file carries.
TEST_F(IngestTest, RetitledRoomBecomesSecondRoomAndTitleHintWins) {
  ingest(file("a.txt", dated_export("옛 이름", {"2:03, 민수 : 안녕"})));
  Json r = ingest(file("b.txt", dated_export("새 이름", {"2:03, 민수 : 안녕"})));
  EXPECT_EQ(r["room_id"], 2);
  EXPECT_EQ(r["inserted_messages"], 1);
  Json hinted = ingest(file("c.txt", dated_export("무시됨", {"2:05, 민수 : 안녕"})), "새 이름");
  EXPECT_EQ(hinted["room_id"], 2);
  EXPECT_EQ(hinted["title"], "새 이름");
}

// The trailing line that cannot be parsed does not count toward message_count. The path is passed
// with a "." component, but the stored form is the canonical one.
TEST_F(IngestTest, StoresCanonicalPathSizeAndTimes) {
  auto path = file("a.txt", dated_export("방", {"2:03, 민수 : 안녕"}) + "알 수 없는 줄\n");
  ingest(dir_ / "." / "a.txt");
  auto c = open_archive_readonly(dir_.path());
  auto s = c->prepare(
      "SELECT e.path, e.byte_size, e.message_count, m.sent_at, m.fingerprint "
      "FROM exports e JOIN messages m ON m.source_export_id = e.id");
  ASSERT_TRUE(*s->step());
  EXPECT_EQ(s->column_text(0), path_text(std::filesystem::canonical(path)));
  EXPECT_EQ(s->column_int(1), static_cast<std::int64_t>(std::filesystem::file_size(path)));
  EXPECT_EQ(s->column_int(2), 1);
  EXPECT_EQ(s->column_text(3), "2024-01-05 14:03:00");
  // SHA-256 of "2024-01-05T14:03:00|민수|안녕".
  EXPECT_EQ(s->column_text(4), "a7c7597cde6fc406cd9689211dec136dac90be8d17ff28c0dbe1c9424b9538f5");
}

// The text an export row keeps names the file absolutely and plainly, whatever form the path came
// in, also for a file not yet written (the inbox records its snapshot before renaming it there).
TEST_F(IngestTest, StoredPathIsThePlainAbsoluteName) {
  const std::filesystem::path base = std::filesystem::canonical(dir_.path());
  write_text(dir_ / "a.txt", "x");
  const std::filesystem::path korean = path_from_text("대화 모음") / path_from_text("가족방.txt");
  write_text(dir_.path() / korean, "x");
  // Deep enough that Windows needs its long form for it.
  std::filesystem::path deep = "deep";
  // A "deep" folder plus five 60-character components goes past the classic 260-character Windows
  // path limit.
  for (int i = 0; i < 5; ++i) deep /= std::string(60, 'd');
  write_text(dir_.path() / deep / "b.txt", "x");
  struct Case {
    std::string given;
    std::filesystem::path expected;  // under `base`
  };
  // The second case names a folder that does not exist and a file that is not yet written; ".."
  // must still fold away to a name directly under base.
  std::vector<Case> cases = {
      {path_text(dir_.path() / "." / "a.txt"), "a.txt"},
      {path_text(dir_.path() / "later" / ".." / "not-yet.txt"), "not-yet.txt"},
      {path_text(dir_.path() / korean), korean},
      {path_text(dir_.path() / deep / "b.txt"), deep / "b.txt"},
  };
#ifdef _WIN32
  // The long form, as Windows hands out long paths: the row keeps the plain name.
  for (const std::filesystem::path& name :
       {std::filesystem::path("new.txt"), std::filesystem::path("a.txt"), korean, deep / "b.txt"}) {
    // The prefix written here is the four characters \\?\, which is the Windows long form.
    cases.push_back({"\\\\?\\" + path_text(dir_.path() / name), name});
  }
#else
  // "link" points at the "deep" folder, so the path through it must resolve to the real location
  // under "deep".
  std::filesystem::create_directory_symlink(dir_.path() / "deep", dir_.path() / "link");
  cases.push_back({path_text(dir_.path() / "link" / deep.lexically_relative("deep") / "b.txt"),
                   deep / "b.txt"});
#endif
  for (const Case& c : cases) {
    EXPECT_EQ(stored_export_path(path_from_text(c.given)), path_text(base / c.expected)) << c.given;
  }
  // And ingest records that form.
  ingest(path_from_text(cases.back().given));
  auto c = open_archive_readonly(dir_.path());
  auto s = c->prepare("SELECT path FROM exports");
  ASSERT_TRUE(*s->step());
  EXPECT_EQ(s->column_text(0), path_text(base / cases.back().expected));
}

TEST_F(IngestTest, UnreadableFileIsAnErrorAndStoresNothing) {
  auto result = ingest_export(dir_.path(), dir_ / "missing.txt", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("missing.txt"), std::string::npos);
  // No database file appears, so reading the export fails before the archive is ever opened.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "murmel.db"));
}

TEST_F(IngestTest, FailedStatementRollsBackWholeIngest) {
  {
    // The connection lives only in this block, so it is closed before the ingest runs.
    auto c = open_archive(dir_.path());
    ASSERT_TRUE(
        c->exec("CREATE TRIGGER boom BEFORE INSERT ON messages WHEN NEW.body = 'boom' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  // The first message, the room and the export are written before the trigger refuses "boom".
  // Empty tables afterwards prove it all happened in one rolled-back transaction, and the error
  // text is the trigger's own.
  auto result = ingest_export(
      dir_.path(), file("a.txt", dated_export("방", {"2:03, 민수 : 안녕", "2:04, 민수 : boom"})),
      std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "refused");
  for (const char* table : {"rooms", "exports", "messages"}) {
    EXPECT_EQ(scalar(dir_.path(), std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
}

TEST_F(IngestTest, PreviewIsLinkedToTheMessageThatReplacesIt) {
  // The preview arrives at 14:06, three minutes after the 14:03 message. Its text without the
  // trailing ellipsis begins the message body.
  add_preview("2024-01-05 14:06:00", "방", "민수", "안녕하세요 오늘…");
  Json r =
      ingest(file("a.txt", dated_export("방", {"2:03, 민수 : 안녕하세요 오늘 회의는 3시입니다"})));
  EXPECT_EQ(r["replaced_notifications"], 1);
  EXPECT_EQ(linked("안녕하세요 오늘…"), 1);
  // A second ingest links nothing new.
  Json again = ingest(file(
      "b.txt",
      dated_export("방", {"2:03, 민수 : 안녕하세요 오늘 회의는 3시입니다", "2:09, 민수 : 끝"})));
  // The already linked notification is not counted again, and the new 2:09 message matches no
  // preview.
  EXPECT_EQ(again["replaced_notifications"], 0);
}

TEST_F(IngestTest, PreviewMatchingRules) {
  // Messages 1–5 of room 방 (times 14:00, 14:10, 14:20, 14:30 and one without a time).
  std::string text = dated_export("방", {"2:00, 민수 : 같은 말", "2:10, 민수 : 같은 말 또",
                                         "2:20, 민수 : 같은 말 셋", "2:30, 지영 : 다른 사람"});
  // February 30 does not exist, so this fifth message is stored without a time and can never be a
  // time-based match.
  text += "2024년 2월 30일 오후 3:00, 민수 : 시간 없는 말\n";
  struct Case {
    const char* received_at;
    std::optional<std::string> room;
    const char* sender;
    const char* preview;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"2024-01-05 14:04:00", "방", "민수", "같은 말..", 1},  // nearest: 4 min vs 6 min
      {"2024-01-05 14:05:00", "방", "민수", "같은 말 ", 1},   // tie at 5 min: lowest id
      {"2024-01-05 14:14:00", "방", "민수", "같은", 2},       // 4 min from 2, 6 from 3
      {"2024-01-05 14:30:01", "방", "민수", "같은 말 셋…", std::nullopt},  // 601 s away
      {"2024-01-05 14:30:00", "방", "민수", "같은 말 셋", 3},              // exactly 600 s away
      {"2024-01-05 14:30:00", "방", "민수", "다른", std::nullopt},         // wrong sender's text
      {"2024-01-05 15:00:00", "방", "민수", "시간 없는", std::nullopt},    // message has no time
      {"2024-01-05 14:00:00", "방", "민수", "… .", std::nullopt},          // empty after trimming
      {"2024-01-05 14:30:00", std::nullopt, "방", "x", std::nullopt},      // one-to-one, no match
      {"2024-01-05 14:00:00", "다른 방", "민수", "같은 말", std::nullopt},
  };
  // All previews are in place before the single ingest, so they compete for the same five
  // messages.
  for (const auto& c : cases) add_preview(c.received_at, c.room, c.sender, c.preview);
  Json r = ingest(file("a.txt", text));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preview);
    EXPECT_EQ(linked(c.preview), c.expected);
  }
  // Four previews are linked: two to message 1 and one each to messages 2 and 3. Several
  // notifications may therefore point at one message.
  EXPECT_EQ(r["replaced_notifications"], 4);
}

TEST_F(IngestTest, OneToOnePreviewMatchesWhenSenderIsTheRoom) {
  // With no room, the sender name stands in for the room and must equal the room title "민수".
  add_preview("2024-01-05 14:01:00", std::nullopt, "민수", "오늘 저녁");
  Json r = ingest(file("a.txt", dated_export("민수", {"2:00, 민수 : 오늘 저녁 어때"})));
  EXPECT_EQ(r["replaced_notifications"], 1);
}

}  // namespace
}  // namespace murmel

namespace murmel {
namespace {

TEST_F(IngestTest, ReadersDuringAnIngestSeeTheOldOrTheNewState) {
  std::vector<std::string> lines;
  for (int i = 0; i < 20000; ++i) {
    // Hours cycle through 1 to 11, senders through 사람0 to 사람4, and each body carries its index, so
    // all 20000 lines differ.
    lines.push_back(std::to_string(1 + (i / 60) % 11) + ":" + (i % 60 < 10 ? "0" : "") +
                    std::to_string(i % 60) + ", 사람" + std::to_string(i % 5) + " : 본문 " +
                    std::to_string(i));
  }
  ingest(file("first.txt", dated_export("방", {"1:00, 가 : 처음"})));
  auto big = file("big.txt", dated_export("큰 방", lines));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; round < 3; ++round) {
      // Each round passes a different title hint, so each round targets a room of its own.
      auto r = ingest_export(dir_.path(), big, "큰 방 " + std::to_string(round));
      EXPECT_TRUE(r) << r.error();
    }
    done = true;
  });
  int reads = 0;
  while (!done.load()) {
    Json stats = archive_stats(dir_.path());
    ASSERT_EQ(stats["ok"], true) << stats.dump();
    std::int64_t messages = stats["messages"];
    // Any count other than the first message plus a whole multiple of the 20000-line export would
    // mean a reader saw part of an ingest's transaction.
    EXPECT_TRUE(messages == 1 || messages == 1 + 20000 || messages == 1 + 40000 ||
                messages == 1 + 60000)
        << messages;
    Json rooms = list_rooms(dir_.path());
    ASSERT_EQ(rooms["ok"], true) << rooms.dump();
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0);
}

TEST_F(IngestTest, WaitsForAnotherWritersLockInsteadOfFailing) {
  ingest(file("first.txt", dated_export("방", {"1:00, 가 : 처음"})));
  std::atomic<bool> locked{false};
  std::thread other([&] {
    // Another program (a capture pass, a second app) writing at the same moment.
    auto c = open_archive(dir_.path());
    ASSERT_TRUE(c);
    // BEGIN IMMEDIATE takes the write lock at once and holds it for 300 ms, so the ingest below
    // starts while the lock is still held.
    ASSERT_TRUE(c->exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(
        c->exec("INSERT INTO notifications (received_at, sender, preview, source, "
                "source_key) VALUES ('2024-01-05 14:00:00', '가', '미리보기', 't', 'k')"));
    locked = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(c->exec("COMMIT"));
  });
  while (!locked.load()) std::this_thread::yield();
  auto result = ingest_export(
      dir_.path(), file("second.txt", dated_export("방", {"1:01, 가 : 둘"})), std::nullopt);
  other.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["inserted_messages"], 1);
  EXPECT_EQ(scalar(dir_.path(), "SELECT COUNT(*) FROM messages"), 2);
  // The single notification shows the other connection's commit landed as well, and was not lost
  // to the ingest.
  EXPECT_EQ(scalar(dir_.path(), "SELECT COUNT(*) FROM notifications"), 1);
}

// Set in the child process that IngestsOfTwoProcessesAllLand starts from this same test program:
// the data folder it ingests into.
constexpr const char* kChildIngestVariable = "MURMEL_TEST_INGEST_CHILD";
constexpr int kIngestsEach = 30;

// `count` exports of `room` ingested one after another, each holding one message more than the one
// before; false unless each one added exactly that message.
bool ingest_growing_room(const std::filesystem::path& data, const std::string& room,
                         const std::string& file_prefix, int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    lines.push_back("3:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ", 민수 : " + room +
                    " " + std::to_string(i));
    // The bytes are passed directly and the file is never written; the path only names the export
    // row.
    auto result = ingest_export(data, data / (file_prefix + std::to_string(i) + ".txt"),
                                dated_export(room, lines), std::nullopt);
    if (!result) {
      ADD_FAILURE() << result.error();
      return false;
    }
    // A count other than one returns false without recording a failure of its own; the caller's
    // expectation reports it.
    if ((*result)["inserted_messages"] != 1) return false;
  }
  return true;
}

// Two programs writing one archive at the same moment (the app and the command-line tool): each
// waits for the other's lock on the file, and every ingest of both lands.
TEST_F(IngestTest, IngestsOfTwoProcessesAllLand) {
  // In the child process the variable names the data folder. It runs its half and leaves through
  // std::_Exit, which skips destructors and exit handlers, so its only report is the exit code.
  if (auto folder = platform::env_text(kChildIngestVariable)) {
    const bool all =
        ingest_growing_room(path_from_text(*folder), "다른 프로그램", "other-", kIngestsEach);
    std::_Exit(all ? 0 : 1);
  }
  ASSERT_TRUE(open_archive(dir_.path()));
  std::vector<std::string> environment = platform::current_environment();
  environment.push_back(std::string(kChildIngestVariable) + "=" + path_text(dir_.path()));
  // The child runs this same program, filtered to this one test, with the variable added to the
  // inherited environment.
  auto child = platform::ChildProcess::start(
      {.program = platform::own_executable_path(),
       .args = {"--gtest_filter=IngestTest.IngestsOfTwoProcessesAllLand"},
       .environment = environment,
       .working_folder = {}});
  ASSERT_TRUE(child) << child.error();
  // This one starts once the other is writing, so that the two overlap.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits until the child's first export row is visible, for at most 60 seconds, so that both
  // loops run at the same time.
  while (scalar(dir_.path(), "SELECT COUNT(*) FROM exports") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ingest_growing_room(dir_.path(), "이 프로그램", "this-", kIngestsEach));
  EXPECT_EQ((*child)->wait(), 0) << (*child)->error_output();
  // Each side ingests 30 exports, and each export adds exactly one message, into one room per
  // side.
  EXPECT_EQ(scalar(dir_.path(), "SELECT COUNT(*) FROM exports"), 2 * kIngestsEach);
  EXPECT_EQ(scalar(dir_.path(), "SELECT COUNT(*) FROM messages"), 2 * kIngestsEach);
  EXPECT_EQ(scalar(dir_.path(), "SELECT COUNT(DISTINCT room_id) FROM messages"), 2);
}

}  // namespace
}  // namespace murmel
