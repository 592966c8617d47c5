/*
 * Tests the graph store against a fresh murmel.db for each test: name keys, merging entities by
 * key, by alias and by a Person's given name, the alias cap, filling in attributes, clamping and
 * merging relations, evidence kept once, progress stored as given, and the AI reset. Each
 * GraphStore test opens the graph in its own TempDir during SetUp and holds the connection in an
 * optional, filled from open_graph's Result. The helpers record failures with EXPECT and go on, so
 * later checks fail where they would otherwise crash. Table state is read back as text through
 * scalar, so numbers are compared as strings such as "2" or "0.42".
 */
#include "graph/store.h"

#include <gtest/gtest.h>

#include "graph/test_archive.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::scalar;
using testing::TempDir;

// Two cases traced: "Kim Min-su" lower-cases to "kim min-su" and keeps only letters and digits,
// giving "kimminsu". "김님" keeps its 님 because stripping it would leave one character, and the rule
// needs at least two.
TEST(NormalizeName, KeysIgnoreCaseSpacesPunctuationAndOneHonorific) {
  struct Case {
    const char* type;
    const char* text;
    const char* key;
  } cases[] = {
      {"Person", "Kim Min-su", "kimminsu"},
      {"Person", "  김민수 님 ", "김민수"},
      {"Person", "김민수씨", "김민수"},
      {"Person", "박팀장님", "박팀장"},  // 팀장님 would leave one character; 님 is tried next
      {"Person", "김선생님", "김선생"},
      {"Person", "이 선생님", "이선생"},
      {"Person", "최민호선생님", "최민호"},
      {"Person", "과장님", "과장"},
      {"Person", "김님", "김님"},
      {"Person", "씨", "씨"},
      {"Person", "님님님", "님님"},       // at most one suffix goes
      {"Topic", "김민수님", "김민수님"},  // honorifics are a Person rule only
      {"Organization", "개발팀 (3)", "개발팀3"},
      {"Topic", " ★  ", "★"},  // nothing alphanumeric: the lower-cased text itself
      {"Topic", "ÄRGER Ω", "ärgerω"},
      {"Topic", "", ""},
  };
  // The streamed type and text name the failing case, since one loop checks them all.
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_name(c.type, c.text), c.key) << c.type << " " << c.text;
  }
}

class GraphStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // open_graph creates murmel.db in the empty folder and applies the schema, so every test
    // starts with empty tables.
    auto opened = open_graph(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    // The connection is moved into the optional only after the ASSERT; if opening fails, SetUp
    // returns and the optional stays empty.
    connection_.emplace(std::move(*opened));
  }

  db::Connection& c() { return *connection_; }

  // On failure the EXPECT records the error and -1 comes back, so the test runs on and its later
  // comparisons fail.
  std::int64_t upsert(const EntitySpec& spec) {
    auto id = upsert_entity(c(), spec);
    EXPECT_TRUE(id) << id.error();
    return id.value_or(-1);
  }
  std::int64_t person(const std::string& name) {
    auto id = upsert_person(c(), name);
    EXPECT_TRUE(id) << id.error();
    return id.value_or(-1);
  }
  // The column name is pasted into the SQL text, so only names written in the tests belong here.
  std::string column(std::int64_t id, const std::string& name) {
    return scalar(c(), "SELECT " + name + " FROM entities WHERE id = " + std::to_string(id));
  }
  std::string count(const std::string& table) {
    return scalar(c(), "SELECT COUNT(*) FROM " + table);
  }

  // Members are destroyed in reverse order, so connection_ is closed before dir_ is torn down.
  TempDir dir_;
  std::optional<db::Connection> connection_;
};

// A second open of the same folder must leave existing rows alone, which the schema's IF NOT
// EXISTS statements allow.
TEST_F(GraphStore, OpeningTwiceKeepsRowsAndTurnsCascadesOn) {
  std::int64_t a = person("김민수");
  std::int64_t b = person("이서연");
  ASSERT_TRUE(upsert_relation(c(), a, "member_of", b, 1, std::nullopt, "rule"));
  auto again = open_graph(dir_.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(scalar(*again, "SELECT COUNT(*) FROM entities"), "2");
  // The delete goes through the second connection, so the cascades that empty relations and
  // entity_aliases show that foreign keys are on for that connection too.
  ASSERT_TRUE(again->exec(("DELETE FROM entities WHERE id = " + std::to_string(a)).c_str()));
  EXPECT_EQ(scalar(*again, "SELECT COUNT(*) FROM relations"), "0");
  EXPECT_EQ(
      scalar(*again, "SELECT COUNT(*) FROM entity_aliases WHERE entity_id = " + std::to_string(a)),
      "0");
}

// For a Person, "김민수 님" keys to "김민수", so the bare name finds the same row. The name stays as
// first given, and the bare form is stored once as an alias even when it comes back again.
TEST_F(GraphStore, HonorificVariantsOfAPersonAreOneEntity) {
  std::int64_t first = person("김민수 님");
  std::int64_t second = person("김민수");
  EXPECT_EQ(first, second);
  EXPECT_EQ(column(first, "name"), "김민수 님");
  EXPECT_EQ(column(first, "aliases"), R"(["김민수"])");
  EXPECT_EQ(person("김민수 님"), first);
  EXPECT_EQ(column(first, "aliases"), R"(["김민수"])");
  EXPECT_EQ(count("entities"), "1");
}

// "민수" has no entity yet, and "김민수" is the only full name ending with it, so it joins Kim and its
// key is written to entity_aliases.
TEST_F(GraphStore, BareGivenNameJoinsTheOnlyFullNameEndingWithIt) {
  std::int64_t kim = person("김민수");
  EXPECT_EQ(person("민수"), kim);
  EXPECT_EQ(column(kim, "aliases"), R"(["민수"])");
  EXPECT_EQ(
      scalar(c(), "SELECT entity_id FROM entity_aliases WHERE type = 'Person' AND norm = '민수'"),
      std::to_string(kim));
  // Later the key itself is found directly, even once a second full name exists.
  person("박민수");
  // "민수 님" keys to "민수", which entity_aliases already maps to Kim, so the later 박민수 cannot make
  // the given name ambiguous.
  EXPECT_EQ(person("민수 님"), kim);
}

TEST_F(GraphStore, BareGivenNameStaysApartWhenTwoFullNamesEndWithIt) {
  std::int64_t kim = person("김민수");
  std::int64_t park = person("박민수");
  // Two full names end in 민수, so the bare name joins neither and becomes a third entity.
  std::int64_t bare = person("민수");
  EXPECT_NE(bare, kim);
  EXPECT_NE(bare, park);
  // Only three-syllable Hangul keys count as full names.
  std::int64_t jun = person("Junho");
  EXPECT_NE(person("준호"), jun);
  EXPECT_EQ(count("entities"), "5");
}

// "kakao corp." keys to the same text as the first entity's alias "Kakao Corp", so the second spec
// finds that entity by alias even though its own name is new. Its alias and then its name are
// appended to the alias list.
TEST_F(GraphStore, AliasesFindTheEntityUnlessAnExplicitKeyIsGiven) {
  std::int64_t org = upsert({.norm = std::nullopt,
                             .type = "Organization",
                             .name = "카카오",
                             .aliases = {"Kakao Corp"},
                             .attrs = std::nullopt,
                             .origin = "llm"});
  std::int64_t by_alias = upsert({.norm = std::nullopt,
                                  .type = "Organization",
                                  .name = "카카오 본사",
                                  .aliases = {"kakao corp."},
                                  .attrs = std::nullopt,
                                  .origin = "rule"});
  EXPECT_EQ(by_alias, org);
  EXPECT_EQ(column(org, "origin"), "llm");  // the first writer's origin stays
  EXPECT_EQ(column(org, "aliases"), R"(["Kakao Corp","kakao corp.","카카오 본사"])");

  // Rooms are keyed by slug, so two rooms with one title stay apart, while both titles key to
  // 같은제목.
  std::int64_t room_a = upsert_room(c(), "a__00000001", "같은 제목").value();
  std::int64_t room_b = upsert_room(c(), "b__00000002", "같은 제목").value();
  EXPECT_NE(room_a, room_b);
  EXPECT_EQ(column(room_a, "norm"), "room:a__00000001");
  EXPECT_EQ(column(room_a, "attrs"), R"({"slug":"a__00000001"})");
  EXPECT_EQ(column(room_a, "aliases"), "[]");  // the title equals the name
  // The shared alias key keeps pointing at its first writer.
  EXPECT_EQ(
      scalar(c(), "SELECT entity_id FROM entity_aliases WHERE type = 'Room' AND norm = '같은제목'"),
      std::to_string(room_a));
}

// Twenty-five aliases go in, and the stored list keeps the first twenty in order, ending at 별칭20.
TEST_F(GraphStore, AliasListNeverGrowsPastTwenty) {
  std::vector<std::string> many;
  for (int i = 1; i <= 25; ++i) many.push_back("별칭" + std::to_string(i));
  std::int64_t id = upsert({.norm = std::nullopt,
                            .type = "Project",
                            .name = "무르멜",
                            .aliases = many,
                            .attrs = std::nullopt,
                            .origin = "rule"});
  auto stored = parse_json(column(id, "aliases"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), kMaxAliases);
  EXPECT_EQ(stored->back(), "별칭20");
  // All keys are recorded even though the list is capped.
  EXPECT_EQ(scalar(c(), "SELECT entity_id FROM entity_aliases WHERE norm = '별칭25'"),
            std::to_string(id));

  // A later merge finds the entity by its key but cannot add "새 별칭" to a full list, so the length
  // stays at twenty.
  EXPECT_EQ(upsert({.norm = std::nullopt,
                    .type = "Project",
                    .name = "무르멜",
                    .aliases = {"새 별칭"},
                    .attrs = std::nullopt,
                    .origin = "rule"}),
            id);
  EXPECT_EQ(parse_json(column(id, "aliases"))->size(), kMaxAliases);
}

// The second upsert traced: a was empty and b null, so "1" and 2 fill them; c already holds "x",
// so "y" is dropped; d null and e empty fill nothing and are not stored; f is new and is added.
// The name 회의 stays, because only the first name given is kept.
TEST_F(GraphStore, AttributesAreOnlyFilledInNeverOverwritten) {
  std::int64_t id = upsert({.norm = "msg:1",
                            .type = "Event",
                            .name = "회의",
                            .aliases = {},
                            .attrs = Json{{"a", ""}, {"b", nullptr}, {"c", "x"}},
                            .origin = "rule"});
  upsert({.norm = "msg:1",
          .type = "Event",
          .name = "다른 이름",
          .aliases = {},
          .attrs = Json{{"c", "y"}, {"d", nullptr}, {"a", "1"}, {"e", ""}, {"b", 2}, {"f", "new"}},
          .origin = "rule"});
  EXPECT_EQ(column(id, "attrs"), R"({"a":"1","b":2,"c":"x","f":"new"})");
  EXPECT_EQ(column(id, "name"), "회의");

  // A damaged stored value does not stop a merge: it is treated as empty and rewritten.
  ASSERT_TRUE(c().exec(
      ("UPDATE entities SET attrs = 'not json', aliases = '{' WHERE id = " + std::to_string(id))
          .c_str()));
  // The damaged attrs and aliases are read as empty, so the stored values become exactly what this
  // spec brings.
  upsert({.norm = "msg:1",
          .type = "Event",
          .name = "회의",
          .aliases = {"모임"},
          .attrs = Json{{"kind", "meeting"}},
          .origin = "rule"});
  EXPECT_EQ(column(id, "attrs"), R"({"kind":"meeting"})");
  EXPECT_EQ(column(id, "aliases"), R"(["모임"])");
}

TEST_F(GraphStore, RelationsClampKeepTheHighestConfidenceAndPatchAttributes) {
  std::int64_t a = person("김민수");
  std::int64_t b = person("이서연");
  // A self relation writes nothing, yet the Result succeeds; it holds nullopt rather than an
  // error.
  auto self = upsert_relation(c(), a, "mentions", a, 0.9, std::nullopt, "rule");
  ASSERT_TRUE(self);
  EXPECT_FALSE(*self);
  EXPECT_EQ(count("relations"), "0");

  struct Case {
    const char* type;
    double given;
    const char* stored;
  } cases[] = {{"mentions", 1.7, "1.0"}, {"attends", -0.2, "0.0"}, {"owns", 0.42, "0.42"}};
  // Each type makes a new edge, so the stored value is just the clamped input: 1.7 becomes 1.0,
  // -0.2 becomes 0.0, and 0.42 is kept.
  for (const auto& k : cases) {
    auto id = upsert_relation(c(), a, k.type, b, k.given, std::nullopt, "llm");
    ASSERT_TRUE(id && *id) << k.type;
    EXPECT_EQ(scalar(c(), "SELECT confidence FROM relations WHERE id = " + std::to_string(**id)),
              k.stored);
  }

  // On the merge, 0.3 is below 0.8, so 0.8 stays. json_patch drops b, which the patch sets to
  // null, and adds c. The origin stays llm, the first writer's.
  auto first = upsert_relation(c(), a, "works_on", b, 0.8, Json{{"a", 1}, {"b", 2}}, "llm");
  auto second = upsert_relation(c(), a, "works_on", b, 0.3, Json{{"b", nullptr}, {"c", 3}}, "rule");
  ASSERT_TRUE(first && second && *first && *second);
  EXPECT_EQ(**first, **second);
  const std::string id = std::to_string(**first);
  EXPECT_EQ(scalar(c(), "SELECT confidence FROM relations WHERE id = " + id), "0.8");
  EXPECT_EQ(scalar(c(), "SELECT attrs FROM relations WHERE id = " + id), R"({"a":1,"c":3})");
  EXPECT_EQ(scalar(c(), "SELECT origin FROM relations WHERE id = " + id), "llm");
  // 0.95 is above the stored 0.8, so it replaces it.
  ASSERT_TRUE(upsert_relation(c(), a, "works_on", b, 0.95, std::nullopt, "rule"));
  EXPECT_EQ(scalar(c(), "SELECT confidence FROM relations WHERE id = " + id), "0.95");
}

TEST_F(GraphStore, EvidenceIsRecordedOncePerMessageAndProgressAsGiven) {
  // The room and message are real rows because evidence.message_id references messages and foreign
  // keys are on.
  std::int64_t room = testing::add_room(c(), "방");
  std::int64_t message = testing::add_message(c(), room, "2025-03-10 09:00:00", "김민수", "안녕");
  std::int64_t a = person("김민수");
  std::int64_t b = person("이서연");
  auto relation = upsert_relation(c(), a, "mentions", b, 0.5, std::nullopt, "rule");
  // Each piece of evidence is added twice. The second add succeeds but writes no row, leaving one
  // entity row and one relation row.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(add_entity_evidence(c(), a, message));
    ASSERT_TRUE(add_relation_evidence(c(), **relation, message));
  }
  EXPECT_EQ(count("evidence"), "2");

  // Room 7 has no rooms row. A (room, origin) pair never stored reads 0, and rule and llm progress
  // are kept apart.
  EXPECT_EQ(get_graph_progress(c(), 7, "rule"), 0);
  ASSERT_TRUE(set_graph_progress(c(), 7, "rule", 50));
  ASSERT_TRUE(set_graph_progress(c(), 7, "llm", 9));
  ASSERT_TRUE(set_graph_progress(c(), 7, "rule", 20));  // smaller values are stored too
  EXPECT_EQ(get_graph_progress(c(), 7, "rule"), 20);
  EXPECT_EQ(get_graph_progress(c(), 7, "llm"), 9);
}

TEST_F(GraphStore, ResetRemovesOnlyWhatTheAiMade) {
  std::int64_t room = testing::add_room(c(), "방");
  std::int64_t message = testing::add_message(c(), room, std::nullopt, "김민수", "안녕");
  std::int64_t kim = person("김민수");
  std::int64_t room_entity = upsert_room(c(), "room__1", "방").value();
  ASSERT_TRUE(upsert_relation(c(), kim, "member_of", room_entity, 1, std::nullopt, "rule"));
  ASSERT_TRUE(set_graph_progress(c(), room, "rule", message));

  // reset_ai_graph opens the database from the folder by itself, so its effects are read back
  // through the fixture's own connection.
  auto nothing = reset_ai_graph(dir_.path());
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(nothing->removed_entities, 0);
  EXPECT_EQ(nothing->removed_relations, 0);

  // The AI's data: a Topic, an llm edge to it, a rule edge from it, and an llm edge between two
  // rule entities, each with evidence from the one message.
  std::int64_t topic = upsert({.norm = std::nullopt,
                               .type = "Topic",
                               .name = "출시",
                               .aliases = {"launch"},
                               .attrs = std::nullopt,
                               .origin = "llm"});
  auto llm_edge = upsert_relation(c(), kim, "works_on", topic, 0.7, std::nullopt, "llm");
  auto rule_edge_to_llm =
      upsert_relation(c(), topic, "related_to", room_entity, 0.5, std::nullopt, "rule");
  auto llm_edge_between_rule =
      upsert_relation(c(), kim, "owns", room_entity, 0.5, std::nullopt, "llm");
  ASSERT_TRUE(add_entity_evidence(c(), topic, message));
  ASSERT_TRUE(add_relation_evidence(c(), **llm_edge, message));
  ASSERT_TRUE(add_relation_evidence(c(), **rule_edge_to_llm, message));
  ASSERT_TRUE(add_relation_evidence(c(), **llm_edge_between_rule, message));
  ASSERT_TRUE(set_graph_progress(c(), room, "llm", message));
  const std::int64_t other_room = testing::add_room(c(), "다른 방");
  ASSERT_TRUE(set_graph_progress(c(), other_room, "rule", 1));

  auto reset = reset_ai_graph(dir_.path());
  ASSERT_TRUE(reset) << reset.error();
  // Only the topic is an llm entity, and only the two llm edges are counted. The llm edge between
  // Kim and the room goes as well, even though both of its ends stay.
  EXPECT_EQ(reset->removed_entities, 1);
  EXPECT_EQ(reset->removed_relations, 2);  // the rule edge touching the topic goes uncounted
  // Kim and the room entity are what remains.
  EXPECT_EQ(count("entities"), "2");
  EXPECT_EQ(scalar(c(), "SELECT group_concat(type) FROM relations"), "member_of");
  EXPECT_EQ(count("evidence"), "0");
  EXPECT_EQ(scalar(c(), "SELECT COUNT(*) FROM entity_aliases WHERE type = 'Topic'"), "0");
  // The rule edge that went with the topic came from `room`: the rules read that room again. A
  // room whose rule rows all stayed keeps its progress.
  EXPECT_EQ(scalar(c(), "SELECT group_concat(room_id || ':' || origin) FROM graph_progress"),
            std::to_string(other_room) + ":rule");
}

}  // namespace
}  // namespace murmel
