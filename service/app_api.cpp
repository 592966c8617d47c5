/*
 * Answers the web interface's own HTTP endpoints: GET requests for the status document, the agents
 * report and the embedded page files, and a fixed table of POST routes that run inbox passes, save
 * imported texts, change settings, queue app commands or install the tool. Shared AppState is read
 * through short locked copies (snapshot_of, data_folder_of, the tool image, the feed callback), so
 * slow work such as inbox passes, process checks and file reads runs without holding the mutex.
 * kPostRoutes serves both to admit a POST by path before its body is read and to answer it, so
 * is_app_post_route and serve_app_post agree on every path.
 */
#include "service/app_api.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "archive/config.h"
#include "archive/export_parser.h"
#include "archive/inbox.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/file.h"
#include "platform/names.h"
#include "platform/process.h"
#include "service/embedded_files.h"
#include "service/read_api.h"

namespace murmel {
namespace {

// The watcher's round, as the status reports it.
constexpr double kWatcherIntervalSecs = 10.0;
// An explicit sync may wait this long for files that were dropped a moment ago.
constexpr std::chrono::milliseconds kSyncSettleWait{3000};

// Install-cli's answer when there is no tool to install, naming this system's files.
std::string no_tool_image_message() {
  // The names come from the platform table at call time, so each system's message names its own
  // file names.
  const auto& names = platform::program_names();
  return std::string(names.tool_object) + " 찾지 못했습니다. 사이트에서 내려받아 " +
         std::string(names.app) + " 옆에 두세요.";
}

// The page's note on a build without the tool, in the same words.
std::string no_tool_note() {
  const auto& names = platform::program_names();
  return "이 빌드에는 " + std::string(names.tool_subject) +
         " 들어 있지 않습니다. 사이트에서 내려받아 " + std::string(names.app) + " 옆에 두세요.";
}

// A copy of the AppState fields the status document reads, taken under one lock so that all fields
// come from the same moment; snapshot_of sets every field, so the defaults here only matter for a
// default-built Snapshot.
struct Snapshot {
  std::filesystem::path data_folder;
  std::uint16_t port = 0;
  bool windowed = false;
  std::optional<TimePoint> last_run;
  std::optional<Json> last_result;
  std::uint64_t last_pass = 0;
  EmbedMode embed_mode = EmbedMode::kOwned;
  std::optional<std::string> note;
  std::uint32_t dock_width = 400;
  bool embedded = false, panel_visible = true, launching = false;
  std::optional<Json> last_action;
};

// The brace list fills Snapshot's fields by position, so its order must follow the field order
// above; reordering either one silently pairs the wrong values.
Snapshot snapshot_of(AppState& state) {
  std::lock_guard lock(state.mutex);
  return Snapshot{state.data_folder,       state.port,
                  state.windowed,          state.inbox_last_run,
                  state.inbox_last_result, state.inbox_last_pass,
                  state.embed_mode,        state.note,
                  state.dock_width,        state.embedded,
                  state.panel_visible,     state.launching,
                  state.last_action};
}

// Returns a copy, so the caller can keep using the path after the lock is released even if another
// thread changes data_folder.
std::filesystem::path data_folder_of(AppState& state) {
  std::lock_guard lock(state.mutex);
  return state.data_folder;
}

// Decided by suffix alone, e.g. "/fonts/x.woff2" gives font/woff2; any other suffix, ".txt"
// included, falls back to application/octet-stream.
std::string_view content_type_of(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "application/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

// Only exact matches against the embedded list are served, so "/../CMakeLists.txt" or
// "/missing.js" match nothing and return nullopt for the caller to answer; "/" is the only alias.
std::optional<ServiceResponse> interface_file(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const EmbeddedFile& file : embedded_files()) {
    if (file.path == path) {
      ServiceResponse answer;
      answer.status = 200;
      answer.content_type = content_type_of(path);
      answer.body = file.bytes;
      // Never kept by the browser: after an upgrade the page must come from the new program.
      answer.headers = {{"Cache-Control", "no-store"}};
      return answer;
    }
  }
  return std::nullopt;
}

// The tool's executable for installation: the image the program holds, else the tool's file beside
// the running program.
std::optional<std::string> tool_image(AppState& state) {
  {
    std::lock_guard lock(state.mutex);
    // The bytes are copied into the string while the lock is held; the file fallback below runs
    // after it is released.
    if (!state.tool_image.empty()) {
      return std::string(reinterpret_cast<const char*>(state.tool_image.data()),
                         state.tool_image.size());
    }
  }
  const auto own = platform::own_executable_path();
  // Without the program's own path there is nowhere to look beside it, and nullopt counts as no
  // tool for both the agents report and install-cli.
  if (own.empty()) return std::nullopt;
  auto bytes = platform::read_file(own.parent_path() / platform::program_names().tool);
  // An empty file is treated as missing, just like an unreadable one.
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::move(*bytes);
}

Json agents_document(AppState& state) {
  const auto data_folder = data_folder_of(state);
  // The callback is copied under the lock and called after it is released, so a slow feed report
  // does not block other users of the state.
  std::function<Json(const std::filesystem::path&)> feed;
  {
    std::lock_guard lock(state.mutex);
    feed = state.notification_feed_report;
  }
  // Availability is decided by loading the whole tool image, the same test install-cli uses, so
  // the report and the install answer agree.
  Json report = agents_report(data_folder, tool_image(state).has_value());
  // What the page says when there is nothing to install, in this system's file names.
  if (auto cli = report.find("cli");
      cli != report.end() && cli->value("available", true) == false) {
    (*cli)["note"] = no_tool_note();
  }
  // Added after the report is built, which puts notification_feed after the report's own keys; a
  // null callback gives JSON null instead of leaving the key out.
  report["notification_feed"] = feed ? feed(data_folder) : Json(nullptr);
  return report;
}

// One inbox pass, recorded as the watcher's last; its answer carries the pass number under `pass`,
// so that the page that asked does not announce the same pass again when its status poll sees it.
Json run_pass(AppState& state, const InboxPassOptions& options) {
  // record_pass stores the result as the watcher's last and returns its number, which is then
  // written into the same answer.
  Json pass = run_inbox_pass(data_folder_of(state), options);
  pass["pass"] = record_pass(state, pass);
  return pass;
}

// Saves each non-blank text as a new inbox file named "<seconds>_<index>_<safe name>", where index
// is the element's position in the request array, skipped elements included; saving elements 0 and
// 2 gives "…_0_…" and "…_2_…". A pass runs only if at least one file was saved.
ServiceResponse import_files(AppState& state, const Json& body) {
  const auto inbox = inbox_folder(data_folder_of(state));
  // One timestamp for the whole request; the array index keeps names distinct among files saved
  // together.
  const std::string seconds = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count());
  Json saved = Json::array();
  InboxPassOptions options;
  // A body that is not an object, or has no array under files, saves nothing and so runs no pass.
  const Json* files = body.is_object() && body.contains("files") ? &body["files"] : nullptr;
  if (files && files->is_array()) {
    for (std::size_t i = 0; i < files->size(); ++i) {
      const Json& element = (*files)[i];
      if (!element.is_object()) continue;
      const auto text_it = element.find("text");
      const std::string text =
          text_it != element.end() && text_it->is_string() ? text_it->get<std::string>() : "";
      // Whitespace-only texts are skipped before any file is written.
      if (trim_unicode(text).empty()) continue;
      const auto name_it = element.find("name");
      const std::string name =
          name_it != element.end() && name_it->is_string() ? name_it->get<std::string>() : "";
      const std::string file_name =
          seconds + "_" + std::to_string(i) + "_" + safe_export_file_name(name);
      // A new file only: an existing name (or a link planted under it) is never written through.
      if (!platform::write_new_file(inbox / file_name, text)) continue;
      saved.push_back(path_text(inbox / file_name));
      // Written whole and closed by this program: no need to wait for it to settle.
      options.complete.insert(file_name);
    }
  }
  // With nothing saved, no pass is run or recorded, so the answer has no pass number and the
  // status keeps the previous one; saved is added last in both cases.
  Json result = saved.empty() ? Json{{"ok", true}, {"processed", 0}, {"results", Json::array()}}
                              : run_pass(state, options);
  result["saved"] = std::move(saved);
  return json_response(200, result);
}

// notify_feed is written straight to the data folder's config and works in any run; the two embed
// and launch flags go through the app command queue; any other key, or a value that is not a
// boolean, gets 400 bad_setting.
ServiceResponse change_setting(AppState& state, const Json& body) {
  const Json key = body.is_object() ? body.value("key", Json()) : Json();
  const Json value = body.is_object() ? body.value("value", Json()) : Json();
  if (key == "notify_feed") {
    if (!value.is_boolean()) return error_response(400, "bad_setting");
    (void)set_config_flag(data_folder_of(state), "notify_feed", value.get<bool>());
    return json_response(200, Json{{"ok", true}});
  }
  // The key is compared as JSON against strings, so a key that is not a string never matches and
  // falls through to 400.
  if (value.is_boolean() && (key == "embed_kakao" || key == "launch_kakao_on_start")) {
    return enqueue_app_command(state, SetFlag{key.get<std::string>(), value.get<bool>()});
  }
  return error_response(400, "bad_setting");
}

// A client that is not a string becomes an empty id, and register_agent decides whether it is
// known; its errors answer 400. The tool image goes along only when one is found.
ServiceResponse register_client(AppState& state, const Json& body) {
  const Json client = body.is_object() ? body.value("client", Json()) : Json();
  const std::string id = client.is_string() ? client.get<std::string>() : "";
  auto image = tool_image(state);
  auto report = register_agent(data_folder_of(state), id,
                               image ? std::optional<std::string_view>(*image) : std::nullopt);
  if (!report) return json_response(400, error_document(report.error()));
  return json_response(200, *report);
}

// Answers 404 when no tool image exists and 500 when installation itself fails.
ServiceResponse install_cli(AppState& state) {
  auto image = tool_image(state);
  if (!image) return json_response(404, error_document(no_tool_image_message()));
  auto report = install_tool(data_folder_of(state), *image, true);
  if (!report) return json_response(500, error_document(report.error()));
  return json_response(200, *report);
}

ServiceResponse open_inbox(AppState& state, const Json&) {
  const auto inbox = inbox_folder(data_folder_of(state));
  // A desktop without a file manager simply shows nothing.
  (void)platform::open_with_default_program(path_text(inbox));
  // The result of opening is ignored, so the answer is always 200 with the inbox path.
  return json_response(200, Json{{"ok", true}, {"opened", path_text(inbox)}});
}

// A plain function pointer, so the lambdas without captures below convert to it and the whole
// table can be constexpr.
struct PostRoute {
  std::string_view path;
  ServiceResponse (*answer)(AppState& state, const Json& body);
};

// Every POST route of the interface, in one list: the router admits a POST by its path alone
// (before reading the body), and the same entry answers it.
constexpr PostRoute kPostRoutes[] = {
    {"/api/open-inbox", open_inbox},
    {"/api/sync",
     [](AppState& state, const Json&) {
       // Unlike the watcher's pass, an explicit sync waits up to kSyncSettleWait for files still
       // being written.
       return json_response(200,
                            run_pass(state, InboxPassOptions{.wait_for_settle = kSyncSettleWait}));
     }},
    {"/api/import", import_files},
    {"/api/app/settings", change_setting},
    {"/api/app/kakao/open",
     [](AppState& state, const Json&) { return enqueue_app_command(state, OpenKakao{}); }},
    {"/api/app/kakao/panel",
     [](AppState& state, const Json& body) {
       // A missing or non-boolean visible counts as true, so an empty body shows the panel.
       const Json visible = body.is_object() ? body.value("visible", Json()) : Json();
       return enqueue_app_command(state,
                                  SetPanel{visible.is_boolean() ? visible.get<bool>() : true});
     }},
    {"/api/app/kakao/import",
     [](AppState& state, const Json& body) {
       const Json chat = body.is_object() ? body.value("chat", Json()) : Json();
       // Only the type is checked here; an empty string is passed on to the command queue.
       if (!chat.is_string()) return json_response(400, error_document("chat_required"));
       return enqueue_app_command(state, ImportChat{chat.get<std::string>()});
     }},
    {"/api/app/agents/register", register_client},
    {"/api/app/agents/install-cli",
     [](AppState& state, const Json&) { return install_cli(state); }},
};

// Exact, case-sensitive comparison against each entry, so "/api/app/settings/" or "/api/syn" match
// nothing.
const PostRoute* post_route(std::string_view path) {
  for (const PostRoute& route : kPostRoutes) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

}  // namespace

// The state is read once through snapshot_of; the pending count, the process check and the
// settings are read afterwards without the lock.
Json app_status_document(AppState& state) {
  const Snapshot s = snapshot_of(state);
  const auto inbox = s.data_folder / "inbox";
  // last_run is given as seconds since the epoch, as a double, or null before the first pass.
  Json watcher{
      {"interval_secs", kWatcherIntervalSecs},
      {"last_run", s.last_run
                       ? Json(std::chrono::duration<double>(s.last_run->time_since_epoch()).count())
                       : Json(nullptr)},
      {"last_result", s.last_result ? *s.last_result : Json(nullptr)},
      {"pending", pending_count(s.data_folder)},
      {"pass", s.last_pass}};
  // Without the app window there is no locator: KakaoTalk is only seen running or not.
  Json kakao{{"state", platform::is_process_running("KakaoTalk.exe") ? "running" : "off"},
             {"installed", false},
             {"embedded", s.embedded},
             {"panel_visible", s.panel_visible},
             {"mode", s.embed_mode == EmbedMode::kChild ? "child" : "owned"},
             {"dock_width", s.dock_width},
             {"launching", s.launching},
             {"note", s.note ? Json(*s.note) : Json(nullptr)},
             {"chats", Json::array()}};
  // Settings are read from disk on every request, so a notify_feed change made through the
  // settings route shows at once.
  const Settings settings = read_settings(s.data_folder);
  return Json{{"ok", true},
              {"version", kProductVersion},
              {"port", s.port},
              {"base_url", "http://127.0.0.1:" + std::to_string(s.port)},
              {"inbox", path_text(inbox)},
              {"data_dir", path_text(s.data_folder)},
              {"app", s.windowed},
              {"watcher", std::move(watcher)},
              {"kakao", std::move(kakao)},
              {"settings",
               {{"launch_kakao_on_start", settings.launch_kakao_on_start},
                {"embed_kakao", settings.embed_kakao},
                {"notify_feed", settings.notify_feed}}},
              {"last_action", s.last_action ? *s.last_action : Json(nullptr)}};
}

// The two API paths are checked first; every other path goes to the embedded file lookup.
std::optional<ServiceResponse> serve_app_get(AppState& state, std::string_view path) {
  if (path == "/api/app/status") return json_response(200, app_status_document(state));
  if (path == "/api/app/agents") return json_response(200, agents_document(state));
  return interface_file(path);
}

// Called from the request head, before the body is read, with the same table serve_app_post uses.
bool is_app_post_route(std::string_view path) {
  return post_route(path) != nullptr;
}

std::optional<ServiceResponse> serve_app_post(AppState& state, std::string_view path,
                                              const Json& body) {
  // nullopt when no route matches leaves the answer to the caller, which the tests show as 404
  // not_found.
  if (const PostRoute* route = post_route(path)) return route->answer(state, body);
  return std::nullopt;
}

}  // namespace murmel
