#include "platform/paths.h"

#include <windows.h>

#include <string>
#include <system_error>

#include "common/text.h"
#include "platform/env.h"

namespace murmel::platform {

// Windows keeps a user's program data in LOCALAPPDATA; XDG_DATA_HOME and ~/.local/share name no
// folder of this system, so after LOCALAPPDATA comes the temporary folder.
std::filesystem::path default_data_folder() {
  if (auto dir = env_text("MURMEL_DATA_DIR")) return path_from_text(*dir);
  if (auto local = local_app_data()) return *local / "Murmel";
  return temp_folder() / "Murmel";
}

std::optional<std::filesystem::path> local_app_data() {
  return env_folder("LOCALAPPDATA");
}

// TMP, else TEMP, else USERPROFILE, else the Windows folder (GetTempPathW's order).
std::filesystem::path temp_folder() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD length = GetTempPathW(MAX_PATH + 2, buffer);
  if (length == 0 || length > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  std::wstring folder(buffer, length);
  // GetTempPathW ends the folder with a separator, which a path keeps as an empty last part.
  while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return std::filesystem::path(folder);
}

// Through GetFullPathNameW, which also resolves a drive-relative path ("D:data") against that
// drive's current folder.
std::filesystem::path make_absolute(const std::filesystem::path& path) {
  if (path.is_absolute()) return path;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute;
}

}  // namespace murmel::platform
