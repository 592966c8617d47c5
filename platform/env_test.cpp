#include "platform/env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/text.h"
#include "tests/testing.h"

namespace murmel::platform {
namespace {

using testing::ScopedEnv;

constexpr const char* kName = "MURMEL_TEST_ENV_VALUE";

TEST(Env, EmptyCountsAsUnset) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> text;
    std::optional<std::filesystem::path> folder;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"relative/folder", "relative/folder", std::nullopt},
      {" ", " ", std::nullopt},
#ifdef _WIN32
      {"C:\\abs\\폴더", "C:\\abs\\폴더", path_from_text("C:\\abs\\폴더")},
      {"\\abs\\폴더", "\\abs\\폴더", std::nullopt},  // no drive: relative to the current one
      {"/abs/폴더", "/abs/폴더", std::nullopt},
#else
      {"/abs/폴더", "/abs/폴더", std::filesystem::path("/abs/폴더")},
#endif
      // Longer than a first guess at the size; characters outside the BMP in UTF-16 take two units.
      {std::string(300, 'x') + "😀", std::string(300, 'x') + "😀", std::nullopt},
      {std::string(2000, 'y'), std::string(2000, 'y'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)").substr(0, 40));
    ScopedEnv env({{kName, c.value}});
    EXPECT_EQ(env_text(kName), c.text);
    EXPECT_EQ(env_folder(kName), c.folder);
  }
}

}  // namespace
}  // namespace murmel::platform
