/*
 * Tests the archive's JSON reads end to end. Each test ingests chat exports into its own temporary
 * data folder through the fixture, then calls list_rooms, room_messages, search_messages,
 * archive_stats or resolve_room and compares whole documents or chosen members. Some tests write
 * to the database directly through open_archive to reach states that ingesting does not make: rows
 * holding NUL bytes, a dropped table, rows added without the kept counts, or a file that is not a
 * database. The NUL test calls forget_cached_archive_reader before dropping a table, so its next
 * search does not go through the thread's kept reader.
 */
#include "archive/queries.h"

#include <gtest/gtest.h>

#include <set>

#include "archive/database.h"
#include "archive/ingest.h"
#include "common/text.h"
#include "tests/archive_testing.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::TempDir;
using testing::write_text;

// Each test gets its own TempDir, so every archive starts absent and nothing is shared between
// tests.
class QueriesTest : public ::testing::Test {
 protected:
  // Ingests a dated-layout export of `title` with `lines` ("YYYY년 M월 D일 오후 H:MM, who : what").
  void room(const std::string& title, const std::vector<std::string>& lines) {
    testing::ingest_room(dir_.path(), title, lines);
  }
  const std::filesystem::path& data() const { return dir_.path(); }
  TempDir dir_;
};

// With no archive file, each read answers an empty or missing document. The last check shows that
// none of them created murmel.db. The search also echoes its query trimmed.
TEST_F(QueriesTest, WithoutDatabaseEverythingAnswersEmptyAndNothingIsCreated) {
  EXPECT_EQ(dump_compact(list_rooms(data())), R"({"ok":true,"count":0,"rooms":[]})");
  auto page = room_messages(data(), "x", 50, std::nullopt, std::nullopt);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().error, RoomPageError::kDatabaseMissing);
  EXPECT_EQ(dump_compact(room_messages_document(page)),
            R"({"ok":false,"error":"db_missing","messages":[]})");
  EXPECT_EQ(dump_compact(search_messages(data(), " 안녕 ", std::nullopt, 10)),
            R"({"ok":true,"q":"안녕","count":0,"messages":[]})");
  Json stats = archive_stats(data());
  EXPECT_EQ(stats["empty"], true);
  EXPECT_EQ(stats["db"], path_text(data() / "murmel.db"));
  EXPECT_FALSE(std::filesystem::exists(data() / "murmel.db"));
}

// 2월 30일 is no real date, so that room's message has no time (its last_sent_at is null below).
// That room sorts last, though it was ingested second.
TEST_F(QueriesTest, RoomListOrdersByLatestMessage) {
  room("옛날 방", {"2023년 1월 1일 오후 1:00, 가 : 하나"});
  room("시간 없는 방", {"2023년 2월 30일 오후 1:00, 나 : 둘"});
  room("최근 방", {"2024년 1월 1일 오후 1:00, 다 : 셋", "2024년 1월 1일 오후 1:01, 다 : 넷"});
  Json rooms = list_rooms(data());
  ASSERT_EQ(rooms["count"], 3);
  std::vector<std::string> titles;
  for (const auto& r : rooms["rooms"]) titles.push_back(r["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"최근 방", "옛날 방", "시간 없는 방"}));
  const Json& first = rooms["rooms"][0];
  // The member order is checked too, since the rows keep the column order of the room list query.
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"slug", "title", "created_at", "message_count",
                                            "last_sent_at"}));
  EXPECT_EQ(first["message_count"], 2);
  EXPECT_EQ(first["last_sent_at"], "2024-01-01 13:01:00");
  EXPECT_TRUE(rooms["rooms"][2]["last_sent_at"].is_null());
}

TEST_F(QueriesTest, RoomResolution) {
  room("개발팀 공지", {"2024년 1월 1일 오후 1:00, 가 : 공지"});
  room("개발팀 잡담", {"2024년 1월 1일 오후 1:00, 가 : 잡담"});
  auto c = open_archive_readonly(data());
  ASSERT_TRUE(c);
  struct Case {
    const char* key;
    std::optional<std::string> title;
  };
  // A key that is part of two titles resolves to no room rather than to either one. Blank and
  // unknown keys also give no room, while the lookup itself still succeeds.
  const Case cases[] = {
      {"개발팀", std::nullopt},        // part of two titles
      {"공지", "개발팀 공지"},         // part of one title
      {" 잡담 ", "개발팀 잡담"},       // trimmed before matching
      {"개발팀 공지", "개발팀 공지"},  // exact title
      {"   ", std::nullopt},          {"없는 방", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    auto room = resolve_room(*c, k.key);
    ASSERT_TRUE(room);
    EXPECT_EQ(room->has_value() ? std::optional<std::string>((*room)->title) : std::nullopt,
              k.title);
  }
  // A slug made by room_slug from a title resolves as well.
  auto by_slug = resolve_room(*c, room_slug("개발팀 잡담"));
  ASSERT_TRUE(by_slug && *by_slug);
  EXPECT_EQ((*by_slug)->title, "개발팀 잡담");
}

TEST_F(QueriesTest, ResolutionIgnoresCaseBeyondAscii) {
  room("ÄRGER Team", {"2024년 1월 1일 오후 1:00, 가 : x"});
  auto c = open_archive_readonly(data());
  // ärger finds a title starting with ÄRGER, so case is ignored outside ASCII too.
  auto found = resolve_room(*c, "ärger");
  ASSERT_TRUE(found && *found);
}

TEST_F(QueriesTest, MessagePagesLimitsAndSince) {
  std::vector<std::string> lines;
  // Thirty messages one minute apart from 9:00, in a fresh archive, so id n is sent at 9:(n-1), as
  // the expectations below show.
  for (int i = 0; i < 30; ++i) {
    lines.push_back("2024년 1월 5일 오전 9:" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
                    ", 가 : 메시지 " + std::to_string(i + 1));
  }
  room("방", lines);
  auto ids = [](const RoomPage& a) {
    std::vector<std::int64_t> out;
    if (!a) {
      ADD_FAILURE() << "no page: " << a.error().detail;
      return out;
    }
    for (const auto& m : (*a)["messages"]) out.push_back(m["id"]);
    return out;
  };
  // Limits of 0 and -5 clamp to 1, giving only the newest id, 30. A limit of 10000 clamps to 500,
  // which is above the 30 messages there are.
  EXPECT_EQ(ids(room_messages(data(), "방", 0, std::nullopt, std::nullopt)),
            std::vector<std::int64_t>{30});
  EXPECT_EQ(ids(room_messages(data(), "방", -5, std::nullopt, std::nullopt)).size(), 1u);
  EXPECT_EQ(ids(room_messages(data(), "방", 10000, std::nullopt, std::nullopt)).size(), 30u);
  // before_id 10 is exclusive: the page takes ids 9, 8, 7, newest first, cut to three.
  EXPECT_EQ(ids(room_messages(data(), "방", 3, 10, std::nullopt)),
            (std::vector<std::int64_t>{9, 8, 7}));
  // Digits are an exclusive id bound, so since 27 gives ids 28 to 30.
  EXPECT_EQ(ids(room_messages(data(), "방", 50, std::nullopt, "27")),
            (std::vector<std::int64_t>{30, 29, 28}));
  // As a time, the input is trimmed and its T replaced, giving '2024-01-05 09:27'. That compares
  // at or below '2024-01-05 09:27:00', so the messages sent at 09:27, 09:28 and 09:29 (ids 28 to
  // 30) are kept.
  auto with_t = room_messages(data(), "방", 50, std::nullopt, "2024-01-05T09:27");
  auto with_space = room_messages(data(), "방", 50, std::nullopt, " 2024-01-05 09:27 ");
  EXPECT_EQ(ids(with_t), (std::vector<std::int64_t>{30, 29, 28}));
  EXPECT_EQ(ids(with_t), ids(with_space));
  // Twenty digits overflow int64, so since_id becomes the maximum and no id lies above it.
  EXPECT_TRUE(ids(room_messages(data(), "방", 50, std::nullopt, "99999999999999999999")).empty());

  auto page = room_messages(data(), "방", 2, std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error().detail;
  // A successful page passes through room_messages_document unchanged.
  EXPECT_EQ(dump_compact(room_messages_document(page)), dump_compact(*page));
  // The member order is part of the document.
  std::vector<std::string> members;
  for (const auto& [key, value] : page->items()) members.push_back(key);
  EXPECT_EQ(members,
            (std::vector<std::string>{"ok", "room", "count", "messages", "next_before_id"}));
  EXPECT_EQ((*page)["count"], 2);
  EXPECT_EQ(dump_compact((*page)["room"]),
            dump_compact(Json{{"slug", room_slug("방")}, {"title", "방"}}));
  // With limit 2 the page holds ids 30 and 29, so next_before_id is 29, the last id on it.
  EXPECT_EQ((*page)["next_before_id"], 29);
  EXPECT_EQ(dump_compact((*page)["messages"][0]),
            R"({"id":30,"sent_at":"2024-01-05 09:29:00","sender":"가","body":"메시지 30"})");
}

TEST_F(QueriesTest, PagingBackwardsVisitsEveryMessageOnce) {
  std::vector<std::string> lines;
  for (int i = 0; i < 47; ++i) {
    // Forty-seven messages from 1:00 to 1:46. i / 60 is 0 for every i here, so the hour stays 1.
    lines.push_back("2024년 1월 5일 오후 " + std::to_string(1 + i / 60) + ":" +
                    (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ", 가 : m" +
                    std::to_string(i));
  }
  room("방", lines);
  std::set<std::int64_t> seen;
  std::optional<std::int64_t> before;
  // Follows next_before_id until it is null. It becomes null only on the empty sixth page, after
  // pages of 10, 10, 10, 10 and 7, and guard caps the loop if it never ends. Each id must be new,
  // so any overlap fails at once, and any gap shows in the final count.
  for (int guard = 0; guard < 100; ++guard) {
    auto page = room_messages(data(), "방", 10, before, std::nullopt);
    ASSERT_TRUE(page) << page.error().detail;
    for (const auto& m : (*page)["messages"])
      EXPECT_TRUE(seen.insert(m["id"].get<std::int64_t>()).second);
    if ((*page)["next_before_id"].is_null()) break;
    before = (*page)["next_before_id"].get<std::int64_t>();
  }
  EXPECT_EQ(seen.size(), 47u);
}

TEST_F(QueriesTest, UnknownRoomIsNotFound) {
  room("방", {"2024년 1월 5일 오후 1:00, 가 : x"});
  // The unknown key is carried in detail and returned as slug in the document.
  auto page = room_messages(data(), "없음", 10, std::nullopt, std::nullopt);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().error, RoomPageError::kRoomMissing);
  EXPECT_EQ(page.error().detail, "없음");
  EXPECT_EQ(dump_compact(room_messages_document(page)),
            R"({"ok":false,"error":"room_not_found","slug":"없음","messages":[]})");
}

TEST_F(QueriesTest, SearchUsesLikeAndOptionalExactRoom) {
  // 가게 holds 50% 할인, 1500원, hello from Kim, and an undatable message. 다른 가게 holds 50개, dated a day
  // later.
  room("가게",
       {"2024년 1월 5일 오후 1:00, 가 : 50% 할인", "2024년 1월 5일 오후 1:01, 나 : 1500원",
        "2024년 1월 5일 오후 1:02, Kim : hello", "2024년 2월 30일 오후 1:00, 가 : 시간없음 50"});
  room("다른 가게", {"2024년 1월 6일 오후 1:00, 가 : 50개"});
  // As a LIKE pattern, 50% matches any text holding 50, so it finds four rows, newest first. The
  // undated message comes last, since NULL sorts lowest and so falls to the end under DESC.
  Json all = search_messages(data(), "50%", std::nullopt, 100);
  ASSERT_EQ(all["count"], 4);  // the % is a wildcard
  std::vector<std::string> bodies;
  for (const auto& m : all["messages"]) bodies.push_back(m["body"]);
  EXPECT_EQ(bodies, (std::vector<std::string>{"50개", "1500원", "50% 할인", "시간없음 50"}));
  EXPECT_EQ(all["messages"][0]["room"], "다른 가게");
  // The room filter matches a slug or a title exactly. 가게 finds its three rows, the slug of 다른 가게
  // its one, and the fragment 게 none.
  EXPECT_EQ(search_messages(data(), "50", std::string("가게"), 100)["count"], 3);
  EXPECT_EQ(search_messages(data(), "50", room_slug("다른 가게"), 100)["count"], 1);
  EXPECT_EQ(search_messages(data(), "50", std::string("게"), 100)["count"], 0);  // exact only
  EXPECT_EQ(search_messages(data(), "KIM", std::nullopt, 100)["count"], 1);  // sender, ASCII case
  // The limit cuts four matches down to one.
  EXPECT_EQ(search_messages(data(), "50", std::nullopt, 1)["count"], 1);
}

TEST_F(QueriesTest, SearchTextWithNulMatchesLiterally) {
  room("가게", {"2024년 1월 5일 오후 1:00, 가 : a", "2024년 1월 5일 오후 1:01, 나 : ab",
                "2024년 1월 5일 오후 1:02, 다 : b"});
  room("다른 가게", {"2024년 1월 6일 오후 1:00, 가 : 안녕"});
  {
    auto c = open_archive(data());
    ASSERT_TRUE(c);
    // Rows holding NULs are written directly. Room ids 1 and 2 are taken as 가게 and 다른 가게, which
    // the room-filtered expectation below relies on. Each row gets a distinct fingerprint, and
    // reset lets the one statement run again.
    auto insert = c->prepare(
        "INSERT INTO messages (room_id, fingerprint, sent_at, sender, body) VALUES (?, ?, ?, ?, "
        "?)");
    ASSERT_TRUE(insert);
    using namespace std::string_literals;
    const struct {
      int room;
      const char* sent_at;
      std::string sender, body;
    } rows[] = {
        {1, "2024-01-07 10:00:00", "가", "a\0b"s},
        {1, "2024-01-07 10:01:00", "x\0y"s, "본문"},
        {2, "2024-01-07 10:02:00", "나", "50%\0"s},
    };
    int n = 0;
    for (const auto& row : rows) {
      insert->bind_all(row.room, "nul" + std::to_string(n++), row.sent_at, row.sender, row.body);
      ASSERT_TRUE(insert->run());
      insert->reset();
    }
  }
  // Searches and returns sender|body for each hit. It also checks that the answer is ok and echoes
  // q.
  auto ids = [&](const std::string& q, const std::optional<std::string>& in_room = std::nullopt,
                 std::int64_t limit = 100) {
    Json found = search_messages(data(), q, in_room, limit);
    EXPECT_EQ(found["ok"], true) << found;
    EXPECT_EQ(found["q"], q);
    std::vector<std::string> bodies;
    for (const auto& m : found["messages"])
      bodies.push_back(m["sender"].get<std::string>() + "|" + m["body"].get<std::string>());
    return bodies;
  };
  using namespace std::string_literals;
  using Bodies = std::vector<std::string>;
  // Through the index and without it, the answers are the same.
  for (bool indexed : {true, false}) {
    SCOPED_TRACE(indexed);
    // The second pass forgets the kept reader and drops search_state, so the same expectations are
    // checked without the index.
    if (!indexed) {
      forget_cached_archive_reader();
      auto c = open_archive(data());
      ASSERT_TRUE(c->exec("DROP TABLE search_state"));
    }
    // A NUL alone matches every NUL-holding text, newest first: 50%\0 at 10:02, x\0y at 10:01,
    // then a\0b at 10:00.
    EXPECT_EQ(ids("\0"s), (Bodies{"나|50%\0"s, "x\0y|본문"s, "가|a\0b"s}));
    EXPECT_EQ(ids("a\0b"s), (Bodies{"가|a\0b"s}));
    EXPECT_EQ(ids("A\0B"s), (Bodies{"가|a\0b"s}));  // ASCII case still ignored
    // a\0c and _\0 find nothing, and %\0 finds only the text with a literal % before its NUL. So
    // neither % nor _ acts as a wildcard.
    EXPECT_EQ(ids("a\0c"s), Bodies{});
    EXPECT_EQ(ids("_\0"s), Bodies{});               // `_` is no wildcard here
    EXPECT_EQ(ids("%\0"s), (Bodies{"나|50%\0"s}));  // nor is `%`
    // The room filter and the limit still apply. 가게 drops the room-two row, and a limit of 1 keeps
    // only the newest row.
    EXPECT_EQ(ids("\0"s, std::string("가게")), (Bodies{"x\0y|본문"s, "가|a\0b"s}));
    EXPECT_EQ(ids("\0"s, std::nullopt, 1), (Bodies{"나|50%\0"s}));
    // Without a NUL, nothing changed: LIKE with its wildcards.
    EXPECT_EQ(ids("a").size(), 3u);
    EXPECT_EQ(ids("%").size(), 7u);
  }
}

TEST_F(QueriesTest, StatsCountEverything) {
  // One export of two messages gives one room, two messages and one exports row, with a
  // notifications count of 0.
  room("방", {"2024년 1월 5일 오후 1:00, 가 : x", "2024년 1월 5일 오후 1:01, 가 : y"});
  Json stats = archive_stats(data());
  EXPECT_EQ(stats["ok"], true);
  EXPECT_EQ(stats["rooms"], 1);
  EXPECT_EQ(stats["messages"], 2);
  EXPECT_EQ(stats["exports"], 1);
  EXPECT_EQ(stats["notifications"], 0);
  EXPECT_TRUE(stats["last_loaded_at"].is_string());
}

TEST_F(QueriesTest, FileThatIsNotADatabase) {
  // The file exists but is plain text, so archive_stats must catch it at its probe query. Every
  // other read fails as well, and the page failure carries the database's message as its error.
  write_text(data() / "murmel.db",
             "this is not sqlite at all, just text padded out" + std::string(2000, '.'));
  EXPECT_EQ(
      dump_compact(archive_stats(data())),
      dump_compact(Json{
          {"ok", false}, {"error", "db_open_failed"}, {"db", path_text(data() / "murmel.db")}}));
  EXPECT_EQ(list_rooms(data())["ok"], false);
  auto page = room_messages(data(), "x", 1, std::nullopt, std::nullopt);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().error, RoomPageError::kDatabaseFailed);
  EXPECT_FALSE(page.error().detail.empty());
  EXPECT_EQ(dump_compact(room_messages_document(page)),
            dump_compact(
                Json{{"ok", false}, {"error", page.error().detail}, {"messages", Json::array()}}));
  EXPECT_EQ(search_messages(data(), "x", std::nullopt, 1)["ok"], false);
}

}  // namespace
}  // namespace murmel

namespace murmel {
namespace {

TEST_F(QueriesTest, RoomCountsFollowIngestsAndOlderArchivesAreCountedOnce) {
  const std::string first = "2024년 1월 1일 오후 1:00, 가 : 하나";
  const std::string second = "2024년 1월 1일 오후 1:01, 나 : 둘";
  // count reads the listed total; kept reads room_tallies directly and gives -1 when the table or
  // row is absent.
  auto count = [&] { return list_rooms(data())["rooms"][0]["message_count"]; };
  auto kept = [&] {
    auto c = open_archive_readonly(data());
    auto s = c->prepare("SELECT message_count FROM room_tallies WHERE room_id = 1");
    return s && *s->step() ? s->column_int(0) : -1;
  };
  room("방", {first, second});
  EXPECT_EQ(count(), 2);
  // The second ingest adds only its new line, and the third, a duplicate, adds nothing, so the
  // count goes from 2 to 3.
  room("방", {first, second, "2024년 1월 1일 오후 1:02, 다 : 셋"});  // only the new one counts
  room("방", {first, second});                                       // a duplicate export adds none
  EXPECT_EQ(count(), 3);
  {
    // An archive from before the kept counts, written by an older program: readers count the
    // rows themselves until a writer opens it.
    auto c = open_archive(data());
    ASSERT_TRUE(
        c->exec("DROP TABLE room_tallies; INSERT INTO messages (room_id, fingerprint, sender, "
                "body) VALUES (1, 'old', '라', '넷')"));
  }
  // With room_tallies dropped, list_rooms counts the rows itself and sees the hand-added fourth
  // row.
  EXPECT_EQ(count(), 4);
  // Opening for writing records the count, 4; a second open must leave it at 4 rather than add the
  // rows again.
  ASSERT_TRUE(open_archive(data()));
  EXPECT_EQ(kept(), 4);
  ASSERT_TRUE(open_archive(data()));  // counted once, not again
  // An ingest where only 다섯 is new raises both the kept count and the listed count to 5.
  room("방", {first, "2024년 1월 1일 오후 1:03, 마 : 다섯"});
  EXPECT_EQ(kept(), 5);
  EXPECT_EQ(count(), 5);
}

// Rows appended without touching room_tallies are still counted, because list_rooms adds the rows
// above counted_upto to the kept count. The room_counts table that the append raises is not one
// list_rooms reads.
TEST_F(QueriesTest, RoomCountsHoldWhoeverAppendedTheRows) {
  room("방", {"2024년 1월 1일 오후 1:00, 가 : 하나", "2024년 1월 1일 오후 1:01, 나 : 둘"});
  auto count = [&] { return list_rooms(data())["rooms"][0]["message_count"]; };
  auto append = [&](const std::string& fingerprint) {
    auto c = open_archive(data());
    // What an older build, a repair or a hand merge does: rows without the kept count, and an
    // older build raising the count table it knew.
    ASSERT_TRUE(c->exec(("INSERT INTO messages (room_id, fingerprint, sender, body) VALUES (1, '" +
                         fingerprint +
                         "', '라', '넷');"
                         "CREATE TABLE IF NOT EXISTS room_counts (room_id INTEGER PRIMARY KEY, "
                         "message_count INTEGER NOT NULL);"
                         "INSERT INTO room_counts VALUES (1, 1) ON CONFLICT(room_id) DO UPDATE "
                         "SET message_count = message_count + 1")
                            .c_str()));
  };
  // 2 plus x1 gives 3. x2 and one new ingested line give 5, and x3 gives 6.
  append("x1");
  EXPECT_EQ(count(), 3);
  append("x2");
  room("방", {"2024년 1월 1일 오후 1:02, 다 : 셋"});
  EXPECT_EQ(count(), 5);
  append("x3");
  EXPECT_EQ(count(), 6);
}

}  // namespace
}  // namespace murmel
