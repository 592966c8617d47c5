/*
 * Tests the graph lookups against a small archive. The fixture builds two rooms, a person with
 * evidence in room A, and a project tied to him by a relation whose evidence lies in room B. The
 * tests check word matching on names and alias keys, that evidence and facts never leave the
 * chosen rooms, and that only an archive opened as a graph reports having one.
 */
#include "graph/lookups.h"

#include <gtest/gtest.h>

#include "archive/database.h"
#include "graph/store.h"
#include "graph/test_archive.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::add_message;
using testing::add_room;
using testing::TempDir;

// 김민수 has evidence of his own in room A; his relation to 신규 앱 rests on a message of room B.
class GraphLookups : public ::testing::Test {
 protected:
  // Any failed ASSERT here stops SetUp, and the test body then does not run.
  void SetUp() override {
    auto c = open_graph(dir_.path());
    ASSERT_TRUE(c) << c.error();
    connection_.emplace(std::move(*c));
    db::Connection& db = *connection_;
    room_a_ = add_room(db, "A방");
    room_b_ = add_room(db, "B방");
    in_a_ = add_message(db, room_a_, "2025-01-01 09:00:00", "김민수", "안녕하세요");
    in_b_ = add_message(db, room_b_, "2025-01-02 09:00:00", "이서연", "민수님이 앱 맡기로");
    person_ = *upsert_person(db, "김민수");
    // With norm left empty, the alias key comes from the name. That key is what lets "신규앱" match
    // later.
    project_ = *upsert_entity(db, EntitySpec{.norm = std::nullopt,
                                             .type = "Project",
                                             .name = "신규 앱",
                                             .aliases = {},
                                             .attrs = std::nullopt,
                                             .origin = "rule"});
    ASSERT_TRUE(add_entity_evidence(db, person_, in_a_));
    // The relation id comes back wrapped twice, so both layers are checked before **relation is
    // used.
    auto relation = upsert_relation(db, person_, "works_on", project_, 0.9, std::nullopt, "rule");
    ASSERT_TRUE(relation && *relation);
    ASSERT_TRUE(add_relation_evidence(db, **relation, in_b_));
  }

  TempDir dir_;
  std::optional<db::Connection> connection_;
  std::int64_t room_a_ = 0, room_b_ = 0, in_a_ = 0, in_b_ = 0, person_ = 0, project_ = 0;
};

TEST_F(GraphLookups, EntitiesByNameOrAliasKey) {
  struct Case {
    const char* word;
    std::vector<std::int64_t> ids;
  };
  // Each expected list holds a single id or none, so the order of the union does not matter here.
  const std::vector<Case> cases = {
      {"민수", {person_}},     // part of a name
      {"신규", {project_}},    // part of a name with a blank
      {"신규앱", {project_}},  // the alias key has no blank
      {"없는말", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto ids = entities_matching(*connection_, c.word);
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, c.ids);
  }
}

TEST_F(GraphLookups, EvidenceAndFactsStayInsideTheChosenRooms) {
  struct Case {
    const char* label;
    std::vector<std::int64_t> rooms;
    std::vector<std::pair<std::int64_t, double>> evidence;
    std::size_t facts;
  };
  // Room A holds only the person's own evidence and no fact, because the relation's evidence is in
  // B. Room B gives the relation's message at weight 0.8 and the one fact. Both rooms give both
  // messages, the own evidence first.
  const std::vector<Case> cases = {
      {"A", {room_a_}, {{in_a_, 1.5}}, 0},
      {"B", {room_b_}, {{in_b_, 0.8}}, 1},
      {"both", {room_a_, room_b_}, {{in_a_, 1.5}, {in_b_, 0.8}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto lookups = RoomGraphLookups::prepare(*connection_, c.rooms);
    ASSERT_TRUE(lookups) << lookups.error();
    // Asked twice: the statements are ready again after each answer.
    for (int round = 0; round < 2; ++round) {
      auto evidence = lookups->evidence(person_);
      ASSERT_TRUE(evidence) << evidence.error();
      std::vector<std::pair<std::int64_t, double>> got;
      for (const auto& message : *evidence) got.emplace_back(message.message_id, message.weight);
      EXPECT_EQ(got, c.evidence);
      auto facts = lookups->facts(person_);
      ASSERT_TRUE(facts) << facts.error();
      // ASSERT_EQ keeps front() from being read when no facts came back.
      ASSERT_EQ(facts->size(), c.facts);
      if (c.facts == 0) continue;
      const GraphFact& fact = facts->front();
      // The fact comes out in src -type-> dst order with each end's type, the person being the
      // source.
      EXPECT_EQ(std::tie(fact.src_name, fact.src_type, fact.type, fact.dst_name, fact.dst_type),
                std::make_tuple("김민수", "Person", "works_on", "신규 앱", "Project"));
    }
  }
}

TEST(GraphPresence, OnlyAnArchiveTheGraphOpenedHasIt) {
  TempDir dir;
  // open_archive alone creates the archive without the graph's tables.
  auto archive = open_archive(dir.path());
  ASSERT_TRUE(archive) << archive.error();
  auto before = has_graph(*archive);
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);
  // open_graph on the same directory adds those tables, so has_graph turns true.
  auto graph = open_graph(dir.path());
  ASSERT_TRUE(graph) << graph.error();
  auto after = has_graph(*graph);
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);
}

}  // namespace
}  // namespace murmel
