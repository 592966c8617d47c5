// Editing the agents' configuration files: what is kept, what is refused, what is backed up.
#include "agents/config_file.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/win32/test_support.h"
#endif

#include <chrono>
#include <set>

#include "agents/agents.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/process.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The entry every registration here writes.
const Json kEntry = {{"command", "/d/bin/murmel"}, {"args", Json::array({"mcp"})}};
// The text dump_pretty gives for kEntry when it is nested as a member of "mcpServers": its members
// indented six spaces and its closing brace four. Expected files splice it in.
const std::string kEntryText =
    "{\n      \"command\": \"/d/bin/murmel\",\n      \"args\": [\n        \"mcp\"\n      ]\n    }";

// Lists the file names in a folder, so checks can see that no temporary or stray backup is left.
std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(path_text(entry.path().filename()));
  }
  return names;
}

#ifndef _WIN32
// Only the permission bits, for comparison with an octal mode.
std::filesystem::perms mode_of(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
}
#endif

// The backup path a result names.
std::filesystem::path backup_of(const Json& result) {
  return path_from_text(result["backup"].get<std::string>());
}

// The original members are theme, mcpServers and zeta; all keep their order, and the new server is
// placed after "other".
TEST(JsonConfig, AddsTheServerKeepingEveryOtherMemberInItsPlace) {
  TempDir dir;
  const auto config = dir / "claude_desktop_config.json";
  const std::string original =
      "{\"theme\": \"dark\", \"mcpServers\": {\"other\": {\"command\": \"x\"}}, \"zeta\": 1}";
  write_text(config, original);

  auto result = register_in_json_config(config, kEntry);
  ASSERT_TRUE(result) << result.error();
  // The backup name depends on the time, so it is taken from the result and then checked for its
  // shape and content.
  auto backup = (*result)["backup"].get<std::string>();
  EXPECT_EQ(dump_compact(*result), dump_compact(Json{{"ok", true},
                                                     {"changed", true},
                                                     {"replaced", false},
                                                     {"path", path_text(config)},
                                                     {"backup", backup}}));
  // The rewrite is dump_pretty with two-space indents and a final newline.
  EXPECT_EQ(read_text(config),
            "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": "
            "\"x\"\n    },\n    \"murmel\": " +
                kEntryText + "\n  },\n  \"zeta\": 1\n}\n");
  EXPECT_EQ(read_text(path_from_text(backup)), original);
  // The backup is named after the configuration's full path, so it stands beside the file.
  EXPECT_TRUE(backup.starts_with(path_text(config) + ".bak-")) << backup;
  EXPECT_EQ(names_in(dir.path()).size(), 2u);  // the file and its backup, no temporary left
}

// With no "mcpServers" member, one is created after the existing "a".
TEST(JsonConfig, MissingServersObjectGoesLast) {
  TempDir dir;
  write_text(dir / "mcp.json", "{\"a\": 1}");
  ASSERT_TRUE(register_in_json_config(dir / "mcp.json", kEntry));
  EXPECT_EQ(read_text(dir / "mcp.json"),
            "{\n  \"a\": 1,\n  \"mcpServers\": {\n    \"murmel\": " + kEntryText + "\n  }\n}\n");
}

TEST(JsonConfig, AnotherEntryIsReplacedInPlaceWithABackup) {
  TempDir dir;
  const auto config = dir / "mcp.json";
  const std::string original =
      "{\"mcpServers\": {\"a\": {}, \"murmel\": {\"command\": \"/old\"}, \"b\": {}}}";
  write_text(config, original);
  auto result = register_in_json_config(config, kEntry);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["replaced"], true);
  EXPECT_EQ(read_text(backup_of(*result)), original);
  // The old entry is replaced where it stood, between "a" and "b".
  EXPECT_EQ(read_text(config), "{\n  \"mcpServers\": {\n    \"a\": {},\n    \"murmel\": " +
                                   kEntryText + ",\n    \"b\": {}\n  }\n}\n");
}

TEST(JsonConfig, AnEqualEntryIsLeftAloneWithoutBackup) {
  TempDir dir;
  const auto config = dir / "mcp.json";
  // Equal as JSON, though its members stand in another order than ours.
  const std::string original =
      "{\"mcpServers\":{\"murmel\":{\"args\":[\"mcp\"],\"command\":\"/d/bin/murmel\"}}}";
  write_text(config, original);
  // The modification time is captured to show that the file was not rewritten at all.
  const auto written = std::filesystem::last_write_time(config);
  auto result = register_in_json_config(config, kEntry);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(dump_compact(*result),
            dump_compact(Json{{"ok", true}, {"changed", false}, {"path", path_text(config)}}));
  EXPECT_EQ(read_text(config), original);
  EXPECT_EQ(std::filesystem::last_write_time(config), written);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"mcp.json"});
}

// same_json needs equal key sets and equal array lengths, so each of these variants counts as
// different.
TEST(JsonConfig, AnEntryThatDiffersOnlyInItsMembersIsReplacedWithABackup) {
  // Each shares every value it has with ours: only the members held differ.
  const char* entries[] = {
      R"({"command": "/d/bin/murmel"})",                                 // some of ours
      R"({"args": ["mcp"]})",                                            // the others
      R"({"command": "/d/bin/murmel", "args": ["mcp"], "env": {}})",     // ours and more
      R"({"command": "/d/bin/murmel", "args": []})",                     // a shorter list
      R"({"command": "/d/bin/murmel", "args": ["mcp", "--data-dir"]})",  // a longer one
  };
  for (const char* entry : entries) {
    SCOPED_TRACE(entry);
    TempDir dir;
    const auto config = dir / "mcp.json";
    const std::string original = std::string(R"({"mcpServers": {"murmel": )") + entry + "}}";
    write_text(config, original);
    auto result = register_in_json_config(config, kEntry);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["changed"], true);
    EXPECT_EQ((*result)["replaced"], true);
    ASSERT_TRUE((*result)["backup"].is_string());
    EXPECT_EQ(read_text(backup_of(*result)), original);
    EXPECT_EQ(read_text(config),
              "{\n  \"mcpServers\": {\n    \"murmel\": " + kEntryText + "\n  }\n}\n");
  }
}

TEST(JsonConfig, RegisteringTwiceChangesOnlyOnce) {
  TempDir dir;
  const auto config = dir / "mcp.json";
  write_text(config, "{}");
  // A failed result becomes an empty Json, which makes the assertion fail instead of dereferencing
  // an error.
  ASSERT_EQ(register_in_json_config(config, kEntry).value_or(Json())["changed"], true);
  const std::string after_first = read_text(config);
  ASSERT_EQ(register_in_json_config(config, kEntry).value_or(Json())["changed"], false);
  EXPECT_EQ(read_text(config), after_first);
  EXPECT_EQ(names_in(dir.path()).size(), 2u);  // one backup, of the first change
}

TEST(JsonConfig, ByteOrderMarksAndBlankFilesReadAsUsual) {
  TempDir dir;
  const auto config = dir / "mcp.json";
  // Two marks in a row, then a value made of non-ASCII bytes.
  write_text(config, "\xEF\xBB\xBF\xEF\xBB\xBF{\"a\": \"\xEA\xB0\x80\"}");
  ASSERT_TRUE(register_in_json_config(config, kEntry));
  const std::string written = read_text(config);
  // The marks are not written back, and the value's bytes survive unchanged.
  EXPECT_TRUE(written.starts_with("{\n  \"a\": \"\xEA\xB0\x80\",\n  \"mcpServers\"")) << written;

  // Empty text, white space alone, and a mark followed by white space all read as an empty object.
  for (const std::string blank : {"", " \n\t\r\n", "\xEF\xBB\xBF  \n"}) {
    write_text(config, blank);
    auto read = read_json_config(config);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, Json::object());
  }
  EXPECT_EQ(read_json_config(dir / "missing.json").value_or(Json()), Json::object());
}

TEST(JsonConfig, WhatCannotBeUnderstoodIsLeftUntouched) {
  const std::string parse_prefix = "설정 파일을 해석할 수 없어 건드리지 않았습니다 (";
  // The parse errors are a comment, a trailing comma and trailing text. Next come a top-level
  // array and a string, then an mcpServers that is an array or null, and last an invalid byte.
  const struct {
    std::string text;
    std::string error_start;
  } cases[] = {
      {"{\n  // mine\n  \"a\": 1\n}", parse_prefix + "parse error at line 2, column 3"},
      {"{\"a\": 1,}", parse_prefix + "parse error at line 1, column 9"},
      {"{\"a\": 1} x", parse_prefix + "parse error at line 1, column 10"},
      {"[{\"mcpServers\": {}}]", "설정 파일이 JSON 객체가 아니라서 건드리지 않았습니다."},
      {"\"text\"", "설정 파일이 JSON 객체가 아니라서 건드리지 않았습니다."},
      {"{\"mcpServers\": []}", "mcpServers가 객체가 아니라서 건드리지 않았습니다."},
      {"{\"mcpServers\": null}", "mcpServers가 객체가 아니라서 건드리지 않았습니다."},
      {"{\"a\": \"\xFF\"}", "UTF-8 텍스트가 아닙니다: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    const auto config = dir / "mcp.json";
    write_text(config, c.text);
    auto result = register_in_json_config(config, kEntry);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
    // Only parser failures carry the parenthesized detail and end with ").".
    if (c.error_start.starts_with(parse_prefix)) {
      EXPECT_TRUE(result.error().ends_with(")."));
    }
    // Whatever the reason, the file keeps its text, no backup appears, and json_config_registered
    // reports false.
    EXPECT_EQ(read_text(config), c.text);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"mcp.json"});  // no backup
    EXPECT_FALSE(json_config_registered(config));
  }
}

// Windows: the same with access lists. A new file and folder have the user's own list; an
// existing file keeps the list it had, here one that lets everyone read.
TEST(JsonConfig, NewFilesArePrivateAndOldOnesKeepTheirMode) {
  TempDir dir;
  // Neither folder exists yet, so the write must create both.
  const auto config = dir / "home" / ".cursor" / "mcp.json";
  auto created = register_in_json_config(config, kEntry);
  ASSERT_TRUE(created) << created.error();
  // There was no file before, so there is nothing to back up.
  EXPECT_TRUE((*created)["backup"].is_null());
#ifdef _WIN32
  EXPECT_TRUE(platform::win32_testing::is_owner_only(config));
  EXPECT_TRUE(platform::win32_testing::is_owner_only(dir / "home" / ".cursor"));
#else
  // On POSIX a new file is 0600 and its new folder 0700.
  EXPECT_EQ(mode_of(config), std::filesystem::perms(0600));
  EXPECT_EQ(mode_of(dir / "home/.cursor"), std::filesystem::perms(0700));
#endif
  EXPECT_TRUE(json_config_registered(config));

  write_text(dir / "shared.json", "{}");
#ifdef _WIN32
  ASSERT_TRUE(platform::win32_testing::let_everyone_read(dir / "shared.json"));
  ASSERT_TRUE(register_in_json_config(dir / "shared.json", kEntry));
  EXPECT_TRUE(platform::win32_testing::access_list_of(dir / "shared.json").others);
#else
  // A mode that lets others read is kept through the rewrite.
  std::filesystem::permissions(dir / "shared.json", std::filesystem::perms(0644));
  ASSERT_TRUE(register_in_json_config(dir / "shared.json", kEntry));
  EXPECT_EQ(mode_of(dir / "shared.json"), std::filesystem::perms(0644));
#endif
  EXPECT_TRUE(json_config_registered(dir / "shared.json"));
}

TEST(JsonConfig, ALinkedConfigurationStaysALink) {
  TempDir dir;
  write_text(dir / "dotfiles" / "cursor.json", "{\"keep\": true}");
  std::filesystem::create_directories(dir / "home" / ".cursor");
  const auto config = dir / "home" / ".cursor" / "mcp.json";
  // The link is relative: from home/.cursor up two levels and into dotfiles. make_preferred gives
  // it the system's separators.
  const auto target = std::filesystem::path("../../dotfiles/cursor.json").make_preferred();
#ifdef _WIN32
  if (!platform::win32_testing::make_symbolic_link(target, config)) {
    GTEST_SKIP() << "this system makes no symbolic links here (Wine 8, or no right to)";
  }
#else
  std::filesystem::create_symlink(target, config);
#endif

  auto result = register_in_json_config(config, kEntry);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(std::filesystem::is_symlink(config));
  EXPECT_TRUE(json_config_registered(config));
  // The target is the file rewritten, with its own member first.
  EXPECT_TRUE(read_text(dir / "dotfiles" / "cursor.json").starts_with("{\n  \"keep\": true,"));
  // The backup stands beside the name the user knows, and holds the content.
  const auto backup = backup_of(*result);
  EXPECT_EQ(backup.parent_path(), dir / "home" / ".cursor");
  EXPECT_EQ(read_text(backup), "{\"keep\": true}");
  // No temporary or backup is left beside the target.
  EXPECT_EQ(names_in(dir / "dotfiles"), std::set<std::string>{"cursor.json"});
}

TEST(Backup, TwoWithinOneSecondBothSurvive) {
#ifdef _WIN32
  if (!platform::win32_testing::system_zone_is_seoul()) {
    GTEST_SKIP() << "the backup names are local times in Seoul; this system's zone differs";
  }
#endif
  TempDir dir;
  const auto config = dir / "config.toml";
  // value_or with a real path means a failure can never compare equal to nullopt.
  EXPECT_EQ(backup_config(config).value_or(dir / "x"), std::nullopt);
  // The clock is frozen so that both backups fall in the same second.
  set_clock_for_testing(std::chrono::sys_days{std::chrono::January / 2 / 2025});  // 09:00 KST
  write_text(config, "one");
  auto first = backup_config(config);
  write_text(config, "two");
  auto second = backup_config(config);
  // The clock is restored before any assertion, so a failing ASSERT cannot leave it frozen.
  set_clock_for_testing(std::nullopt);
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ(**first, dir / "config.toml.bak-20250102-090000");
  // The second backup gets the "-2" suffix instead of overwriting the first.
  EXPECT_EQ(**second, dir / "config.toml.bak-20250102-090000-2");
  EXPECT_EQ(read_text(**first), "one");
  EXPECT_EQ(read_text(**second), "two");
}

TEST(Backup, AFailureSaysSo) {
  TempDir dir;
  // A name that leaves no room for the backup's suffix.
  const auto config = dir / (std::string(250, 'c') + ".json");
  write_text(config, "{\"a\": 1}");
  auto backup = backup_config(config);
  ASSERT_FALSE(backup);
  EXPECT_TRUE(backup.error().starts_with("백업 실패: ")) << backup.error();
  // A registration that cannot back up does not write either.
  auto registered = register_in_json_config(config, kEntry);
  ASSERT_FALSE(registered);
  EXPECT_TRUE(registered.error().starts_with("백업 실패: ")) << registered.error();
  EXPECT_EQ(read_text(config), "{\"a\": 1}");
}

TEST(AtomicWrite, ReplacesThroughATemporaryNamedAfterTheFile) {
  TempDir dir;
  const auto folder = dir / "a" / "b";
  const auto config = folder / "config.toml";
  // Folders a and b are created on the way.
  ASSERT_TRUE(write_config_atomically(config, "x = 1\n"));
  EXPECT_EQ(read_text(config), "x = 1\n");
  // The temporary has been renamed away, so only the configuration remains.
  EXPECT_EQ(names_in(folder), std::set<std::string>{"config.toml"});
  // A stale temporary of this process (same name) is simply overwritten.
  write_text(folder / ("config.tmp" + std::to_string(platform::process_id())), "stale");
  ASSERT_TRUE(write_config_atomically(config, "x = 2\n"));
  EXPECT_EQ(read_text(config), "x = 2\n");
  EXPECT_EQ(names_in(folder), std::set<std::string>{"config.toml"});

  // "plain" is a file, so the folders below it cannot be created and the write reports an error.
  write_text(dir / "plain", "");
  EXPECT_FALSE(write_config_atomically(dir / "plain" / "sub" / "config.toml", "x"));
}

TEST(CodexConfig, HeaderVariantsCountAsRegistered) {
  const struct {
    std::string text;
    bool registered;
  } cases[] = {
      {"[mcp_servers.murmel]", true},
      {"model = 'o3'\n[ mcp_servers.murmel ]\ncommand = 'x'\n", true},
      {"[mcp_servers.\"murmel\"]", true},
      {"[mcp_servers.'murmel']", true},
      {"\t[mcp_servers . murmel]   # mine\r\n", true},
      {"\xEF\xBB\xBF[mcp_servers.murmel]\n", true},
      {"[mcp_servers.murmel.env]\n", false},
      {"[mcp_servers.murmelx]\n", false},
      {"# [mcp_servers.murmel]\n", false},
      {"[mcp_servers]\nmurmel = { command = 'x' }\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(codex_text_registered(c.text), c.registered);
  }
}

TEST(CodexConfig, AppendsOurTableAfterAnEmptyLine) {
  const std::string snippet = toml_snippet(kEntry);
  const struct {
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {std::nullopt, snippet},
      {"", snippet},
      {"model = 'o3'", "model = 'o3'\n\n" + snippet},
      {"model = 'o3'\n", "model = 'o3'\n\n" + snippet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.value_or("(missing)"));
    TempDir dir;
    const auto config = dir / ".codex/config.toml";
    if (c.before) write_text(config, *c.before);
    auto result = register_in_codex_config(config, kEntry);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_text(config), c.after);
    EXPECT_EQ((*result)["changed"], true);
    // A backup exists exactly when there was a file beforehand.
    EXPECT_EQ((*result)["backup"].is_null(), !c.before.has_value());
    if (c.before) {
      EXPECT_EQ(read_text(backup_of(*result)), *c.before);
    }
    EXPECT_TRUE(codex_config_registered(config));
  }
}

TEST(CodexConfig, AnExistingTableIsNeverTouched) {
  const std::string snippet = toml_snippet(kEntry);
  const struct {
    std::string text;
    std::string note;
  } cases[] = {
      {"model = 'o3'\n\n" + snippet + "\n\n", "이미 등록되어 있습니다."},
      {"[mcp_servers.murmel]\ncommand = '/d/bin/murmel'\nargs = ['mcp']",
       "이미 등록되어 있습니다."},
      {"[ mcp_servers.murmel ]\ncommand = '/elsewhere/murmel'\nargs = ['mcp']\n",
       "같은 이름의 항목이 이미 있어 바꾸지 않았습니다. 직접 확인하세요."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    const auto config = dir / "config.toml";
    write_text(config, c.text);
    auto result = register_in_codex_config(config, kEntry);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(
        dump_compact(*result),
        dump_compact(
            Json{{"ok", true}, {"changed", false}, {"path", path_text(config)}, {"note", c.note}}));
    EXPECT_EQ(read_text(config), c.text);
    // An untouched file gets no backup.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"config.toml"});
  }

  TempDir dir;
  // Invalid bytes make registration fail, and the file keeps its text.
  write_text(dir / "config.toml", "model = '\xFF'\n");
  EXPECT_FALSE(register_in_codex_config(dir / "config.toml", kEntry));
  EXPECT_EQ(read_text(dir / "config.toml"), "model = '\xFF'\n");
}

}  // namespace
}  // namespace murmel
