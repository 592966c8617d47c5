#include "platform/env.h"
#include "platform/paths.h"

namespace murmel::platform {

std::optional<std::filesystem::path> home_folder() {
  // The same rule on both systems, only the variable's name differs.
#ifdef _WIN32
  return env_folder("USERPROFILE");
#else
  return env_folder("HOME");
#endif
}

}  // namespace murmel::platform
