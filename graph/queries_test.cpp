#include "graph/queries.h"

#include <gtest/gtest.h>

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
    auto view = graph_request(dir->path(), "/api/v1/graph", {{"limit", "5"}});
    EXPECT_EQ(view.status, 200);
    EXPECT_EQ(dump_compact(view.body),
              R"({"ok":true,"nodes":[],"edges":[],"counts":{"entities":0,"relations":0,"evidence":0,"by_type":{}},)"
              R"("types":["Person","Room","Organization","Project","Event","Task","Place","Decision","Topic"],)"
              R"("relation_types":["member_of","mentions","assigned_to","due_on","scheduled_at","located_at","decided","related_to","works_on","part_of","attends","owns"]})");
    auto search = graph_request(dir->path(), "/api/v1/graph/entities", {{"q", "민수"}});
    EXPECT_EQ(search.status, 200);
    EXPECT_EQ(dump_compact(search.body), R"({"ok":true,"count":0,"entities":[]})");
    auto detail = graph_request(dir->path(), "/api/v1/graph/entities/1", {});
    EXPECT_EQ(detail.status, 404);
    EXPECT_EQ(dump_compact(detail.body), R"({"ok":false,"error":"entity_not_found"})");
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

  HttpAnswer get(std::string_view path, const GraphQuery& query = {}) {
    return graph_request(dir_.path(), path, query);
  }

  std::int64_t id_of(const std::string& name) {
    auto found = get("/api/v1/graph/entities", {{"q", name}});
    for (const auto& item : found.body["entities"]) {
      if (item["name"] == name) return item["id"].get<std::int64_t>();
    }
    ADD_FAILURE() << "no entity " << name;
    return -1;
  }

  TempDir dir_;
};

TEST_F(GraphQueries, ViewListsMostConnectedFirstWithEdgesAmongThemAndWholeGraphCounts) {
  auto view = get("/api/v1/graph");
  ASSERT_EQ(view.status, 200);
  const Json& nodes = view.body["nodes"];
  ASSERT_EQ(nodes.size(), 9u);
  EXPECT_EQ(dump_compact(nodes[0]),
            R"({"id":)" + std::to_string(id_of("프로젝트방")) +
                R"(,"type":"Room","name":"프로젝트방","attrs":{"slug":")" + room_slug("프로젝트방") +
                R"("},"origin":"rule","degree":6})");
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    EXPECT_GE(nodes[i - 1]["degree"], nodes[i]["degree"]);
  }
  EXPECT_EQ(view.body["edges"].size(), 11u);
  EXPECT_EQ(dump_compact(view.body["counts"]),
            R"({"entities":9,"relations":11,"evidence":16,)"
            R"("by_type":{"Event":3,"Person":2,"Place":1,"Room":2,"Task":1},"llm_entities":0,"llm_relations":0})");
  EXPECT_EQ(view.body["edges"][0].size(), 6u);
  EXPECT_EQ(view.body["types"].size(), kEntityTypes.size());
}

TEST_F(GraphQueries, ViewFiltersByTypeAndRoomKeepingEdgesInside) {
  auto people = get("/api/v1/graph", {{"type", "Person"}});
  EXPECT_EQ(names(people.body["nodes"]), (std::vector<std::string>{"김민수", "이서연"}));
  EXPECT_EQ(people.body["edges"], Json::array());  // their relations lead outside the answer
  EXPECT_EQ(people.body["counts"]["entities"], 9);

  // An entity belongs to a room through its own evidence or that of one of its relations.
  for (const std::string& key : {room_slug("가족"), std::string("가족")}) {
    auto family = get("/api/v1/graph", {{"room", key}, {"type", ""}});
    EXPECT_EQ(names(family.body["nodes"]), (std::vector<std::string>{"김민수", "가족"})) << key;
    ASSERT_EQ(family.body["edges"].size(), 1u);
    EXPECT_EQ(family.body["edges"][0]["type"], "member_of");
  }

  auto nowhere = get("/api/v1/graph", {{"room", "없는 방"}});
  EXPECT_EQ(nowhere.status, 200);
  EXPECT_EQ(nowhere.body["nodes"], Json::array());
  EXPECT_EQ(nowhere.body["edges"], Json::array());
  EXPECT_EQ(nowhere.body["counts"]["relations"], 11);
}

TEST_F(GraphQueries, SearchIgnoresCaseSpacesAndHonorificsThroughAliasKeys) {
  auto person = get("/api/v1/graph/entities", {{"type", "Person"}, {"q", "민수님"}});
  EXPECT_EQ(names(person.body["entities"]), (std::vector<std::string>{"김민수"}));
  EXPECT_EQ(person.body["entities"][0]["aliases"], Json::array({"민수"}));
  EXPECT_EQ(person.body["count"], 1);
  // Without the type the honorific is part of the text, and no name contains it.
  EXPECT_EQ(get("/api/v1/graph/entities", {{"q", "민수님"}}).body["count"], 0);

  auto place = get("/api/v1/graph/entities", {{"type", "Place"}, {"q", "회의실 a동"}});
  EXPECT_EQ(names(place.body["entities"]), (std::vector<std::string>{"회의실A동"}));

  // The name pattern uses the trimmed text; most connected first, then by name.
  auto meetings = get("/api/v1/graph/entities", {{"q", "  3시 회의 "}, {"limit", "2"}});
  EXPECT_EQ(meetings.body["count"], 2);
  EXPECT_EQ(names(meetings.body["entities"]),
            (std::vector<std::string>{"1월 5일 3시 회의실A동 미팅", "내일 3시 회의"}));
}

TEST_F(GraphQueries, DetailShowsRelationsWithTheirEvidenceAndTheEntitysOwnEvidence) {
  const auto event = id_of("1월 5일 3시 회의실A동 미팅");
  auto detail = get("/api/v1/graph/entities/" + std::to_string(event));
  ASSERT_EQ(detail.status, 200);
  const Json& entity = detail.body["entity"];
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

TEST_F(GraphQueries, BadIdsAndUnknownPaths) {
  struct Case {
    std::string path;
    int status;
    const char* error;
  } cases[] = {
      {"/api/v1/graph/entities/", 400, "bad_id"},
      {"/api/v1/graph/entities/12a", 400, "bad_id"},
      {"/api/v1/graph/entities/ 1", 400, "bad_id"},
      {"/api/v1/graph/entities/-5", 404, "entity_not_found"},
      {"/api/v1/graph/entities/99999999999999999999", 400, "bad_id"},
      {"/api/v1/graph/entities/+999", 404, "entity_not_found"},
      {"/api/v1/graphx", 404, "not_found"},
      {"/api/v1/graph/", 404, "not_found"},
  };
  for (const auto& c : cases) {
    auto answer = get(c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.body, (Json{{"ok", false}, {"error", c.error}})) << c.path;
  }
}

TEST_F(GraphQueries, UnreadableStoredJsonIsReportedAsNull) {
  {
    auto c = open_graph(dir_.path());
    ASSERT_TRUE(c->exec("UPDATE entities SET attrs = '{broken', aliases = 'x' WHERE name = '이서연'"));
  }
  const auto id = id_of("이서연");
  auto detail = get("/api/v1/graph/entities/" + std::to_string(id));
  EXPECT_EQ(detail.body["entity"]["attrs"], nullptr);
  EXPECT_EQ(detail.body["entity"]["aliases"], nullptr);
  auto view = get("/api/v1/graph", {{"type", "Person"}});
  EXPECT_EQ(view.body["nodes"][1]["attrs"], nullptr);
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
    const char* limit;
    std::size_t nodes;
  } cases[] = {{"0", 1}, {"-7", 1}, {"5000", 2000}, {"abc", 400}, {"", 400}, {"+3", 3}};
  for (const auto& c : cases) {
    auto view = graph_request(dir.path(), "/api/v1/graph", {{"limit", c.limit}, {"limit", "9"}});
    EXPECT_EQ(view.body["nodes"].size(), c.nodes) << c.limit;
  }
  EXPECT_EQ(graph_request(dir.path(), "/api/v1/graph/entities", {{"limit", "9999"}}).body["count"], 500);
  EXPECT_EQ(graph_request(dir.path(), "/api/v1/graph/entities", {}).body["count"], 100);

  auto detail = graph_request(dir.path(), "/api/v1/graph/entities/1", {});
  const Json& relations = detail.body["entity"]["relations"];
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
