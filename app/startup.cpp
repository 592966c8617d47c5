#include "app/startup.h"

#include <cstdio>
#include <memory>
#include <system_error>

#include "app/crash_hook.h"
#include "app/launch_options.h"
#include "archive/inbox.h"
#include "archive/queries.h"
#include "common/app_state.h"
#include "common/log.h"
#include "platform/net.h"

namespace murmel {
namespace {

constexpr std::uint16_t kFirstPort = 8765;
constexpr std::uint16_t kLastPort = 8804;

Json run_diagnostic(const std::string& command, const std::filesystem::path& data_folder) {
  if (command == "db-stats") return archive_stats(data_folder);
  if (command == "inbox-sync") return run_inbox_pass(data_folder);
  return Json{{"ok", false}, {"error", "이 명령은 아직 이 빌드에서 쓸 수 없습니다."}};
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
  std::error_code ec;
  std::filesystem::create_directories(options.data_folder, ec);
  set_log_path(options.data_folder / "agent.log");
  install_crash_hook();

  // Diagnostic commands bind nothing, so they skip the probe.
  const bool diagnostic = is_diagnostic_command(options.command);
  std::uint16_t port = options.port_given ? options.port : diagnostic ? 0 : choose_port();

  auto state = std::make_shared<AppState>();
  state->data_folder = options.data_folder;
  state->embed_mode = options.embed_mode;
  state->port = port;
  state->windowed = options.command != "serve";

  if (diagnostic) {
    print_json(run_diagnostic(*options.command, options.data_folder));
    return 0;
  }
  print_json(Json{{"ok", false}, {"error", "HTTP 서비스는 아직 이 빌드에 없습니다."}});
  return 2;
}

}  // namespace murmel
