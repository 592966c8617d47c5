#pragma once
// The program's one log, `agent.log`: lines of `YYYY-MM-DD HH:MM:SS <message>`, appended only.

#include <filesystem>
#include <optional>
#include <string_view>

namespace murmel::platform {

// Sets (or clears) the process-wide log path. Until set, log_line does nothing.
void set_log_path(std::optional<std::filesystem::path> path);
std::optional<std::filesystem::path> log_path();

// Appends one line stamped with the local time. Lines from different threads never interleave;
// a file that cannot be opened drops the line silently.
void log_line(std::string_view text);

// Appends one such line to the log at `path`, whatever the process-wide path is (a program that
// keeps no log of its own, like the command-line tool, reporting into the data folder's log).
void log_line_to(const std::filesystem::path& path, std::string_view text);

}  // namespace murmel::platform
