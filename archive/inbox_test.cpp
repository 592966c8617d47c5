#include "archive/inbox.h"

#include <gtest/gtest.h>

#include <thread>

#include "archive/database.h"
#include "archive/ingest.h"
#include "common/hash.h"
#include "common/time.h"
#include "platform/file.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

const std::string kExport =
    "개발팀 님과 카카오톡 대화\n저장한 날짜 : 2024-01-05 18:00:00\n\n"
    "--------------- 2024년 1월 5일 금요일 ---------------\n"
    "[민수] [오후 2:03] 안녕하세요\n[지영] [오후 2:04] 네 안녕하세요\n";

class InboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 2024-01-05 05:03:09 UTC.
    set_clock_for_testing(std::chrono::system_clock::from_time_t(1704430989));
  }
  void TearDown() override { set_clock_for_testing(std::nullopt); }
  std::filesystem::path inbox() const { return dir_ / "inbox"; }
  void drop(const std::string& name, const std::string& text) { write_text(inbox() / name, text); }
  Json pass() { return run_inbox_pass(dir_.path()); }
  std::int64_t message_count() {
    auto c = open_archive_readonly(dir_.path());
    auto s = c->prepare("SELECT COUNT(*) FROM messages");
    EXPECT_TRUE(*s->step());
    return s->column_int(0);
  }
  TempDir dir_;
};

TEST_F(InboxTest, HandlesTxtFilesInPathOrderAndFilesThemAway) {
  drop("b.txt", kExport);
  drop("A.TXT", "다른 방\n\n2024년 1월 5일 오후 2:03, 민수 : 안녕\n");
  drop("c.log", kExport);
  EXPECT_EQ(pending_count(dir_.path()), 2);

  Json result = pass();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["mode"], "inbox");
  EXPECT_EQ(result["inbox"], inbox().string());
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
  EXPECT_EQ(b["snapshot"], (dir_ / "rooms" / slug / "snapshots/2024-01-05T05-03-09.txt").string());
  EXPECT_EQ(b["processed_as"],
            (inbox() / "processed" / ("20240105T050309_" + slug + "_b.txt")).string());
  EXPECT_EQ(b["ingest"]["inserted_messages"], 2);
  EXPECT_EQ(read_text(b["snapshot"].get<std::string>()), kExport);
  EXPECT_TRUE(std::filesystem::exists(b["processed_as"].get<std::string>()));
  EXPECT_TRUE(std::filesystem::exists(inbox() / "c.log"));
  EXPECT_EQ(pending_count(dir_.path()), 0);

  Json meta = platform::read_json_object_file((dir_ / "rooms" / slug / "meta.json").string());
  EXPECT_EQ(dump_compact(meta), dump_compact(Json{{"title", "개발팀 님과 카카오톡 대화"},
                                                  {"slug", slug},
                                                  {"created_at", "2024-01-05T05-03-09"}}));
  Json state = platform::read_json_object_file((dir_ / "rooms" / slug / "state.json").string());
  EXPECT_EQ(state["last_status"], "inbox_ok");
  EXPECT_EQ(state["source"], "inbox");
  EXPECT_EQ(state["updated_at"], "2024-01-05T05-03-09");
  EXPECT_EQ(dump_compact(state["last_ingest"]), dump_compact(b["ingest"]));
  Json inbox_state = platform::read_json_object_file((dir_ / "inbox_state.json").string());
  EXPECT_EQ(inbox_state["updated_at"], "2024-01-05T05:03:09+00:00");
  EXPECT_EQ(inbox_state["processed_hashes"].size(), 2u);
}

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

TEST_F(InboxTest, UnreadableFileStaysForTheNextPass) {
  std::filesystem::create_directories(inbox());
  // Reading /proc/self/mem at offset 0 fails even for root, unlike a file without permissions.
  std::filesystem::create_symlink("/proc/self/mem", inbox() / "busy.txt");
  Json result = pass();
  EXPECT_EQ(dump_compact(result["results"]),
            R"([{"file":"busy.txt","skipped":true,"reason":"locked"}])");
  EXPECT_TRUE(std::filesystem::is_symlink(inbox() / "busy.txt"));
  std::filesystem::remove(inbox() / "busy.txt");
  drop("busy.txt", kExport);
  EXPECT_EQ(pass()["processed"], 1);
}

TEST_F(InboxTest, TitleFallsBackToFileNameWithoutLosingMessages) {
  struct Case {
    const char* name;
    std::string text;
    const char* room;
    int messages;
  };
  const Case cases[] = {
      {"empty-first.txt", "\n2024년 1월 5일 오후 2:03, 민수 : 하나\n", "empty-first", 1},
      {"dated-first.txt",
       "2024년 1월 5일 오후 2:03, 민수 : 첫 줄도 메시지\n2024년 1월 5일 오후 2:04, 민수 : 둘\n",
       "dated-first", 2},
      {"dotted-first.txt",
       "\xEF\xBB\xBF"
       "2024. 1. 5. 오후 2:03, 민수 : 점 형식\n",
       "dotted-first", 1},
      {"plain.txt", "그냥 메모입니다\n내보내기가 아닌 파일\n", "그냥 메모입니다", 0},
  };
  for (const auto& c : cases) drop(c.name, c.text);
  Json result = pass();
  ASSERT_EQ(result["processed"], 4);
  for (const auto& entry : result["results"]) {
    const auto& c = *std::find_if(std::begin(cases), std::end(cases),
                                  [&](const Case& k) { return entry["file"] == k.name; });
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entry["room"], c.room);
    EXPECT_EQ(entry["ingest"]["ok"], true);
    EXPECT_EQ(entry["ingest"]["inserted_messages"], c.messages);
  }
}

TEST_F(InboxTest, SnapshotsOfOneRoomInTheSameSecondKeepTheirOwnBytes) {
  drop("1.txt", kExport);
  drop("2.txt", kExport + "[민수] [오후 2:05] 추가\n");
  Json result = pass();
  ASSERT_EQ(result["processed"], 2);
  auto first = result["results"][0]["snapshot"].get<std::string>();
  auto second = result["results"][1]["snapshot"].get<std::string>();
  EXPECT_NE(first, second);
  EXPECT_TRUE(second.ends_with("2024-01-05T05-03-09-2.txt")) << second;
  EXPECT_EQ(read_text(first), kExport);
  // Each export row points at the bytes it was made from.
  auto c = open_archive_readonly(dir_.path());
  auto s = c->prepare("SELECT path, file_hash FROM exports ORDER BY id");
  while (*s->step()) EXPECT_EQ(sha256_hex(read_text(s->column_text(0))), s->column_text(1));
}

TEST_F(InboxTest, IngestErrorIsReportedAndTheFileIsNotRetried) {
  write_text(dir_ / "murmel.db", std::string(4096, 'x'));
  drop("a.txt", kExport);
  Json result = pass();
  const Json& entry = result["results"][0];
  EXPECT_EQ(entry["skipped"], false);
  EXPECT_EQ(entry["ingest"]["ok"], false);
  EXPECT_NE(entry["ingest"]["error"].get<std::string>().find("not a database"), std::string::npos);
  EXPECT_EQ(pending_count(dir_.path()), 0);
  drop("again.txt", kExport);
  EXPECT_EQ(pass()["results"][0]["reason"], "duplicate_hash");
}

TEST_F(InboxTest, RemembersAtMost5000GreatestHashes) {
  Json hashes = Json::array();
  for (int i = 0; i < 5000; ++i) hashes.push_back(sha256_hex(std::to_string(i)));
  write_text(dir_ / "inbox_state.json",
             dump_pretty(Json{{"keep", "me"}, {"processed_hashes", hashes}}));
  drop("a.txt", kExport);
  pass();
  Json state = platform::read_json_object_file((dir_ / "inbox_state.json").string());
  EXPECT_EQ(state["keep"], "me");
  const Json& kept = state["processed_hashes"];
  ASSERT_EQ(kept.size(), 5000u);
  std::vector<std::string> all;
  for (const auto& h : hashes) all.push_back(h);
  all.push_back(sha256_hex(kExport));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(kept[0], all[1]);  // the smallest one is dropped
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
}

TEST_F(InboxTest, ConcurrentPassesHandleEachFileOnce) {
  for (int i = 0; i < 12; ++i) {
    drop("f" + std::to_string(i) + ".txt", "방 " + std::to_string(i) +
                                               "\n\n2024년 1월 5일 오후 2:03, 민수 : 안녕 " +
                                               std::to_string(i) + "\n");
  }
  std::atomic<int> processed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] { processed += run_inbox_pass(dir_.path())["processed"].get<int>(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(processed.load(), 12);
  EXPECT_EQ(message_count(), 12);
}

}  // namespace
}  // namespace murmel
