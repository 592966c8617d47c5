/*
 * Walks the counts table through its life: an empty write creates nothing. The first real write
 * creates the table and removes extraction_tallies. Reads answer only for the exact room and
 * after_id pair, and a later write for a room replaces its row.
 */
#include "graph/extraction_counts.h"

#include <gtest/gtest.h>

#include "graph/store.h"
#include "graph/test_archive.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::scalar;
using testing::TempDir;

TEST(ExtractionCounts, KeptCountsComeBackOnlyForTheProgressTheyWereCountedFrom) {
  TempDir dir;
  auto c = open_graph(dir.path());
  ASSERT_TRUE(c) << c.error();
  // Nothing written: not even the table appears.
  ASSERT_TRUE(write_extraction_counts(*c, {}));
  auto before = has_extraction_counts(*c);
  ASSERT_TRUE(before && !*before);

  // The table an older version kept goes with the first write.
  ASSERT_TRUE(c->exec("CREATE TABLE extraction_tallies(room_id INTEGER)"));
  // Every field differs from its default, so a swapped column in the write or the read shows up.
  // open_timed being true checks the 0/1 mapping.
  const ExtractionCounts first{.after_id = 10,
                               .upto_id = 90,
                               .messages = 80,
                               .chunks = 3,
                               .chars = 4321,
                               .open_messages = 17,
                               .open_chars = 999,
                               .open_timed = true,
                               .open_time = 123456789};
  // The fields left out stay at zero and false, so they read back that way.
  const ExtractionCounts second{.after_id = 0, .upto_id = 5, .messages = 5, .chunks = 1};
  ASSERT_TRUE(write_extraction_counts(*c, {{1, first}, {2, second}}));
  // sqlite_master lists each table by name, so a count of 0 means the table is gone.
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'extraction_tallies'"),
            "0");
  auto after = has_extraction_counts(*c);
  ASSERT_TRUE(after && *after);

  struct Case {
    std::int64_t room_id;
    std::int64_t after_id;
    std::optional<ExtractionCounts> expected;
  };
  // Room 1 was counted from 10, so asking from 0 must miss even though the room has a row.
  const Case cases[] = {
      {1, 10, first},
      {2, 0, second},
      {1, 0, std::nullopt},  // counted from another progress: of no use
      {3, 0, std::nullopt},  // never counted
  };
  for (const auto& k : cases) {
    SCOPED_TRACE("room " + std::to_string(k.room_id) + " after " + std::to_string(k.after_id));
    auto read = read_extraction_counts(*c, k.room_id, k.after_id);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->has_value(), k.expected.has_value());
    if (!k.expected) continue;
    const ExtractionCounts& got = **read;
    const ExtractionCounts& want = *k.expected;
    // The tuples compare all nine fields at once, after_id included.
    EXPECT_EQ(std::tie(got.after_id, got.upto_id, got.messages, got.chunks, got.chars,
                       got.open_messages, got.open_chars, got.open_timed, got.open_time),
              std::tie(want.after_id, want.upto_id, want.messages, want.chunks, want.chars,
                       want.open_messages, want.open_chars, want.open_timed, want.open_time));
  }

  // A later count of a room replaces the earlier one.
  ExtractionCounts recounted = first;
  // Counting from 90, room 1's earlier upto_id, gives the same room_id key, so this row replaces
  // the old one.
  recounted.after_id = 90;
  recounted.messages = 1;
  ASSERT_TRUE(write_extraction_counts(*c, {{1, recounted}}));
  // The row counted from 10 is gone: room_id is the table's only key.
  auto old = read_extraction_counts(*c, 1, 10);
  ASSERT_TRUE(old && !*old);
  auto fresh = read_extraction_counts(*c, 1, 90);
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ((*fresh)->messages, 1);
}

}  // namespace
}  // namespace murmel
