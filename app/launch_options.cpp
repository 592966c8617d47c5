/*
 * Turns the program's arguments into LaunchOptions in one left-to-right pass. A flag that takes a
 * value reads the following argument and advances the index past it. The port is parsed by hand
 * rather than with a library conversion.
 */
#include "app/launch_options.h"

#include "platform/paths.h"

namespace murmel {
namespace {

// Accepts an optional '+', then 1–5 digits; five digits keep the value at most 99999, so the
// unsigned sum cannot overflow. For example, "+8800" gives 8800, while "65536" gives nullopt.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

LaunchOptions parse_launch_options(const std::vector<std::string>& args) {
  LaunchOptions options;
  std::optional<std::filesystem::path> data_dir;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--port") {
      if (i + 1 < args.size()) {
        // A rejected value is not consumed, so it is read next as an ordinary argument and can
        // become the command, as "--port abc" does.
        if (auto port = parse_port(args[i + 1])) {
          options.port_given = true;
          options.port = *port;
          ++i;
        }
      }
    } else if (arg == "--data-dir") {
      if (i + 1 < args.size()) data_dir = args[++i];
    } else if (arg == "--no-kakao") {
      options.no_kakao = true;
    } else if (arg == "--embed") {
      // The increment runs even when the value is not "child", so "--embed serve" swallows
      // "serve".
      if (i + 1 < args.size() && args[++i] == "child") options.embed_mode = EmbedMode::kChild;
    } else if (arg.starts_with('-')) {
      continue;
    } else if (!options.command) {
      options.command = arg;
    }
  }
  options.data_folder =
      platform::make_absolute(data_dir ? *data_dir : platform::default_data_folder());
  return options;
}

bool is_diagnostic_command(const std::optional<std::string>& command) {
  return command && (*command == "db-stats" || *command == "schedule" ||
                     *command == "kakao-status" || *command == "inbox-sync");
}

}  // namespace murmel
