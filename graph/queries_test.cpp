/*
 * Checks the graph read queries against archives in several states: none at all, one without graph
 * tables, one built by the graph rules from the shared team rooms, a hand-written ten-entity
 * fixture and a large star-shaped graph. The GraphQueries fixture builds its archive in SetUp. Its
 * helpers unwrap results, record a failure and return null Json, so a test keeps running. The view
 * is compared row for row with reference_view, a plain SQL reading, at two id spreads so that both
 * of PerEntity's storage modes run.
 */
#include "graph/queries.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// Collects the items' "name" fields in their order, for comparing rankings as plain lists.
std::vector<std::string> names(const Json& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item["name"].get<std::string>());
  return out;
}

TEST(GraphQueriesEmpty, AnswersBeforeAnyGraphExists) {
  TempDir no_database;
  TempDir no_graph;
  ASSERT_TRUE(open_archive(no_graph.path()));
  // Both folders must take read_graph's early return: the expected counts lack the llm keys that
  // graph_counts adds, so they come from the empty document rather than from empty tables.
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
  // The reads leave no database file where there was none.
  EXPECT_FALSE(std::filesystem::exists(no_database / "murmel.db"));
}

class GraphQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The connection lives only inside this block, so it is gone before run_graph_rules opens
      // the archive itself.
      auto c = open_archive(dir_.path());
      ASSERT_TRUE(c) << c.error();
      testing::add_team_rooms(*c);
    }
    // Each test starts from the graph the rules built from the team rooms' messages.
    auto ran = run_graph_rules(dir_.path(), false);
    ASSERT_TRUE(ran) << ran.error();
  }

  // The filters' members in order; those left out keep their defaults.
  Json view(std::optional<std::string> type = {}, std::optional<std::string> room = {},
            std::int64_t limit = kGraphViewDefaultLimit) {
    // Aggregate initialization follows GraphFilter's member order: type, room, limit.
    return document(graph_view(dir_.path(), GraphFilter{std::move(type), std::move(room), limit}));
  }
  Json search(std::optional<std::string> type, std::optional<std::string> q,
              std::int64_t limit = kEntitySearchDefaultLimit) {
    return document(find_entities(dir_.path(), EntityFilter{std::move(type), std::move(q), limit}));
  }
  Json detail(std::int64_t id) {
    auto found = entity_detail(dir_.path(), id);
    // A failed read and an entity that is not found both count as test failures here.
    if (!found || !*found) {
      ADD_FAILURE() << "no entity " << id << " " << (found ? "" : found.error());
      return Json();
    }
    return std::move(**found);
  }

  std::int64_t id_of(const std::string& name) {
    // The search matches names that contain `name`, so the exact match is picked out of possibly
    // several results.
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
  // All nine entities fit under the default limit of 400, so every relation is an edge between
  // shown nodes: 11 edges for 11 relations.
  ASSERT_EQ(nodes.size(), 9u);
  // The most connected node comes first, here with degree 6.
  EXPECT_EQ(dump_compact(nodes[0]), R"({"id":)" + std::to_string(id_of("프로젝트방")) +
                                        R"(,"type":"Room","name":"프로젝트방","attrs":{"slug":")" +
                                        room_slug("프로젝트방") +
                                        R"("},"origin":"rule","degree":6})");
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    EXPECT_GE(nodes[i - 1]["degree"], nodes[i]["degree"]);
  }
  EXPECT_EQ(view["edges"].size(), 11u);
  EXPECT_EQ(
      dump_compact(view["counts"]),
      R"({"entities":9,"relations":11,"evidence":16,)"
      R"("by_type":{"Event":3,"Person":2,"Place":1,"Room":2,"Task":1},"llm_entities":0,"llm_relations":0})");
  // Six keys per edge: id, src, type, dst, confidence and origin.
  EXPECT_EQ(view["edges"][0].size(), 6u);
  EXPECT_EQ(view["types"].size(), kEntityTypes.size());
}

TEST_F(GraphQueries, ViewFiltersByTypeAndRoomKeepingEdgesInside) {
  auto people = view("Person");
  EXPECT_EQ(names(people["nodes"]), (std::vector<std::string>{"김민수", "이서연"}));
  EXPECT_EQ(people["edges"], Json::array());  // their relations lead outside the answer
  // Filtering changes the nodes only; the counts still cover all nine entities.
  EXPECT_EQ(people["counts"]["entities"], 9);
  // A type given as empty text is a type no entity has; readers pass absence as nullopt.
  EXPECT_EQ(view("")["nodes"], Json::array());

  // An entity belongs to a room through its own evidence or that of one of its relations.
  for (const std::string& key : {room_slug("가족"), std::string("가족")}) {
    // The same room is found by its slug and by its title.
    auto family = view({}, key);
    EXPECT_EQ(names(family["nodes"]), (std::vector<std::string>{"김민수", "가족"})) << key;
    ASSERT_EQ(family["edges"].size(), 1u);
    EXPECT_EQ(family["edges"][0]["type"], "member_of");
  }

  auto nowhere = view({}, "없는 방");
  EXPECT_EQ(nowhere["ok"], true);
  EXPECT_EQ(nowhere["nodes"], Json::array());
  EXPECT_EQ(nowhere["edges"], Json::array());
  // An unknown room leaves no nodes but the counts are still the whole graph's, here 11 relations.
  EXPECT_EQ(nowhere["counts"]["relations"], 11);
}

TEST_F(GraphQueries, SearchIgnoresCaseSpacesAndHonorificsThroughAliasKeys) {
  // With the Person type, normalize_name drops the honorific, so the query matches the stored
  // alias key.
  auto person = search("Person", "민수님");
  EXPECT_EQ(names(person["entities"]), (std::vector<std::string>{"김민수"}));
  EXPECT_EQ(person["entities"][0]["aliases"], Json::array({"민수"}));
  EXPECT_EQ(person["count"], 1);
  // Without the type the honorific is part of the text, and no name contains it.
  EXPECT_EQ(search({}, "민수님")["count"], 0);

  // The query differs from the stored place name in case and spacing; the alias key ignores both.
  auto place = search("Place", "회의실 a동");
  EXPECT_EQ(names(place["entities"]), (std::vector<std::string>{"회의실A동"}));

  // The name pattern uses the trimmed text; most connected first, then by name.
  auto meetings = search({}, "  3시 회의 ", 2);
  // The limit of 2 caps the count at 2 even if more names contain the trimmed text.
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
  // Three relations, listed by confidence and then by id.
  ASSERT_EQ(relations.size(), 3u);
  // Equal confidence: in id order, which is the order the run wrote them.
  EXPECT_EQ(relations[0]["type"], "mentions");
  EXPECT_EQ(relations[0]["direction"], "in");
  EXPECT_EQ(relations[0]["other"],
            (Json{{"id", id_of("김민수")}, {"type", "Person"}, {"name", "김민수"}}));
  EXPECT_EQ(relations[1]["type"], "related_to");
  EXPECT_EQ(relations[1]["direction"], "out");
  EXPECT_EQ(relations[2]["type"], "located_at");
  // evidence_count comes from its own subquery over all the relation's evidence, separate from the
  // listed messages.
  EXPECT_EQ(relations[2]["evidence_count"], 1);
  EXPECT_EQ(
      dump_compact(relations[2]["evidence"]),
      R"([{"id":3,"sent_at":"2025-12-20 10:00:00","sender":"김민수","body":"1월 5일 3시 회의실A동 미팅","slug":")" +
          room_slug("프로젝트방") + R"(","room":"프로젝트방"}])");
  ASSERT_EQ(entity["evidence"].size(), 1u);
  EXPECT_EQ(entity["evidence"][0]["id"], 3);

  // Key order is part of the document, so it is checked explicitly.
  std::vector<std::string> keys;
  for (const auto& [key, value] : entity.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "name", "aliases", "attrs", "origin",
                                            "created_at", "updated_at", "relations", "evidence"}));
}

TEST_F(GraphQueries, IdsWithoutAnEntityFindNothing) {
  // Reading ids out of text (and refusing bad ones) is the readers' part: see the read API's
  // graph routes.
  for (std::int64_t id : {std::int64_t{-5}, std::int64_t{0}, std::int64_t{999},
                          std::numeric_limits<std::int64_t>::max()}) {
    // Zero, a negative id, an id past the last entity and the largest int64 all give nullopt and
    // no error.
    auto detail = entity_detail(dir_.path(), id);
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(*detail, std::nullopt) << id;
  }
}

TEST_F(GraphQueries, UnreadableStoredJsonIsReportedAsNull) {
  {
    auto c = open_graph(dir_.path());
    // Invalid JSON written straight into the row is what stored_json turns into null.
    ASSERT_TRUE(
        c->exec("UPDATE entities SET attrs = '{broken', aliases = 'x' WHERE name = '이서연'"));
  }
  const auto id = id_of("이서연");
  auto detail = this->detail(id);
  EXPECT_EQ(detail["entity"]["attrs"], nullptr);
  EXPECT_EQ(detail["entity"]["aliases"], nullptr);
  auto view = this->view("Person");
  // Among the Person nodes this entity is the second, and its attrs read as null in the view too.
  EXPECT_EQ(view["nodes"][1]["attrs"], nullptr);
}

// The view as one SQL statement computed it before degrees were counted outside SQLite: a degree
// subquery per entity, then a scan of every relation for the edges. Kept as the reference that the
// faster reading must match row for row.
Json reference_view(db::Connection& c, const std::optional<std::string>& type,
                    const std::optional<std::string>& room, std::int64_t limit) {
  // The room is looked up by exact slug or title; a failed step counts as no row and gives -1.
  std::optional<std::int64_t> room_id;
  if (room) {
    auto lookup = c.prepare("SELECT id FROM rooms WHERE slug = ?1 OR title = ?1");
    EXPECT_TRUE(lookup) << lookup.error();
    lookup->bind(1, *room);
    room_id = lookup->step().value_or(false) ? lookup->column_int(0) : -1;
  }
  // Degree per entity by subquery, then ordered by degree descending and id, and cut by the limit
  // in SQL: the order graph_view gets from its partial sort.
  auto nodes_query = c.prepare(
      "SELECT e.id, e.type, e.name, e.attrs, e.origin, "
      "(SELECT COUNT(*) FROM relations r WHERE r.src = e.id OR r.dst = e.id) AS degree "
      "FROM entities e "
      "WHERE (?1 IS NULL OR e.type = ?1) "
      "AND (?2 IS NULL OR e.id IN ("
      "SELECT ev.entity_id FROM evidence ev JOIN messages m ON m.id = ev.message_id "
      "WHERE m.room_id = ?2 AND ev.entity_id IS NOT NULL "
      "UNION SELECT r.src FROM relations r JOIN evidence ev ON ev.relation_id = r.id "
      "JOIN messages m ON m.id = ev.message_id WHERE m.room_id = ?2 "
      "UNION SELECT r.dst FROM relations r JOIN evidence ev ON ev.relation_id = r.id "
      "JOIN messages m ON m.id = ev.message_id WHERE m.room_id = ?2)) "
      "ORDER BY degree DESC, e.id LIMIT ?3");
  EXPECT_TRUE(nodes_query) << nodes_query.error();
  nodes_query->bind(1, type);
  if (room_id) {
    nodes_query->bind(2, *room_id);
  } else {
    nodes_query->bind(2, nullptr);
  }
  nodes_query->bind(3, limit);
  Json nodes = Json::array();
  std::set<std::int64_t> ids;
  // value_or(false) ends the loop on an error as it would on the last row.
  while (nodes_query->step().value_or(false)) {
    ids.insert(nodes_query->column_int(0));
    nodes.push_back(Json{{"id", nodes_query->column_int(0)},
                         {"type", nodes_query->column_text(1)},
                         {"name", nodes_query->column_text(2)},
                         {"attrs", parse_json(nodes_query->column_text(3)).value_or(Json(nullptr))},
                         {"origin", nodes_query->column_text(4)},
                         {"degree", nodes_query->column_int(5)}});
  }
  // A full scan of relations without ORDER BY; an edge is kept when both of its ends are shown
  // nodes, and the comparison also checks its place against graph_view's id-sorted edges.
  auto edges_query = c.prepare("SELECT id, src, type, dst, confidence, origin FROM relations");
  EXPECT_TRUE(edges_query) << edges_query.error();
  Json edges = Json::array();
  while (edges_query->step().value_or(false)) {
    if (!ids.contains(edges_query->column_int(1)) || !ids.contains(edges_query->column_int(3)))
      continue;
    // The fixture's confidences are all finite, so the raw double written here equals
    // finite_or_null's output.
    edges.push_back(Json{{"id", edges_query->column_int(0)},
                         {"src", edges_query->column_int(1)},
                         {"type", edges_query->column_text(2)},
                         {"dst", edges_query->column_int(3)},
                         {"confidence", edges_query->column_double(4)},
                         {"origin", edges_query->column_text(5)}});
  }
  // The same whole-graph totals as graph_counts, read through the test helper, with by_type filled
  // below.
  Json counts{
      {"entities", std::stoll(testing::scalar(c, "SELECT COUNT(*) FROM entities"))},
      {"relations", std::stoll(testing::scalar(c, "SELECT COUNT(*) FROM relations"))},
      {"evidence", std::stoll(testing::scalar(c, "SELECT COUNT(*) FROM evidence"))},
      {"by_type", Json::object()},
      {"llm_entities",
       std::stoll(testing::scalar(c, "SELECT COUNT(*) FROM entities WHERE origin = 'llm'"))},
      {"llm_relations",
       std::stoll(testing::scalar(c, "SELECT COUNT(*) FROM relations WHERE origin = 'llm'"))}};
  auto by_type = c.prepare("SELECT type, COUNT(*) FROM entities GROUP BY type");
  EXPECT_TRUE(by_type) << by_type.error();
  while (by_type->step().value_or(false))
    counts["by_type"][by_type->column_text(0)] = by_type->column_int(1);
  // Only nodes, edges and counts, the three parts the test compares.
  return Json{
      {"nodes", std::move(nodes)}, {"edges", std::move(edges)}, {"counts", std::move(counts)}};
}

// The same graph twice: with ids 1–10, and with the ids spread far apart (times `spread`), which
// the view keeps its per-entity counts for in a hash map rather than a flat array.
void add_view_fixture(const std::filesystem::path& dir, std::int64_t spread) {
  {
    auto c = open_graph(dir);
    ASSERT_TRUE(c) << c.error();
    const auto room_a = add_room(*c, "방A");
    const auto room_b = add_room(*c, "방B");
    std::vector<std::int64_t> a;
    std::vector<std::int64_t> b;
    for (int i = 0; i < 2; ++i) a.push_back(add_message(*c, room_a, std::nullopt, "가", "말"));
    for (int i = 0; i < 2; ++i) b.push_back(add_message(*c, room_b, std::nullopt, "나", "말"));
    // Degrees: 2 has 4; 1 and 3 tie at 3; 4 (with a self-loop) and 9 at 2; 5 and 8 (only a
    // self-loop) at 1; 6, 7 and 10 have none.
    ASSERT_TRUE(c->exec(
        "INSERT INTO entities (id, type, name, norm, attrs, origin) VALUES "
        "(1, 'Person', '가', '가', '{}', 'rule'), (2, 'Person', '나', '나', '{\"k\":1}', 'rule'), "
        "(3, 'Topic', '다', '다', '{}', 'rule'), (4, 'Topic', '라', '라', '{}', 'rule'), "
        "(5, 'Event', '마', '마', '{}', 'rule'), (6, 'Place', '바', '바', '{}', 'rule'), "
        "(7, 'Topic', '사', '사', '{}', 'rule'), (8, 'Person', '아', '아', '{broken', 'rule'), "
        "(9, 'Task', '자', '자', '{}', 'rule'), (10, 'Organization', '차', '차', '{}', 'llm')"));
    // Relation ids out of (src, type, dst) order, so the edges' id order is not the index's.
    ASSERT_TRUE(
        c->exec("INSERT INTO relations (id, src, type, dst, confidence, origin) VALUES "
                "(17, 1, 'mentions', 3, 0.5, 'rule'), (4, 2, 'mentions', 3, 0.25, 'rule'), "
                "(9, 3, 'related_to', 4, 0.5, 'rule'), (2, 1, 'works_on', 2, 0.75, 'rule'), "
                "(30, 4, 'related_to', 4, 0.5, 'llm'), (5, 8, 'related_to', 8, 0.5, 'rule'), "
                "(11, 5, 'attends', 1, 0.5, 'rule'), (1, 9, 'assigned_to', 2, 0.5, 'rule'), "
                "(21, 2, 'owns', 9, 1.0, 'llm')"));
    // Room A: entity 6 by its own evidence, 1 and 3 through relation 17. Room B: 8 by its own,
    // 3 and 4 through relation 9.
    ASSERT_TRUE(add_entity_evidence(*c, 6, a[0]));
    ASSERT_TRUE(add_relation_evidence(*c, 17, a[1]));
    ASSERT_TRUE(add_entity_evidence(*c, 8, b[0]));
    ASSERT_TRUE(add_relation_evidence(*c, 9, b[1]));
    // Foreign key checks are turned off so the ids can be multiplied table by table without the
    // updates being refused while ids and references disagree.
    ASSERT_TRUE(c->exec("PRAGMA foreign_keys = OFF"));
    // Entity ids and the columns that refer to them are multiplied; relation and message ids stay
    // as they were, so relation evidence needs no update.
    for (const char* sql :
         {"UPDATE entities SET id = id * ?1", "UPDATE relations SET src = src * ?1, dst = dst * ?1",
          "UPDATE evidence SET entity_id = entity_id * ?1"}) {
      auto update = c->prepare(sql);
      ASSERT_TRUE(update) << update.error();
      ASSERT_TRUE(update->bind(1, spread).run()) << sql;
    }
  }
}

TEST(GraphQueriesView, MatchesTheSingleStatementReading) {
  struct Case {
    GraphFilter filter;
    // Expected node ids in view order, before multiplying by the spread; e.g. with limit 4 the tie
    // at degree 2 between 4 and 9 is cut by id, keeping 4.
    std::vector<std::int64_t> node_ids;
  } cases[] = {
      {{}, {2, 1, 3, 4, 9, 5, 8, 6, 7, 10}},  // fewer entities than the limit
      {{{}, {}, 4}, {2, 1, 3, 4}},            // cuts a tie
      {{{}, {}, 6}, {2, 1, 3, 4, 9, 5}},
      {{{}, {}, 8}, {2, 1, 3, 4, 9, 5, 8, 6}},  // among the unconnected
      {{"Person", {}}, {2, 1, 8}},
      {{"Topic", {}, 2}, {3, 4}},
      {{"Decision", {}}, {}},
      {{{}, "방A"}, {1, 3, 6}},
      {{{}, room_slug("방B")}, {3, 4, 8}},
      {{"Topic", "방B", 1}, {3}},
      {{{}, "없는 방"}, {}},
  };
  // Spread 1 keeps ids 1..10, whose span of 9 is under 4*10+4096 and uses PerEntity's array;
  // 1'000'003 spreads them to a span of 9'000'027, which uses the hash map.
  for (const std::int64_t spread : {1, 1'000'003}) {
    TempDir dir;
    add_view_fixture(dir.path(), spread);
    // A separate read-only connection for the reference, open while each graph_view call opens its
    // own.
    auto c = open_archive_readonly(dir.path());
    ASSERT_TRUE(c) << c.error();
    for (const auto& [filter, node_ids] : cases) {
      const std::string label = filter.type.value_or("-") + " " + filter.room.value_or("-") + " " +
                                std::to_string(filter.limit) + " spread " + std::to_string(spread);
      auto answer = graph_view(dir.path(), filter);
      ASSERT_TRUE(answer) << label << answer.error();
      const Json& view = *answer;
      std::vector<std::int64_t> ids;
      // Dividing by the spread maps node ids back to 1..10, so both spreads share one expected
      // list.
      for (const auto& node : view["nodes"]) ids.push_back(node["id"].get<std::int64_t>() / spread);
      EXPECT_EQ(ids, node_ids) << label;

      const Json reference = reference_view(*c, filter.type, filter.room, filter.limit);
      EXPECT_EQ(dump_compact(view["nodes"]), dump_compact(reference["nodes"])) << label;
      EXPECT_EQ(dump_compact(view["edges"]), dump_compact(reference["edges"])) << label;
      EXPECT_EQ(dump_compact(view["counts"]), dump_compact(reference["counts"])) << label;
    }
  }
}

TEST(GraphQueriesLarge, LimitsAreClampedAndOnlyTheFirstFortyRelationsCarryEvidence) {
  TempDir dir;
  {
    auto c = open_graph(dir.path());
    ASSERT_TRUE(c);
    const auto room = add_room(*c, "방");
    std::vector<std::int64_t> messages;
    for (int i = 0; i < 4; ++i)
      messages.push_back(add_message(*c, room, std::nullopt, "누군가", "말"));
    // All inserts go into one transaction, committed before any read.
    ASSERT_TRUE(c->exec("BEGIN"));
    auto hub = upsert_entity(*c, {.norm = std::nullopt,
                                  .type = "Topic",
                                  .name = "중심",
                                  .aliases = {},
                                  .attrs = std::nullopt,
                                  .origin = "rule"});
    ASSERT_TRUE(hub);
    // 2100 topics plus the hub make 2101 entities, more than both maximum limits.
    for (int i = 0; i < 2100; ++i) {
      auto other = upsert_entity(*c, {.norm = std::nullopt,
                                      .type = "Topic",
                                      .name = "주제" + std::to_string(i),
                                      .aliases = {},
                                      .attrs = std::nullopt,
                                      .origin = "rule"});
      ASSERT_TRUE(other);
      // Only the first 45 topics are related to the hub: five more than kRelationsWithEvidence.
      if (i >= 45) continue;
      // Falling confidence, so the relation order is the creation order.
      auto relation =
          upsert_relation(*c, *hub, "related_to", *other, 0.99 - i * 0.01, std::nullopt, "rule");
      ASSERT_TRUE(relation && *relation);
      // Four messages per relation, one more than the three that each listed relation shows.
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
  // The view clamps 0, -7 and the int64 minimum up to one node, and 5000 and the int64 maximum
  // down to 2000.
  for (const auto& c : cases) {
    auto view = graph_view(dir.path(), {.type = {}, .room = {}, .limit = c.limit});
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ((*view)["nodes"].size(), c.nodes) << c.limit;
  }
  // A default-constructed filter takes kGraphViewDefaultLimit, 400.
  EXPECT_EQ((*graph_view(dir.path(), {}))["nodes"].size(), 400u);
  struct SearchCase {
    std::int64_t limit;
    std::int64_t count;
  } search_cases[] = {{9999, 500}, {0, 1}, {-3, 1}, {kEntitySearchDefaultLimit, 100}, {7, 7}};
  // Search limits are clamped the same way, to between 1 and 500.
  for (const auto& c : search_cases) {
    auto found = find_entities(dir.path(), {.type = {}, .q = {}, .limit = c.limit});
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ((*found)["count"], c.count) << c.limit;
  }
  EXPECT_EQ((*find_entities(dir.path(), {}))["count"], 100);

  // Entity 1 is the hub, the first entity inserted into the graph.
  auto detail = entity_detail(dir.path(), 1);
  ASSERT_TRUE(detail && *detail);
  const Json& relations = (**detail)["entity"]["relations"];
  ASSERT_EQ(relations.size(), 45u);
  // Confidence falls with i, so the relations come back in creation order, and those from the 41st
  // on lack evidence.
  for (std::size_t i = 0; i < relations.size(); ++i) {
    EXPECT_EQ(relations[i]["evidence_count"], 4) << i;
    EXPECT_EQ(relations[i]["other"]["name"], "주제" + std::to_string(i));
    EXPECT_EQ(relations[i].contains("evidence"), i < 40) << i;
  }
  // The oldest three messages of each relation.
  std::vector<std::int64_t> ids;
  for (const auto& message : relations[0]["evidence"])
    ids.push_back(message["id"].get<std::int64_t>());
  // Messages 1 to 3, the oldest three of the four, since relation evidence is ordered by ascending
  // message id.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace murmel
