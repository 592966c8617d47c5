// Arbitrary bytes as MCP input, against a small real archive with its graph: first as one line
// through the line handler, then as a stream of lines through the serving loop. Traps when an
// answer breaks the protocol's promises:
//   - a line that parses as a JSON object with an `id` key gets exactly one answer, carrying that
//     id and exactly one of `result` and `error`;
//   - any other parsable line gets no answer; an unparsable one gets the parse error or, when
//     blank, nothing;
//   - every answer is one compact JSON line; the loop writes at most one line per input line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "archive/inbox.h"
#include "common/json.h"
#include "common/text.h"
#include "graph/rules.h"
#include "tool/mcp.h"

namespace {

using namespace murmel;

constexpr std::string_view kParseError =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";

std::filesystem::path g_data;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

void remove_data() {
  std::error_code ec;
  std::filesystem::remove_all(g_data, ec);
}

// Parses one answer line and checks the envelope every answer shares.
Json answer_object(const std::string& line) {
  require(line.find('\n') == std::string::npos);
  auto parsed = parse_json(line);
  require(parsed.has_value() && parsed->is_object());
  require(dump_compact(*parsed) == line);
  require((*parsed)["jsonrpc"] == "2.0" && parsed->contains("id"));
  require(parsed->contains("result") != parsed->contains("error"));
  return std::move(*parsed);
}

bool is_blank(std::string_view text) {
  return (is_valid_utf8(text) ? trim_unicode(text) : trim_ascii(text)).empty();
}

std::size_t count_openers(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += c == '[' || c == '{';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "murmel-mcp-fuzz.XXXXXX").string();
  if (const char* dir = mkdtemp(pattern.data())) g_data = dir;
  require(!g_data.empty());
  std::atexit(remove_data);
  std::filesystem::create_directories(g_data / "inbox");
  std::ofstream(g_data / "inbox/team.txt")
      << "개발팀 님과 카카오톡 대화\n저장한 날짜 : 2024-03-15 18:42:07\n\n"
         "--------------- 2024년 3월 13일 수요일 ---------------\n"
         "[김민수] [오전 9:12] 홍길동님 환영합니다!\n"
         "[이서연] [오전 10:03] 내일 오후 3시 회의실A동에서 회의 있어요\n"
         "[박지훈] [오전 10:05] 금요일까지 보고서 제출 부탁드립니다\n";
  require(run_inbox_pass(g_data, {.settle = {}})["processed"] == 1);
  require(run_graph_rules(g_data, false).has_value());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The whole input as one line.
  auto answer = handle_mcp_line(g_data, input);
  auto message = parse_json(input);
  if (!message) {
    require(answer ? *answer == kParseError : is_blank(input));
  } else if (message->is_object() && message->contains("id")) {
    require(answer.has_value());
    Json reply = answer_object(*answer);
    if (*answer == kParseError) {
      // Refused for its nesting depth only.
      require(count_openers(input) > 512);
    } else {
      require(reply["id"] == (*message)["id"]);
    }
  } else {
    require(!answer || (*answer == kParseError && count_openers(input) > 512));
  }

  // The same bytes as a stream of lines.
  std::istringstream in{std::string(input)};
  std::ostringstream out;
  require(run_mcp_server(g_data, in, out) == 0);
  std::size_t input_lines = 1;
  for (char c : input) input_lines += c == '\n';
  std::istringstream written(out.str());
  std::size_t output_lines = 0;
  for (std::string line; std::getline(written, line); ++output_lines) answer_object(line);
  require(output_lines <= input_lines);
  require(out.str().empty() || out.str().back() == '\n');
  return 0;
}
