/*
 * Wraps environment access: env_text treats unset and empty variables alike as absent, set_env
 * sets or removes a variable, and env_folder accepts only absolute paths, returning nullopt
 * otherwise.
 */
#include "platform/env.h"

#include <cstdlib>
#include <ctime>

namespace murmel::platform {

std::optional<std::string> env_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

void set_env(std::string_view name, const std::optional<std::string>& value) {
  const std::string key(name);
  if (value) {
    ::setenv(key.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(key.c_str());
  }
  // So later local-time conversions use the new zone.
  if (name == "TZ") ::tzset();
}

std::optional<std::filesystem::path> env_folder(std::string_view name) {
  auto value = env_text(name);
  if (!value) return std::nullopt;
  std::filesystem::path folder(std::move(*value));
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

}  // namespace murmel::platform
