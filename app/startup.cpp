#include "app/startup.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "app/background.h"
#include "app/crash_hook.h"
#include "app/launch_options.h"
#include "archive/inbox.h"
#include "archive/queries.h"
#include "desktop/notification_capture.h"
#include "graph/schedule.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/net.h"
#include "service/app_state.h"
#include "service/http_server.h"

namespace murmel {
namespace {

constexpr std::uint16_t kFirstPort = 8765;
constexpr std::uint16_t kLastPort = 8804;
constexpr std::chrono::milliseconds kOneShotSettleWait{10'000};

Json run_diagnostic(const std::string& command, const std::filesystem::path& data_folder) {
  if (command == "db-stats") return archive_stats(data_folder);
  if (command == "inbox-sync") {
    // A one-shot pass has no next round: a file dropped a moment ago is waited for a little.
    return run_inbox_pass(data_folder, InboxPassOptions{.wait_for_settle = kOneShotSettleWait});
  }
  if (command == "schedule") {
    auto document = schedule_document(data_folder, std::nullopt, kScheduleDefaultLimit);
    if (!document) return error_document(document.error());
    return Json{{"candidates", std::move((*document)["candidates"])}};
  }
  return error_document("이 명령은 아직 이 빌드에서 쓸 수 없습니다.");
}

}  // namespace

std::uint16_t choose_port() {
  for (std::uint16_t port = kFirstPort; port <= kLastPort; ++port) {
    if (platform::can_bind_loopback(port)) return port;
  }
  return 0;
}

void print_json(const Json& value) {
  std::string text = dump_pretty(value);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int run_app(const std::vector<std::string>& args) {
  LaunchOptions options = parse_launch_options(args);
  (void)platform::create_private_folders(options.data_folder);
  platform::set_log_path(options.data_folder / "agent.log");
  // A data folder from an older version, or made by hand, may be open to other users.
  if (auto fix = platform::make_tree_private(options.data_folder, options.data_folder / "inbox");
      fix.changed()) {
    platform::log_line(fix.summary(options.data_folder));
  }
  install_crash_hook();

  // Diagnostic commands bind nothing, so they skip the probe.
  const bool diagnostic = is_diagnostic_command(options.command);
  std::uint16_t port = options.port_given ? options.port : diagnostic ? 0 : choose_port();

  auto state = std::make_shared<AppState>();
  state->data_folder = options.data_folder;
  state->embed_mode = options.embed_mode;
  state->port = port;
  // Until the app window is part of the build, every start serves headless, so the routes that
  // need the window answer app_only.
  state->windowed = false;
  state->notification_feed_report = notification_status;

  if (diagnostic) {
    const Json document = run_diagnostic(*options.command, options.data_folder);
    print_json(document);
    // A script must be able to tell that, say, an inbox pass left a file it could not ingest.
    return document.value("ok", true) ? 0 : 1;
  }

  auto service = start_service(state, port);
  if (!service) {
    print_json(error_document(service.error()));
    return 1;
  }
  // Background threads run for the life of the process and are never joined.
  static std::atomic<bool> never_stop{false};
  std::thread([state] { run_notification_capture(state, never_stop); }).detach();
  // After each watcher round the graph catches up with new messages; a failed run (the database
  // busy or broken) is logged and repeated on the next round.
  auto graph_catch_up = [state] {
    std::filesystem::path data_folder;
    {
      std::lock_guard lock(state->mutex);
      data_folder = state->data_folder;
    }
    catch_up_graph(data_folder);
  };
  std::thread([state, graph_catch_up] {
    run_inbox_watcher(state, graph_catch_up, never_stop);
  }).detach();

  print_json(
      Json{{"ok", true}, {"url", "http://127.0.0.1:" + std::to_string((*service)->port()) + "/"}});
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace murmel
