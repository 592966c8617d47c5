/*
 * Checks parse_launch_options against a table of argument lists, then the data folder's sources,
 * then which commands count as diagnostic.
 */
#include "app/launch_options.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace murmel {
namespace {

TEST(LaunchOptions, ParsesTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> command;
    bool port_given;
    std::uint16_t port;
    EmbedMode embed;
    bool no_kakao;
  };
  // A rejected port value becomes the command ("abc", "65536"). An --embed value is consumed
  // whatever it is. Flags match case-sensitively, so "--NO-KAKAO" is ignored like any other dash
  // argument.
  const Case cases[] = {
      {{"app"}, std::nullopt, false, 0, EmbedMode::kOwned, false},
      {{"app", "--port"}, std::nullopt, false, 0, EmbedMode::kOwned, false},
      {{"app", "--port", "abc"}, "abc", false, 0, EmbedMode::kOwned, false},
      {{"app", "--port", "+8800", "serve"}, "serve", true, 8800, EmbedMode::kOwned, false},
      {{"app", "--port", "65536", "serve"}, "65536", false, 0, EmbedMode::kOwned, false},
      {{"app", "--port", "0"}, std::nullopt, true, 0, EmbedMode::kOwned, false},
      {{"app", "--embed", "owned"}, std::nullopt, false, 0, EmbedMode::kOwned, false},
      {{"app", "--embed"}, std::nullopt, false, 0, EmbedMode::kOwned, false},
      {{"app", "--embed", "child", "--no-kakao"}, std::nullopt, false, 0, EmbedMode::kChild, true},
      {{"app", "--embed", "serve"}, std::nullopt, false, 0, EmbedMode::kOwned, false},
      {{"app", "foo", "bar"}, "foo", false, 0, EmbedMode::kOwned, false},
      {{"app", "-x", "db-stats", "--NO-KAKAO"}, "db-stats", false, 0, EmbedMode::kOwned, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    LaunchOptions o = parse_launch_options(c.args);
    EXPECT_EQ(o.command, c.command);
    EXPECT_EQ(o.port_given, c.port_given);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.embed_mode, c.embed);
    EXPECT_EQ(o.no_kakao, c.no_kakao);
  }
}

TEST(LaunchOptions, DataFolderFromFlagOrEnvironment) {
  ::setenv("MURMEL_DATA_DIR", "/from/env", 1);
  EXPECT_EQ(parse_launch_options({"app"}).data_folder, "/from/env");
  EXPECT_EQ(parse_launch_options({"app", "--data-dir", "/flag"}).data_folder, "/flag");
  // A trailing --data-dir with no value falls back to the default.
  EXPECT_EQ(parse_launch_options({"app", "--data-dir"}).data_folder, "/from/env");
  // A relative folder is made absolute and keeps its own name as the last component.
  auto relative = parse_launch_options({"app", "--data-dir", "rel"}).data_folder;
  EXPECT_TRUE(relative.is_absolute());
  EXPECT_EQ(relative.filename(), "rel");
  ::unsetenv("MURMEL_DATA_DIR");
}

TEST(LaunchOptions, DiagnosticCommands) {
  for (const char* c : {"db-stats", "schedule", "kakao-status", "inbox-sync"}) {
    EXPECT_TRUE(is_diagnostic_command(std::string(c)));
  }
  EXPECT_FALSE(is_diagnostic_command(std::string("serve")));
  // No command at all is not diagnostic, so a bare start serves.
  EXPECT_FALSE(is_diagnostic_command(std::nullopt));
}

}  // namespace
}  // namespace murmel
