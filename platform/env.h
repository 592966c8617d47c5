#pragma once
// The process environment, read in one place: every reader treats an empty value as unset, and a
// build for another system has one function to give its own way of reading.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace murmel::platform {

// The value of the environment variable `name`; nullopt when it is unset or empty.
std::optional<std::string> env_text(std::string_view name);

// Sets the environment variable `name` of this process to `value`, or removes it with nullopt. A
// change of TZ takes effect for local times at once. For start-up and test support: it must not
// race with threads reading the environment.
void set_env(std::string_view name, const std::optional<std::string>& value);

// The variable's value as a folder: nullopt when it is unset, empty or relative (a relative value
// would resolve against Murmel's current folder, never the folder the variable stands for).
std::optional<std::filesystem::path> env_folder(std::string_view name);

}  // namespace murmel::platform
