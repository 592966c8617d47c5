#include "platform/env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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
      {"/abs/폴더", "/abs/폴더", std::filesystem::path("/abs/폴더")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env({{kName, c.value}});
    EXPECT_EQ(env_text(kName), c.text);
    EXPECT_EQ(env_folder(kName), c.folder);
  }
}

}  // namespace
}  // namespace murmel::platform
