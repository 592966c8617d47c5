/*
 * Chooses the program's default data folder from environment variables in a fixed order, with
 * fallbacks for an unreadable temporary or working folder.
 */
#include "platform/paths.h"

#include <system_error>

#include "platform/env.h"

namespace murmel::platform {

// The first match wins, and every branch yields a path; the temporary folder is the last resort.
std::filesystem::path default_data_folder() {
  if (auto dir = env_text("MURMEL_DATA_DIR")) return *dir;
  if (auto local = local_app_data()) return *local / "Murmel";
  if (auto xdg = env_text("XDG_DATA_HOME")) return std::filesystem::path(*xdg) / "Murmel";
  if (auto home = env_text("HOME")) {
    return std::filesystem::path(*home) / ".local" / "share" / "Murmel";
  }
  return temp_folder() / "Murmel";
}

std::optional<std::filesystem::path> local_app_data() {
  return env_folder("LOCALAPPDATA");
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
  // When the working folder cannot be read, the relative path comes back unchanged.
  return ec ? path : cwd / path;
}

}  // namespace murmel::platform
