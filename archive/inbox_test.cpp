/*
 * Tests for run_inbox_pass and pending_count, run against a fresh temporary data folder. Files
 * dropped into its inbox folder are expected to be taken in path order and ingested into the
 * archive. Each is then copied to rooms/<slug>/snapshots and moved to inbox/processed under a
 * timestamped name, or set aside with a reason. The fixture pins the clock, so every timestamp in
 * file names and state files is known in advance. Each test builds the folder, runs one or more
 * passes, then checks the returned JSON, the files left on disk and the archive's rows.
 */
#include "archive/inbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#ifdef _WIN32
#include "platform/win32/test_support.h"
#else
#include <sys/stat.h>
#endif

#include "archive/database.h"
#include "archive/ingest.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/file.h"
#include "platform/hash.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// An export with a title line, a saved-date line, a date divider and two bracketed messages; the
// tests expect it to ingest as two messages in a room titled by its first line.
const std::string kExport =
    "개발팀 님과 카카오톡 대화\n저장한 날짜 : 2024-01-05 18:00:00\n\n"
    "--------------- 2024년 1월 5일 금요일 ---------------\n"
    "[민수] [오후 2:03] 안녕하세요\n[지영] [오후 2:04] 네 안녕하세요\n";

// The path a pass document names as UTF-8 text.
std::filesystem::path path_named(const Json& text) {
  // Reported paths are UTF-8 text, so they go back through path_from_text rather than the narrow
  // std::filesystem::path constructor, which on Windows reads bytes in the local code page and
  // would garble Korean names.
  return path_from_text(text.get<std::string>());
}

class InboxTest : public ::testing::Test {
 protected:
  // Every expected name derives from this instant: the processed prefix 20240105T050309_, the
  // snapshot 2024-01-05T05-03-09.txt and inbox_state's 2024-01-05T05:03:09+00:00.
  void SetUp() override {
    // 2024-01-05 05:03:09 UTC.
    set_clock_for_testing(std::chrono::system_clock::from_time_t(1704430989));
  }
  // Clearing the override keeps the pinned time from leaking into later tests in the same process.
  void TearDown() override { set_clock_for_testing(std::nullopt); }
  std::filesystem::path inbox() const { return dir_ / "inbox"; }
  void drop(const std::string& name, const std::string& text) {
    // The name goes through path_from_text so names with Korean text or spaces reach the disk
    // spelled as given.
    write_text(inbox() / path_from_text(name), text);
  }
  // A zero settle time lets a file written a moment ago be taken at once instead of being reported
  // as still_writing.
  Json pass() { return run_inbox_pass(dir_.path(), {.settle = {}}); }
  // Uses EXPECT_TRUE rather than ASSERT_TRUE because gtest's ASSERT macros can only be used in
  // functions returning void.
  std::int64_t message_count() {
    auto c = open_archive_readonly(dir_.path());
    auto s = c->prepare("SELECT COUNT(*) FROM messages");
    EXPECT_TRUE(*s->step());
    return s->column_int(0);
  }
  // A fresh folder per test, so no test sees another's archive, inbox or state files.
  TempDir dir_;
};

// Only .txt files count, whatever the case of the extension, and they are handled in byte order of
// their names: 'A' (0x41) sorts before 'b' (0x62), so A.TXT is results[0].
TEST_F(InboxTest, HandlesTxtFilesInPathOrderAndFilesThemAway) {
  drop("b.txt", kExport);
  // A second export layout: a title line, a blank line, then messages written as a full date and
  // time, a sender, a colon and the text.
  drop("A.TXT", "다른 방\n\n2024년 1월 5일 오후 2:03, 민수 : 안녕\n");
  drop("c.log", kExport);
  // c.log is not counted, so only the two .txt files are pending.
  EXPECT_EQ(pending_count(dir_.path()), 2);

  Json result = pass();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["mode"], "inbox");
  EXPECT_EQ(result["inbox"], path_text(inbox()));
  EXPECT_EQ(result["processed"], 2);
  EXPECT_EQ(result["hint"],
            "카톡에서 Ctrl+S로 저장한 txt를 이 폴더에 넣으면 포커스 없이 DB에 쌓입니다.");
  ASSERT_EQ(result["results"].size(), 2u);
  const Json& a = result["results"][0];
  EXPECT_EQ(a["file"], "A.TXT");
  const Json& b = result["results"][1];
  EXPECT_EQ(b["file"], "b.txt");
  EXPECT_EQ(b["skipped"], false);
  EXPECT_EQ(b["room"], "개발팀 님과 카카오톡 대화");
  const std::string slug = room_slug("개발팀 님과 카카오톡 대화");
  const std::filesystem::path room = dir_ / "rooms" / path_from_text(slug);
  // The snapshot is named after the pinned clock and sits under the room's folder, which is named
  // by room_slug of the title.
  EXPECT_EQ(b["snapshot"], path_text(room / "snapshots" / "2024-01-05T05-03-09.txt"));
  // The processed name joins the compact timestamp, the room's slug and the original file name
  // with underscores.
  EXPECT_EQ(b["processed_as"], path_text(inbox() / "processed" /
                                         path_from_text("20240105T050309_" + slug + "_b.txt")));
  EXPECT_EQ(b["ingest"]["inserted_messages"], 2);
  EXPECT_EQ(read_text(path_named(b["snapshot"])), kExport);
  EXPECT_TRUE(std::filesystem::exists(path_named(b["processed_as"])));
  EXPECT_TRUE(std::filesystem::exists(inbox() / "c.log"));
  EXPECT_EQ(pending_count(dir_.path()), 0);

  // Comparing compact dumps makes any extra, missing or changed key in meta.json fail the test.
  Json meta = platform::read_json_object_file(room / "meta.json");
  EXPECT_EQ(dump_compact(meta), dump_compact(Json{{"title", "개발팀 님과 카카오톡 대화"},
                                                  {"slug", slug},
                                                  {"created_at", "2024-01-05T05-03-09"}}));
  Json state = platform::read_json_object_file(room / "state.json");
  EXPECT_EQ(state["last_status"], "inbox_ok");
  EXPECT_EQ(state["source"], "inbox");
  EXPECT_EQ(state["updated_at"], "2024-01-05T05-03-09");
  EXPECT_EQ(dump_compact(state["last_ingest"]), dump_compact(b["ingest"]));
  // inbox_state.json uses an ISO time with colons and an offset, unlike the hyphenated times in
  // file names, and records one hash per file taken.
  Json inbox_state = platform::read_json_object_file(dir_ / "inbox_state.json");
  EXPECT_EQ(inbox_state["updated_at"], "2024-01-05T05:03:09+00:00");
  EXPECT_EQ(inbox_state["processed_hashes"].size(), 2u);
}

// Duplicates are recognised by content, not by name: the copy is moved to processed with "dup"
// where a slug would be, and the archive still holds just two messages.
TEST_F(InboxTest, SameContentAgainIsADuplicateUnderAnyName) {
  drop("a.txt", kExport);
  pass();
  drop("copy of a.txt", kExport);
  Json result = pass();
  EXPECT_EQ(dump_compact(result["results"]),
            R"([{"file":"copy of a.txt","skipped":true,"reason":"duplicate_hash"}])");
  EXPECT_EQ(result["processed"], 0);
  EXPECT_TRUE(std::filesystem::exists(inbox() / "processed/20240105T050309_dup_copy of a.txt"));
  EXPECT_EQ(message_count(), 2);
}

// A symbolic link at `link`; false where the system makes none (Wine 8 does not).
bool make_link(const std::filesystem::path& target, const std::filesystem::path& link) {
#ifdef _WIN32
  // Only this branch can return false; on POSIX create_symlink throws on failure instead.
  return platform::win32_testing::make_symbolic_link(target, link);
#else
  std::filesystem::create_symlink(target, link);
  return true;
#endif
}

// A directory, a symbolic link and a FIFO are each reported as not_a_regular_file, in name order,
// and none creates an archive or a room.
TEST_F(InboxTest, OnlyRegularFilesAreTakenAndNothingIsFollowed) {
  // A private file outside the inbox that reads as an export: a link to it must not archive it.
  write_text(dir_ / "private/secret.txt", kExport);
  std::filesystem::create_directories(inbox() / "folder.txt");
  std::string expected = R"([{"file":"folder.txt","skipped":true,"reason":"not_a_regular_file"})";
  // The link points at a file outside the inbox that would ingest as a valid export, so taking it
  // would import private data.
  const bool linked = make_link(dir_ / "private/secret.txt", inbox() / "link.txt");
  if (linked) expected += R"(,{"file":"link.txt","skipped":true,"reason":"not_a_regular_file"})";
#ifndef _WIN32
  // A FIFO named .txt: opening it for reading would block until some writer appeared, so the pass
  // must reject it without opening it.
  ASSERT_EQ(::mkfifo((inbox() / "pipe.txt").c_str(), 0600), 0);
  expected += R"(,{"file":"pipe.txt","skipped":true,"reason":"not_a_regular_file"})";
#endif
  Json result = pass();
  EXPECT_EQ(dump_compact(result["results"]), expected + "]");
  EXPECT_EQ(result["ok"], true);
  if (linked) {
    EXPECT_TRUE(std::filesystem::is_symlink(inbox() / "link.txt"));
  }
  // With nothing taken, the pass creates neither the database file nor the rooms folder.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "murmel.db"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "rooms"));
}

#ifdef _WIN32
// A program still writing a file commonly holds it without sharing: the pass cannot open it, leaves
// it as "locked" and takes it once it has been let go.
TEST_F(InboxTest, FileHeldWithoutSharingIsLeftForTheNextPass) {
  drop("held.txt", kExport);
  const std::filesystem::path held = inbox() / "held.txt";
  // A share mode of 0 denies every other open, read included, for as long as this handle stays
  // open.
  HANDLE handle = CreateFileW(held.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  Json result = pass();
  // The handle is closed before any expectation is checked, so a failing check cannot leave the
  // file held for the second pass or for TempDir's cleanup.
  CloseHandle(handle);
  EXPECT_EQ(dump_compact(result["results"]),
            R"([{"file":"held.txt","skipped":true,"reason":"locked"}])");
  EXPECT_EQ(pending_count(dir_.path()), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "rooms"));

  result = pass();
  EXPECT_EQ(result["processed"], 1);
  EXPECT_EQ(message_count(), 2);
}
#endif

// With a 30-second settle time and no waiting allowed, a file written a moment ago is reported as
// still_writing and left pending.
TEST_F(InboxTest, FileStillBeingWrittenIsLeftUntilItSettles) {
  drop("download.txt", kExport);
  Json result = run_inbox_pass(dir_.path(), {.settle = std::chrono::seconds(30)});
  EXPECT_EQ(dump_compact(result["results"]),
            R"([{"file":"download.txt","skipped":true,"reason":"still_writing"}])");
  EXPECT_EQ(pending_count(dir_.path()), 1);
  // Waiting is allowed: the pass takes it once it has been quiet for the settle time.
  result = run_inbox_pass(dir_.path(), {.settle = std::chrono::milliseconds(300),
                                        .wait_for_settle = std::chrono::seconds(20)});
  EXPECT_EQ(result["processed"], 1);
  EXPECT_EQ(message_count(), 2);
}

// The file is renamed away 100 ms in, while the pass is still waiting out its 1.5-second settle
// time; the pass is expected to report it as vanished and still return ok.
TEST_F(InboxTest, FileMovedAwayMeanwhileIsVanished) {
  drop("moving.txt", kExport);
  // Captures by reference, so join must run before the fixture's members go out of scope.
  std::thread mover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::filesystem::rename(inbox() / "moving.txt", dir_ / "elsewhere.txt");
  });
  Json result = run_inbox_pass(dir_.path(), {.settle = std::chrono::milliseconds(1500),
                                             .wait_for_settle = std::chrono::seconds(20)});
  mover.join();
  EXPECT_EQ(dump_compact(result["results"]),
            R"([{"file":"moving.txt","skipped":true,"reason":"vanished"}])");
  EXPECT_EQ(result["ok"], true);
}

TEST_F(InboxTest, FilesThatAreNotExportsAreSetAsideWithTheirReason) {
  // UTF-16 as some editors save it: little-endian with its byte-order mark.
  std::u16string utf16 =
      u"\uFEFF개발팀 님과 카카오톡 대화\n저장한 날짜 : 2024-01-05 18:00:00\n\n"
      u"--------------- 2024년 1월 5일 금요일 ---------------\n"
      u"[민수] [오후 2:03] 안녕하세요 😀\n";
  // Writes each UTF-16 unit low byte first. The emoji lies outside the Basic Multilingual Plane,
  // so the u"" literal already holds it as two surrogate units, each written the same way.
  std::string utf16le;
  for (char16_t unit : utf16) {
    utf16le += static_cast<char>(unit & 0xFF);
    utf16le += static_cast<char>(unit >> 8);
  }
  // A big-endian byte-order mark followed by ASCII text, each character preceded by a zero byte:
  // valid UTF-16 that is still not an export.
  std::string utf16be_noise = "\xFE\xFF";
  for (char c : std::string("no chat here")) utf16be_noise += std::string{'\0', c};
  drop("utf16.txt", utf16le);
  drop("utf16-noise.txt", utf16be_noise);
  drop("notes.txt", "그냥 메모입니다\n내보내기가 아닌 파일\n");
  // The literal is split after \x7F because hex escapes are greedy and would otherwise absorb the
  // following E and F. The explicit length of 10 keeps the embedded NUL bytes, which the const
  // char* constructor would stop at.
  drop("binary.txt", std::string("\x7F"
                                 "ELF\x02\x01\x01\0\0\0",
                                 10));
  drop("header-only.txt", "빈 방 님과 카카오톡 대화\n저장한 날짜 : 2024-01-05 18:00:00\n");
  {
    // Sparse: 2 GiB and one byte without writing them.
    std::filesystem::path huge = inbox() / "huge.txt";
    write_text(huge, "x");
    // (2 << 30) + 1 = 2147483649 bytes, one byte over 2 GiB.
    std::filesystem::resize_file(huge, (std::uintmax_t{2} << 30) + 1);
  }
  Json result = pass();
  std::map<std::string, Json> by_file;
  for (const auto& entry : result["results"]) by_file[entry["file"]] = entry;
  // Six files in all: four set aside with a reason, plus utf16.txt and header-only.txt, which are
  // taken.
  ASSERT_EQ(by_file.size(), 6u);
  for (const auto& [file, reason] :
       std::vector<std::pair<std::string, std::string>>{{"utf16-noise.txt", "not_an_export"},
                                                        {"notes.txt", "not_an_export"},
                                                        {"binary.txt", "not_an_export"},
                                                        {"huge.txt", "too_large"}}) {
    SCOPED_TRACE(file);
    const Json& entry = by_file[file];
    EXPECT_EQ(entry["skipped"], true);
    EXPECT_EQ(entry["reason"], reason);
    // Files set aside are also moved into processed, with the reason where a taken file would have
    // its slug.
    EXPECT_EQ(entry["processed_as"],
              path_text(inbox() / "processed" /
                        path_from_text("20240105T050309_" + reason + "_" + file)));
  }
  EXPECT_EQ(result["processed"], 2);
  // The UTF-16 file is decoded and ingested as one message; a header with no messages is still
  // taken and creates its room.
  EXPECT_EQ(by_file["utf16.txt"]["ingest"]["inserted_messages"], 1);
  EXPECT_EQ(by_file["header-only.txt"]["ingest"]["parsed_messages"], 0);
  auto c = open_archive_readonly(dir_.path());
  // Rooms are listed in the order they were created: header-only.txt sorts before utf16.txt, so
  // its room comes first. Only utf16.txt added a message, so one step reads it.
  auto s = c->prepare("SELECT (SELECT group_concat(title, '|') FROM rooms), body FROM messages");
  ASSERT_TRUE(*s->step());
  EXPECT_EQ(s->column_text(0), "빈 방 님과 카카오톡 대화|개발팀 님과 카카오톡 대화");
  EXPECT_EQ(s->column_text(1), "안녕하세요 😀");
  // The snapshot is the UTF-8 text that was ingested.
  EXPECT_TRUE(read_text(path_named(by_file["utf16.txt"]["snapshot"]))
                  .starts_with("개발팀 님과 카카오톡 대화\n"));
  EXPECT_EQ(pending_count(dir_.path()), 0);
}

// When the first line is empty or is itself a message, the room is titled from the file name
// without its extension, and that first line is still counted as a message.
TEST_F(InboxTest, TitleFallsBackToFileNameWithoutLosingMessages) {
  struct Case {
    const char* name;
    std::string text;
    const char* room;
    int messages;
  };
  // dated-first checks that the first line is not lost (2 messages). dotted-first adds a UTF-8
  // byte-order mark and a dotted date layout. ".txt" has an empty stem, so its expected title is
  // "room".
  const Case cases[] = {
      {"empty-first.txt", "\n2024년 1월 5일 오후 2:03, 민수 : 하나\n", "empty-first", 1},
      {"dated-first.txt",
       "2024년 1월 5일 오후 2:03, 민수 : 첫 줄도 메시지\n2024년 1월 5일 오후 2:04, 민수 : 둘\n",
       "dated-first", 2},
      {"dotted-first.txt",
       "\xEF\xBB\xBF"
       "2024. 1. 5. 오후 2:03, 민수 : 점 형식\n",
       "dotted-first", 1},
      // A name that is only the extension is counted and taken like any other.
      {".txt", "2024년 1월 5일 오후 2:05, 민수 : 이름 없는 파일\n", "room", 1},
  };
  for (const auto& c : cases) drop(c.name, c.text);
  EXPECT_EQ(pending_count(dir_.path()), 4);
  Json result = pass();
  ASSERT_EQ(result["processed"], 4);
  EXPECT_EQ(pending_count(dir_.path()), 0);
  // Results are matched to cases by file name, since the pass reports them in path order, not in
  // the order of this table.
  for (const auto& entry : result["results"]) {
    const auto& c = *std::find_if(std::begin(cases), std::end(cases),
                                  [&](const Case& k) { return entry["file"] == k.name; });
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entry["room"], c.room);
    EXPECT_EQ(entry["ingest"]["ok"], true);
    EXPECT_EQ(entry["ingest"]["inserted_messages"], c.messages);
  }
}

// Korean names everywhere a path is: the data folder, the export's own name (which titles the room
// when the file's first line is a message) and so the room's folder. Each path the pass reports or
// the archive stores is UTF-8 text naming the file that holds the bytes.
TEST_F(InboxTest, KoreanFileNamesSurviveIntoTheArchive) {
  // A data folder with a Korean name and a space, so every path the pass builds passes through
  // non-ASCII text.
  const std::filesystem::path data = dir_.path() / path_from_text("카톡 자료");
  const std::string by_name = "2024년 1월 5일 오후 2:03, 민수 : 파일 이름이 방 이름\n";
  write_text(data / "inbox" / path_from_text("우리 가족 대화.txt"), by_name);
  write_text(data / "inbox" / path_from_text("내보내기 2024.TXT"), kExport);
  EXPECT_EQ(pending_count(data), 2);

  Json result = run_inbox_pass(data, {.settle = {}});
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["inbox"], path_text(data / "inbox"));
  ASSERT_EQ(result["processed"], 2);
  std::map<std::string, Json> by_file;
  for (const auto& entry : result["results"]) by_file[entry["file"]] = entry;
  struct Case {
    const char* file;
    const char* room;
    // A reference is safe here because by_name and kExport both outlive the loop.
    const std::string& bytes;
  };
  const Case cases[] = {{"우리 가족 대화.txt", "우리 가족 대화", by_name},
                        {"내보내기 2024.TXT", "개발팀 님과 카카오톡 대화", kExport}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Json& entry = by_file[c.file];
    EXPECT_EQ(entry["room"], c.room);
    // The slug is recomputed from the expected title, so this checks the processed name and the
    // room's folder name together.
    const std::string slug = room_slug(c.room);
    EXPECT_EQ(entry["processed_as"],
              path_text(data / "inbox" / "processed" /
                        path_from_text("20240105T050309_" + slug + "_" + c.file)));
    // The processed copy keeps the original bytes unchanged, even where the snapshot holds decoded
    // text.
    EXPECT_EQ(read_text(path_named(entry["processed_as"])), c.bytes);
    EXPECT_EQ(entry["snapshot"], path_text(data / "rooms" / path_from_text(slug) / "snapshots" /
                                           "2024-01-05T05-03-09.txt"));
    EXPECT_EQ(platform::read_json_object_file(data / "rooms" / path_from_text(slug) /
                                              "meta.json")["title"],
              c.room);
  }
  auto c = open_archive_readonly(data);
  // open_archive_readonly returns a Result; on failure its error text is printed with the message.
  ASSERT_TRUE(c) << c.error();
  auto s = c->prepare(
      "SELECT r.title, e.path, e.file_hash FROM exports e JOIN rooms r ON r.id = e.room_id "
      "ORDER BY r.title");
  std::vector<std::string> titles;
  while (*s->step()) {
    titles.push_back(s->column_text(0));
    // The stored path names the snapshot the pass reported.
    const std::string stored = s->column_text(1);
    // Each export row is paired with the result whose room has that row's title.
    const auto& reported = std::find_if(result["results"].begin(), result["results"].end(),
                                        [&](const Json& e) { return e["room"] == titles.back(); });
    ASSERT_NE(reported, result["results"].end());
    // equivalent compares the files themselves, so a stored path in another canonical spelling
    // still matches.
    EXPECT_TRUE(
        std::filesystem::equivalent(path_from_text(stored), path_named((*reported)["snapshot"])))
        << stored;
    // file_hash is the SHA-256 of the snapshot's contents.
    EXPECT_EQ(platform::sha256_hex(read_text(path_from_text(stored))), s->column_text(2));
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"개발팀 님과 카카오톡 대화", "우리 가족 대화"}));
}

// Two different exports of one room taken in the same second must not overwrite each other's
// snapshot.
TEST_F(InboxTest, SnapshotsOfOneRoomInTheSameSecondKeepTheirOwnBytes) {
  drop("1.txt", kExport);
  drop("2.txt", kExport + "[민수] [오후 2:05] 추가\n");
  Json result = pass();
  ASSERT_EQ(result["processed"], 2);
  auto first = result["results"][0]["snapshot"].get<std::string>();
  auto second = result["results"][1]["snapshot"].get<std::string>();
  EXPECT_NE(first, second);
  // The later snapshot gets "-2" before the extension.
  EXPECT_TRUE(second.ends_with("2024-01-05T05-03-09-2.txt")) << second;
  EXPECT_EQ(read_text(path_from_text(first)), kExport);
  // Each export row points at the bytes it was made from.
  auto c = open_archive_readonly(dir_.path());
  auto s = c->prepare("SELECT path, file_hash FROM exports ORDER BY id");
  while (*s->step())
    EXPECT_EQ(platform::sha256_hex(read_text(path_from_text(s->column_text(0)))),
              s->column_text(1));
}

// Names of the files directly inside any snapshots folder under rooms, sorted so they compare
// stably.
std::vector<std::string> snapshot_folder(const std::filesystem::path& data) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads make a missing rooms folder yield an empty list instead of throwing;
  // the loop ends at the first error.
  for (std::filesystem::recursive_directory_iterator it(data / "rooms", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().parent_path().filename() == "snapshots") {
      names.push_back(path_text(it->path().filename()));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A file of 4096 'x' bytes in place of murmel.db, so opening the archive fails.
TEST_F(InboxTest, FailedIngestLeavesTheFileForTheNextPass) {
  // An archive that cannot be opened: every ingest fails until it is repaired.
  write_text(dir_ / "murmel.db", std::string(4096, 'x'));
  drop("a.txt", kExport);
  Json result = pass();
  EXPECT_EQ(result["ok"], false);
  // "not a database" is part of SQLite's error text for a file that is not a database.
  EXPECT_NE(result["error"].get<std::string>().find("not a database"), std::string::npos);
  EXPECT_EQ(result["processed"], 0);
  const Json& entry = result["results"][0];
  EXPECT_EQ(entry["skipped"], true);
  EXPECT_EQ(entry["reason"], "ingest_failed");
  // The entry repeats the pass's error, and the file stays in the inbox rather than being moved.
  EXPECT_EQ(entry["error"], result["error"]);
  EXPECT_EQ(pending_count(dir_.path()), 1);
  // No snapshot is left behind for an export that was not ingested.
  EXPECT_EQ(snapshot_folder(dir_.path()), std::vector<std::string>{});
  const auto room = dir_ / "rooms" / path_from_text(room_slug("개발팀 님과 카카오톡 대화"));
  // The room's folder and state.json exist even though the ingest failed, with the status recorded
  // as inbox_error.
  Json state = platform::read_json_object_file(room / "state.json");
  EXPECT_EQ(state["last_status"], "inbox_error");
  EXPECT_EQ(state["last_error"], result["error"]);
  // The hash is not recorded, so the retry below is not treated as a duplicate.
  EXPECT_EQ(platform::read_json_object_file(dir_ / "inbox_state.json")["processed_hashes"],
            Json::array());

  // Removing the bad file lets the next pass create a fresh archive and take the file that was
  // left.
  std::filesystem::remove(dir_ / "murmel.db");
  result = pass();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["processed"], 1);
  EXPECT_EQ(message_count(), 2);
  EXPECT_EQ(snapshot_folder(dir_.path()), std::vector<std::string>{"2024-01-05T05-03-09.txt"});
  state = platform::read_json_object_file(room / "state.json");
  // On success last_error is removed, not just left stale.
  EXPECT_EQ(state["last_status"], "inbox_ok");
  EXPECT_FALSE(state.contains("last_error"));
}

// Leftovers of interrupted passes are settled on the next pass. A partial snapshot the archive
// names is restored under its final name; one nothing names is deleted.
TEST_F(InboxTest, WhatAnInterruptedPassLeftIsSettled) {
  drop("a.txt", kExport);
  Json first = pass();
  const std::filesystem::path snapshot = path_named(first["results"][0]["snapshot"]);
  const auto folder = snapshot.parent_path();
  // Killed after the ingest committed but before the rename: the archive names the snapshot.
  std::filesystem::rename(
      snapshot, folder / path_from_text("." + path_text(snapshot.filename()) + ".partial"));
  // Killed before its ingest committed: nothing names it.
  write_text(folder / ".2024-01-05T05-03-09-2.txt.partial", kExport);
  // Killed between writing a state file's temporary and renaming it.
  const auto room = folder.parent_path();
  // Leftover temporaries named <state file>.tmp-<n>-<n> for meta.json, state.json and
  // inbox_state.json are removed.
  for (const auto& leftover : {room / "meta.json.tmp-4242-0", room / "state.json.tmp-4242-7",
                               dir_.path() / "inbox_state.json.tmp-4242-1"}) {
    write_text(leftover, "{");
  }
  // A .tmp- file whose stem is not one of the state files must be left alone.
  write_text(room / "notes.tmp-4242-0", "not ours");
  pass();
  // Only the restored snapshot remains, and it still holds the export's bytes.
  EXPECT_EQ(snapshot_folder(dir_.path()), std::vector<std::string>{"2024-01-05T05-03-09.txt"});
  EXPECT_EQ(read_text(snapshot), kExport);
  std::vector<std::string> room_files;
  for (const auto& entry : std::filesystem::directory_iterator(room))
    room_files.push_back(path_text(entry.path().filename()));
  std::ranges::sort(room_files);
  EXPECT_EQ(room_files,
            (std::vector<std::string>{"meta.json", "notes.tmp-4242-0", "snapshots", "state.json"}));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "inbox_state.json.tmp-4242-1"));
}

// inbox_state.json keeps at most 5000 hashes, and when over the limit it keeps the greatest ones
// in sorted order.
TEST_F(InboxTest, RemembersAtMost5000GreatestHashes) {
  Json hashes = Json::array();
  for (int i = 0; i < 5000; ++i) hashes.push_back(platform::sha256_hex(std::to_string(i)));
  // An extra key in the state file must survive the pass's rewrite.
  write_text(dir_ / "inbox_state.json",
             dump_pretty(Json{{"keep", "me"}, {"processed_hashes", hashes}}));
  drop("a.txt", kExport);
  pass();
  Json state = platform::read_json_object_file(dir_ / "inbox_state.json");
  EXPECT_EQ(state["keep"], "me");
  const Json& kept = state["processed_hashes"];
  ASSERT_EQ(kept.size(), 5000u);
  std::vector<std::string> all;
  for (const auto& h : hashes) all.push_back(h);
  // With the export's own hash there are 5001 candidates, one over the limit.
  all.push_back(platform::sha256_hex(kExport));
  std::sort(all.begin(), all.end());
  // After sorting, all[0] is the one hash dropped, so the kept list should start at all[1].
  EXPECT_EQ(kept[0], all[1]);  // the smallest one is dropped
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
}

// Twelve exports with distinct titles and messages; four passes run at once, yet each file must be
// taken exactly once.
TEST_F(InboxTest, ConcurrentPassesHandleEachFileOnce) {
  for (int i = 0; i < 12; ++i) {
    drop("f" + std::to_string(i) + ".txt", "방 " + std::to_string(i) +
                                               "\n\n2024년 1월 5일 오후 2:03, 민수 : 안녕 " +
                                               std::to_string(i) + "\n");
  }
  std::atomic<int> processed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back(
        [&] { processed += run_inbox_pass(dir_.path(), {.settle = {}})["processed"].get<int>(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(processed.load(), 12);
  EXPECT_EQ(message_count(), 12);
}

}  // namespace
}  // namespace murmel
