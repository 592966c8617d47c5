#include "archive/search_index.h"

#include <gtest/gtest.h>

#include "archive/database.h"
#include "archive/ingest.h"
#include "archive/queries.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::TempDir;
using testing::write_text;

// The statement the index stands in for, run on its own connection.
Json full_scan(const std::filesystem::path& data, const std::string& q,
               const std::optional<std::string>& room, std::int64_t limit) {
  auto connection = open_archive_readonly(data);
  EXPECT_TRUE(connection) << connection.error();
  std::string sql =
      "SELECT m.id, m.sent_at, m.sender, m.body, r.slug, r.title AS room "
      "FROM messages m JOIN rooms r ON r.id = m.room_id WHERE (m.body LIKE ?1 OR m.sender LIKE ?1)";
  sql += room ? " AND (r.slug = ?2 OR r.title = ?2) ORDER BY m.sent_at DESC, m.id DESC LIMIT ?3"
              : " ORDER BY m.sent_at DESC, m.id DESC LIMIT ?2";
  auto statement = connection->prepare(sql);
  EXPECT_TRUE(statement) << statement.error();
  statement->bind(1, "%" + q + "%");
  if (room) {
    statement->bind(2, *room).bind(3, limit);
  } else {
    statement->bind(2, limit);
  }
  auto rows = statement->all_rows_json();
  EXPECT_TRUE(rows) << rows.error();
  return *rows;
}

// The index's own answer: null when it declines.
Json through_index(const std::filesystem::path& data, const std::string& q,
                   const std::optional<std::string>& room, std::int64_t limit) {
  auto reader = cached_archive_reader(data);
  EXPECT_TRUE(reader) << reader.error();
  auto reading = (*reader)->read();
  EXPECT_TRUE(reading);
  auto answer = search_through_index(**reader, q, room, limit);
  EXPECT_TRUE(answer) << answer.error();
  return answer ? *answer : Json();
}

class SearchIndexTest : public ::testing::Test {
 protected:
  void ingest(const std::string& title, const std::vector<std::string>& lines) {
    std::string text = title + "\n\n";
    for (const auto& line : lines) text += line + "\n";
    auto path = dir_ / ("export" + std::to_string(files_++) + ".txt");
    write_text(path, text);
    auto result = ingest_export(dir_.path(), path, std::nullopt);
    ASSERT_TRUE(result) << result.error();
  }

  void exec(const std::string& sql) {
    auto connection = db::Connection::open(archive_path(data()), db::Connection::Mode::kReadWrite,
                                           kBusyTimeoutMs);
    ASSERT_TRUE(connection);
    auto done = connection->exec(sql.c_str());
    ASSERT_TRUE(done) << done.error();
  }

  // Random lines from a small alphabet, so that every query below has many partial matches:
  // Hangul, ASCII in both cases, LIKE's wildcards as plain text, digits, a four-byte emoji.
  std::vector<std::string> lines(int count, int day_offset) {
    static const std::vector<std::string> kPieces = {"회",   "의",   "회의", "가", "나",     "방",
                                                     "Zoom", "zoom", "ZOOM", "a",  "B",      "%",
                                                     "_",    "50",   " ",    "😀",  "회의실", "abc"};
    static const std::vector<std::string> kSenders = {"김민수", "이영희", "Bob", "박_철"};
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      std::string body;
      for (int n = 1 + static_cast<int>(next() % 6); n > 0; --n)
        body += kPieces[next() % kPieces.size()];
      if (body.find_first_not_of(' ') == std::string::npos) body = "빈";
      // Several messages share a minute, and some have a date that does not exist (no time).
      int day = 1 + (day_offset + i / 7) % 27;
      const char* month = next() % 13 == 0 ? "2월 30일" : nullptr;
      std::string date =
          month ? std::string("2024년 ") + month : "2024년 3월 " + std::to_string(day) + "일";
      out.push_back(date + " 오후 " + std::to_string(1 + i % 11) + ":0" + std::to_string(i % 3) +
                    ", " + kSenders[next() % kSenders.size()] + " : " + body);
    }
    return out;
  }

  std::uint64_t next() {
    seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
    return seed_ >> 33;
  }

  const std::filesystem::path& data() const { return dir_.path(); }

  TempDir dir_;
  int files_ = 0;
  std::uint64_t seed_ = 7;
};

struct SearchCase {
  std::string q;
  std::optional<std::string> room;
  std::int64_t limit;
};

std::vector<SearchCase> search_cases(const std::string& slug) {
  std::vector<SearchCase> cases;
  for (std::string q : {"회",  "회의", "의회", "회의실", "zoom", "ZoOm",    "oo",   "a",     "B",
                        "b",   "%",    "_",    "50%",    "a_c",  "5_",      "%회",  "박_철", "민수",
                        "bob", "😀",    "😀회",  "쥬라기", "빈",   "회의 가", "실가", "é"}) {
    for (std::int64_t limit : {1, 7, 500}) cases.push_back({q, std::nullopt, limit});
    cases.push_back({q, slug, 5});
    cases.push_back({q, "같은 이름", 500});
    cases.push_back({q, "없는 방", 5});
  }
  return cases;
}

void expect_same_answers(const std::filesystem::path& data, const std::string& slug,
                         bool index_answers) {
  for (const auto& c : search_cases(slug)) {
    SCOPED_TRACE("q=" + c.q + " room=" + c.room.value_or("-") +
                 " limit=" + std::to_string(c.limit));
    Json expected = full_scan(data, c.q, c.room, c.limit);
    Json indexed = through_index(data, c.q, c.room, c.limit);
    bool wildcards_only = c.q.find_first_not_of("%_") == std::string::npos;
    if (index_answers && !wildcards_only) {
      ASSERT_FALSE(indexed.is_null());
      EXPECT_EQ(dump_compact(indexed), dump_compact(expected));
    } else {
      EXPECT_TRUE(indexed.is_null());
    }
    Json answer = search_messages(data, c.q, c.room, c.limit);
    EXPECT_EQ(dump_compact(answer["messages"]), dump_compact(expected));
  }
}

TEST_F(SearchIndexTest, AnswersExactlyAsTheFullScanWhoeverWroteTheRows) {
  // Enough messages that the commonest grams span several chunks, and a second export of a room
  // appends to chunks that exist.
  auto big = lines(2500, 0);
  ingest("큰 방", std::vector<std::string>(big.begin(), big.begin() + 1500));
  ingest("큰 방", big);
  ingest("작은 방", lines(60, 5));
  ingest("같은 이름", lines(40, 9));
  const std::string slug = list_rooms(data())["rooms"][0]["slug"];
  // A second room of the same title (another program named it so), matched by the room filter.
  exec("INSERT INTO rooms (slug, title) VALUES ('other__00000000', '같은 이름')");
  exec(
      "INSERT INTO messages (room_id, fingerprint, sent_at, sender, body) VALUES "
      "((SELECT id FROM rooms WHERE slug = 'other__00000000'), 'f1', '2024-03-02 10:00:00', "
      "'Bob', '회의 zoom 50%')");
  {
    SCOPED_TRACE("index current");
    expect_same_answers(data(), slug, true);
  }

  // Rows another program appended: bytes that are not UTF-8 (LIKE decodes them leniently), a body
  // stored as bytes (LIKE never matches those), a number, no time.
  exec(
      "INSERT INTO messages (room_id, fingerprint, sent_at, sender, body) VALUES "
      "(1, 'f2', '2024-03-04 09:00:00', 'Bob', CAST(X'C3A980EC9A8CEC9D98' AS TEXT)),"
      "(1, 'f3', NULL, '회의', X'ED9A8CEC9D98'),"
      "(1, 'f4', '2024-03-04 09:00:00', '이영희', 50),"
      "(2, 'f5', NULL, 'a', CAST(X'41FF80C0' AS TEXT) || '회의실')");
  {
    SCOPED_TRACE("rows above the index");
    expect_same_answers(data(), slug, true);
  }
  ingest("작은 방", lines(3, 20));  // the next ingest takes them into the index
  {
    SCOPED_TRACE("rows taken in by the next ingest");
    expect_same_answers(data(), slug, true);
    auto c = open_archive_readonly(data());
    auto s = c->prepare("SELECT indexed_upto = (SELECT MAX(id) FROM messages) FROM search_state");
    ASSERT_TRUE(s && *s->step());
    EXPECT_EQ(s->column_int(0), 1);
  }

  // A time that does not sort as the others do: the index declines and the scan answers.
  exec(
      "INSERT INTO messages (room_id, fingerprint, sent_at, sender, body) VALUES "
      "(1, 'f6', '2024-3-5', 'Bob', '회의')");
  ingest("작은 방", lines(3, 21));
  {
    SCOPED_TRACE("irregular time");
    expect_same_answers(data(), slug, false);
  }
}

TEST_F(SearchIndexTest, AnOlderArchiveGetsItsIndexAtTheFirstOpenForWriting) {
  ingest("방", lines(300, 0));
  exec("DROP TABLE search_postings; DROP TABLE search_grams; DROP TABLE search_state");
  const std::string slug = list_rooms(data())["rooms"][0]["slug"];
  {
    SCOPED_TRACE("without the index");
    expect_same_answers(data(), slug, false);
  }
  ASSERT_TRUE(open_archive(data()));
  {
    SCOPED_TRACE("after the first open for writing");
    expect_same_answers(data(), slug, true);
  }
}

TEST_F(SearchIndexTest, ARowAboveTheIndexWithATimeItCannotOrderMakesItDecline) {
  ingest("방", lines(200, 0));
  // Appended by another program and not yet seen by any writer: only a reader meets it.
  exec(
      "INSERT INTO messages (room_id, fingerprint, sent_at, sender, body) VALUES "
      "(1, 'f1', '2024-3-5', 'Bob', '쥬라기 공원')");
  // Words no indexed message holds: the index would have to answer from the appended row alone.
  for (const std::string q : {"쥬라기", "공원", "기 공"}) {
    SCOPED_TRACE(q);
    EXPECT_TRUE(through_index(data(), q, std::nullopt, 500).is_null());
    EXPECT_EQ(dump_compact(search_messages(data(), q, std::nullopt, 500)["messages"]),
              dump_compact(full_scan(data(), q, std::nullopt, 500)));
  }
}

TEST(SearchTimeKey, OrdersAsTheTextAndRefusesOtherShapes) {
  EXPECT_EQ(search_time_key(std::nullopt), -1);
  EXPECT_EQ(search_time_key("2024-03-05 14:07:09"), 20240305140709);
  EXPECT_LT(*search_time_key("2024-02-30 10:00:00"), *search_time_key("2024-03-01 00:00:00"));
  for (std::string_view bad : {"2024-3-5", "", "2024-03-05T14:07:09", "2024-03-05 14:07", "ab"}) {
    EXPECT_EQ(search_time_key(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace murmel
