/*
 * Builds the tool documents that draw on several parts of the system. status_document gathers the
 * version, archive stats, process checks, notification feed state and saved cursors into one Json
 * object. schedule_for_cli narrows the limit to the allowed range and turns a failed schedule read
 * into an error document.
 */
#include "tool/commands.h"

#include <algorithm>
#include <system_error>

#include "archive/database.h"
#include "archive/queries.h"
#include "common/text.h"
#include "desktop/notification_capture.h"
#include "graph/schedule.h"
#include "platform/file.h"
#include "platform/names.h"
#include "platform/process.h"
#include "tool/cli.h"

namespace murmel {

// The error_code overload gives false instead of throwing when the path cannot be checked, so a
// missing or unreadable folder still yields a status document.
Json status_document(const std::filesystem::path& data_folder) {
  std::error_code ec;
  const bool db_exists = std::filesystem::exists(archive_path(data_folder), ec);
  return Json{{"ok", true},
              {"version", kToolVersion},
              {"data_dir", path_text(data_folder)},
              {"db_exists", db_exists},
              {"stats", archive_stats(data_folder)},
              {"app_running", platform::is_process_running(platform::program_names().app)},
              // Without window access the tool can only tell whether KakaoTalk runs at all.
              {"kakao", platform::is_process_running("KakaoTalk.exe") ? "running" : "off"},
              {"notification_feed", notification_status(data_folder)},
              {"cursors", platform::read_json_object_file(data_folder / "cursors.json")}};
}

Json schedule_for_cli(const std::filesystem::path& data_folder,
                      const std::optional<std::string>& room, std::int64_t limit) {
  // For example, 0 becomes 1 and 500 becomes kScheduleMaxLimit.
  auto document =
      schedule_document(data_folder, room, std::clamp<std::int64_t>(limit, 1, kScheduleMaxLimit));
  // A failure is returned as an error document rather than thrown, so the command still has a
  // document to print.
  if (!document) return error_document(document.error());
  return std::move(*document);
}

}  // namespace murmel
