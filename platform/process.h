#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace murmel::platform {

// Whether a process of this user's machine runs under the executable name `name` (for example
// "murmel-app" or "KakaoTalk.exe"), ASCII case ignored. Looks at each process's command name and
// the file name of its executable.
bool is_process_running(std::string_view name);

// Whether a process of this user runs the executable file at `path`: the file itself, under
// whatever name it has now (a renamed copy still counts). Processes of other users cannot be seen
// and do not count.
bool is_executable_running(const std::filesystem::path& path);

// The bytes of the executable file this process was started from, even when that file has been
// renamed or replaced since.
Result<std::string> read_own_executable();

// This process's identifier.
std::int64_t process_id();

// The path of the executable file this process was started from; empty when it cannot be told.
std::filesystem::path own_executable_path();

// Starts `argv` (argv[0] looked up on PATH) without a shell and without waiting for it; the child
// is reaped in the background when it ends. The error says why it could not be started.
Status start_detached(const std::vector<std::string>& argv);

}  // namespace murmel::platform
