/*
 * Exercises run_graph_rules on temporary data folders filled through the testing helpers, then
 * reads the graph back through open_graph. SQL flattens entities and relations into sorted text
 * lines, so a whole graph is compared as one vector and row order never matters. The fixture seeds
 * the team rooms plus one empty room. Standalone tests build their own archives to cover name
 * matching, title cutting, a missing archive, rollback after a database error, a run killed in a
 * child process, readers during concurrent runs and recovery after an AI reset.
 */
#include "graph/rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "archive/database.h"
#include "common/text.h"
#include "graph/queries.h"
#include "graph/store.h"
#include "graph/test_archive.h"
#include "platform/env.h"
#include "platform/process.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::add_message;
using testing::add_room;
using testing::scalar;
using testing::TempDir;

// Events and tasks are named by their message key in the descriptions below.
std::string named(const std::string& alias) {
  // msg:1 and msg:4 carry the same name in expected_entities, so message-keyed entities are shown
  // by their norm to keep lines distinct; every other entity is shown by name.
  return "CASE WHEN " + alias + ".norm LIKE 'msg:%' THEN " + alias + ".norm ELSE " + alias +
         ".name END";
}

// The first column of every row, sorted.
std::vector<std::string> rows(db::Connection& connection, const std::string& sql) {
  auto query = connection.prepare(sql);
  EXPECT_TRUE(query) << query.error();
  std::vector<std::string> out;
  while (query && query->step().value_or(false)) out.push_back(query->column_text(0));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> relation_lines(db::Connection& connection) {
  // Evidence ids are sorted in a subquery before group_concat, so the bracketed list, such as
  // [1,3], always comes out in the same order.
  return rows(
      connection,
      "SELECT " + named("s") + " || ' ' || r.type || ' ' || " + named("d") +
          " || ' ' || r.confidence || ' ' || r.attrs || ' [' || "
          "COALESCE((SELECT group_concat(message_id) FROM (SELECT message_id FROM evidence "
          "WHERE relation_id = r.id ORDER BY message_id)), '') || ']' "
          "FROM relations r JOIN entities s ON s.id = r.src JOIN entities d ON d.id = r.dst");
}

std::vector<std::string> entity_lines(db::Connection& connection) {
  // Each line joins type, name, norm, aliases, attrs and evidence ids with '|'; an entity without
  // evidence ends in an empty field.
  return rows(
      connection,
      "SELECT e.type || '|' || e.name || '|' || e.norm || '|' || e.aliases || '|' || e.attrs "
      "|| '|' || COALESCE((SELECT group_concat(message_id) FROM evidence WHERE entity_id = e.id), "
      "'') "
      "FROM entities e");
}

db::Connection open(const std::filesystem::path& folder) {
  auto connection = open_graph(folder);
  EXPECT_TRUE(connection) << connection.error();
  return std::move(*connection);
}

Json run(const std::filesystem::path& folder, bool force = false) {
  auto result = run_graph_rules(folder, force);
  EXPECT_TRUE(result) << result.error();
  // A failed run yields a null Json, so the caller's comparison fails as well as the EXPECT here.
  return result.value_or(Json());
}

class GraphRules : public ::testing::Test {
 protected:
  // The team rooms of test_archive.h, and a third room without messages.
  void SetUp() override {
    auto c = open_archive(dir_.path());
    ASSERT_TRUE(c) << c.error();
    testing::add_team_rooms(*c);
    // This room has no messages, so its maximum id is 0 and only forced runs process it.
    add_room(*c, "빈 방");
    project_slug_ = room_slug("프로젝트방");
    family_slug_ = room_slug("가족");
  }

  std::vector<std::string> expected_relations() const {
    // Each member_of line carries the sender's first and last message ids as evidence; a sender
    // with one message shows that id once.
    return sorted({
        R"(김민수 member_of 프로젝트방 1.0 {"messages":2,"first_at":"2025-03-10 09:00:00","last_at":"2025-12-20 10:00:00"} [1,3])",
        R"(이서연 member_of 프로젝트방 1.0 {"messages":1,"first_at":"2025-03-10 09:05:00","last_at":"2025-03-10 09:05:00"} [2])",
        R"(김민수 member_of 가족 1.0 {"messages":1,"first_at":"2025-03-11 08:00:00","last_at":"2025-03-11 08:00:00"} [5])",
        "김민수 mentions msg:1 0.73 {} [1]",
        "msg:1 related_to 프로젝트방 0.73 {} [1]",
        "이서연 mentions msg:2 0.65 {} [2]",
        "msg:2 related_to 프로젝트방 0.65 {} [2]",
        "김민수 mentions msg:3 0.85 {} [3]",
        "msg:3 related_to 프로젝트방 0.85 {} [3]",
        "msg:3 located_at 회의실A동 0.85 {} [3]",
        "msg:4 related_to 프로젝트방 0.73 {} [4]",
    });
  }

  std::vector<std::string> expected_entities() const {
    const std::string p = project_slug_;
    // The Person's alias list and the Place's lowercased norm are made by upsert_person and
    // upsert_entity; these lines pin that behaviour down.
    return sorted({
        R"j(Person|김민수|김민수|["민수"]|{}|)j",
        R"j(Person|이서연|이서연|[]|{}|)j",
        "Room|프로젝트방|room:" + p + R"j(|[]|{"slug":")j" + p + R"j("}|)j",
        "Room|가족|room:" + family_slug_ + R"j(|[]|{"slug":")j" + family_slug_ + R"j("}|)j",
        R"j(Event|내일 3시 회의|msg:1|[]|{"kind":"meeting","room":")j" + p +
            R"j(","confidence":0.73,"said_at":"2025-03-10 09:00:00","when":"2025-03-11 15:00"}|1)j",
        R"j(Task|보고서 금요일까지 제출|msg:2|[]|{"kind":"deadline","room":")j" + p +
            R"j(","confidence":0.65,"said_at":"2025-03-10 09:05:00","due":"2025-03-14 (시각 미확정)"}|2)j",
        R"j(Event|1월 5일 3시 회의실A동 미팅|msg:3|[]|{"kind":"meeting","room":")j" + p +
            R"j(","confidence":0.85,"said_at":"2025-12-20 10:00:00","when":"2026-01-05 15:00","place":"회의실A동"}|3)j",
        R"j(Event|내일 3시 회의|msg:4|[]|{"kind":"meeting","room":")j" + p +
            R"j(","confidence":0.73,"said_at":"2025-03-10 11:00:00","when":"2025-03-11 15:00"}|4)j",
        R"j(Place|회의실A동|회의실a동|[]|{}|)j",
    });
  }

  static std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  TempDir dir_;
  std::string project_slug_;
  std::string family_slug_;
};

TEST_F(GraphRules, FirstRunBuildsRoomsMembersEventsTasksAndPlaces) {
  EXPECT_EQ(run(dir_.path()),
            (Json{{"ok", true}, {"changed", true}, {"rooms", 2}, {"events", 3}, {"tasks", 1}}));
  auto c = open(dir_.path());
  EXPECT_EQ(entity_lines(c), expected_entities());
  EXPECT_EQ(relation_lines(c), expected_relations());
  // Room 0 holds the archive maximum 5, room 1 its last message 4 and room 2 message 5; the empty
  // room gets no row.
  EXPECT_EQ(scalar(c,
                   "SELECT group_concat(room_id || ':' || last_message_id) FROM "
                   "(SELECT * FROM graph_progress WHERE origin = 'rule' ORDER BY room_id)"),
            "0:5,1:4,2:5");
}

TEST_F(GraphRules, SecondRunChangesNothingAndForcedRunMakesNoDuplicates) {
  run(dir_.path());
  // There is nothing new, so the early return skips the transaction and the result carries no
  // counts.
  EXPECT_EQ(run(dir_.path()), (Json{{"ok", true}, {"changed", false}}));

  // Forced: every room again, the empty one included, and every candidate counted again.
  EXPECT_EQ(run(dir_.path(), true),
            (Json{{"ok", true}, {"changed", true}, {"rooms", 3}, {"events", 3}, {"tasks", 1}}));
  auto c = open(dir_.path());
  auto entities = expected_entities();
  const std::string empty_slug = room_slug("빈 방");
  // The forced run adds a Room entity for the empty room but no members, and the relations match
  // the first run, so nothing was doubled.
  entities.push_back("Room|빈 방|room:" + empty_slug + R"(|[]|{"slug":")" + empty_slug + R"("}|)");
  EXPECT_EQ(entity_lines(c), sorted(entities));
  EXPECT_EQ(relation_lines(c), expected_relations());
}

TEST_F(GraphRules, NewMessageProcessesOnlyItsRoomAndRefreshesMemberCounts) {
  run(dir_.path());
  {
    auto c = open_archive(dir_.path());
    // The new message gets id 6 in room 2, sent under a short name that the expected lines show
    // resolved to the existing full-name Person.
    add_message(*c, 2, "2025-03-11 09:00:00", "민수", "내일 3시 회의");
  }
  EXPECT_EQ(run(dir_.path()),
            (Json{{"ok", true}, {"changed", true}, {"rooms", 1}, {"events", 1}, {"tasks", 0}}));
  auto c = open(dir_.path());
  auto lines = relation_lines(c);
  EXPECT_NE(
      std::find(
          lines.begin(), lines.end(),
          R"(김민수 member_of 가족 1.0 {"messages":2,"first_at":"2025-03-11 08:00:00","last_at":"2025-03-11 09:00:00"} [5,6])"),
      lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "김민수 mentions msg:6 0.73 {} [6]"),
            lines.end());
  // The mentions and related_to lines for msg:6 are new; the member_of line for room 2 is updated
  // in place rather than added.
  EXPECT_EQ(lines.size(), expected_relations().size() + 2);
}

TEST(GraphRulesAlone, GivenNameStaysApartWhenTwoFullNamesMatch) {
  TempDir dir;
  {
    auto c = open_archive(dir.path());
    const auto office = add_room(*c, "사무실");
    const auto home = add_room(*c, "집");
    add_message(*c, office, "2025-03-10 09:00:00", "김민수", "안녕하세요");
    add_message(*c, office, "2025-03-10 09:01:00", "박민수", "반갑습니다");
    add_message(*c, home, "2025-03-10 09:02:00", "민수", "밥 먹었어");
  }
  run(dir.path());
  auto c = open(dir.path());
  // The lone given name matches two full names, so it stays a Person of its own beside both.
  EXPECT_EQ(rows(c, "SELECT name FROM entities WHERE type = 'Person'"),
            (std::vector<std::string>{"김민수", "민수", "박민수"}));
}

TEST(GraphRulesAlone, ALongCandidateTitleIsCutToSixtyCharactersWithAnEllipsis) {
  TempDir dir;
  // Hangul, so that a cut by bytes rather than characters would show.
  std::string tail;
  for (int i = 0; i < 70; ++i) tail += "가";
  // The body is a short prefix plus 70 Hangul characters, well past the 60-character limit.
  const std::string body = "내일 3시 회의 " + tail;
  {
    auto c = open_archive(dir.path());
    const auto room = add_room(*c, "사무실");
    add_message(*c, room, "2025-03-10 09:00:00", "김민수", body);
  }
  run(dir.path());
  auto c = open(dir.path());
  const auto names = rows(c, "SELECT name FROM entities WHERE type = 'Event'");
  ASSERT_EQ(names.size(), 1u);
  // The expected title is the body's first 59 characters plus the ellipsis, 60 characters in all.
  EXPECT_EQ(names[0], std::string(take_chars(body, 59)) + "…");
  EXPECT_EQ(count_chars(names[0]), 60u);
}

TEST(GraphRulesAlone, MissingArchiveIsNotCreated) {
  TempDir dir;
  EXPECT_EQ(run(dir.path()), (Json{{"ok", true}, {"changed", false}, {"rooms", 0}}));
  // A forced run returns early too, because the existence check comes before everything else.
  EXPECT_EQ(run(dir.path(), true), (Json{{"ok", true}, {"changed", false}, {"rooms", 0}}));
  EXPECT_FALSE(std::filesystem::exists(dir / "murmel.db"));
}

TEST(GraphRulesAlone, DatabaseErrorRollsTheWholeRunBack) {
  TempDir dir;
  {
    auto c = open_archive(dir.path());
    const auto room = add_room(*c, "방");
    add_message(*c, room, "2025-03-10 09:00:00", "김민수", "내일 3시 회의");
    auto graph = open_graph(dir.path());
    ASSERT_TRUE(graph);
    // Any relation insert now fails, after the room and the person were written.
    ASSERT_TRUE(
        graph->exec("CREATE TRIGGER refuse BEFORE INSERT ON relations "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  auto failed = run_graph_rules(dir.path(), false);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("refused"), std::string::npos);
  auto c = open(dir.path());
  // No entities and no progress rows remain, although the room and the person were written before
  // the refused insert, so the whole transaction was rolled back.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM entities"), "0");
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM graph_progress"), "0");
  ASSERT_TRUE(c.exec("DROP TRIGGER refuse"));
  // Since the progress was rolled back as well, the next run processes the room again.
  EXPECT_EQ(run(dir.path())["rooms"], 1);
}

// A larger archive, so that a run lasts long enough to be interrupted.
void fill_busy_archive(const std::filesystem::path& folder) {
  auto c = open_archive(folder);
  ASSERT_TRUE(c);
  // One transaction around 12000 inserts, 4 rooms of 3000 each; bodies repeat every 5 messages and
  // senders every 40.
  ASSERT_TRUE(c->exec("BEGIN"));
  const char* bodies[] = {"내일 3시 회의", "보고서 금요일까지 제출", "확인 부탁드려요", "밥 먹었어",
                          "1월 5일 3시 회의실A동 미팅"};
  for (int r = 0; r < 4; ++r) {
    const auto room = add_room(*c, "방" + std::to_string(r));
    for (int i = 0; i < 3000; ++i) {
      add_message(*c, room, "2025-03-10 09:00:00", "사람" + std::to_string(i % 40), bodies[i % 5]);
    }
  }
  ASSERT_TRUE(c->exec("COMMIT"));
  ASSERT_TRUE(open_graph(folder));  // the tables exist, so the only journal is the run's own
}

// Set in the child process that RunKilledMidwayLeavesTheGraphAsItWas starts from this same test
// program: the data folder whose graph it rebuilds until it is killed.
constexpr const char* kChildRunVariable = "MURMEL_TEST_GRAPH_RULES_CHILD";

TEST(GraphRulesAlone, RunKilledMidwayLeavesTheGraphAsItWas) {
  // Only the child has the variable set: it runs a forced rebuild of that folder and leaves
  // through _Exit, skipping destructors and the rest of the test.
  if (auto folder = platform::env_text(kChildRunVariable)) {
    auto result = run_graph_rules(path_from_text(*folder), true);
    std::_Exit(result ? 0 : 1);
  }
  TempDir reference;
  fill_busy_archive(reference.path());
  // Reference result and graph from an identical archive whose run was never interrupted.
  const Json clean = run(reference.path());
  auto expected_connection = open(reference.path());
  const auto expected_entities = entity_lines(expected_connection);
  const auto expected_relations = relation_lines(expected_connection);

  TempDir dir;
  fill_busy_archive(dir.path());
  // The appearance of this journal file is taken as the sign that the child's run has begun
  // writing.
  const auto journal = dir / "murmel.db-journal";
  std::vector<std::string> environment = platform::current_environment();
  environment.push_back(std::string(kChildRunVariable) + "=" + path_text(dir.path()));
  int interrupted = 0;
  for (int round = 0; round < 4; ++round) {
    // Another process, so that it can be ended anywhere, as a crash or a kill from outside would.
    auto child = platform::ChildProcess::start(
        {.program = platform::own_executable_path(),
         .args = {"--gtest_filter=GraphRulesAlone.RunKilledMidwayLeavesTheGraphAsItWas"},
         .environment = environment,
         .working_folder = {}});
    ASSERT_TRUE(child) << child.error();
    // Wait until the run is writing, then let it go on for a moment before killing it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(journal) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The extra wait grows from 5 to 50 ms over the rounds, so the kills land at different points
    // of the run.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 15 * round));
    (*child)->kill();
    // was_killed tells a killed child apart from one that had already exited.
    if ((*child)->was_killed()) ++interrupted;

    auto c = open(dir.path());
    // After each kill, reopening the graph must find an intact database with no entities and no
    // progress rows.
    EXPECT_EQ(scalar(c, "SELECT integrity_check FROM pragma_integrity_check"), "ok");
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM entities"), "0") << "round " << round;
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM graph_progress"), "0") << "round " << round;
  }
  EXPECT_GT(interrupted, 0);
  // After the interrupted rounds, an ordinary run must give exactly the reference result and
  // graph.
  EXPECT_EQ(run(dir.path()), clean);
  auto c = open(dir.path());
  EXPECT_EQ(entity_lines(c), expected_entities);
  EXPECT_EQ(relation_lines(c), expected_relations);
}

TEST(GraphRulesAlone, ReadersSeeOneConsistentGraphWhileRunsCommit) {
  TempDir dir;
  std::int64_t room = 0;
  {
    auto c = open_archive(dir.path());
    room = add_room(*c, "방");
    add_message(*c, room, "2025-03-10 09:00:00", "김민수", "내일 3시 회의");
  }
  run(dir.path());
  std::atomic<bool> done{false};
  auto write_and_run = [&] {
    // 30 rounds, each adding 20 messages in one write transaction and then running; rounds 6, 13,
    // 20 and 27 are forced.
    for (int round = 0; round < 30; ++round) {
      {
        auto c = open_archive(dir.path());
        ASSERT_TRUE(c->exec("BEGIN IMMEDIATE"));
        for (int i = 0; i < 20; ++i) {
          add_message(*c, room, "2025-03-10 09:00:00", "사람" + std::to_string(round),
                      "내일 3시 회의");
        }
        ASSERT_TRUE(c->exec("COMMIT"));
      }
      auto result = run_graph_rules(dir.path(), round % 7 == 6);
      ASSERT_TRUE(result) << result.error();
    }
  };
  std::thread writer([&] {
    write_and_run();
    done = true;
  });
  int reads = 0;
  while (!done) {
    // The limit of 2000 is above the graph's size, so the view holds every node.
    auto view = graph_view(dir.path(), {.type = {}, .room = {}, .limit = 2000});
    ASSERT_TRUE(view) << view.error();
    const Json& answer = *view;
    const Json& counts = answer["counts"];
    const Json& nodes = answer["nodes"];
    // Every node is in the answer (fewer than 2000), so the edges are all relations of the same
    // state that the counts describe.
    ASSERT_EQ(counts["entities"], nodes.size());
    ASSERT_EQ(counts["relations"], answer["edges"].size());
    std::int64_t events = 0;
    std::int64_t related = 0;
    for (const auto& node : nodes) events += node["type"] == "Event";
    for (const auto& edge : answer["edges"]) related += edge["type"] == "related_to";
    // Every message has the same meeting body, so each Event has exactly one related_to edge to
    // the room; a view mixing two committed states would break this equality.
    ASSERT_EQ(events, related);
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0);
}

// A person the model named first is the one the rules later find as a member; the AI reset takes
// the membership with the person, and the next incremental run must make it again.
TEST(GraphRulesAlone, MembershipsLostWithAnAiResetComeBackOnTheNextRun) {
  TempDir dir;
  {
    auto connection = open_graph(dir.path());
    ASSERT_TRUE(connection) << connection.error();
    const auto room = add_room(*connection, "프로젝트방");
    const auto first =
        add_message(*connection, room, "2025-03-10 09:00:00", "김민수", "안녕하세요");
    add_message(*connection, room, "2025-03-10 09:05:00", "이서연", "반가워요");
    // The Person is made with origin "llm" before any rule run, with evidence on the first
    // message, so the rules later reuse it as a member.
    auto kim = upsert_entity(*connection, EntitySpec{.norm = std::nullopt,
                                                     .type = "Person",
                                                     .name = "김민수",
                                                     .aliases = {},
                                                     .attrs = std::nullopt,
                                                     .origin = "llm"});
    ASSERT_TRUE(kim) << kim.error();
    ASSERT_TRUE(add_entity_evidence(*connection, *kim, first));
  }
  const std::string members =
      "SELECT p.name FROM relations r JOIN entities p ON p.id = r.src "
      "JOIN entities g ON g.id = r.dst WHERE r.type = 'member_of' AND g.type = 'Room'";
  auto ran = run_graph_rules(dir.path(), false);
  ASSERT_TRUE(ran) << ran.error();
  auto connection = open_graph(dir.path());
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_EQ(rows(*connection, members), (std::vector<std::string>{"김민수", "이서연"}));

  auto reset = reset_ai_graph(dir.path());
  ASSERT_TRUE(reset) << reset.error();
  // The reset removes the model-made Person, and that person's membership goes with it.
  EXPECT_EQ(reset->removed_entities, 1);
  EXPECT_EQ(rows(*connection, members), std::vector<std::string>{"이서연"});

  auto again = run_graph_rules(dir.path(), false);
  ASSERT_TRUE(again) << again.error();
  // The test expects this run to report a change even though no message was added.
  EXPECT_EQ((*again)["changed"], true);
  EXPECT_EQ(rows(*connection, members), (std::vector<std::string>{"김민수", "이서연"}));
  // The person is made again by the rules and now has origin "rule".
  EXPECT_EQ(scalar(*connection, "SELECT origin FROM entities WHERE name = '김민수'"), "rule");
  // Nothing else was doubled by reading the room again.
  EXPECT_EQ(scalar(*connection, "SELECT COUNT(*) FROM relations"), "2");
}

}  // namespace
}  // namespace murmel
