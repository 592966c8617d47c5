#pragma once
// For the agents' tests: the user PATH that installations change, kept safe for one test.
//
// POSIX: the user PATH is what the start-up files in HOME set, and every test points HOME at a
// folder of its own; the sandbox has nothing to do. Windows: it is the registry value Path of
// HKEY_CURRENT_USER\Environment, one for the account, which test programs running side by side
// share: the sandbox holds the named mutex "Local\murmel-test-user-path" for its life and puts the
// value back as it found it (or removes it when there was none).

#include <memory>
#include <optional>
#include <string>

namespace murmel::testing {

class UserPathSandbox {
 public:
  UserPathSandbox();
  ~UserPathSandbox();
  UserPathSandbox(const UserPathSandbox&) = delete;
  UserPathSandbox& operator=(const UserPathSandbox&) = delete;

#ifdef _WIN32
  // The value's text without its terminating NULs; nullopt when there is no value.
  std::optional<std::string> stored() const;
  // Stores `text` as an expandable text value (REG_EXPAND_SZ); nullopt removes the value.
  void store(const std::optional<std::string>& text);
#endif

 private:
  struct Kept;
  std::unique_ptr<Kept> kept_;
};

}  // namespace murmel::testing
