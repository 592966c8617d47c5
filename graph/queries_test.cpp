#include "graph/queries.h"

#include <gtest/gtest.h>

#include <limits>

#include "archive/database.h"
#include "graph/rules.h"
#include "graph/store.h"
#include "graph/test_archive.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::add_message;
using testing::add_room;
using testing::TempDir;

std::vector<std::string> names(const Json& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item["name"].get<std::string>());
  return out;
}

TEST(GraphQueriesEmpty, AnswersBeforeAnyGraphExists) {
  TempDir no_database;
  TempDir no_graph;
  ASSERT_TRUE(open_archive(no_graph.path()));
  for (const auto* dir : {&no_database, &no_graph}) {
    auto view = graph_view(dir->path(), {.type = {}, .room = {}, .limit = 5});
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(
        dump_compact(*view),
        R"({"ok":true,"nodes":[],"edges":[],"counts":{"entities":0,"relations":0,"evidence":0,"by_type":{}},)"
        R"("types":["Person","Room","Organization","Project","Event","Task","Place","Decision","Topic"],)"
        R"("relation_types":["member_of","mentions","assigned_to","due_on","scheduled_at","located_at","decided","related_to","works_on","part_of","attends","owns"]})");
    auto search =
        find_entities(dir->path(), {.type = {}, .q = "민수", .limit = kEntitySearchDefaultLimit});
    ASSERT_TRUE(search) << search.error();
    EXPECT_EQ(dump_compact(*search), R"({"ok":true,"count":0,"entities":[]})");
    auto detail = entity_detail(dir->path(), 1);
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(*detail, std::nullopt);
    EXPECT_EQ(has_graph(dir->path()), false);
  }
  EXPECT_FALSE(std::filesystem::exists(no_database / "murmel.db"));
}

class GraphQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto c = open_archive(dir_.path());
      ASSERT_TRUE(c) << c.error();
      testing::add_team_rooms(*c);
    }
    auto ran = run_graph_rules(dir_.path(), false);
    ASSERT_TRUE(ran) << ran.error();
  }

  // The filters' members in order; those left out keep their defaults.
  Json view(std::optional<std::string> type = {}, std::optional<std::string> room = {},
            std::int64_t limit = kGraphViewDefaultLimit) {
    return document(graph_view(dir_.path(), GraphFilter{std::move(type), std::move(room), limit}));
  }
  Json search(std::optional<std::string> type, std::optional<std::string> q,
              std::int64_t limit = kEntitySearchDefaultLimit) {
    return document(find_entities(dir_.path(), EntityFilter{std::move(type), std::move(q), limit}));
  }
  Json detail(std::int64_t id) {
    auto found = entity_detail(dir_.path(), id);
    if (!found || !*found) {
      ADD_FAILURE() << "no entity " << id << " " << (found ? "" : found.error());
      return Json();
    }
    return std::move(**found);
  }

  std::int64_t id_of(const std::string& name) {
    auto found = search({}, name);
    for (const auto& item : found["entities"]) {
      if (item["name"] == name) return item["id"].get<std::int64_t>();
    }
    ADD_FAILURE() << "no entity " << name;
    return -1;
  }

  static Json document(Result<Json> answer) {
    if (!answer) {
      ADD_FAILURE() << answer.error();
      return Json();
    }
    return std::move(*answer);
  }

  TempDir dir_;
};

TEST_F(GraphQueries, ViewListsMostConnectedFirstWithEdgesAmongThemAndWholeGraphCounts) {
  EXPECT_EQ(has_graph(dir_.path()), true);
  auto view = this->view();
  ASSERT_EQ(view["ok"], true);
  const Json& nodes = view["nodes"];
  ASSERT_EQ(nodes.size(), 9u);
  EXPECT_EQ(dump_compact(nodes[0]),
            R"({"id":)" + std::to_string(id_of("프로젝트방")) +
                R"(,"type":"Room","name":"프로젝트방","attrs":{"slug":")" + room_slug("프로젝트방") +
                R"("},"origin":"rule","degree":6})");
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    EXPECT_GE(nodes[i - 1]["degree"], nodes[i]["degree"]);
  }
  EXPECT_EQ(view["edges"].size(), 11u);
  EXPECT_EQ(
      dump_compact(view["counts"]),
      R"({"entities":9,"relations":11,"evidence":16,)"
      R"("by_type":{"Event":3,"Person":2,"Place":1,"Room":2,"Task":1},"llm_entities":0,"llm_relations":0})");
  EXPECT_EQ(view["edges"][0].size(), 6u);
  EXPECT_EQ(view["types"].size(), kEntityTypes.size());
}

TEST_F(GraphQueries, ViewFiltersByTypeAndRoomKeepingEdgesInside) {
  auto people = view("Person");
  EXPECT_EQ(names(people["nodes"]), (std::vector<std::string>{"김민수", "이서연"}));
  EXPECT_EQ(people["edges"], Json::array());  // their relations lead outside the answer
  EXPECT_EQ(people["counts"]["entities"], 9);
  // A type given as empty text is a type no entity has; readers pass absence as nullopt.
  EXPECT_EQ(view("")["nodes"], Json::array());

  // An entity belongs to a room through its own evidence or that of one of its relations.
  for (const std::string& key : {room_slug("가족"), std::string("가족")}) {
    auto family = view({}, key);
    EXPECT_EQ(names(family["nodes"]), (std::vector<std::string>{"김민수", "가족"})) << key;
    ASSERT_EQ(family["edges"].size(), 1u);
    EXPECT_EQ(family["edges"][0]["type"], "member_of");
  }

  auto nowhere = view({}, "없는 방");
  EXPECT_EQ(nowhere["ok"], true);
  EXPECT_EQ(nowhere["nodes"], Json::array());
  EXPECT_EQ(nowhere["edges"], Json::array());
  EXPECT_EQ(nowhere["counts"]["relations"], 11);
}

TEST_F(GraphQueries, SearchIgnoresCaseSpacesAndHonorificsThroughAliasKeys) {
  auto person = search("Person", "민수님");
  EXPECT_EQ(names(person["entities"]), (std::vector<std::string>{"김민수"}));
  EXPECT_EQ(person["entities"][0]["aliases"], Json::array({"민수"}));
  EXPECT_EQ(person["count"], 1);
  // Without the type the honorific is part of the text, and no name contains it.
  EXPECT_EQ(search({}, "민수님")["count"], 0);

  auto place = search("Place", "회의실 a동");
  EXPECT_EQ(names(place["entities"]), (std::vector<std::string>{"회의실A동"}));

  // The name pattern uses the trimmed text; most connected first, then by name.
  auto meetings = search({}, "  3시 회의 ", 2);
  EXPECT_EQ(meetings["count"], 2);
  EXPECT_EQ(names(meetings["entities"]),
            (std::vector<std::string>{"1월 5일 3시 회의실A동 미팅", "내일 3시 회의"}));
}

TEST_F(GraphQueries, DetailShowsRelationsWithTheirEvidenceAndTheEntitysOwnEvidence) {
  const auto event = id_of("1월 5일 3시 회의실A동 미팅");
  auto detail = this->detail(event);
  ASSERT_EQ(detail["ok"], true);
  const Json& entity = detail["entity"];
  EXPECT_EQ(entity["attrs"]["place"], "회의실A동");
  const Json& relations = entity["relations"];
  ASSERT_EQ(relations.size(), 3u);
  // Equal confidence: in id order, which is the order the run wrote them.
  EXPECT_EQ(relations[0]["type"], "mentions");
  EXPECT_EQ(relations[0]["direction"], "in");
  EXPECT_EQ(relations[0]["other"], (Json{{"id", id_of("김민수")}, {"type", "Person"}, {"name", "김민수"}}));
  EXPECT_EQ(relations[1]["type"], "related_to");
  EXPECT_EQ(relations[1]["direction"], "out");
  EXPECT_EQ(relations[2]["type"], "located_at");
  EXPECT_EQ(relations[2]["evidence_count"], 1);
  EXPECT_EQ(dump_compact(relations[2]["evidence"]),
            R"([{"id":3,"sent_at":"2025-12-20 10:00:00","sender":"김민수","body":"1월 5일 3시 회의실A동 미팅","slug":")" +
                room_slug("프로젝트방") + R"(","room":"프로젝트방"}])");
  ASSERT_EQ(entity["evidence"].size(), 1u);
  EXPECT_EQ(entity["evidence"][0]["id"], 3);

  std::vector<std::string> keys;
  for (const auto& [key, value] : entity.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "name", "aliases", "attrs", "origin", "created_at",
                                            "updated_at", "relations", "evidence"}));
}

TEST_F(GraphQueries, IdsWithoutAnEntityFindNothing) {
  // Reading ids out of text (and refusing bad ones) is the readers' part: see the read API's
  // graph routes.
  for (std::int64_t id : {std::int64_t{-5}, std::int64_t{0}, std::int64_t{999},
                          std::numeric_limits<std::int64_t>::max()}) {
    auto detail = entity_detail(dir_.path(), id);
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(*detail, std::nullopt) << id;
  }
}

TEST_F(GraphQueries, UnreadableStoredJsonIsReportedAsNull) {
  {
    auto c = open_graph(dir_.path());
    ASSERT_TRUE(c->exec("UPDATE entities SET attrs = '{broken', aliases = 'x' WHERE name = '이서연'"));
  }
  const auto id = id_of("이서연");
  auto detail = this->detail(id);
  EXPECT_EQ(detail["entity"]["attrs"], nullptr);
  EXPECT_EQ(detail["entity"]["aliases"], nullptr);
  auto view = this->view("Person");
  EXPECT_EQ(view["nodes"][1]["attrs"], nullptr);
}

TEST(GraphQueriesLarge, LimitsAreClampedAndOnlyTheFirstFortyRelationsCarryEvidence) {
  TempDir dir;
  {
    auto c = open_graph(dir.path());
    ASSERT_TRUE(c);
    const auto room = add_room(*c, "방");
    std::vector<std::int64_t> messages;
    for (int i = 0; i < 4; ++i) messages.push_back(add_message(*c, room, std::nullopt, "누군가", "말"));
    ASSERT_TRUE(c->exec("BEGIN"));
    auto hub = upsert_entity(*c, {.norm = std::nullopt, .type = "Topic", .name = "중심", .aliases = {},
                                  .attrs = std::nullopt, .origin = "rule"});
    ASSERT_TRUE(hub);
    for (int i = 0; i < 2100; ++i) {
      auto other = upsert_entity(*c, {.norm = std::nullopt, .type = "Topic", .name = "주제" + std::to_string(i),
                                      .aliases = {}, .attrs = std::nullopt, .origin = "rule"});
      ASSERT_TRUE(other);
      if (i >= 45) continue;
      // Falling confidence, so the relation order is the creation order.
      auto relation = upsert_relation(*c, *hub, "related_to", *other, 0.99 - i * 0.01, std::nullopt, "rule");
      ASSERT_TRUE(relation && *relation);
      for (auto message : messages) ASSERT_TRUE(add_relation_evidence(*c, **relation, message));
    }
    ASSERT_TRUE(c->exec("COMMIT"));
  }
  struct Case {
    std::int64_t limit;
    std::size_t nodes;
  } cases[] = {{0, 1},
               {-7, 1},
               {5000, 2000},
               {kGraphViewDefaultLimit, 400},
               {3, 3},
               {std::numeric_limits<std::int64_t>::min(), 1},
               {std::numeric_limits<std::int64_t>::max(), 2000}};
  for (const auto& c : cases) {
    auto view = graph_view(dir.path(), {.type = {}, .room = {}, .limit = c.limit});
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ((*view)["nodes"].size(), c.nodes) << c.limit;
  }
  EXPECT_EQ((*graph_view(dir.path(), {}))["nodes"].size(), 400u);
  struct SearchCase {
    std::int64_t limit;
    std::int64_t count;
  } search_cases[] = {{9999, 500}, {0, 1}, {-3, 1}, {kEntitySearchDefaultLimit, 100}, {7, 7}};
  for (const auto& c : search_cases) {
    auto found = find_entities(dir.path(), {.type = {}, .q = {}, .limit = c.limit});
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ((*found)["count"], c.count) << c.limit;
  }
  EXPECT_EQ((*find_entities(dir.path(), {}))["count"], 100);

  auto detail = entity_detail(dir.path(), 1);
  ASSERT_TRUE(detail && *detail);
  const Json& relations = (**detail)["entity"]["relations"];
  ASSERT_EQ(relations.size(), 45u);
  for (std::size_t i = 0; i < relations.size(); ++i) {
    EXPECT_EQ(relations[i]["evidence_count"], 4) << i;
    EXPECT_EQ(relations[i]["other"]["name"], "주제" + std::to_string(i));
    EXPECT_EQ(relations[i].contains("evidence"), i < 40) << i;
  }
  // The oldest three messages of each relation.
  std::vector<std::int64_t> ids;
  for (const auto& message : relations[0]["evidence"]) ids.push_back(message["id"].get<std::int64_t>());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace murmel
