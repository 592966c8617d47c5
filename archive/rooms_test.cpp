#include "archive/rooms.h"

#include <gtest/gtest.h>

#include "archive/database.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::TempDir;

// Three rooms where keys cross: room 2's slug is room 1's title, and rooms 1 and 3 share a title.
class RoomsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connection = open_archive(dir_.path());
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(
        connection->exec("INSERT INTO rooms (id, slug, title) VALUES "
                         "(1, 'old-notice', '공지방'), (2, '공지방', '잡담 모임'), "
                         "(3, 'new-notice', '공지방')"));
    connection_.emplace(std::move(*connection));
  }
  db::Connection& connection() { return *connection_; }

  TempDir dir_;
  std::optional<db::Connection> connection_;
};

TEST_F(RoomsTest, EachReachResolvesSlugThenTitleThenPart) {
  struct Case {
    const char* key;
    RoomKeyReach reach;
    std::optional<std::int64_t> id;
  };
  const Case cases[] = {
      // A slug wins over an older room's identical title.
      {"공지방", RoomKeyReach::kSlug, 2},
      {"공지방", RoomKeyReach::kSlugOrTitle, 2},
      {"공지방", RoomKeyReach::kSlugTitleOrPart, 2},
      // A title reaches only beyond the slug, and the oldest room of a shared title wins.
      {"잡담 모임", RoomKeyReach::kSlug, std::nullopt},
      {"잡담 모임", RoomKeyReach::kSlugOrTitle, 2},
      {"new-notice", RoomKeyReach::kSlug, 3},
      // A part of one title only where parts are allowed; a part of several titles is no room.
      {"잡담", RoomKeyReach::kSlugOrTitle, std::nullopt},
      {"잡담", RoomKeyReach::kSlugTitleOrPart, 2},
      {"공지", RoomKeyReach::kSlugTitleOrPart, std::nullopt},
      {"없는 방", RoomKeyReach::kSlugTitleOrPart, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " reach " + std::to_string(static_cast<int>(c.reach)));
    auto room = resolve_room(connection(), c.key, c.reach);
    ASSERT_TRUE(room) << room.error();
    EXPECT_EQ(room->has_value() ? std::optional<std::int64_t>((*room)->id) : std::nullopt, c.id);
  }
  auto by_title = resolve_room(connection(), "공지방", RoomKeyReach::kSlugOrTitle);
  ASSERT_TRUE(by_title && *by_title);
  EXPECT_EQ((*by_title)->slug, "공지방");
  EXPECT_EQ((*by_title)->title, "잡담 모임");
}

std::vector<std::int64_t> ids(const Result<std::vector<RoomRef>>& rooms) {
  EXPECT_TRUE(rooms) << rooms.error();
  std::vector<std::int64_t> out;
  if (rooms) {
    for (const auto& room : *rooms) out.push_back(room.id);
  }
  return out;
}

TEST_F(RoomsTest, NamedRoomsAreEveryExactSlugOrTitleInIdOrder) {
  EXPECT_EQ(ids(rooms_named(connection(), "공지방")), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(ids(rooms_named(connection(), "old-notice")), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(ids(rooms_named(connection(), "잡담")), (std::vector<std::int64_t>{}));
  EXPECT_EQ(ids(all_rooms(connection())), (std::vector<std::int64_t>{1, 2, 3}));

  ArchiveReader reader(std::move(*open_archive_readonly(dir_.path())));
  EXPECT_EQ(ids(rooms_named(reader, "공지방")), (std::vector<std::int64_t>{1, 2, 3}));
  auto through_reader = resolve_room(reader, "잡담", RoomKeyReach::kSlugTitleOrPart);
  ASSERT_TRUE(through_reader && *through_reader);
  EXPECT_EQ((*through_reader)->id, 2);

  auto slugs = room_slugs(connection(), {3, 2, 99});
  ASSERT_TRUE(slugs) << slugs.error();
  EXPECT_EQ(*slugs, (std::set<std::string>{"공지방", "new-notice"}));
}

}  // namespace
}  // namespace murmel
