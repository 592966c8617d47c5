// Installation of the tool into the data folder and onto the user PATH.
#include <chrono>
#include <string>
#include <system_error>

#include "agents/agents.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/names.h"
#include "platform/process.h"
#include "platform/user_file.h"
#include "platform/user_path.h"

namespace murmel {
namespace {

constexpr std::string_view kDisplacedPrefix = "murmel.old-";

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Removes a displaced copy unless a process still runs it. Some systems cannot delete a running
// program's file at all; keeping it here too gives the bin folder the same life everywhere, and
// the executable of a server an agent still runs stays in place until it ends. Failures are
// ignored: the next installation tries again.
void remove_if_idle(const std::filesystem::path& path) {
  if (!platform::is_executable_running(path)) (void)platform::remove_file(path);
}

void collect_displaced_copies(const std::filesystem::path& bin) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(bin, ec), end; !ec && it != end; it.increment(ec)) {
    if (path_text(it->path().filename()).starts_with(kDisplacedPrefix)) remove_if_idle(it->path());
  }
}

bool user_path_holds(const std::filesystem::path& folder) {
  auto list = platform::read_user_path();
  return list && user_path_contains(*list, folder);
}

#ifdef _WIN32
// `list` with every %NAME% reference replaced by the variable's value, as Windows fills the user
// PATH in. A reference to a variable that is not set, an empty name (%%) and a '%' without a
// partner stay as written.
std::string with_references_filled_in(std::string_view list) {
  std::string out;
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t open = list.find('%', at);
    if (open == std::string_view::npos) break;
    const std::size_t close = list.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out += list.substr(at, open - at);
    const std::string_view name = list.substr(open + 1, close - open - 1);
    if (auto value = name.empty() ? std::nullopt : platform::env_text(name)) {
      out += *value;
      at = close + 1;
    } else {
      // The closing '%' may open the next reference.
      out += list.substr(open, close - open);
      at = close;
    }
  }
  out += list.substr(at);
  return out;
}
#endif

}  // namespace

bool user_path_contains(std::string_view list, const std::filesystem::path& folder) {
#ifdef _WIN32
  return platform::path_list_contains(list, folder) ||
         platform::path_list_contains(with_references_filled_in(list), folder);
#else
  return platform::path_list_contains(list, folder);
#endif
}

std::filesystem::path tool_bin_folder(const std::filesystem::path& data_folder) {
  return data_folder / "bin";
}

std::filesystem::path installed_tool_path(const std::filesystem::path& data_folder) {
  return tool_bin_folder(data_folder) / platform::executable_file_name("murmel");
}

Result<Json> install_tool(const std::filesystem::path& data_folder, std::string_view image,
                          bool add_to_path) {
  const std::filesystem::path bin = tool_bin_folder(data_folder);
  const std::filesystem::path installed = installed_tool_path(data_folder);
  MURMEL_RETURN_IF_ERROR(platform::create_private_folders(bin));

  bool copied = false;
  const bool exists = file_exists(installed);
  bool same = false;
  if (exists) {
    auto current = platform::read_file(installed);
    same = current && *current == image;
  }
  if (!same) {
    using std::filesystem::perms;
    const std::filesystem::path staging = bin / (platform::executable_file_name("murmel") + ".new");
    // Only the owner may run or read it: the tool reads the owner's private archive.
    MURMEL_RETURN_IF_ERROR(platform::write_file_with_mode(staging, image, perms::owner_all));
    if (exists) {
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
      const std::filesystem::path displaced =
          bin /
          platform::executable_file_name(std::string(kDisplacedPrefix) + std::to_string(seconds));
      // Moving a running program's file aside always works, so an MCP server that an agent
      // keeps running never blocks an update.
      if (auto moved = platform::rename_file(installed, displaced); !moved) {
        return error("기존 파일 교체 실패: " + moved.error());
      }
      remove_if_idle(displaced);
    }
    MURMEL_RETURN_IF_ERROR(platform::rename_file(staging, installed));
    copied = true;
  }
  collect_displaced_copies(bin);

  bool path_added = false;
  if (add_to_path) {
    MURMEL_ASSIGN_OR_RETURN(std::string user_path, platform::read_user_path());
    if (!user_path_contains(user_path, bin)) {
      MURMEL_RETURN_IF_ERROR(platform::add_to_user_path(bin));
      path_added = true;
    }
  }
  const bool on_path = path_added || user_path_holds(bin);
  return Json{{"ok", true},         {"path", path_text(installed)},
              {"copied", copied},   {"path_added", path_added},
              {"on_path", on_path}, {"hint", "새로 연 터미널에서 murmel status 로 확인하세요."}};
}

}  // namespace murmel
