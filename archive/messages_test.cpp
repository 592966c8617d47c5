#include "archive/messages.h"

#include <gtest/gtest.h>

#include "archive/database.h"
#include "archive/rooms.h"
#include "tests/archive_testing.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::TempDir;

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
    auto connection = open_archive_readonly(dir_.path());
    ASSERT_TRUE(connection) << connection.error();
    connection_.emplace(std::move(*connection));
    auto rooms = all_rooms(*connection_);
    ASSERT_TRUE(rooms && rooms->size() == 2);
    first_ = (*rooms)[0].id;
    second_ = (*rooms)[1].id;
  }

  TempDir dir_;
  std::optional<db::Connection> connection_;
  std::int64_t first_ = 0;
  std::int64_t second_ = 0;
};

TEST_F(MessagesTest, OneStatementReadsEachRoomAboveAnIdInIdOrder) {
  auto reader = RoomMessagesAfter::prepare(*connection_);
  ASSERT_TRUE(reader) << reader.error();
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

}  // namespace
}  // namespace murmel
