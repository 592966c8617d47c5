#pragma once
// The desktop program's command line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "service/app_state.h"

namespace murmel {

struct LaunchOptions {
  std::filesystem::path data_folder;
  std::optional<std::string> command;
  bool port_given = false;
  std::uint16_t port = 0;
  EmbedMode embed_mode = EmbedMode::kOwned;
  bool no_kakao = false;
};

// Parses `args` (args[0], the program path, is skipped). Options match exactly:
//   --port N        decimal 0–65535, optional leading '+'; a missing or bad value is ignored
//   --data-dir P    ignored when nothing follows
//   --no-kakao
//   --embed child   always consumes the next argument; only "child" changes the mode
// Other arguments starting with '-' are ignored; the first other argument is the command.
// The data folder is --data-dir, else the platform default, made absolute.
LaunchOptions parse_launch_options(const std::vector<std::string>& args);

// The one-shot commands that print a JSON value and exit.
bool is_diagnostic_command(const std::optional<std::string>& command);

}  // namespace murmel
