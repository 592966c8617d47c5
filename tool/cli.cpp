/*
 * Turns a command line into one run of the read-only tool: parse_cli_args sorts the arguments into
 * options, switches and positionals, and Cli looks the first positional up in the kCommands table.
 * Each command's run member yields an Outcome: a JSON document, a CommandError (exit status 2) or
 * Finished (a status from a command that wrote its own output). A document is printed pretty with
 * --json or through the row's print member otherwise; a document whose "ok" is false gives status
 * 1. Every exit goes through finish, which checks that standard output really took the writes, and
 * a pending feed cursor is committed only after that check passed.
 */
#include "tool/cli.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <ostream>
#include <variant>

#include "agents/agents.h"
#include "archive/database.h"
#include "archive/feed.h"
#include "archive/queries.h"
#include "common/number.h"
#include "common/text.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/names.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tool/commands.h"
#include "tool/mcp.h"

namespace murmel {
namespace {

// Options that take their value from the next argument, as in "--limit 5"; the "--limit=5" form is
// handled before this list is consulted, and any other "--word" becomes a switch.
constexpr const char* kValueOptions[] = {"--limit",    "--since",   "--before-id", "--room",
                                         "--consumer", "--seconds", "--data-dir",  "--exe"};

constexpr std::string_view kHelpHead =
    "murmel — 내 PC에 쌓인 카카오톡 대화를 다른 에이전트가 읽게 하는 명령줄 도구 (읽기 전용)\n"
    "\n"
    "사용법: murmel [--json] [--data-dir <폴더>] <명령> [옵션]\n"
    "\n"
    "명령:\n";
// Its {data_folder} placeholder is filled in by with_folder_names once the whole help is
// assembled.
constexpr std::string_view kHelpFoot =
    "\n"
    "공통: --json 기계용 JSON 출력, --data-dir 데이터 폴더(기본 {data_folder}, 환경변수 "
    "MURMEL_DATA_DIR)";

// The help with this system's folder names in place of {data_folder} and {tool_folder}.
std::string with_folder_names(std::string text) {
  const auto& names = platform::program_names();
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"{data_folder}", names.data_folder}, {"{tool_folder}", names.tool_folder}};
  for (const auto& [field, value] : fields) {
    // The search resumes just past the inserted value, so a value that itself contains the
    // placeholder cannot loop; replacing a 13-character field at 10 with a 20-character value
    // resumes at 30.
    for (auto at = text.find(field); at != std::string::npos; at = text.find(field, at)) {
      text.replace(at, field.size(), value);
      at += value.size();
    }
  }
  return text;
}

// Exact match only, so "--limit=5" never reaches here as a value option.
bool is_value_option(const std::string& arg) {
  return std::find(std::begin(kValueOptions), std::end(kValueOptions), arg) !=
         std::end(kValueOptions);
}

// A failure before any document exists: exit status 2.
struct CommandError {
  std::string message;
};

// A command that wrote its own output (the MCP server) and ends with this exit status.
struct Finished {
  int status = 0;
};

using Outcome = std::variant<Json, CommandError, Finished>;

// Strings come out unquoted, integers in decimal and null as nothing; anything else, such as true
// or an object, is written as compact JSON ("true").
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_null()) return "";
  return dump_compact(value);
}

// A missing key gives an empty string, so the printers below show a blank rather than throwing on
// an absent field.
std::string field(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? std::string() : text_of(*it);
}

// Padding uses count_chars rather than the byte size, so multi-byte text lines up; text already at
// or beyond the width is left as is, never cut.
std::string pad_right(std::string text, std::size_t width) {
  std::size_t chars = count_chars(text);
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

std::string pad_left(std::string text, std::size_t width) {
  std::size_t chars = count_chars(text);
  if (chars < width) text.insert(0, width - chars, ' ');
  return text;
}

class Cli {
 public:
  // The data folder is resolved once, from --data-dir or the platform default, and made absolute
  // before any command sees it.
  Cli(CliArgs args, std::istream& in, std::ostream& out, std::ostream& err)
      : args_(std::move(args)), in_(in), out_(out), err_(err) {
    auto dir = option("--data-dir");
    data_folder_ = platform::make_absolute(dir ? std::filesystem::path(*dir)
                                               : platform::default_data_folder());
  }

  int run() {
    // --help or -h wins even when a command is given; with no command at all the help is printed
    // with status 1.
    const bool help = has("--help") || has("-h");
    if (args_.positionals.empty() || help) {
      out_ << help_text() << "\n";
      return finish(help ? 0 : 1);
    }
    const std::string& command = args_.positionals[0];
    if (command == "help") {
      out_ << help_text() << "\n";
      return finish(0);
    }
    // --version with any command prints the version, since it is checked before the command
    // lookup.
    if (command == "version" || has("--version")) {
      out_ << "murmel " << kToolVersion << "\n";
      return finish(0);
    }
    const Command* row = find_command(command);
    // A command the help lists but this build cannot run yet answers as an unknown one.
    if (!row || !row->run) {
      return report_failure(CommandError{"알 수 없는 명령: " + command + " (murmel help)"});
    }
    // Only a command that will really run tightens the folder; help, version and unknown commands
    // leave it untouched.
    make_data_folder_private();
    Outcome outcome = (this->*row->run)();
    if (auto* finished = std::get_if<Finished>(&outcome)) return finish(finished->status);
    if (auto* failure = std::get_if<CommandError>(&outcome)) return report_failure(*failure);
    const Json& document = std::get<Json>(outcome);
    // A document without an "ok" key counts as success; with --json the failure document still
    // goes to standard output, otherwise the error and optional hint go to standard error.
    if (document.is_object() && document.value("ok", true) == false) {
      if (args_.json) {
        out_ << dump_pretty(document) << "\n";
      } else {
        err_ << "오류: "
             << (document["error"].is_string() ? document["error"].get<std::string>() : "");
        if (auto hint = document.find("hint"); hint != document.end() && hint->is_string()) {
          err_ << " — " << hint->get<std::string>();
        }
        err_ << "\n";
      }
      return finish(1);
    }
    if (args_.json) {
      out_ << dump_pretty(document) << "\n";
    } else if (row->print) {
      (this->*row->print)(document);
    }
    // finish runs before the commit, so a cursor is never saved for items that failed to reach
    // standard output; a failed save turns the run into status 1 even though the output was
    // written.
    const int status = finish(0);
    // The feed's cursor moves only past items that reached standard output.
    if (status == 0 && pending_feed_) {
      if (auto saved = commit_feed_cursor(data_folder_, *pending_feed_); !saved) {
        err_ << "오류: cursor_save_failed: " << saved.error() << "\n";
        return 1;
      }
    }
    return status;
  }

 private:
  // One row per command: the help, the dispatch and the text form all come from this table, so
  // they cannot disagree.
  struct Command {
    // Matched exactly against the first positional by find_command.
    std::string_view name;
    std::string_view usage;  // the arguments after the name, as the help shows them
    std::string_view summary;
    // Makes the command's document; nullptr for a command listed in the help whose feature this
    // build does not have yet.
    Outcome (Cli::*run)();
    // Prints the document as text (when --json is not given); nullptr for none.
    void (Cli::*print)(const Json&);
  };
  // Defined after the class, in help order.
  static const Command kCommands[];

  static const Command* find_command(std::string_view name);
  static const std::string& help_text();

  // In JSON mode the error becomes a document on standard output; passing status 2 through finish
  // still reports a lost write while keeping 2.
  int report_failure(const CommandError& failure) {
    if (args_.json) {
      out_ << dump_pretty(Json{{"ok", false}, {"error", failure.message}}) << "\n";
    } else {
      err_ << "오류: " << failure.message << "\n";
    }
    return finish(2);
  }

  // Flushes standard output and checks that everything written reached it: output that was lost
  // (a full disk, a closed pipe) turns a success into exit status 1, with the reason on standard
  // error.
  int finish(int status) {
    // A write that failed before this one left the stream bad, and errno as it set it (nothing
    // since has called the system); otherwise the flush is what may fail.
    if (out_) {
      // Cleared so that a stale errno from some earlier call is not reported as the flush's
      // reason.
      errno = 0;
      out_.flush();
    }
    if (out_) return status;
    const int reason = errno;
    err_ << "오류: 표준 출력에 쓰지 못했습니다";
    if (reason != 0) err_ << ": " << std::strerror(reason);
    err_ << "\n" << std::flush;
    // A success becomes 1; a status that already signals failure is kept.
    return status == 0 ? 1 : status;
  }

  // A data folder from an older version, or made by hand, may be open to other users: tightened
  // before any command reads it, and the change noted in its log. A folder that does not exist is
  // left so: the tool never creates it.
  void make_data_folder_private() {
    std::error_code ec;
    // The error_code form means a missing or unreadable folder is simply skipped instead of
    // throwing.
    if (!std::filesystem::is_directory(data_folder_, ec)) return;
    // Only a tree that was actually changed produces a line in agent.log.
    if (auto fix = platform::make_tree_private(data_folder_, data_folder_ / "inbox");
        fix.changed()) {
      platform::log_line_to(data_folder_ / "agent.log", fix.summary(data_folder_));
    }
  }

  // Since parse_cli_args overwrites the map entry, the last occurrence of a repeated option is the
  // one seen here.
  std::optional<std::string> option(const std::string& name) const {
    auto it = args_.options.find(name);
    if (it == args_.options.end()) return std::nullopt;
    return it->second;
  }
  bool has(const std::string& name) const { return args_.switches.contains(name); }

  // An integer option: absent → fallback; unparsable → the command fails.
  Result<std::int64_t> int_option(const std::string& name, std::int64_t fallback) const {
    auto text = option(name);
    if (!text) return fallback;
    auto value = parse_int(*text);
    if (!value) {
      // --before-id gets its own message, without echoing the rejected text.
      if (name == "--before-id") return error("--before-id는 숫자여야 합니다.");
      return error(name + "는 숫자여야 합니다: " + *text);
    }
    return *value;
  }

  Outcome rooms() { return list_rooms(data_folder_); }

  Outcome messages() {
    // Positionals after the room name are ignored.
    if (args_.positionals.size() < 2)
      return CommandError{"방 이름이 필요합니다: murmel messages <방>"};
    auto limit = int_option("--limit", 50);
    if (!limit) return CommandError{limit.error()};
    std::optional<std::int64_t> before;
    // Parsed only when given, so an absent --before-id stays nullopt rather than becoming the
    // fallback 0.
    if (option("--before-id")) {
      auto parsed = int_option("--before-id", 0);
      if (!parsed) return CommandError{parsed.error()};
      before = *parsed;
    }
    return room_messages_document(
        room_messages(data_folder_, args_.positionals[1], *limit, before, option("--since")));
  }

  Outcome search() {
    std::string words;
    // All positionals after the command join with single spaces: "murmel search lunch menu"
    // searches for "lunch menu".
    for (std::size_t i = 1; i < args_.positionals.size(); ++i) {
      if (i > 1) words += ' ';
      words += args_.positionals[i];
    }
    // Words that are only whitespace count as none and end in status 2.
    if (trim_unicode(words).empty())
      return CommandError{"검색어가 필요합니다: murmel search <검색어>"};
    auto limit = int_option("--limit", 50);
    if (!limit) return CommandError{limit.error()};
    return search_messages(data_folder_, words, option("--room"), *limit);
  }

  Outcome feed() {
    auto limit = int_option("--limit", 100);
    if (!limit) return CommandError{limit.error()};
    // Saved by run() once the items are written out.
    FeedRead read = read_feed_uncommitted(data_folder_, option("--since"), option("--consumer"),
                                          *limit, has("--peek"));
    Json document = std::move(read.document);
    // The read is held for run() only when it names a consumer; without one there is no cursor to
    // save.
    if (read.consumer) pending_feed_ = std::move(read);
    return document;
  }

  Outcome cursors() {
    auto path = data_folder_ / "cursors.json";
    // The path is reported alongside the parsed cursors so the caller sees which file was read.
    return Json{{"ok", true},
                {"path", path_text(path)},
                {"cursors", platform::read_json_object_file(path)}};
  }

  Outcome schedule() {
    auto limit = int_option("--limit", 30);
    if (!limit) return CommandError{limit.error()};
    return schedule_for_cli(data_folder_, option("--room"), *limit);
  }

  Outcome status() { return status_document(data_folder_); }

  Outcome mcp() {
    // Standard output now belongs to the protocol: the greeting goes to standard error.
    err_ << "murmel MCP " << kToolVersion << " · data " << path_text(data_folder_) << "\n"
         << std::flush;
    // The server's return value becomes the exit status, still passed through finish.
    return Finished{run_mcp_server(data_folder_, in_, out_)};
  }

  Outcome install() {
    auto image = platform::read_own_executable();
    if (!image) return CommandError{image.error()};
    // --no-path is a switch; without it the tool is also added to the user's PATH.
    auto report = install_tool(data_folder_, *image, !has("--no-path"));
    if (!report) return CommandError{report.error()};
    return std::move(*report);
  }

  void print_install(const Json& doc) {
    out_ << "설치: " << field(doc, "path") << "\n";
    // path_added takes precedence over on_path when both are true.
    out_ << "PATH: "
         << (doc.value("path_added", false) ? "추가함 — 새 터미널부터 적용"
             : doc.value("on_path", false)  ? "이미 있음"
                                            : "추가 안 함")
         << "\n";
  }

  void print_rooms(const Json& doc) {
    if (doc["rooms"].empty()) {
      out_ << "쌓인 대화방이 없습니다. 카카오톡에서 대화를 내보내 Murmel에 넣으세요.\n";
      return;
    }
    for (const auto& room : doc["rooms"]) {
      // Message counts are right-aligned in six columns and times left-aligned in nineteen, so the
      // titles start in one column.
      out_ << pad_left(field(room, "message_count"), 6) << "개  "
           << pad_right(field(room, "last_sent_at"), 19) << "  " << field(room, "title") << "  ("
           << field(room, "slug") << ")\n";
    }
    out_ << "— " << field(doc, "count") << "개 방\n";
  }

  void print_messages(const Json& doc) {
    out_ << "# " << field(doc["room"], "title") << "\n";
    const Json& messages = doc["messages"];
    // The messages are walked back to front, reversing the document's order for reading.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      out_ << "[" << field(*it, "sent_at") << "] #" << field(*it, "id") << " "
           << field(*it, "sender") << ": " << field(*it, "body") << "\n";
    }
    // The --before-id hint for the next page is shown only when the page held any messages.
    if (doc.value("count", 0) > 0) {
      out_ << "— " << field(doc, "count") << "개 · 더 이전: --before-id "
           << field(doc, "next_before_id") << "\n";
    }
  }

  void print_search(const Json& doc) {
    for (const auto& hit : doc["messages"]) {
      out_ << "[" << field(hit, "sent_at") << "] " << field(hit, "room") << " · "
           << field(hit, "sender") << ": " << one_line_excerpt(field(hit, "body"), 160) << "\n";
    }
    out_ << "— \"" << field(doc, "q") << "\" " << field(doc, "count") << "건\n";
  }

  void print_feed(const Json& doc) {
    for (const auto& item : doc["items"]) {
      // Items whose source is "export" show the send time and body; every other item shows the
      // receive time and preview, drops a room that is not a string and shows "?" for a sender
      // that is not a string.
      if (item["source"] == "export") {
        out_ << "[" << field(item, "sent_at") << "] " << field(item, "room") << " · "
             << field(item, "sender") << ": " << one_line_excerpt(field(item, "body"), 160) << "\n";
      } else {
        out_ << "[" << field(item, "received_at") << "] (알림 미리보기) ";
        if (item["room"].is_string()) out_ << item["room"].get<std::string>() << " · ";
        out_ << (item["sender"].is_string() ? item["sender"].get<std::string>() : "?") << ": "
             << one_line_excerpt(field(item, "preview"), 160) << "\n";
      }
    }
    out_ << "— 새 항목 " << field(doc, "count") << "개 (메시지 " << field(doc, "messages")
         << ", 알림 " << field(doc, "notifications") << ")";
    if (doc.value("first_run", false)) out_ << " · 첫 확인이라 최근 항목";
    if (doc.value("has_more", false)) out_ << " · 더 있음(다시 실행)";
    out_ << " · cursor " << field(doc, "cursor");
    if (doc["consumer"].is_string()) out_ << " · consumer " << doc["consumer"].get<std::string>();
    if (doc.value("cursor_saved", false)) out_ << " 저장됨";
    out_ << "\n";
  }

  void print_cursor_lines(const Json& cursors, const char* prefix) {
    for (auto it = cursors.begin(); it != cursors.end(); ++it) {
      // A non-object entry is treated as empty, so field yields blanks instead of throwing.
      const Json entry = it->is_object() ? *it : Json::object();
      out_ << prefix << it.key() << ": " << field(entry, "cursor") << " ("
           << field(entry, "updated_at") << ")\n";
    }
  }

  void print_cursors(const Json& doc) {
    const Json& cursors = doc["cursors"];
    if (cursors.empty()) {
      out_ << "저장된 커서가 없습니다. murmel new --consumer <이름> 으로 만들어집니다.\n";
      return;
    }
    print_cursor_lines(cursors, "");
  }

  void print_schedule(const Json& doc) {
    for (const auto& c : doc["candidates"]) {
      std::string when =
          c["start_hint"].is_string() ? c["start_hint"].get<std::string>() : "시각 미확정";
      std::string kind = field(c, "kind");
      // Any kind other than deadline or meeting falls to the third label.
      std::string label = kind == "deadline" ? "마감" : kind == "meeting" ? "약속" : "할 일";
      out_ << "[" << when << "] " << pad_right(label, 4) << " "
           << one_line_excerpt(field(c, "title"), 80) << " — " << field(c, "room") << " · "
           << field(c, "sender") << "\n";
    }
    out_ << "— 후보 " << field(doc, "count") << "개 (규칙 기반, 원문을 확인하세요)\n";
  }

  void print_status(const Json& doc) {
    out_ << "Murmel CLI " << field(doc, "version") << "\n";
    out_ << "데이터     " << field(doc, "data_dir") << "\n";
    if (doc.value("db_exists", false)) {
      const Json& stats = doc["stats"];
      std::string last = field(stats, "last_loaded_at");
      out_ << "쌓인 대화  방 " << field(stats, "rooms") << " · 메시지 " << field(stats, "messages")
           << " · 알림 " << field(stats, "notifications") << " · 마지막 적재 "
           << (last.empty() ? "-" : last) << "\n";
    } else {
      out_ << "쌓인 대화  아직 없음 (DB 없음)\n";
    }
    out_ << (doc.value("app_running", false) ? "앱         실행 중\n"
                                             : "앱         꺼짐 (CLI·MCP는 그대로 동작)\n");
    out_ << "카카오톡   " << field(doc, "kakao") << "\n";
    const Json& feed = doc["notification_feed"];
    std::string sources;
    if (auto it = feed.find("kakao_sources"); it != feed.end() && it->is_array()) {
      for (const auto& source : *it) {
        if (!sources.empty()) sources += ", ";
        sources += field(source, "source") + "(" + field(source, "current_toasts") + "건)";
      }
    }
    // Copied, or an empty object when absent, so field below reads blanks rather than throwing.
    Json stored = feed.contains("stored") ? feed["stored"] : Json::object();
    out_ << "알림 피드  " << (feed.value("enabled", false) ? "켜짐" : "꺼짐") << " · 저장 "
         << field(stored, "count") << "건 · 감지된 출처: " << (sources.empty() ? "없음" : sources)
         << "\n";
    print_cursor_lines(doc["cursors"], "커서       ");
  }

  CliArgs args_;
  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  std::filesystem::path data_folder_;
  std::optional<FeedRead> pending_feed_;  // a feed cursor to save after the output
};

// The order here is the order of the help.
const Cli::Command Cli::kCommands[] = {
    {"rooms", "", "대화방 목록", &Cli::rooms, &Cli::print_rooms},
    {"messages", "<방> [--limit N] [--since T] [--before-id ID]",
     "대화 읽기 (방: slug·제목·제목 일부, T: 메시지 id 또는 'YYYY-MM-DD HH:MM')", &Cli::messages,
     &Cli::print_messages},
    {"search", "<검색어> [--room 방] [--limit N]", "전체 검색", &Cli::search, &Cli::print_search},
    {"new", "[--consumer 이름] [--since 커서] [--limit N] [--peek]",
     "마지막 확인 이후 새 메시지(적재분 + 알림 미리보기). 커서는 이름별로 cursors.json에 저장",
     &Cli::feed, &Cli::print_feed},
    {"cursors", "", "저장된 커서 목록", &Cli::cursors, &Cli::print_cursors},
    {"schedule", "[--room 방] [--limit N]", "일정·마감·할 일 후보", &Cli::schedule,
     &Cli::print_schedule},
    {"status", "", "버전·데이터 위치·개수·알림 피드 상태", &Cli::status, &Cli::print_status},
    {"mcp", "", "MCP 서버(stdio)로 실행 — Claude/Cursor/Codex 설정에 등록해 씁니다", &Cli::mcp,
     nullptr},
    {"install", "[--no-path]", "이 exe를 {tool_folder}에 복사하고 사용자 PATH에 추가",
     &Cli::install, &Cli::print_install},
    {"probe-popups", "[--seconds N] [--show-text] [--self-test]",
     "카카오톡 새 창(알림 팝업) 감지 테스트 — 창을 건드리지 않고 관찰만", nullptr, nullptr},
};

// Linear search; the first row with the name wins.
const Cli::Command* Cli::find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

const std::string& Cli::help_text() {
  // Summaries line up in terminal column 39; a usage too wide to leave two spaces before that
  // column puts its summary on a line of its own.
  constexpr std::size_t kUsageWidth = 37;
  // Built once on first use and shared by every later call.
  static const std::string text = [] {
    std::string help(kHelpHead);
    for (const Command& command : kCommands) {
      std::string usage(command.name);
      if (!command.usage.empty()) usage += " " + std::string(command.usage);
      help += "  ";
      // "rooms" is 5 wide, so it gets 32 spaces after the two-space indent and its summary starts
      // after 39 columns; a usage of 36 or more goes on its own line.
      if (const std::size_t width = display_width(usage); width + 2 <= kUsageWidth) {
        help += usage + std::string(kUsageWidth - width, ' ');
      } else {
        // Two indent spaces plus kUsageWidth put the summary in the same column as on the short
        // rows.
        help += usage + "\n" + std::string(kUsageWidth + 2, ' ');
      }
      help += command.summary;
      help += '\n';
    }
    help += kHelpFoot;
    // Filled after the table is joined, so the {tool_folder} in the install summary is replaced
    // too.
    return with_folder_names(std::move(help));
  }();
  return text;
}

}  // namespace

// args[0] is the program name and is skipped; ["murmel","--limit","5","rooms"] gives options
// {--limit: 5} and positionals [rooms].
Result<CliArgs> parse_cli_args(const std::vector<std::string>& args) {
  CliArgs parsed;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto eq = arg.find('=');
    // --json is tested first, so "--json=x" still counts as the flag's name plus value only
    // through the next branch, not this one.
    if (arg == "--json") {
      parsed.json = true;
    } else if (arg.starts_with("--") && eq != std::string::npos && eq >= 2) {
      parsed.options[arg.substr(0, eq)] = arg.substr(eq + 1);
    } else if (is_value_option(arg)) {
      // A value option at the very end is the only way parsing fails; a following argument is
      // taken as the value even when it starts with "--".
      if (i + 1 >= args.size()) return error(arg + " 뒤에 값이 필요합니다.");
      parsed.options[arg] = args[++i];
    } else if (arg.starts_with("--") || arg == "-h") {
      parsed.switches.insert(arg);
    } else {
      parsed.positionals.push_back(arg);
    }
  }
  return parsed;
}

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return run_cli(args, std::cin, out, err);
}

int run_cli(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
            std::ostream& err) {
  auto parsed = parse_cli_args(args);
  if (!parsed) {
    // With parsing failed, --json is looked for among the raw arguments, skipping the program name
    // when there is one.
    bool json =
        std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--json") != args.end();
    if (json) {
      out << dump_pretty(Json{{"ok", false}, {"error", parsed.error()}}) << "\n" << std::flush;
      // The JSON error went to standard output, so a failed write there is noted on standard
      // error; the status stays 2 either way.
      if (!out) err << "오류: 표준 출력에 쓰지 못했습니다\n";
    } else {
      err << "오류: " << parsed.error() << "\n";
    }
    return 2;
  }
  // A fresh Cli per call, so nothing, not even a pending feed cursor, carries over between runs.
  return Cli(std::move(*parsed), in, out, err).run();
}

}  // namespace murmel
