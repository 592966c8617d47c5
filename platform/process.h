#pragma once

#include <cstdint>
#include <string_view>

namespace murmel::platform {

// Whether a process of this user's machine runs under the executable name `name` (for example
// "murmel-app" or "KakaoTalk.exe"), ASCII case ignored. Looks at each process's command name and
// the file name of its executable.
bool is_process_running(std::string_view name);

// This process's identifier.
std::int64_t process_id();

}  // namespace murmel::platform
