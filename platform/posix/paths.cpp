#include "platform/paths.h"

#include <cstdlib>
#include <system_error>

namespace murmel::platform {
namespace {

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

std::filesystem::path default_data_folder() {
  if (const char* dir = non_empty_env("MURMEL_DATA_DIR")) return dir;
  if (auto local = local_app_data()) return *local / "Murmel";
  if (const char* xdg = non_empty_env("XDG_DATA_HOME"))
    return std::filesystem::path(xdg) / "Murmel";
  if (const char* home = non_empty_env("HOME")) {
    return std::filesystem::path(home) / ".local" / "share" / "Murmel";
  }
  return temp_folder() / "Murmel";
}

std::optional<std::filesystem::path> local_app_data() {
  const char* value = non_empty_env("LOCALAPPDATA");
  if (!value) return std::nullopt;
  std::filesystem::path folder(value);
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

std::filesystem::path temp_folder() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

std::filesystem::path make_absolute(const std::filesystem::path& path) {
  if (path.is_absolute()) return path;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? path : cwd / path;
}

}  // namespace murmel::platform
