/*
 * Serves read-only archive and graph tools as line-framed JSON-RPC 2.0. run_mcp_server pulls each
 * line through read_line, which never holds more than the cap; answer_line checks framing and
 * parses, then dispatch answers the protocol methods itself and routes tools/call through
 * call_tool to the table that tools() builds once. Each tool lambda reads its loosely typed
 * arguments through Arguments and returns a JSON document, which tool_result wraps twice, as text
 * and as structured content. The only state carried past a request is the pending feed read:
 * get_new_messages leaves its uncommitted cursor in the serving loop's slot, and the loop commits
 * it after the response is flushed. handle_mcp_line and run_mcp_tool pass no slot, so there the
 * feed saves its cursor at once.
 */
#include "tool/mcp.h"

#include <cstdint>
#include <exception>
#include <istream>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "archive/feed.h"
#include "archive/queries.h"
#include "common/number.h"
#include "common/text.h"
#include "graph/queries.h"
#include "tool/cli.h"
#include "tool/commands.h"

namespace murmel {
namespace {

// The first four are the standard JSON-RPC codes; kResourceNotFound answers resources/read for any
// URI other than the two below.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kResourceNotFound = -32002;

// Sent as the instructions of every initialize result; the tests compare the whole answer byte for
// byte, so any edit here must be made in their expected strings too.
constexpr const char* kInstructions =
    "사용자의 카카오톡 대화(사용자가 내보내기로 쌓은 것)와 카카오톡 알림 미리보기를 읽기 전용으로 "
    "제공합니다. "
    "새로 온 메시지는 get_new_messages(consumer=본인 이름)로 확인하세요. source=notification "
    "항목은 잘린 "
    "미리보기입니다. 사람·방·일정·할 일·장소 사이의 관계와 근거 메시지는 "
    "get_graph·query_entities·get_entity로 "
    "봅니다. 메시지를 보내거나 바꾸는 기능은 없습니다. 필요한 대화만 찾아 쓰고 원문을 불필요하게 "
    "옮기지 마세요.";

constexpr const char* kRoomsUri = "murmel://rooms";
constexpr const char* kStatusUri = "murmel://status";

// Tool arguments as agents send them: loosely typed. A value of the wrong kind reads as absent, so
// the tool falls back to its default instead of refusing the call.
class Arguments {
 public:
  // Keeps a reference, not a copy, so the Json passed in must outlive this object; call_tool
  // builds it as a temporary for the length of one tool run.
  explicit Arguments(const Json& arguments) : arguments_(arguments) {}

  // A string with at least one non-white-space character, as given (not trimmed).
  std::optional<std::string> text(const char* key) const {
    const Json* value = find(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    // Invalid UTF-8 and all-blank strings, Unicode spaces such as U+3000 included, read as absent;
    // the text returned keeps any surrounding white space.
    if (!is_valid_utf8(text) || trim_unicode(text).empty()) return std::nullopt;
    return text;
  }

  // A JSON integer, or a string of decimal digits with an optional sign. 20.5, "20.5", " 20" and
  // integers beyond 64 bits read as absent.
  std::optional<std::int64_t> integer(const char* key) const {
    const Json* value = find(key);
    if (value == nullptr) return std::nullopt;
    // A string goes to parse_int; every other kind, including booleans, null, arrays and
    // floating-point numbers, goes through json_integer and reads as absent unless it is a JSON
    // integer.
    if (value->is_string()) return parse_int(value->get_ref<const std::string&>());
    return json_integer(*value);
  }
  // Every limit argument comes through here: an absent or unreadable value takes `fallback`, which
  // each caller must keep equal to the default it advertises through limit_property.
  std::int64_t integer(const char* key, std::int64_t fallback) const {
    return integer(key).value_or(fallback);
  }

  // Only a JSON integer; a string does not count.
  std::optional<std::int64_t> strict_integer(const char* key) const {
    const Json* value = find(key);
    // Used for before_id only, so "30" reads as absent and the newest page is returned instead.
    return value == nullptr ? std::nullopt : json_integer(*value);
  }

  // Only a JSON boolean counts; anything else is false.
  bool flag(const char* key) const {
    const Json* value = find(key);
    // The string "true" and the number 1 both give false, so a peek sent that way saves the
    // cursor.
    return value != nullptr && value->is_boolean() && value->get<bool>();
  }

 private:
  const Json* find(const char* key) const {
    // Arguments that are not an object (a string, an array, null) make every key absent, which
    // tools with a required argument answer with their *_required error.
    if (!arguments_.is_object()) return nullptr;
    auto it = arguments_.find(key);
    return it == arguments_.end() ? nullptr : &*it;
  }

  static std::optional<std::int64_t> json_integer(const Json& value) {
    // A non-negative number may be held as unsigned and then exceed the int64 range;
    // 18446744073709551615, for instance, would turn negative if cast, so it reads as absent
    // instead.
    if (value.is_number_unsigned()) {
      auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
      return static_cast<std::int64_t>(number);
    }
    // Negative integers take this branch; floating-point values such as 20.0 or 20.5 fail both
    // checks and read as absent.
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
  }

  // A reference member: copying an Arguments never copies the arguments.
  const Json& arguments_;
};

// A graph document, or the database's message in a failure document.
Json graph_document(Result<Json> document) {
  // The error text of a failed graph operation is carried into the document, so the caller sees
  // "ok": false rather than a protocol error.
  return document ? std::move(*document) : error_document(document.error());
}

// Without a description the property is only {"type": "string"}, as for search_messages' q.
Json text_property(const char* description = nullptr) {
  Json property{{"type", "string"}};
  if (description != nullptr) property["description"] = description;
  return property;
}

// The bounds are only advertised: the lambdas pass the raw integer on, so clamping is left to each
// operation (the tests get 1 message for "-3" and all 60 for 9999).
Json limit_property(int maximum, int fallback) {
  return Json{{"type", "integer"}, {"minimum", 1}, {"maximum", maximum}, {"default", fallback}};
}

// Builds one tools/list entry; the tests expect its keys in exactly this order: name, title,
// description, inputSchema, annotations.
Json tool_entry(const char* name, const char* title, const char* description, Json properties,
                std::initializer_list<const char*> required = {}, bool moves_cursor = false) {
  Json schema{{"type", "object"}, {"properties", std::move(properties)}};
  // With nothing required the key is left out entirely rather than written as an empty array.
  if (required.size() > 0) {
    schema["required"] = Json::array();
    for (const char* key : required) schema["required"].push_back(key);
  }
  // Advertised only: unknown keys are never read by Arguments and so are ignored rather than
  // refused.
  schema["additionalProperties"] = false;
  Json annotations{{"readOnlyHint", true}, {"destructiveHint", false}};
  // Inserted before openWorldHint so the feed's annotations list the hints in the order the tests
  // expect.
  if (moves_cursor) annotations["idempotentHint"] = false;
  annotations["openWorldHint"] = false;
  return Json{{"name", name},
              {"title", title},
              {"description", description},
              {"inputSchema", std::move(schema)},
              {"annotations", std::move(annotations)}};
}

// Where the serving loop collects a feed read whose cursor it saves once the answer is written;
// nullptr when the cursor is saved at once.
using PendingFeed = std::optional<FeedRead>*;

struct Tool {
  Json entry;  // as listed by tools/list
  // A plain function pointer, so every lambda in the table must be captureless; the data folder
  // and the pending slot arrive as parameters instead.
  Json (*run)(const std::filesystem::path& data_folder, const Arguments& args, PendingFeed pending);
};

// The order here is the order of `tools/list`.
const std::vector<Tool>& tools() {
  using Path = std::filesystem::path;
  // Built on first use and kept for the life of the process; mcp_tool_list copies its entries in
  // this order, and the tests address tools by position.
  static const std::vector<Tool> list = [] {
    std::vector<Tool> t;
    t.push_back({tool_entry("list_rooms", "대화방 목록",
                            "쌓인 카카오톡 대화방 목록(slug, 제목, 메시지 수, 마지막 메시지 시각).",
                            Json::object()),
                 [](const Path& data, const Arguments&, PendingFeed) { return list_rooms(data); }});
    t.push_back(
        {tool_entry("get_messages", "대화 읽기",
                    "한 대화방의 메시지를 최신순으로 읽습니다. room은 slug·제목·제목 일부. 더 "
                    "이전은 next_before_id를 "
                    "before_id로.",
                    Json{{"room", text_property("slug, 정확한 제목, 또는 유일하게 맞는 제목 일부")},
                         {"limit", limit_property(500, 50)},
                         {"before_id",
                          Json{{"type", "integer"}, {"description", "이 id보다 이전 메시지"}}},
                         {"since", text_property("메시지 id(숫자) 또는 'YYYY-MM-DD HH:MM' 이후")}},
                    {"room"}),
         [](const Path& data, const Arguments& args, PendingFeed) {
           auto room = args.text("room");
           // Also reached when the arguments are not an object or the room is blank, not a string,
           // or not valid UTF-8.
           if (!room) return error_document("room_required");
           // before_id is the one integer a string cannot give: it pages, and a wrong page is worse
           // than the newest one.
           return room_messages_document(room_messages(data, *room, args.integer("limit", 50),
                                                       args.strict_integer("before_id"),
                                                       args.text("since")));
         }});
    t.push_back(
        {tool_entry(
             "search_messages", "대화 검색",
             "모든 방(또는 한 방)에서 본문·보낸 사람에 q가 들어간 메시지를 최신순으로 찾습니다.",
             Json{{"q", text_property()},
                  {"room", text_property("slug 또는 제목")},
                  {"limit", limit_property(500, 50)}},
             {"q"}),
         [](const Path& data, const Arguments& args, PendingFeed) {
           auto q = args.text("q");
           if (!q) return error_document("q_required");
           // room is optional here: absent or blank means every room is searched.
           return search_messages(data, *q, args.text("room"), args.integer("limit", 50));
         }});
    Json consumer = text_property("에이전트 이름(커서 저장용, 영문·숫자·-_.)");
    // Advertised only: an absent or blank consumer is passed as nullopt, and the feed picks its
    // own default consumer.
    consumer["default"] = "default";
    t.push_back({tool_entry("get_new_messages", "새 메시지",
                            "마지막으로 확인한 뒤 새로 들어온 메시지(내보내기 적재분 source=export "
                            "+ 알림 미리보기 "
                            "source=notification). consumer별 커서가 저장되어 다음 호출은 그 "
                            "이후만 돌려줍니다. 처음 "
                            "호출이면 최근 limit개.",
                            Json{{"consumer", std::move(consumer)},
                                 {"since", text_property("커서(m<id>.n<id>)를 직접 지정")},
                                 {"limit", limit_property(1000, 100)},
                                 {"peek", Json{{"type", "boolean"},
                                               {"description", "true면 커서를 옮기지 않음"},
                                               {"default", false}}}},
                            {}, /*moves_cursor=*/true),
                 [](const Path& data, const Arguments& args, PendingFeed pending) {
                   // The path taken by handle_mcp_line and run_mcp_tool, which offer no slot.
                   if (pending == nullptr) {
                     return read_feed(data, args.text("since"), args.text("consumer"),
                                      args.integer("limit", 100), args.flag("peek"));
                   }
                   // Reads the same way but leaves the cursor unsaved, for the serving loop to
                   // commit once the answer has been written.
                   FeedRead read =
                       read_feed_uncommitted(data, args.text("since"), args.text("consumer"),
                                             args.integer("limit", 100), args.flag("peek"));
                   // The document is moved out before the read is moved into the slot, so the
                   // pending read keeps no second copy of the response.
                   Json document = std::move(read.document);
                   // A read that names no consumer leaves the slot empty, and the loop then
                   // commits nothing.
                   if (read.consumer) *pending = std::move(read);
                   return document;
                 }});
    t.push_back(
        {tool_entry(
             "get_schedule_candidates", "일정 후보",
             "대화에서 날짜·시간·마감 표현을 찾은 일정/마감/할 일 후보(규칙 기반, 원문 확인 필요).",
             Json{{"room", text_property()}, {"limit", limit_property(200, 30)}}),
         [](const Path& data, const Arguments& args, PendingFeed) {
           // room may be absent, meaning candidates from every room.
           return schedule_for_cli(data, args.text("room"), args.integer("limit", 30));
         }});
    t.push_back(
        {tool_entry(
             "get_graph", "컨텍스트 그래프",
             "대화에서 만든 온톨로지형 그래프: "
             "엔티티(Person·Room·Organization·Project·Event·Task·Place·Decision·Topic)와 "
             "관계(member_of·mentions·assigned_to·located_at·decided 등). origin=rule은 규칙 기반, "
             "llm은 사용자가 고른 방의 AI 추출. 연결이 많은 노드부터.",
             Json{{"type", text_property("이 타입만")},
                  {"room", text_property("slug 또는 제목: 그 방 메시지가 근거인 엔티티만")},
                  {"limit", limit_property(2000, 200)}}),
         [](const Path& data, const Arguments& args, PendingFeed) {
           // Blank text arguments read as absent, like empty query values; the graph clamps the
           // limit.
           return graph_document(
               graph_view(data, GraphFilter{.type = args.text("type"),
                                            .room = args.text("room"),
                                            .limit = args.integer("limit", 200)}));
         }});
    t.push_back({tool_entry("query_entities", "엔티티 찾기",
                            "그래프에서 이름·별칭으로 엔티티를 찾습니다(대소문자·공백·'님/씨' "
                            "무시). 예: type=Person "
                            "q=서연.",
                            Json{{"type", text_property()},
                                 {"q", text_property()},
                                 {"limit", limit_property(500, 50)}}),
                 [](const Path& data, const Arguments& args, PendingFeed) {
                   // Both type and q are optional; blank values read as absent, so with neither
                   // every entity may match, up to limit.
                   return graph_document(
                       find_entities(data, EntityFilter{.type = args.text("type"),
                                                        .q = args.text("q"),
                                                        .limit = args.integer("limit", 50)}));
                 }});
    t.push_back(
        {tool_entry(
             "get_entity", "엔티티 상세",
             "엔티티 하나의 속성, 이웃 관계(상대 엔티티), 근거 메시지(방·보낸 사람·시각·본문).",
             Json{{"id", Json{{"type", "integer"}}}}, {"id"}),
         [](const Path& data, const Arguments& args, PendingFeed) {
           // Read through integer(), so unlike before_id a decimal string such as "5" is accepted
           // here.
           auto id = args.integer("id");
           if (!id) return error_document("id_required");
           // Three outcomes: a database failure keeps its own message, an empty optional is an
           // unknown id, and only a found entity is returned as its own document.
           auto entity = entity_detail(data, *id);
           if (!entity) return error_document(entity.error());
           if (!*entity) return error_document(kEntityNotFound);
           return std::move(**entity);
         }});
    t.push_back(
        {tool_entry("get_status", "상태",
                    "버전, 데이터 위치, 방·메시지·알림 개수, 마지막 적재 시각, 알림 피드 "
                    "상태, 저장된 커서.",
                    Json::object()),
         [](const Path& data, const Arguments&, PendingFeed) { return status_document(data); }});
    return t;
  }();
  return list;
}

Json resource_entry(const char* uri, const char* name, const char* title) {
  return Json{{"uri", uri}, {"name", name}, {"title", title}, {"mimeType", "application/json"}};
}

// The id is echoed exactly as sent, whatever its JSON type: a string, null, a fraction or an
// array.
std::string success(const Json& id, Json result) {
  return dump_compact(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

// Called with a null id for parse errors and over-long lines, where no id can be read.
std::string failure(const Json& id, int code, std::string message) {
  return dump_compact(Json{{"jsonrpc", "2.0"},
                           {"id", id},
                           {"error", Json{{"code", code}, {"message", std::move(message)}}}});
}

// A member of `params` when it is a string; "" otherwise, as the protocol's error messages want.
std::string param_text(const Json& params, const char* key) {
  // Gives "" for absent or non-string values, so a call without a name answers "Unknown tool: "
  // and a read without a uri "Resource not found: ".
  if (!params.is_object()) return "";
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : "";
}

Json initialize_result(const Json& params) {
  // Defaults to the newest version. An asked version is kept only on an exact match, so
  // "2099-01-01", the number 20241105, or params sent as an array all get the newest.
  std::string version = kMcpProtocolVersions[0];
  const std::string asked = param_text(params, "protocolVersion");
  for (const char* supported : kMcpProtocolVersions) {
    if (asked == supported) version = asked;
  }
  return Json{
      {"protocolVersion", version},
      {"capabilities",
       Json{{"tools", Json{{"listChanged", false}}}, {"resources", Json{{"listChanged", false}}}}},
      {"serverInfo", Json{{"name", "murmel"}, {"title", "Murmel"}, {"version", kToolVersion}}},
      {"instructions", kInstructions}};
}

Json tool_result(Json document) {
  // Only a document that is an object whose "ok" is exactly false counts as failed; a document
  // without "ok" is a success.
  const bool failed = document.is_object() && document.contains("ok") && document["ok"] == false;
  // Serialized before the document is moved into structuredContent below; doing it the other way
  // round would dump a moved-from value.
  Json content = Json::array({Json{{"type", "text"}, {"text", dump_compact(document)}}});
  return Json{{"content", std::move(content)},
              {"structuredContent", std::move(document)},
              {"isError", failed}};
}

std::optional<Json> call_tool(const std::filesystem::path& data_folder, std::string_view name,
                              const Json& arguments, PendingFeed pending) {
  for (const Tool& tool : tools()) {
    // An exact, case-sensitive match, so "List_rooms" finds no tool and the caller returns
    // nullopt.
    if (name != tool.entry["name"].get_ref<const std::string&>()) continue;
    // A tool's failure belongs in its document, whatever form it takes; the server stays up.
    try {
      // Any std::exception thrown by an operation becomes an error document inside a normal
      // result.
      return tool.run(data_folder, Arguments(arguments), pending);
    } catch (const std::exception& e) {
      return error_document(e.what());
    }
  }
  return std::nullopt;
}

std::string dispatch(const std::filesystem::path& data_folder, const Json& id,
                     const std::string& method, const Json& params, PendingFeed pending) {
  // Methods are matched case-sensitively, and none waits for initialize: each request stands
  // alone.
  if (method == "initialize") return success(id, initialize_result(params));
  if (method == "ping") return success(id, Json::object());
  if (method == "tools/list") return success(id, mcp_tool_list());
  if (method == "tools/call") {
    const std::string name = param_text(params, "name");
    const Json no_arguments = Json::object();
    // contains is checked first because the const operator[] must only be used on a key that
    // exists; no_arguments lives until the call below returns, so the reference stays valid.
    const Json& arguments =
        params.is_object() && params.contains("arguments") ? params["arguments"] : no_arguments;
    auto document = call_tool(data_folder, name, arguments, pending);
    // An unknown tool is a protocol error rather than a tool result with isError.
    if (!document) return failure(id, kInvalidParams, "Unknown tool: " + name);
    return success(id, tool_result(std::move(*document)));
  }
  if (method == "resources/list") {
    return success(id, Json{{"resources",
                             Json::array({resource_entry(kRoomsUri, "rooms", "대화방 목록"),
                                          resource_entry(kStatusUri, "status", "Murmel 상태")})}});
  }
  if (method == "resources/templates/list")
    return success(id, Json{{"resourceTemplates", Json::array()}});
  if (method == "resources/read") {
    const std::string uri = param_text(params, "uri");
    Json document;
    if (uri == kRoomsUri) {
      document = list_rooms(data_folder);
    } else if (uri == kStatusUri) {
      document = status_document(data_folder);
    } else {
      return failure(id, kResourceNotFound, "Resource not found: " + uri);
    }
    // The resource body is the same compact document that the matching tool returns.
    Json content{{"uri", uri}, {"mimeType", "application/json"}, {"text", dump_compact(document)}};
    return success(id, Json{{"contents", Json::array({std::move(content)})}});
  }
  if (method == "prompts/list") return success(id, Json{{"prompts", Json::array()}});
  return failure(id, kMethodNotFound, "Method not found: " + method);
}

std::optional<std::string> answer_line(const std::filesystem::path& data_folder,
                                       std::string_view line, PendingFeed pending) {
  // Strips at most one line feed and then one carriage return, so "\r\n" framing and a lone "\r"
  // both end up empty or bare.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // A line that is not UTF-8 (handle_mcp_line can receive one; only the serving loop stops on it)
  // is checked for blankness with ASCII white space only.
  const std::string_view blank_check = is_valid_utf8(line) ? trim_unicode(line) : trim_ascii(line);
  if (blank_check.empty()) return std::nullopt;

  auto message = parse_json(line);
  // Anything unparsable, including nesting too deep for the parser, is answered with a null id,
  // since no id can be trusted.
  if (!message) return failure(nullptr, kParseError, "Parse error");
  if (!message->is_object()) return std::nullopt;  // a batch or a bare value has no id to answer
  auto id = message->find("id");
  auto method = message->find("method");
  // A missing or non-string method is answered only when an id is present; {"method": 5} with no
  // id gets no answer.
  if (method == message->end() || !method->is_string()) {
    if (id == message->end()) return std::nullopt;
    return failure(*id, kInvalidRequest, "Invalid Request");
  }
  if (id == message->end()) return std::nullopt;  // notifications are neither answered nor acted on
  auto params = message->find("params");
  // A null Json stands in for absent params; param_text reads null as "", so initialize without
  // params gets the newest version.
  static const Json kNoParams;
  return dispatch(data_folder, *id, method->get<std::string>(),
                  params == message->end() ? kNoParams : *params, pending);
}

enum class LineRead {
  kLine,     // a line, in `line`
  kTooLong,  // a line longer than kMaxMcpLineBytes, read to its end and dropped
  kEnd,      // the input ended (or failed) before another line began
};

// Reads one line (without its line feed; the last may lack one) into `line`, never holding more
// than kMaxMcpLineBytes of it.
LineRead read_line(std::istream& in, std::string& line) {
  // Cleared first so a kEnd or kTooLong result never leaves the previous line's text behind.
  line.clear();
  std::streambuf* buffer = in.rdbuf();
  // After the last line set eofbit, the next call stops here and the loop ends.
  if (buffer == nullptr || !in.good()) return LineRead::kEnd;
  using Traits = std::char_traits<char>;
  bool any = false;
  bool too_long = false;
  for (;;) {
    // Reads byte by byte straight from the stream buffer, so no more than the cap is ever stored
    // however long the line runs.
    const Traits::int_type c = buffer->sbumpc();
    if (Traits::eq_int_type(c, Traits::eof())) {
      // eofbit is set here so that a last line without a line feed is still returned as kLine and
      // the following call returns kEnd.
      in.setstate(std::ios::eofbit);
      if (!any) return LineRead::kEnd;
      break;
    }
    // Set by the line feed too, so an empty line gives an empty kLine rather than kEnd.
    any = true;
    if (c == '\n') break;
    if (too_long) continue;
    // A line of exactly kMaxMcpLineBytes bytes is kept whole; the next byte before the line feed
    // switches to skipping.
    if (line.size() >= kMaxMcpLineBytes) {
      too_long = true;
      // Swapping with an empty string gives back the capacity, which clear() would keep.
      std::string().swap(line);  // let the memory go while the rest is skipped
      continue;
    }
    line.push_back(Traits::to_char_type(c));
  }
  return too_long ? LineRead::kTooLong : LineRead::kLine;
}

}  // namespace

// Built once from the tool table and reused for every tools/list request.
const Json& mcp_tool_list() {
  static const Json list = [] {
    Json entries = Json::array();
    for (const Tool& tool : tools()) entries.push_back(tool.entry);
    return Json{{"tools", std::move(entries)}};
  }();
  return list;
}

std::optional<Json> run_mcp_tool(const std::filesystem::path& data_folder, std::string_view name,
                                 const Json& arguments) {
  // No pending slot, so get_new_messages saves its cursor within this call.
  return call_tool(data_folder, name, arguments, nullptr);
}

std::optional<std::string> handle_mcp_line(const std::filesystem::path& data_folder,
                                           std::string_view line) {
  return answer_line(data_folder, line, nullptr);
}

int run_mcp_server(const std::filesystem::path& data_folder, std::istream& in, std::ostream& out) {
  std::string line;
  for (;;) {
    const LineRead read = read_line(in, line);
    if (read == LineRead::kEnd) break;
    std::optional<std::string> response;
    // Fresh for every line, so a feed read is committed at most once and never carried over to the
    // next request.
    std::optional<FeedRead> pending;
    if (read == LineRead::kTooLong) {
      // The skipped bytes are never parsed, so the id cannot be known and null is sent.
      response = failure(nullptr, kParseError, "Parse error");
    } else {
      // A host that sends bytes that are not UTF-8 is broken; stopping beats guessing at its
      // framing.
      if (!is_valid_utf8(line)) break;
      response = answer_line(data_folder, line, &pending);
    }
    if (response) {
      // Flushed per response so the host receives each answer before the next line is read.
      out << *response << '\n' << std::flush;
      // A failed write ends the loop before the commit below, so the items stay unsaved and are
      // given again next time.
      if (!out) break;
    }
    // The cursor moves once the items are on their way to the host. A save that fails leaves it
    // where it was, so the host is given them again.
    if (pending) (void)commit_feed_cursor(data_folder, *pending);
  }
  // Every way out of the loop gives status 0: end of input, a line that is not UTF-8, or a failed
  // write.
  return 0;
}

}  // namespace murmel
