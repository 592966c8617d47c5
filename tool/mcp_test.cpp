// The MCP server against a small prepared archive: framing, protocol errors, the tool list, the
// argument rules and the serving loop.
#include "tool/mcp.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "archive/database.h"
#include "archive/inbox.h"
#include "archive/queries.h"
#include "graph/rules.h"
#include "platform/file.h"
#include "tests/archive_testing.h"
#include "tests/testing.h"
#include "tool/cli.h"
#include "tool/commands.h"

namespace murmel {
namespace {

using testing::TempDir;
using testing::write_text;

// Room "가족" holds 60 messages (ids 1–60, the oldest first), room "회사" two more.
std::string family_export() {
  // The export header: room title line, save date, then one day separator that every message below
  // falls under.
  std::string text =
      "가족 님과 카카오톡 대화\n저장한 날짜 : 2024-03-06 09:00:00\n\n"
      "--------------- 2024년 3월 5일 화요일 ---------------\n";
  // Hour i / 60 + 8 and zero-padded minute i % 60: message 1 is at 8:01, message 59 at 8:59, and
  // message 60 (60 / 60 = 1, 60 % 60 = 0) at 9:00, so ids follow message order.
  for (int i = 1; i <= 60; ++i) {
    text += "[엄마] [오전 " + std::to_string(i / 60 + 8) + ":" + (i % 60 < 10 ? "0" : "") +
            std::to_string(i % 60) + "] 메시지 " + std::to_string(i) + "\n";
  }
  return text;
}

// One archive is shared by every test of the suite, and cursors saved by one test remain for the
// next; tests that move the feed therefore use their own consumer names (peeker, reader, late).
class McpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new TempDir();
    // Two exports in one pass: family_export's 60 messages and a two-line work export whose
    // messages become ids 61 and 62.
    Json pass = testing::inbox_pass_with(
        data_->path(),
        {{"family.txt", family_export()},
         {"work.txt",
          "회사\n\n2024년 3월 4일 오전 9:00, 팀장 : 금요일까지 보고서 제출 부탁드립니다\n"
          "2024년 3월 4일 오전 9:05, 이서연 : 내일 오후 3시 회의실A동에서 회의 있어요\n"}});
    ASSERT_EQ(pass["processed"], 2) << pass;
    // The rule-based graph is built here so the graph tools have entities, among them the person
    // named in the work export.
    auto graph = run_graph_rules(data_->path(), false);
    ASSERT_TRUE(graph) << graph.error();
  }
  static void TearDownTestSuite() {
    delete data_;
    data_ = nullptr;
  }

  // Goes through handle_mcp_line, so feed calls made this way save their cursor at once.
  static std::optional<std::string> line(std::string_view text) {
    return handle_mcp_line(data_->path(), text);
  }

  // The parsed response to a request line; a JSON string "no answer" when there is none.
  static Json ask(std::string_view text) {
    auto response = line(text);
    // A JSON string rather than null, so a missing answer shows up as itself when compared or
    // printed.
    if (!response) return "no answer";
    auto parsed = parse_json(*response);
    return parsed ? *parsed : Json("unparsable: " + *response);
  }

  // tools/call through the protocol; returns the whole result object.
  static Json call(const std::string& name, const Json& arguments) {
    // Every call uses id 7; only the result matters to callers.
    Json request{{"jsonrpc", "2.0"},
                 {"id", 7},
                 {"method", "tools/call"},
                 {"params", Json{{"name", name}, {"arguments", arguments}}}};
    // An error response has no "result", so callers then get null instead of a document.
    return ask(dump_compact(request))["result"];
  }
  static Json document(const std::string& name, const Json& arguments) {
    // The structured copy of the tool's document, which is also what run_mcp_tool returns.
    return call(name, arguments)["structuredContent"];
  }

  static TempDir* data_;
};

TempDir* McpTest::data_ = nullptr;

TEST_F(McpTest, ExactAnswersToProtocolMessages) {
  struct Case {
    const char* request;
    // Compared as exact compact strings, so key order and spacing of each answer are fixed here.
    const char* answer;  // nullptr: no answer at all
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {"{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\r",
       R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a-1","result":{}})"},
      // An id of null is still an id: the request is answered.
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {"not json",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"jsonrpc":"2.0","id":3})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":5})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid Request"}})"},
      // The id comes back as it was sent, whatever its type.
      {R"({"jsonrpc":"2.0","id":[1,{"a":"]"}],"method":"ping"})",
       R"({"jsonrpc":"2.0","id":[1,{"a":"]"}],"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-1.5,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":-1.5,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"frob/nicate"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found: frob/nicate"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"Method not found: Ping"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"drop_tables"}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"Unknown tool: drop_tables"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"arguments":{}}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Unknown tool: "}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"resources/read","params":{"uri":"murmel://nothing"}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32002,"message":"Resource not found: murmel://nothing"}})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"resources/read","params":{"uri":"murmel://rooms/"}})",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32002,"message":"Resource not found: murmel://rooms/"}})"},
      {R"({"jsonrpc":"2.0","id":12,"method":"resources/read"})",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32002,"message":"Resource not found: "}})"},
      {R"({"jsonrpc":"2.0","id":13,"method":"resources/templates/list"})",
       R"({"jsonrpc":"2.0","id":13,"result":{"resourceTemplates":[]}})"},
      {R"({"jsonrpc":"2.0","id":14,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":14,"result":{"prompts":[]}})"},
      {R"({"jsonrpc":"2.0","id":15,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":15,"result":{"resources":[)"
       R"({"uri":"murmel://rooms","name":"rooms","title":"대화방 목록","mimeType":"application/json"},)"
       R"({"uri":"murmel://status","name":"status","title":"Murmel 상태","mimeType":"application/json"}]}})"},
      // Never answered: notifications (also of methods that would fail), batches, bare values,
      // objects that are neither requests nor carry an id, blank lines.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"drop_tables"}})", nullptr},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", nullptr},
      {"42", nullptr},
      {R"({"jsonrpc":"2.0","method":5})", nullptr},
      {"", nullptr},
      {" \t ", nullptr},
      {"\r", nullptr},
      {"\xE3\x80\x80", nullptr},  // U+3000, an ideographic space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto answer = line(c.request);
    if (c.answer == nullptr) {
      // The message after << is evaluated only when the expectation fails, that is when answer
      // holds a value, so the dereference is valid.
      EXPECT_FALSE(answer) << *answer;
    } else {
      // ASSERT rather than EXPECT so the dereference on the next line never meets an empty
      // optional.
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, c.answer);
    }
  }
}

// A nesting deep enough to exhaust the stack in the JSON library is refused as unparsable; brackets
// inside strings do not count, and a sane depth is answered as usual.
TEST_F(McpTest, DeepNestingIsRefusedNotFollowed) {
  // Brackets only, e.g. depth 2 gives "[[]]", a valid nested array of that depth.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string parse_error =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  // 200000 levels in the id, deep enough to exhaust the stack, are refused as a parse error with a
  // null id.
  EXPECT_EQ(line(R"({"jsonrpc":"2.0","id":)" + nested(200000) + R"(,"method":"ping"})"),
            parse_error);
  // The same depth refused where it sits inside params, a value no method would read.
  EXPECT_EQ(line(R"({"jsonrpc":"2.0","id":1,"params":{"arguments":)" + nested(200000) +
                 R"(},"method":"ping"})"),
            parse_error);
  // 511 levels are parsed and the id is echoed back unchanged.
  EXPECT_EQ(line(R"({"jsonrpc":"2.0","id":)" + nested(511) + R"(,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":)" + nested(511) + R"(,"result":{}})");
  // 100000 brackets inside a string, with an escaped quote before the last, add no depth and the
  // ping is answered.
  EXPECT_EQ(line(R"({"jsonrpc":"2.0","id":1,"method":"ping","x":")" + std::string(100000, '[') +
                 R"(\"["})"),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST_F(McpTest, InitializeNegotiatesTheVersion) {
  struct Case {
    const char* params;
    const char* version;
  };
  // An unknown version, a non-string version, params that are not an object, and absent params all
  // fall back to the first, newest entry.
  const Case cases[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
      {R"({"protocolVersion":20241105})", "2025-06-18"},
      {R"(["2024-11-05"])", "2025-06-18"},
      {nullptr, "2025-06-18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params ? c.params : "no params");
    std::string request = R"({"jsonrpc":"2.0","id":1,"method":"initialize")";
    // Without params the request is closed right after the method, so the params member is absent,
    // not null.
    request += c.params ? std::string(R"(,"params":)") + c.params + "}" : "}";
    Json answer = ask(request);
    EXPECT_EQ(answer["result"]["protocolVersion"], c.version) << answer;
  }
  // The full initialize answer, compared byte for byte: capabilities, server info and the
  // instructions text.
  EXPECT_EQ(
      *line(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{"tools":{"listChanged":false},"resources":{"listChanged":false}},)"
      R"("serverInfo":{"name":"murmel","title":"Murmel","version":"0.6.0"},)"
      R"("instructions":"사용자의 카카오톡 대화(사용자가 내보내기로 쌓은 것)와 카카오톡 알림 미리보기를 읽기 )"
      R"(전용으로 제공합니다. 새로 온 메시지는 get_new_messages(consumer=본인 이름)로 확인하세요. )"
      R"(source=notification 항목은 잘린 미리보기입니다. 사람·방·일정·할 일·장소 사이의 관계와 근거 메시지는 )"
      R"(get_graph·query_entities·get_entity로 봅니다. 메시지를 보내거나 바꾸는 기능은 없습니다. 필요한 대화만 )"
      R"(찾아 쓰고 원문을 불필요하게 옮기지 마세요."}})");
}

TEST_F(McpTest, ToolListShape) {
  Json tools = ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"]["tools"];
  const std::vector<std::pair<std::string, std::string>> names = {
      {"list_rooms", "대화방 목록"},
      {"get_messages", "대화 읽기"},
      {"search_messages", "대화 검색"},
      {"get_new_messages", "새 메시지"},
      {"get_schedule_candidates", "일정 후보"},
      {"get_graph", "컨텍스트 그래프"},
      {"query_entities", "엔티티 찾기"},
      {"get_entity", "엔티티 상세"},
      {"get_status", "상태"}};
  // Nine tools, in the order tools() pushes them; the indexes used below depend on that order.
  ASSERT_EQ(tools.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Json& tool = tools[i];
    SCOPED_TRACE(names[i].first);
    EXPECT_EQ(tool["name"], names[i].first);
    EXPECT_EQ(tool["title"], names[i].second);
    std::vector<std::string> keys;
    // Collects the entry's keys in stored order, checking that order and that nothing else was
    // added.
    for (auto it = tool.begin(); it != tool.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "title", "description", "inputSchema",
                                              "annotations"}));
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    EXPECT_TRUE(tool["inputSchema"]["properties"].is_object());
    EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false);
    // Only the feed moves state (a saved cursor), so only it says it is not idempotent.
    const bool feed = names[i].first == "get_new_messages";
    EXPECT_EQ(
        dump_compact(tool["annotations"]),
        feed
            ? R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":false,"openWorldHint":false})"
            : R"({"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false})");
  }
  // list_rooms takes no arguments: empty properties and no "required" key.
  EXPECT_EQ(dump_compact(tools[0]["inputSchema"]),
            R"({"type":"object","properties":{},"additionalProperties":false})");
  // The property order follows the initializer in tools(): room, limit, before_id, since.
  EXPECT_EQ(
      dump_compact(tools[1]["inputSchema"]),
      R"({"type":"object","properties":{)"
      R"("room":{"type":"string","description":"slug, 정확한 제목, 또는 유일하게 맞는 제목 일부"},)"
      R"("limit":{"type":"integer","minimum":1,"maximum":500,"default":50},)"
      R"("before_id":{"type":"integer","description":"이 id보다 이전 메시지"},)"
      R"("since":{"type":"string","description":"메시지 id(숫자) 또는 'YYYY-MM-DD HH:MM' 이후"}},)"
      R"("required":["room"],"additionalProperties":false})");
  // The feed's consumer carries its advertised default, and peek is a boolean defaulting to false;
  // nothing is required.
  EXPECT_EQ(
      dump_compact(tools[3]["inputSchema"]),
      R"({"type":"object","properties":{)"
      R"~("consumer":{"type":"string","description":"에이전트 이름(커서 저장용, 영문·숫자·-_.)","default":"default"},)~"
      R"("since":{"type":"string","description":"커서(m<id>.n<id>)를 직접 지정"},)"
      R"("limit":{"type":"integer","minimum":1,"maximum":1000,"default":100},)"
      R"("peek":{"type":"boolean","description":"true면 커서를 옮기지 않음","default":false}},)"
      R"("additionalProperties":false})");
  EXPECT_EQ(
      dump_compact(tools[7]["inputSchema"]),
      R"({"type":"object","properties":{"id":{"type":"integer"}},"required":["id"],"additionalProperties":false})");
  // The limits of every tool that has one, and which tools require what.
  const std::vector<std::tuple<std::size_t, int, int>> limits = {
      {1, 500, 50}, {2, 500, 50}, {3, 1000, 100}, {4, 200, 30}, {5, 2000, 200}, {6, 500, 50}};
  for (auto [index, maximum, fallback] : limits) {
    const Json& limit = tools[index]["inputSchema"]["properties"]["limit"];
    EXPECT_EQ(
        limit,
        (Json{{"type", "integer"}, {"minimum", 1}, {"maximum", maximum}, {"default", fallback}}))
        << tools[index]["name"];
  }
  EXPECT_EQ(tools[2]["inputSchema"]["required"], Json::array({"q"}));
  // Indexes 0, 3, 4, 5, 6 and 8 require nothing; only get_messages, search_messages and get_entity
  // do.
  for (std::size_t index : {0, 3, 4, 5, 6, 8})
    EXPECT_FALSE(tools[index]["inputSchema"].contains("required"));
  EXPECT_EQ(tools[5]["description"],
            "대화에서 만든 온톨로지형 그래프: "
            "엔티티(Person·Room·Organization·Project·Event·Task·Place·Decision·Topic)와 "
            "관계(member_of·mentions·assigned_to·located_at·decided 등). origin=rule은 규칙 기반, "
            "llm은 사용자가 고른 "
            "방의 AI 추출. 연결이 많은 노드부터.");
}

TEST_F(McpTest, ToolResultCarriesTheDocumentTwice) {
  // list_rooms and get_status ignore the room given, while get_messages fails on it, so both
  // values of isError are checked.
  for (const char* name : {"list_rooms", "get_status", "get_messages"}) {
    SCOPED_TRACE(name);
    Json result = call(name, Json{{"room", "nosuchroom"}});
    std::vector<std::string> keys;
    for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"content", "structuredContent", "isError"}));
    ASSERT_EQ(result["content"].size(), 1u);
    EXPECT_EQ(result["content"][0]["type"], "text");
    // The text content is exactly the compact form of the structured content, not a separate
    // summary.
    EXPECT_EQ(result["content"][0]["text"], dump_compact(result["structuredContent"]));
    EXPECT_EQ(result["isError"], result["structuredContent"]["ok"] == false);
  }
  EXPECT_EQ(call("get_messages", Json{{"room", "nosuchroom"}})["isError"], true);
  // The tool's document equals what the archive query returns directly.
  EXPECT_EQ(document("list_rooms", Json::object()), list_rooms(data_->path()));
  Json status = document("get_status", Json::object());
  EXPECT_EQ(status["data_dir"], status_document(data_->path())["data_dir"]);
  // 60 family messages plus the 2 work ones.
  EXPECT_EQ(status["stats"]["messages"], 62);
}

TEST_F(McpTest, ResourcesReadTheirDocuments) {
  Json rooms = ask(
      R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"murmel://rooms"}})");
  ASSERT_EQ(rooms["result"]["contents"].size(), 1u);
  const Json& content = rooms["result"]["contents"][0];
  EXPECT_EQ(content["uri"], "murmel://rooms");
  EXPECT_EQ(content["mimeType"], "application/json");
  EXPECT_EQ(content["text"], dump_compact(list_rooms(data_->path())));
  Json status = ask(
      R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"murmel://status"}})");
  auto parsed = parse_json(status["result"]["contents"][0]["text"].get<std::string>());
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["version"], "0.6.0");
  // Two rooms in the fixture archive: 가족 and 회사.
  EXPECT_EQ((*parsed)["stats"]["rooms"], 2);
}

// Agents send loosely typed arguments: what does not read as the wanted kind falls back to the
// tool's default rather than failing the call.
TEST_F(McpTest, IntegerAndTextArgumentRules) {
  struct Case {
    const char* arguments;
    int count;  // messages returned from room 가족 (60 messages)
  };
  // Worked cases: "-3" parses to -3 and is clamped to 1; 20.0 is a floating-point number and falls
  // back to 50; 9999 returns all 60; before_id 30 leaves ids 1 to 29, 29 messages; since "55"
  // leaves ids 56 to 60, 5 messages.
  const Case cases[] = {
      {R"({"room":"가족"})", 50},
      {R"({"room":"가족","limit":7})", 7},
      {R"({"room":"가족","limit":"20"})", 20},
      {R"({"room":"가족","limit":"+7"})", 7},
      {R"({"room":"가족","limit":"-3"})", 1},  // a valid integer, clamped by the operation
      {R"({"room":"가족","limit":20.5})", 50},
      {R"({"room":"가족","limit":20.0})", 50},
      {R"({"room":"가족","limit":"20.5"})", 50},
      {R"({"room":"가족","limit":" 20"})", 50},
      {R"({"room":"가족","limit":"20 "})", 50},
      {R"({"room":"가족","limit":"twenty"})", 50},
      {R"({"room":"가족","limit":""})", 50},
      {R"({"room":"가족","limit":true})", 50},
      {R"({"room":"가족","limit":null})", 50},
      {R"({"room":"가족","limit":[5]})", 50},
      {R"({"room":"가족","limit":18446744073709551615})", 50},
      {R"({"room":"가족","limit":"99999999999999999999"})", 50},
      {R"({"room":"가족","limit":9999})", 60},
      {R"({"room":"가족","before_id":30})", 29},
      {R"({"room":"가족","before_id":"30"})", 50},  // before_id counts only as a JSON integer
      {R"({"room":"가족","before_id":30.5})", 50},
      {R"({"room":"가족","since":"55"})", 5},
      {R"({"room":"가족","since":"   "})", 50},
      {R"({"room":"가족","since":55})", 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // The cases are known-good JSON, so the parse result is dereferenced without a check.
    Json doc = document("get_messages", *parse_json(c.arguments));
    // Every case succeeds: an unreadable value changes only the count, never the outcome.
    EXPECT_EQ(doc["ok"], true) << doc;
    EXPECT_EQ(doc["count"], c.count);
  }
  Json older = document("get_messages", Json{{"room", "가족"}, {"before_id", 30}, {"limit", 2}});
  // Messages come newest first, so with before_id 30 and limit 2 the first is id 29.
  EXPECT_EQ(older["messages"][0]["id"], 29);
}

TEST_F(McpTest, RequiredArgumentsAndRefusals) {
  struct Case {
    const char* tool;
    const char* params;  // the whole params object after the name
    const char* document;
  };
  // "arguments" given as a string makes every key absent; a params object with no "arguments" key
  // reads as empty arguments.
  const Case cases[] = {
      {"get_messages", R"("arguments":{"room":"   "})", R"({"ok":false,"error":"room_required"})"},
      {"get_messages", R"("arguments":{"room":""})", R"({"ok":false,"error":"room_required"})"},
      {"get_messages", R"("arguments":{"room":5})", R"({"ok":false,"error":"room_required"})"},
      {"get_messages", R"("arguments":"가족")", R"({"ok":false,"error":"room_required"})"},
      {"get_messages", R"("other":1)", R"({"ok":false,"error":"room_required"})"},
      {"search_messages", R"("arguments":{"q":"\u3000\t"})",
       R"({"ok":false,"error":"q_required"})"},
      {"search_messages", R"("arguments":{"q":["메시지"]})",
       R"({"ok":false,"error":"q_required"})"},
      {"get_entity", R"("arguments":{})", R"({"ok":false,"error":"id_required"})"},
      {"get_entity", R"("arguments":{"id":"abc"})", R"({"ok":false,"error":"id_required"})"},
      {"get_entity", R"("arguments":{"id":1.5})", R"({"ok":false,"error":"id_required"})"},
      {"get_entity", R"("arguments":{"id":" 1"})", R"({"ok":false,"error":"id_required"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.params);
    std::string request =
        std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") +
        c.tool + "\"," + c.params + "}}";
    Json result = ask(request)["result"];
    EXPECT_EQ(dump_compact(result["structuredContent"]), c.document);
    // The text content carries the same compact document as structuredContent.
    EXPECT_EQ(result["content"][0]["text"], c.document);
    // Each refusal is a normal result with isError true, not a JSON-RPC error.
    EXPECT_EQ(result["isError"], true);
  }
  // A non-blank room that matches nothing passes the required check and fails in the lookup
  // instead.
  Json missing = document("get_messages", Json{{"room", "  가족X  "}});
  EXPECT_EQ(missing["error"], "room_not_found");
}

TEST_F(McpTest, SearchFeedAndSchedule) {
  // A limit given as the string "3" is read as 3.
  Json hits = document("search_messages", Json{{"q", "메시지"}, {"limit", "3"}});
  EXPECT_EQ(hits["count"], 3);
  // 0.5 is not an integer, so the default limit 50 applies and the one matching work message is
  // found.
  Json in_room =
      document("search_messages", Json{{"q", "보고서"}, {"room", "회사"}, {"limit", 0.5}});
  EXPECT_EQ(in_room["count"], 1);
  // The same word limited to the other room finds nothing.
  EXPECT_EQ(document("search_messages", Json{{"q", "보고서"}, {"room", "가족"}})["count"], 0);

  // peek counts only as a JSON boolean: the string "true" reads as false and saves the cursor.
  Json peeked =
      document("get_new_messages", Json{{"consumer", "peeker"}, {"limit", "2"}, {"peek", true}});
  EXPECT_EQ(peeked["count"], 2);
  EXPECT_EQ(peeked["cursor_saved"], false);
  Json saved =
      document("get_new_messages", Json{{"consumer", "reader"}, {"limit", 2}, {"peek", "true"}});
  EXPECT_EQ(saved["cursor_saved"], true);
  // 1.5 reads as absent, so the default limit 100 applies; first_run false shows the cursor saved
  // above was found.
  Json next = document("get_new_messages", Json{{"consumer", "reader"}, {"limit", 1.5}});
  EXPECT_EQ(next["first_run"], false);
  EXPECT_EQ(next["count"], 0);  // the first call handed out the newest items
  // The saved cursors live in cursors.json in the data folder, keyed by consumer name.
  Json cursors = platform::read_json_object_file(data_->path() / "cursors.json");
  EXPECT_TRUE(cursors.contains("reader"));
  EXPECT_FALSE(cursors.contains("peeker"));
  // A blank consumer counts as none, which the feed reads as its default consumer, not as a
  // consumer named "  " (which it would refuse).
  Json blank = document("get_new_messages", Json{{"consumer", "  "}, {"limit", 1}});
  EXPECT_EQ(blank["ok"], true) << blank;
  // The default consumer is looked up with peek, so finding its name saves nothing more.
  EXPECT_EQ(blank["consumer"], document("get_new_messages", Json{{"peek", true}})["consumer"]);
  EXPECT_FALSE(platform::read_json_object_file(data_->path() / "cursors.json").contains("  "));
  // A cursor given directly: after message id 58 come 59 and 60 from 가족 and 61 and 62 from 회사,
  // four messages.
  Json from = document("get_new_messages", Json{{"since", "m58"}, {"peek", true}});
  EXPECT_EQ(from["messages"], 4);
  // A malformed cursor is refused inside the result as bad_cursor.
  Json bad = call("get_new_messages", Json{{"since", "x1"}});
  EXPECT_EQ(bad["isError"], true);
  EXPECT_EQ(bad["structuredContent"]["error"], "bad_cursor");

  // "0" parses as 0 and is handed to the operation, which returns at most one candidate.
  Json schedule = document("get_schedule_candidates", Json{{"limit", "0"}});
  EXPECT_EQ(schedule["ok"], true);
  EXPECT_LE(schedule["count"].get<int>(), 1);
  // The work export mentions a deadline and a meeting, so its room yields at least one candidate.
  Json schedule_room = document("get_schedule_candidates", Json{{"room", "회사"}});
  EXPECT_GE(schedule_room["count"].get<int>(), 1);
  // The family messages hold no date or time words, so that room yields none.
  EXPECT_EQ(document("get_schedule_candidates", Json{{"room", "가족"}})["count"], 0);
}

TEST_F(McpTest, GraphTools) {
  Json graph = document("get_graph", Json::object());
  ASSERT_EQ(graph["ok"], true) << graph;
  ASSERT_FALSE(graph["nodes"].empty());
  // "2.5" reads as absent, so the default limit 200 applies and only the type filter narrows the
  // nodes.
  Json people = document("get_graph", Json{{"type", "Person"}, {"limit", "2.5"}});
  ASSERT_FALSE(people["nodes"].empty());
  for (const auto& node : people["nodes"]) EXPECT_EQ(node["type"], "Person");
  // The string "1" is read as 1, so exactly one node comes back.
  EXPECT_EQ(document("get_graph", Json{{"limit", "1"}})["nodes"].size(), 1u);
  // A blank type reads as absent, so every node is listed, as with no type at all.
  Json blank_type = document("get_graph", Json{{"type", " "}});
  EXPECT_EQ(blank_type["nodes"].size(), graph["nodes"].size());

  Json found = document("query_entities", Json{{"type", "Person"}, {"q", "서연"}});
  ASSERT_EQ(found["ok"], true) << found;
  // Exactly one Person matches 서연 here: the one named in the work export.
  ASSERT_EQ(found["count"], 1) << found;
  const Json id = found["entities"][0]["id"];
  // The type filter applies together with q: no Room matches the same name.
  EXPECT_EQ(document("query_entities", Json{{"type", "Room"}, {"q", "서연"}})["count"], 0);
  // With only a limit, any entity may match and one is returned.
  EXPECT_EQ(document("query_entities", Json{{"limit", 1}})["count"], 1);

  Json entity = document("get_entity", Json{{"id", id}});
  ASSERT_EQ(entity["ok"], true) << entity;
  EXPECT_EQ(entity["entity"]["name"], "이서연");
  // get_entity reads its id with integer(), so the same id as a decimal string gives the identical
  // document.
  EXPECT_EQ(document("get_entity", Json{{"id", std::to_string(id.get<std::int64_t>())}}), entity);
  // An integer id with no entity gives entity_not_found inside a failed result.
  Json unknown = call("get_entity", Json{{"id", 999999}});
  EXPECT_EQ(unknown["isError"], true);
  EXPECT_EQ(unknown["structuredContent"]["error"], "entity_not_found");
}

TEST_F(McpTest, BrokenAndMissingArchivesAnswerInsideResults) {
  TempDir dir;
  // 4096 bytes of 'z' in place of the database file, so opening the archive fails.
  write_text(dir / "broken/murmel.db", std::string(4096, 'z'));
  for (const char* name :
       {"list_rooms", "get_messages", "search_messages", "get_new_messages",
        "get_schedule_candidates", "get_graph", "query_entities", "get_entity"}) {
    SCOPED_TRACE(name);
    // One argument set serves every tool: room, q and id cover their required arguments, and
    // unknown keys are ignored.
    auto doc = run_mcp_tool(dir / "broken", name, Json{{"room", "x"}, {"q", "x"}, {"id", 1}});
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["ok"], false) << *doc;
  }
  // get_status still succeeds over the broken database and reports its state.
  EXPECT_EQ((*run_mcp_tool(dir / "broken", "get_status", Json::object()))["ok"], true);
  // A folder that does not exist reads as an empty archive rather than a failure.
  EXPECT_EQ((*run_mcp_tool(dir / "nowhere", "list_rooms", Json::object()))["count"], 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));  // reading never creates the folder
  // Tool names are case-sensitive, so this one is not found and nullopt comes back.
  EXPECT_FALSE(run_mcp_tool(dir / "nowhere", "List_rooms", Json::object()));
}

TEST_F(McpTest, ServingLoopWritesOnlyResponses) {
  // A ping, a blank line, a notification, an unparsable line with "\r\n", and two pings, the last
  // without a line feed; only the pings and the parse error are answered.
  std::istringstream in(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
      "\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "not json\r\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\r\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}");  // the last line may lack its line
                                                              // feed
  std::ostringstream out;
  // Returns 0 once the input ends after the last line.
  EXPECT_EQ(run_mcp_server(data_->path(), in, out), 0);
  EXPECT_EQ(
      out.str(),
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n");

  // A line that is not UTF-8 ends the session; nothing after it is read.
  std::istringstream broken(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"p\xFFing\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\n");
  std::ostringstream cut;
  EXPECT_EQ(run_mcp_server(data_->path(), broken, cut), 0);
  EXPECT_EQ(cut.str(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

// A ping request padded with spaces inside the object to exactly `bytes` bytes.
std::string padded_ping(int id, std::size_t bytes) {
  // The head is 39 bytes for a one-digit id, so padded_ping(1, 60) adds 20 spaces before the
  // closing brace; `bytes` must exceed the head's length.
  std::string head = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"ping\"";
  return head + std::string(bytes - head.size() - 1, ' ') + "}";
}

TEST_F(McpTest, OverLongLinesAreRefusedAndTheNextLineIsRead) {
  const std::string parse_error =
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error\"}}\n";
  // Sizes in order: 60 bytes, one over the cap, 40 bytes ended by "\r\n", exactly the cap, and 100
  // over the cap with no line feed at the end.
  std::istringstream in(padded_ping(1, 60) + "\n" + padded_ping(2, kMaxMcpLineBytes + 1) + "\n" +
                        padded_ping(3, 40) + "\r\n" + padded_ping(4, kMaxMcpLineBytes) + "\n" +
                        padded_ping(5, kMaxMcpLineBytes + 100));  // the last without a line feed
  std::ostringstream out;
  EXPECT_EQ(run_mcp_server(data_->path(), in, out), 0);
  // The line at exactly the cap is answered; both over-long lines get a parse error, and the line
  // after the first is still read.
  EXPECT_EQ(out.str(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n" + parse_error +
                           "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n"
                           "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n" +
                           parse_error);
}

// Input made up as it is read: `head`, then `filler` bytes of 'x', then `tail`; nothing is held
// beyond one chunk.
class MadeUpInput : public std::streambuf {
 public:
  // Produces head, then filler 'x' bytes, then tail, without ever building the whole input in
  // memory.
  MadeUpInput(std::string head, std::size_t filler, std::string tail)
      : head_(std::move(head)), filler_(filler), tail_(std::move(tail)) {}

 protected:
  // Refills the buffer with up to one chunk, taking bytes from head, filler and tail in turn by
  // the running position.
  int_type underflow() override {
    std::size_t n = 0;
    while (n < sizeof chunk_) {
      if (position_ < head_.size()) {
        chunk_[n++] = head_[position_++];
      } else if (position_ < head_.size() + filler_) {
        // Filler bytes are written in bulk, as many as fit in the chunk and remain in the filler.
        const std::size_t run = std::min(sizeof chunk_ - n, head_.size() + filler_ - position_);
        std::fill_n(chunk_ + n, run, 'x');
        n += run;
        position_ += run;
      } else if (position_ < head_.size() + filler_ + tail_.size()) {
        // The position is shifted back by the head and filler lengths to index into the tail.
        chunk_[n++] = tail_[position_++ - head_.size() - filler_];
      } else {
        break;
      }
    }
    // eof only when nothing at all is left to give.
    if (n == 0) return traits_type::eof();
    setg(chunk_, chunk_, chunk_ + n);
    // underflow returns the next byte without consuming it; the stream buffer then reads from the
    // range just set.
    return traits_type::to_int_type(chunk_[0]);
  }

 private:
  std::string head_;
  std::size_t filler_;
  std::string tail_;
  std::size_t position_ = 0;
  // 64 KiB per refill, the only input buffer this class holds.
  char chunk_[1 << 16];
};

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // The peak resident size of the process, which Linux reports in kilobytes; the peak never falls,
  // so a difference measures growth during a run.
  return usage.ru_maxrss;
}

TEST_F(McpTest, OverLongLineIsNeverHeldWhole) {
  // A valid request of 256 MiB: a server that held it would grow by at least that much.
  constexpr std::size_t kFiller = std::size_t{256} << 20;
  MadeUpInput input("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"pad\":\"", kFiller,
                    "\"}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
  std::istream in(&input);
  std::ostringstream out;
  // Measured just before serving, so the fixture's own memory is excluded.
  const long before = peak_kib();
  EXPECT_EQ(run_mcp_server(data_->path(), in, out), 0);
  EXPECT_EQ(out.str(),
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse "
            "error\"}}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
  // At most the cap (8 MiB) held, with room to spare for the allocator.
  EXPECT_LT(peak_kib() - before, 64 * 1024);
}

// An output that takes nothing: every write fails.
class FullOutput : public std::streambuf {
 protected:
  // overflow and xsputn both report failure, so the first write sets the stream's bad state and
  // the loop stops.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST_F(McpTest, FeedCursorMovesOnlyOnceTheAnswerIsWritten) {
  const std::string request =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":"
      "\"get_new_messages\",\"arguments\":{\"consumer\":\"late\",\"limit\":2}}}\n";
  // Whether a cursor for the consumer "late" has been saved in cursors.json.
  auto saved = [&] {
    return platform::read_json_object_file(data_->path() / "cursors.json").contains("late");
  };
  FullOutput full;
  std::ostream lost(&full);
  std::istringstream first(request);
  // The response cannot be written, so the loop stops before committing, and no cursor is saved.
  EXPECT_EQ(run_mcp_server(data_->path(), first, lost), 0);
  EXPECT_FALSE(saved());

  std::istringstream second(request);
  std::ostringstream out;
  // The same request again, now with an output that accepts it.
  EXPECT_EQ(run_mcp_server(data_->path(), second, out), 0);
  auto response = parse_json(out.str());
  ASSERT_TRUE(response) << out.str();
  const Json& feed = (*response)["result"]["structuredContent"];
  // first_run is still true, because the lost answer never moved the cursor.
  EXPECT_EQ(feed["first_run"], true);  // the lost answer moved nothing
  EXPECT_EQ(feed["cursor_saved"], true);
  EXPECT_TRUE(saved());
  // The saved cursor equals the one reported in the answer that was written.
  EXPECT_EQ(platform::read_json_object_file(data_->path() / "cursors.json")["late"]["cursor"],
            feed["cursor"]);
}

TEST_F(McpTest, CommandGreetsOnStandardErrorAndServes) {
  std::istringstream in("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  std::ostringstream out, err;
  // The full command line: the greeting goes to standard error and standard output holds only the
  // response.
  int status = run_cli({"murmel", "--data-dir", data_->path().string(), "mcp"}, in, out, err);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err.str(), "murmel MCP 0.6.0 · data " + data_->path().string() + "\n");
  EXPECT_EQ(out.str(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

}  // namespace
}  // namespace murmel

namespace murmel {
namespace {

TEST(McpConcurrency, CallsDuringIngestsAndRuleRunsSeeOneConsistentGraph) {
  // Its own folder rather than the suite's archive, since this test ingests repeatedly.
  TempDir dir;
  const auto data = dir.path();
  // Minute i % 60 zero-padded, speaker 사람0 to 사람6 by i % 7, and text numbered by i, so each
  // message is distinct.
  auto export_text = [](int messages) {
    std::string text = "팀\n\n";
    for (int i = 0; i < messages; ++i) {
      text += "2024년 3월 4일 오전 9:" + std::string(i % 60 < 10 ? "0" : "") +
              std::to_string(i % 60) + ", 사람" + std::to_string(i % 7) + " : 내일 3시 회의 " +
              std::to_string(i) + "\n";
    }
    return text;
  };
  // The first export of 20 messages is ingested and given a graph before the writer starts.
  write_text(data / "inbox/first.txt", export_text(20));
  ASSERT_EQ(run_inbox_pass(data, {.settle = {}})["processed"], 1);
  ASSERT_TRUE(run_graph_rules(data, false));

  std::atomic<bool> done{false};
  auto ingest_and_run = [&] {
    // Round r writes 20 + 20 r messages, so the last round, r = 12, holds 260.
    for (int round = 1; round <= 12; ++round) {
      // Each newer export of the room repeats the older messages and adds twenty.
      write_text(data / "inbox" / ("newer" + std::to_string(round) + ".txt"),
                 export_text(20 + 20 * round));
      Json pass = run_inbox_pass(data, {.settle = {}});
      // Each pass must process exactly the file written in its round.
      ASSERT_EQ(pass["processed"], 1) << pass;
      auto ran = run_graph_rules(data, false);
      ASSERT_TRUE(ran) << ran.error();
    }
  };
  std::thread writer([&] {
    ingest_and_run();
    done = true;
  });
  auto call = [&](const std::string& tool, const Json& arguments) {
    Json request{{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "tools/call"},
                 {"params", {{"name", tool}, {"arguments", arguments}}}};
    // An absent answer becomes "", which fails to parse, so the result reads as null and the
    // checks below fail.
    auto answer = parse_json(handle_mcp_line(data, dump_compact(request)).value_or(""));
    return answer ? (*answer)["result"] : Json();
  };
  int calls = 0;
  while (!done) {
    Json graph = call("get_graph", {{"limit", 2000}});
    ASSERT_EQ(graph["isError"], false) << graph;
    const Json& document = graph["structuredContent"];
    // Both the counts and the listed nodes and edges come from one answer; with limit 2000 every
    // entity is listed, so unequal numbers would mean the answer mixed two states of the graph.
    ASSERT_EQ(document["counts"]["entities"], document["nodes"].size());
    ASSERT_EQ(document["counts"]["relations"], document["edges"].size());
    Json rooms = call("list_rooms", Json::object());
    ASSERT_EQ(rooms["isError"], false) << rooms;
    Json people = call("query_entities", {{"type", "Person"}});
    ASSERT_EQ(people["isError"], false) << people;
    calls += 3;
  }
  writer.join();
  EXPECT_GT(calls, 0);
  // After twelve rounds the room holds 260 messages: each newer export repeats the older messages,
  // and only the new ones are added.
  EXPECT_EQ(call("list_rooms", Json::object())["structuredContent"]["rooms"][0]["message_count"],
            260);
}

}  // namespace
}  // namespace murmel
