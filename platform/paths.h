#pragma once
// Where Murmel keeps its files on this system.

#include <filesystem>
#include <optional>

namespace murmel::platform {

// The default data folder, used when no folder is named on the command line:
// MURMEL_DATA_DIR (when set and not empty), else local_app_data()/Murmel, else
// $XDG_DATA_HOME/Murmel or ~/.local/share/Murmel, else the temporary folder's Murmel.
// Shared by the app and the command-line tool.
std::filesystem::path default_data_folder();

// The LOCALAPPDATA folder: nullopt when the variable is unset, empty or relative. A relative value
// would resolve against the current folder, which is never the user's application data folder, so
// every reader of the variable goes through this one rule.
std::optional<std::filesystem::path> local_app_data();

// The user's home folder (POSIX: HOME; Windows: USERPROFILE): nullopt when the variable is unset,
// empty or relative.
std::optional<std::filesystem::path> home_folder();

// The system temporary folder (honours TMPDIR).
std::filesystem::path temp_folder();

// Makes `path` absolute against the current directory; unchanged when that cannot be read.
std::filesystem::path make_absolute(const std::filesystem::path& path);

}  // namespace murmel::platform
