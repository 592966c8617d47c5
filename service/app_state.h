#pragma once
// The one shared application state of the desktop program. Every field sits behind `mutex`; lock it
// only to copy or change fields, never across file, database, network or window work.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/json.h"
#include "common/time.h"

namespace murmel {

// Requests only the app window can carry out, queued for its event loop.
struct OpenKakao {};
struct SetPanel {
  bool visible = true;
};
struct ImportChat {
  std::string title;
};
struct SetFlag {
  std::string key;
  bool value = false;
};
using WindowCommand = std::variant<OpenKakao, SetPanel, ImportChat, SetFlag>;

enum class EmbedMode { kOwned, kChild };

struct AppState {
  mutable std::mutex mutex;

  std::optional<TimePoint> inbox_last_run;
  // {"processed": n, "files": [...]} of the last recorded inbox pass.
  std::optional<Json> inbox_last_result;
  // The number of the last recorded inbox pass, counted from 1 (0: none yet). A page that started
  // a pass learns its number from the answer and knows the pass when the status shows it.
  std::uint64_t inbox_last_pass = 0;
  std::filesystem::path data_folder;
  EmbedMode embed_mode = EmbedMode::kOwned;
  std::optional<std::string> note;
  std::uint32_t dock_width = 400;
  bool embedded = false;
  bool panel_visible = true;
  bool launching = false;
  std::deque<WindowCommand> pending_commands;
  std::optional<Json> last_action;
  // The command-line tool's executable image, for installation; empty until that is built in.
  std::span<const unsigned char> tool_image;
  std::uint16_t port = 0;
  bool windowed = false;
  // The notification feed's report for the agents document; set once at start-up by the program
  // that has the capture, before the service runs. Unset: the report is null.
  std::function<Json(const std::filesystem::path& data_folder)> notification_feed_report;
};

// Records an inbox pass as the watcher status of `state`: last run now, the processed count and
// handled file names, and the next pass number, which it returns.
std::uint64_t record_pass(AppState& state, const Json& pass_result);

using SharedAppState = std::shared_ptr<AppState>;

}  // namespace murmel
