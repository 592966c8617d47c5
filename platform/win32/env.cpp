#include "platform/env.h"

#include <windows.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "common/text.h"
#include "platform/win32/wide.h"

namespace murmel::platform {

std::optional<std::string> env_text(std::string_view name) {
  const std::wstring key = to_wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD length =
        GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    // 0 is both "unset" and "empty"; either way there is no value.
    if (length == 0) return std::nullopt;
    if (length < value.size()) {
      value.resize(length);
      return to_utf8(value);
    }
    value.resize(length);  // the size asked for, its terminating NUL included
  }
}

// Both the process environment (what GetEnvironmentVariableW and child processes see) and the C
// runtime's copy of it (what getenv and the runtime's time zone read) change.
void set_env(std::string_view name, const std::optional<std::string>& value) {
  const std::wstring key = to_wide(name);
  const std::wstring text = value ? to_wide(*value) : std::wstring();
  SetEnvironmentVariableW(key.c_str(), value ? text.c_str() : nullptr);
  // An empty value removes the variable from the runtime's copy, as unset does.
  _wputenv_s(key.c_str(), text.c_str());
  if (name == "TZ") _tzset();
}

std::optional<std::filesystem::path> env_folder(std::string_view name) {
  auto value = env_text(name);
  if (!value) return std::nullopt;
  std::filesystem::path folder = path_from_text(*value);
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

}  // namespace murmel::platform
