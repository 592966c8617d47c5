/*
 * Tests parsing and formatting of cursor text, consumer names, and the feed run against a
 * temporary archive. The feed cases cover first-run context, the time merge and paging, replaced
 * previews, paging when ids and times disagree, and peek and cursor-only modes. They also cover
 * refusals, keeping other entries of cursors.json, skipped unchanged writes, separate commits, the
 * consumer cap, running without a database, and concurrent readers. FeedTest adds rows through
 * message() and preview(), and ids() turns an answer into "m<id>"/"n<id>" labels in item order.
 */
#include "archive/feed.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "archive/database.h"
#include "platform/file.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(Cursor, ParsesAndFormats) {
  struct Case {
    const char* text;
    std::optional<FeedCursor> expected;
  };
  // A piece needs its letter and a number. "m1..n2" and "m1.n2." fail on an empty piece,
  // "m99999999999999999999" fails because it does not fit in 64 bits, and "+" alone is not a
  // number.
  const Case cases[] = {
      {"m10.n3", FeedCursor{10, 3}},
      {"n3,m10", FeedCursor{10, 3}},
      {"m10", FeedCursor{10, 0}},
      {"10", FeedCursor{10, 0}},
      {" +7 ", FeedCursor{7, 0}},
      {"-2", FeedCursor{-2, 0}},
      {"m1.m4", FeedCursor{4, 0}},
      {"n-1", FeedCursor{0, -1}},
      {"x1", std::nullopt},
      {"m", std::nullopt},
      {"m1..n2", std::nullopt},
      {"m1.n", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"m1.n2.", std::nullopt},
      {"m99999999999999999999", std::nullopt},
      {"m 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_cursor(c.text), c.expected);
  }
  EXPECT_EQ(format_cursor({1523, 87}), "m1523.n87");
}

// The limit is 64 characters inclusive; Hangul, spaces and the empty name fail.
TEST(Cursor, ConsumerNames) {
  EXPECT_TRUE(is_valid_consumer("a.b-c_1"));
  EXPECT_TRUE(is_valid_consumer(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_consumer(std::string(65, 'a')));
  EXPECT_FALSE(is_valid_consumer("이름"));
  EXPECT_FALSE(is_valid_consumer("a b"));
  EXPECT_FALSE(is_valid_consumer(""));
}

class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = open_archive(data());
    ASSERT_TRUE(c);
    // message() refers to this room as room_id 1.
    ASSERT_TRUE(c->exec("INSERT INTO rooms (slug, title) VALUES ('room__1', '방')"));
  }
  const std::filesystem::path& data() const { return dir_.path(); }
  // Adds a message with an explicit id (0: next id) and time (empty: none).
  void message(const std::string& sent_at, std::int64_t id = 0, const std::string& body = "본문") {
    auto c = open_archive(data());
    auto s = c->prepare(
        "INSERT INTO messages (id, room_id, fingerprint, sent_at, sender, body) "
        "VALUES (?, 1, ?, ?, '민수', ?)");
    ASSERT_TRUE(s);
    if (id == 0)
      s->bind(1, nullptr);
    else
      s->bind(1, id);
    // counter_ gives every inserted row a distinct fingerprint or source_key.
    s->bind(2, std::to_string(counter_++)).bind(4, body);
    if (sent_at.empty())
      s->bind(3, nullptr);
    else
      s->bind(3, sent_at);
    ASSERT_TRUE(s->run());
  }
  // Passing `linked_to` sets message_id, which marks the preview as replaced and removes it from
  // the feed.
  void preview(const std::string& received_at,
               std::optional<std::int64_t> linked_to = std::nullopt) {
    auto c = open_archive(data());
    auto s = c->prepare(
        "INSERT INTO notifications (received_at, room, sender, preview, source, source_key, "
        "message_id) VALUES (?, '방', '민수', '미리보기…', 'toast', ?, ?)");
    ASSERT_TRUE(s);
    s->bind_all(received_at, std::to_string(counter_++));
    if (linked_to)
      s->bind(3, *linked_to);
    else
      s->bind(3, nullptr);
    ASSERT_TRUE(s->run());
  }
  static std::vector<std::string> ids(const Json& feed) {
    std::vector<std::string> out;
    for (const auto& item : feed["items"]) {
      out.push_back((item["source"] == "export" ? "m" : "n") +
                    std::to_string(item["id"].get<int>()));
    }
    return out;
  }
  TempDir dir_;
  int counter_ = 0;
};

TEST_F(FeedTest, FirstRunGivesLatestContextThenNothing) {
  // The hour is i/600 and the minute is i/10%60, so ten messages share each minute. Example:
  // i=4999 gives 08:19:00, and ties within a minute are broken by id.
  for (int i = 0; i < 5000; ++i) {
    message("2024-01-01 " + std::string(i / 600 < 10 ? "0" : "") + std::to_string(i / 600) + ":" +
            (i / 10 % 60 < 10 ? "0" : "") + std::to_string(i / 10 % 60) + ":00");
  }
  // This preview is older than every message, so it is not among the latest 50; the cursor still
  // reaches n1 because a first run marks everything as seen.
  preview("2023-12-31 00:00:00");
  Json first = read_feed(data(), std::nullopt, std::string("bot"), 50, false);
  EXPECT_EQ(first["first_run"], true);
  EXPECT_TRUE(first["since"].is_null());
  EXPECT_EQ(first["count"], 50);
  EXPECT_EQ(first["items"][0]["id"], 4951);
  EXPECT_EQ(first["items"][49]["id"], 5000);
  EXPECT_EQ(first["cursor"], "m5000.n1");
  EXPECT_EQ(first["has_more"], false);
  EXPECT_EQ(first["cursor_saved"], true);
  // Same consumer again: the saved m5000.n1 is the start, and nothing lies past it.
  Json second = read_feed(data(), std::nullopt, std::string("bot"), 50, false);
  EXPECT_EQ(second["first_run"], false);
  EXPECT_EQ(second["since"], "m5000.n1");
  EXPECT_EQ(second["count"], 0);
}

TEST_F(FeedTest, LaterRunsMergeByTimeAndPage) {
  message("2024-01-01 09:00:00");
  read_feed(data(), std::nullopt, std::string("bot"), 100, false);
  message("2024-01-02 09:00:00");
  preview("2024-01-02 09:30:00");
  message("2024-01-02 10:00:00");
  preview("2024-01-02 08:00:00");
  message("", 0);  // no time: ordered by its load time, which is later than 2024
  // Trace: the merge takes m2 (09:00), n1 (09:30), n2 (08:00), m3 (10:00) and m4, and the final
  // sort puts n2 before m2.
  Json next = read_feed(data(), std::nullopt, std::string("bot"), 100, false);
  EXPECT_EQ(ids(next), (std::vector<std::string>{"n2", "m2", "n1", "m3", "m4"}));
  EXPECT_EQ(next["messages"], 3);
  EXPECT_EQ(next["notifications"], 2);
  EXPECT_EQ(next["has_more"], false);
  EXPECT_EQ(next["cursor"], "m4.n2");

  // The 150 messages share one time. The first page of 100 sees 101 candidates, hence has_more;
  // the second gets the remaining 50.
  for (int i = 0; i < 150; ++i) message("2024-02-01 00:00:00", 0, "b" + std::to_string(i));
  Json page1 = read_feed(data(), std::nullopt, std::string("bot"), 100, false);
  EXPECT_EQ(page1["count"], 100);
  EXPECT_EQ(page1["has_more"], true);
  Json page2 = read_feed(data(), std::nullopt, std::string("bot"), 100, false);
  EXPECT_EQ(page2["count"], 50);
  EXPECT_EQ(page2["has_more"], false);
}

TEST_F(FeedTest, ReplacedPreviewsNeverAppearAndAreSkippedByTheCursor) {
  message("2024-01-01 09:00:00");
  read_feed(data(), std::nullopt, std::string("bot"), 10, false);
  message("2024-01-01 10:00:00");
  preview("2024-01-01 10:01:00", 2);  // already replaced by message 2
  // The linked preview never becomes a candidate, yet the cursor passes it because nothing was cut
  // off.
  Json next = read_feed(data(), std::nullopt, std::string("bot"), 10, false);
  EXPECT_EQ(ids(next), (std::vector<std::string>{"m2"}));
  EXPECT_EQ(next["cursor"], "m2.n1");
}

TEST_F(FeedTest, PagingHandsOutEveryItemOnceWhenIdsAndTimesDisagree) {
  // An older export ingested after a newer one: ids rise while times fall.
  message("2024-01-01 10:00:00", 5001);
  message("2024-01-01 09:00:00", 5002);
  message("2024-01-01 09:30:00", 5003);
  preview("2024-01-01 08:00:00");
  preview("2024-01-01 09:45:00");
  preview("2024-01-01 11:00:00");
  // Every limit from 1 to 7 walks the data with an explicit cursor and no consumer, so nothing is
  // saved. The multiset catches items handed out twice as well as items skipped, and `guard`
  // bounds the loop.
  for (std::int64_t limit = 1; limit <= 7; ++limit) {
    SCOPED_TRACE(limit);
    std::multiset<std::string> seen;
    std::string cursor = "m5000.n0";
    for (int guard = 0; guard < 20; ++guard) {
      Json page = read_feed(data(), cursor, std::nullopt, limit, false);
      ASSERT_EQ(page["ok"], true);
      for (const auto& id : ids(page)) seen.insert(id);
      cursor = page["cursor"];
      if (page["count"] == 0) break;
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{"m5001", "m5002", "m5003", "n1", "n2", "n3"}));
  }
  // Limit 2: the heads of both id-ordered lists compete by time; message 5001 (10:00) loses to
  // both earlier previews, and 5002 (09:00) is not handed out before 5001.
  Json page = read_feed(data(), std::string("m5000"), std::nullopt, 2, false);
  EXPECT_EQ(ids(page), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(page["cursor"], "m5000.n2");
  // Cursor m5000.n2: head m5001 (10:00) beats n3 (11:00), then m5002 (09:00) does, so the page
  // holds 5001 and 5002.
  Json next = read_feed(data(), page["cursor"].get<std::string>(), std::nullopt, 2, false);
  EXPECT_EQ(ids(next), (std::vector<std::string>{"m5002", "m5001"}));  // presented in time order
}

TEST_F(FeedTest, PeekAndCursorOnlyModeSaveNothing) {
  message("2024-01-01 09:00:00");
  read_feed(data(), std::nullopt, std::string("bot"), 10, false);
  const std::string saved = read_text(data() / "cursors.json");
  message("2024-01-01 10:00:00");
  // A peek must leave the file text byte-identical, and the following real read must hand out the
  // same items.
  Json peeked = read_feed(data(), std::nullopt, std::string("bot"), 10, true);
  EXPECT_EQ(peeked["cursor_saved"], false);
  EXPECT_EQ(read_text(data() / "cursors.json"), saved);
  Json real = read_feed(data(), std::nullopt, std::string("bot"), 10, false);
  EXPECT_EQ(ids(peeked), ids(real));

  // The cursor is trimmed and the consumer blank, so there is no consumer and nothing is saved.
  Json explicit_cursor = read_feed(data(), std::string(" m1 "), std::string("  "), 10, false);
  EXPECT_TRUE(explicit_cursor["consumer"].is_null());
  EXPECT_EQ(explicit_cursor["since"], "m1.n0");
  EXPECT_EQ(explicit_cursor["cursor_saved"], false);
  EXPECT_EQ(ids(explicit_cursor), (std::vector<std::string>{"m2"}));
}

TEST_F(FeedTest, RefusalsAndDefaults) {
  // Pins the exact compact bytes of the bad_cursor refusal.
  EXPECT_EQ(
      dump_compact(read_feed(data(), std::string("x1"), std::nullopt, 10, false)),
      R"({"ok":false,"error":"bad_cursor","hint":"cursor는 m<id>.n<id> 또는 메시지 id 숫자입니다."})");
  EXPECT_EQ(read_feed(data(), std::nullopt, std::string("이름"), 10, false)["error"],
            "bad_consumer");
  // The consumer name is checked even when an explicit cursor is given.
  EXPECT_EQ(
      read_feed(data(), std::string("m1"), std::string(std::string(65, 'a')), 10, false)["error"],
      "bad_consumer");
  // A blank cursor counts as absent, so the consumer falls back to "default".
  Json fallback = read_feed(data(), std::string("  "), std::nullopt, 10, false);
  EXPECT_EQ(fallback["consumer"], "default");
  Json answer = read_feed(data(), std::nullopt, std::nullopt, 10, true);
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  // Pins the key order of a successful answer.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "consumer", "since", "first_run", "cursor",
                                            "cursor_saved", "count", "messages", "notifications",
                                            "has_more", "note", "items"}));
}

TEST_F(FeedTest, StoredCursorFileKeepsOtherEntries) {
  message("2024-01-01 09:00:00");
  write_text(
      data() / "cursors.json",
      R"({"other": {"cursor": "m9.n9", "x": 1}, "bot": {"cursor": "bad!", "note": "keep"}})");
  Json answer = read_feed(data(), std::nullopt, std::string("bot"), 10, false);
  // The invalid "bad!" is replaced on save while the entry's unknown "note" key stays.
  EXPECT_EQ(answer["first_run"], true);  // an invalid stored cursor means none
  Json file = platform::read_json_object_file(data() / "cursors.json");
  EXPECT_EQ(dump_compact(file["other"]), R"({"cursor":"m9.n9","x":1})");
  EXPECT_EQ(file["bot"]["cursor"], "m1.n0");
  EXPECT_EQ(file["bot"]["note"], "keep");
  // 19 characters is the length of "YYYY-MM-DD HH:MM:SS".
  EXPECT_EQ(file["bot"]["updated_at"].get<std::string>().size(), 19u);
}

TEST_F(FeedTest, ReadThatMovesNothingLeavesTheFileAlone) {
  message("2024-01-01 09:00:00");
  Json first = read_feed(data(), std::nullopt, std::string("bot"), 10, false);
  ASSERT_EQ(first["cursor"], "m1.n0");
  // Written by hand: any rewrite would show in the text.
  const std::string by_hand =
      R"({"bot":{"cursor":"m1.n0","updated_at":"2020-01-01 00:00:00","mark":1}})";
  write_text(data() / "cursors.json", by_hand);
  for (int i = 0; i < 3; ++i) {
    Json again = read_feed(data(), std::nullopt, std::string("bot"), 10, false);
    EXPECT_EQ(again["count"], 0);
    EXPECT_EQ(again["cursor_saved"], true);  // the cursor is stored: it did not move
    EXPECT_EQ(read_text(data() / "cursors.json"), by_hand);
  }
  // An explicit start that lands where the stored cursor is moves nothing either.
  read_feed(data(), std::string("m1"), std::string("bot"), 10, false);
  EXPECT_EQ(read_text(data() / "cursors.json"), by_hand);

  message("2024-01-01 09:01:00");
  Json moved = read_feed(data(), std::nullopt, std::string("bot"), 10, false);
  EXPECT_EQ(moved["count"], 1);
  Json file = platform::read_json_object_file(data() / "cursors.json");
  EXPECT_EQ(file["bot"]["cursor"], "m2.n0");
  EXPECT_EQ(file["bot"]["mark"], 1);
  // The hand-written file has no last_used, so the largest is 0 and the new value is 1.
  EXPECT_EQ(file["bot"]["last_used"], 1);
}

TEST_F(FeedTest, UncommittedReadSavesOnlyWhenCommitted) {
  message("2024-01-01 09:00:00");
  FeedRead read = read_feed_uncommitted(data(), std::nullopt, std::string("bot"), 10, false);
  EXPECT_EQ(read.document["count"], 1);
  EXPECT_EQ(read.document["cursor_saved"], true);
  ASSERT_EQ(read.consumer, std::optional<std::string>("bot"));
  EXPECT_EQ(read.cursor, (FeedCursor{1, 0}));
  // No cursors.json exists before the commit.
  EXPECT_FALSE(std::filesystem::exists(data() / "cursors.json"));
  // Not committed: the next read hands out the same items.
  EXPECT_EQ(
      read_feed_uncommitted(data(), std::nullopt, std::string("bot"), 10, false).document["count"],
      1);
  ASSERT_TRUE(commit_feed_cursor(data(), read));
  EXPECT_EQ(read_feed(data(), std::nullopt, std::string("bot"), 10, false)["count"], 0);
  // Peeks, refusals and explicit cursors without a consumer have nothing to commit.
  EXPECT_FALSE(read_feed_uncommitted(data(), std::nullopt, std::string("x"), 10, true).consumer);
  EXPECT_FALSE(read_feed_uncommitted(data(), std::string("m0"), std::nullopt, 10, false).consumer);
  FeedRead refused = read_feed_uncommitted(data(), std::string("x1"), std::nullopt, 10, false);
  EXPECT_EQ(refused.document["error"], "bad_cursor");
  EXPECT_FALSE(refused.consumer);
}

TEST(FeedConsumers, AThousandAtMostTheLeastRecentlyUsedLeaveFirst) {
  TempDir dir;
  // c0–c9 written before last_used existed (c9 the oldest), c10–c999 with last_used = their
  // number.
  Json all = Json::object();
  for (int i = 0; i < 1000; ++i) {
    Json entry{{"cursor", "m1.n0"},
               {"updated_at", "2024-01-01 00:00:0" + std::to_string(9 - i % 10)}};
    if (i >= 10) entry["last_used"] = i;
    all["c" + std::to_string(i)] = std::move(entry);
  }
  write_text(dir / "cursors.json", dump_pretty(all));
  auto consumers = [&] { return platform::read_json_object_file(dir / "cursors.json"); };

  // This save makes 1001 entries. The lowest rank is last_used 0 with the oldest updated_at, which
  // is c9; new0 gets 999 + 1.
  read_feed(dir.path(), std::nullopt, std::string("new0"), 10, false);
  Json file = consumers();
  EXPECT_EQ(file.size(), kMaxFeedConsumers);
  EXPECT_FALSE(file.contains("c9"));
  EXPECT_EQ(file["new0"]["last_used"], 1000);

  // A consumer whose cursor moves is used again; one whose cursor stays is not.
  read_feed(dir.path(), std::string("m7"), std::string("c500"), 10, false);
  read_feed(dir.path(), std::nullopt, std::string("c11"), 10, false);
  file = consumers();
  EXPECT_EQ(file["c500"]["last_used"], 1001);
  EXPECT_EQ(file["c500"]["cursor"], "m7.n0");
  EXPECT_EQ(file["c11"]["last_used"], 11);

  // Eleven new consumers drop eleven entries: c8 down to c0 by updated_at, then c10 and c11 as the
  // lowest last_used.
  for (int i = 1; i <= 11; ++i) {
    read_feed(dir.path(), std::nullopt, "new" + std::to_string(i), 10, false);
  }
  file = consumers();
  EXPECT_EQ(file.size(), kMaxFeedConsumers);
  // Gone: the nine older entries without last_used, then the lowest numbers.
  for (const char* gone : {"c0", "c1", "c8", "c10", "c11"})
    EXPECT_FALSE(file.contains(gone)) << gone;
  for (const char* kept : {"c12", "c500", "new0", "new11"})
    EXPECT_TRUE(file.contains(kept)) << kept;
}

TEST(FeedWithoutArchive, SavesTheStartingCursorWithoutCreatingTheDatabase) {
  TempDir dir;
  // An empty folder has no archive: the answer is empty with m0.n0, and the cursor is saved
  // without creating the database.
  Json answer = read_feed(dir.path(), std::nullopt, std::string("bot"), 10, false);
  EXPECT_EQ(answer["cursor"], "m0.n0");
  EXPECT_EQ(answer["count"], 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "murmel.db"));
  Json explicit_start = read_feed(dir.path(), std::string("m7.n2"), std::string("bot"), 10, false);
  EXPECT_EQ(explicit_start["cursor"], "m7.n2");
}

TEST_F(FeedTest, ConcurrentReadersOfOneConsumerNeverBreakTheFile) {
  for (int i = 0; i < 50; ++i) message("2024-01-01 09:00:00", 0, "b" + std::to_string(i));
  const auto cursors = data() / "cursors.json";
#ifndef _WIN32
  // Another reader of the file, outside the feed, never finds it half written. Not on Windows:
  // there a file another program holds open cannot be replaced at that moment, which the
  // platform's rename has to wait out.
  std::atomic<bool> stop{false};
  std::atomic<int> broken{0};
  std::thread checker([&] {
    while (!stop.load()) {
      if (std::filesystem::exists(cursors) && !parse_json(read_text(cursors))) ++broken;
    }
  });
#endif
  std::vector<std::thread> readers;
  // Sixteen threads each read the same consumer 20 times. Every answer must be ok, and the file
  // must end with a parsable cursor.
  for (int t = 0; t < 16; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        Json r = read_feed(data(), std::nullopt, std::string("bot"), 5, false);
        EXPECT_EQ(r["ok"], true) << r.dump();
      }
    });
  }
  for (auto& r : readers) r.join();
#ifndef _WIN32
  stop = true;
  checker.join();
  EXPECT_EQ(broken.load(), 0);
#endif
  EXPECT_TRUE(
      parse_cursor(platform::read_json_object_file(cursors)["bot"]["cursor"].get<std::string>()));
}

}  // namespace
}  // namespace murmel
