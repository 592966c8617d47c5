/*
 * Tests the message reads against a temporary archive of two ingested rooms. The fixture ingests
 * both rooms, opens a read-only connection and keeps the two room ids, and each test calls one
 * read and checks the ids, order and contents it returns. The keyword test moves the connection
 * into an ArchiveReader and opens a read around each call, because newest_keyword_matches runs
 * inside a read of its reader. It then maps the returned ids back to bodies through
 * messages_by_id.
 */
#include "archive/messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "archive/database.h"
#include "archive/rooms.h"
#include "tests/archive_testing.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::TempDir;

// Room one holds three messages from senders 가 and 나. Room two holds four, three of them from 다.
// The expectations below count on exactly these senders and bodies.
class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ingest_room(
        dir_.path(), "첫 방",
        {"2024년 1월 1일 오후 1:00, 가 : 하나", "2024년 1월 1일 오후 1:01, 나 : 둘",
         "2024년 1월 1일 오후 1:02, 가 : 셋"});
    testing::ingest_room(
        dir_.path(), "둘째 방",
        {"2024년 1월 2일 오후 1:00, 다 : 넷", "2024년 1월 2일 오후 1:01, 다 : 다섯",
         "2024년 1월 2일 오후 1:02, 라 : 여섯", "2024년 1월 2일 오후 1:03, 다 : 일곱"});
    // first_ and second_ take the rooms in the order all_rooms gives them, and the expectations
    // only hold if that is ingest order; the size assertion ends SetUp before either is read.
    auto connection = open_archive_readonly(dir_.path());
    ASSERT_TRUE(connection) << connection.error();
    connection_.emplace(std::move(*connection));
    auto rooms = all_rooms(*connection_);
    ASSERT_TRUE(rooms && rooms->size() == 2);
    first_ = (*rooms)[0].id;
    second_ = (*rooms)[1].id;
  }

  TempDir dir_;
  // Optional so that SetUp can fill it after opening, and so the keyword test can move it into an
  // ArchiveReader and then reset it.
  std::optional<db::Connection> connection_;
  std::int64_t first_ = 0;
  std::int64_t second_ = 0;
};

TEST_F(MessagesTest, OneStatementReadsEachRoomAboveAnIdInIdOrder) {
  auto reader = RoomMessagesAfter::prepare(*connection_);
  ASSERT_TRUE(reader) << reader.error();
  // Reads one room from `after` to its end, checking that ids rise strictly and that every message
  // has a time. It stops at the end, so each call begins from a released statement.
  auto bodies = [&](std::int64_t room, std::int64_t after) {
    reader->start(room, after);
    std::vector<std::string> out;
    std::int64_t last = after;
    while (reader->next().value_or(false)) {
      EXPECT_GT(reader->id(), last);
      last = reader->id();
      EXPECT_TRUE(reader->sent_at().has_value());
      out.push_back(std::string(reader->sender()) + ":" + std::string(reader->body()));
    }
    reader->stop();
    return out;
  };
  EXPECT_EQ(bodies(first_, 0), (std::vector<std::string>{"가:하나", "나:둘", "가:셋"}));
  // Reads a single row to learn the second room's first id, so the read below starts above it and
  // must skip 넷.
  reader->start(second_, 0);
  ASSERT_TRUE(reader->next().value_or(false));
  const std::int64_t second_first_id = reader->id();
  reader->stop();
  EXPECT_EQ(bodies(second_, second_first_id),
            (std::vector<std::string>{"다:다섯", "라:여섯", "다:일곱"}));
  // Started again part-way through another room's read: none of its rows leak in.
  reader->start(second_, 0);
  ASSERT_TRUE(reader->next().value_or(false));
  EXPECT_EQ(bodies(first_, 0), (std::vector<std::string>{"가:하나", "나:둘", "가:셋"}));
  // An id above every message gives an empty read, not an error.
  EXPECT_EQ(bodies(first_, 1'000'000), std::vector<std::string>{});
}

TEST_F(MessagesTest, MostActiveSendersComeMostFirstUpToTheLimit) {
  auto all = most_active_senders(*connection_, second_, 30);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, (std::vector<std::string>{"다", "라"}));
  auto one = most_active_senders(*connection_, first_, 1);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, std::vector<std::string>{"가"});
}

TEST_F(MessagesTest, ByIdOnlyInTheChosenRoomsOrderedByRoomThenId) {
  // The two rooms hold seven messages, so a limit of 100 returns every id, highest first. `two`
  // then holds the first room's two newest ids: 셋 first, then 둘.
  auto newest = newest_message_ids(*connection_, {first_, second_}, 100);
  ASSERT_TRUE(newest) << newest.error();
  ASSERT_EQ(newest->size(), 7u);
  EXPECT_TRUE(std::is_sorted(newest->begin(), newest->end(), std::greater<>()));
  auto two = newest_message_ids(*connection_, {first_}, 2);
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);

  // Asked in any order, with an id of another room and one that does not exist.
  const std::vector<std::int64_t> ids = {newest->front(), (*two)[1], (*two)[0], 999999};
  // Filtered to the first room, the second room's newest id and 999999 drop out. The two kept ids
  // come back in id order, 둘 before 셋, though they were asked the other way round.
  auto rows = messages_by_id(*connection_, ids, {first_});
  ASSERT_TRUE(rows) << rows.error();
  std::vector<std::string> seen;
  for (const auto& m : *rows) {
    EXPECT_EQ(m.title, "첫 방");
    EXPECT_TRUE(m.sent_at.has_value());
    seen.push_back(m.sender + ":" + m.body);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"나:둘", "가:셋"}));
  // With both rooms allowed, the rows follow room id, not the order of room_ids as given, so 일곱
  // from the second room comes last.
  auto both = messages_by_id(*connection_, ids, {second_, first_});
  ASSERT_TRUE(both) << both.error();
  ASSERT_EQ(both->size(), 3u);
  EXPECT_EQ(both->back().body, "일곱");  // the later room last
}

TEST_F(MessagesTest, KeywordMatchesAreTheNewestOfTheChosenRoomsInBodyOrSender) {
  // From here only the reader uses the connection; the emptied optional is reset.
  ArchiveReader reader(std::move(*connection_));
  connection_.reset();
  struct Case {
    const char* keyword;
    std::vector<std::int64_t> rooms;
    std::int64_t limit;
    std::vector<std::string> bodies;
  };
  // Keyword 다 is the sender of 넷, 다섯 and 일곱 and also part of the body 다섯, so it yields three ids,
  // and a limit of 2 keeps the two highest. Room one has no 다, and an empty room list yields
  // nothing.
  const std::vector<Case> cases = {
      {"다", {first_, second_}, 10, {"일곱", "다섯", "넷"}},  // sender 다, and the body 다섯
      {"다", {first_, second_}, 2, {"일곱", "다섯"}},
      {"다", {first_}, 10, {}},
      {"가", {first_}, 10, {"셋", "하나"}},
      {"가", {}, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.keyword) + " limit " + std::to_string(c.limit));
    // The read stays open across both calls below, as newest_keyword_matches requires.
    auto read = reader.read();
    ASSERT_TRUE(read) << read.error();
    auto ids = newest_keyword_matches(reader, c.rooms, c.keyword, c.limit);
    ASSERT_TRUE(ids) << ids.error();
    std::vector<std::string> bodies;
    // messages_by_id is skipped for an empty id list. Bodies are looked up through by_id, so they
    // keep the newest-first order of ids rather than the room-then-id order of the rows.
    if (!ids->empty()) {
      auto rows = messages_by_id(reader.connection(), *ids, {first_, second_});
      ASSERT_TRUE(rows) << rows.error();
      std::map<std::int64_t, std::string> by_id;
      for (const auto& m : *rows) by_id[m.id] = m.body;
      for (std::int64_t id : *ids) bodies.push_back(by_id[id]);
    }
    EXPECT_EQ(bodies, c.bodies);
  }
}

}  // namespace
}  // namespace murmel
