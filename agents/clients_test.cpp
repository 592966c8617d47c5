// The agent clients: locations, server entry, snippets, the report and registration.
#include <gtest/gtest.h>

#include <sstream>

#include "agents/agents.h"
#include "common/text.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::read_text;
using testing::run_process;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

Json entry_for(const std::string& command, std::vector<std::string> args = {"mcp"}) {
  return Json{{"command", command}, {"args", args}};
}

// The words a POSIX shell makes of `line`.
std::vector<std::string> shell_words(const std::string& line) {
  auto printed = run_process({"/bin/sh", "-c", "printf '%s\\n' " + line});
  std::vector<std::string> words;
  std::istringstream lines(printed.out);
  for (std::string word; std::getline(lines, word);) words.push_back(word);
  return words;
}

TEST(ServerEntry, NamesTheDataFolderOnlyWhenTheToolWouldNotFindIt) {
  TempDir dir;
  const std::string data = (dir / "data").string();
  ScopedEnv env("MURMEL_DATA_DIR", data);
  const std::string command = data + "/bin/murmel";
  const struct {
    std::string folder;
    Json args;
  } cases[] = {
      {data, {"mcp"}},
      {data + "/", {"mcp"}},  // a trailing separator makes no other folder
      {data + "2", {"mcp", "--data-dir", data + "2"}},
      {(dir / "DATA").string(), {"mcp", "--data-dir", (dir / "DATA").string()}},  // case matters
      {data + "/.", {"mcp", "--data-dir", data + "/."}},  // components compare exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    Json entry = server_entry(c.folder);
    EXPECT_EQ(entry["args"], c.args);
    EXPECT_EQ(entry.begin().key(), "command");
  }
  EXPECT_EQ(server_entry(data)["command"], command);

  // Without the variable the tool finds ~/.local/share/Murmel (HOME is the test's own).
  ScopedEnv unset("MURMEL_DATA_DIR", std::nullopt);
  EXPECT_EQ(server_entry(data)["args"].size(), 3u);
  const auto own = std::filesystem::path(std::getenv("HOME")) / ".local/share/Murmel";
  EXPECT_EQ(server_entry(own)["args"], Json::array({"mcp"}));
}

TEST(Snippets, JsonAndToml) {
  const Json entry = entry_for("/d/bin/murmel", {"mcp", "--data-dir", "/d"});
  EXPECT_EQ(json_snippet(entry),
            "{\n  \"mcpServers\": {\n    \"murmel\": {\n      \"command\": \"/d/bin/murmel\",\n"
            "      \"args\": [\n        \"mcp\",\n        \"--data-dir\",\n        \"/d\"\n"
            "      ]\n    }\n  }\n}");
  EXPECT_EQ(
      toml_snippet(entry),
      "[mcp_servers.murmel]\ncommand = '/d/bin/murmel'\nargs = ['mcp', '--data-dir', '/d']\n");

  const struct {
    std::string text, toml;
  } strings[] = {
      {"/My Data/bin/murmel", "'/My Data/bin/murmel'"}, {"/it's/murmel", "\"/it's/murmel\""},
      {"/it's \"q\" \\x", "\"/it's \\\"q\\\" \\\\x\""}, {"/tab\there", "'/tab\there'"},
      {"/line\nbreak", "\"/line\\u000Abreak\""},  // a literal string cannot hold a line break
  };
  for (const auto& c : strings) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(toml_snippet(entry_for(c.text, {})),
              "[mcp_servers.murmel]\ncommand = " + c.toml + "\nargs = []\n");
  }
}

TEST(Snippets, ClaudeCodeCommandPastesAsExactlyThoseWords) {
  const struct {
    std::string command;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"/home/u/.local/share/Murmel/bin/murmel",
       {"mcp"},
       "claude mcp add --scope user murmel -- /home/u/.local/share/Murmel/bin/murmel mcp"},
      {"/My Data/bin/murmel",
       {"mcp", "--data-dir", "/My Data"},
       "claude mcp add --scope user murmel -- '/My Data/bin/murmel' mcp --data-dir '/My Data'"},
      {"/it's/bin/murmel",
       {"mcp"},
       "claude mcp add --scope user murmel -- '/it'\\''s/bin/murmel' mcp"},
      {"/a\"b/bin/murmel", {"mcp"}, "claude mcp add --scope user murmel -- '/a\"b/bin/murmel' mcp"},
      {"/cost$HOME/bin/murmel",
       {"mcp"},
       "claude mcp add --scope user murmel -- '/cost$HOME/bin/murmel' mcp"},
      {"/x`id`/bin/murmel",
       {"mcp"},
       "claude mcp add --scope user murmel -- '/x`id`/bin/murmel' mcp"},
      {"/데이터/bin/murmel",
       {"mcp"},
       "claude mcp add --scope user murmel -- '/데이터/bin/murmel' mcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string line = claude_code_command(entry_for(c.command, c.args));
    EXPECT_EQ(line, c.line);
    std::vector<std::string> expected = {"claude", "mcp",    "add", "--scope",
                                         "user",   "murmel", "--",  c.command};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(shell_words(line), expected);
  }
}

class ClientLocations : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv env_{{{"HOME", (dir_ / "home").string()},
                  {"XDG_CONFIG_HOME", std::nullopt},
                  {"LOCALAPPDATA", std::nullopt},
                  {"CODEX_HOME", std::nullopt}}};
};

TEST_F(ClientLocations, CursorAndCodex) {
  EXPECT_EQ(cursor_config_path(), dir_ / "home/.cursor/mcp.json");
  EXPECT_EQ(codex_config_path(), dir_ / "home/.codex/config.toml");
  {
    ScopedEnv codex("CODEX_HOME", (dir_ / "codex").string());
    EXPECT_EQ(codex_config_path(), dir_ / "codex/config.toml");
  }
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/home")}) {
    ScopedEnv no_home("HOME", home);
    EXPECT_EQ(cursor_config_path(), std::nullopt);
    EXPECT_EQ(codex_config_path(), std::nullopt);
    EXPECT_EQ(claude_desktop_config_path(), std::nullopt);
  }
}

TEST_F(ClientLocations, ClaudeDesktopChoosesBetweenTwoCandidates) {
  const auto a = dir_ / "home/.config/Claude/claude_desktop_config.json";
  const auto local = dir_ / "local";
  const auto b = local / "Packages/Claude_pzs8sxrjxfjjc/LocalCache/Roaming/Claude/" /
                 "claude_desktop_config.json";
  const struct {
    bool local_set, a_file, b_folder, b_file;
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {false, false, false, false, a}, {false, false, true, true, a},
      {true, false, false, false, a},  {true, true, true, true, a},
      {true, false, true, true, b},    {true, false, true, false, b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.local_set << c.a_file << c.b_folder << c.b_file);
    std::filesystem::remove_all(dir_ / "home");
    std::filesystem::remove_all(local);
    std::filesystem::create_directories(local / "Packages/Other_1");
    if (c.a_file) write_text(a, "{}");
    if (c.b_folder) std::filesystem::create_directories(b.parent_path());
    if (c.b_file) write_text(b, "{}");
    ScopedEnv env("LOCALAPPDATA", c.local_set ? std::optional(local.string()) : std::nullopt);
    EXPECT_EQ(claude_desktop_config_path(), c.expected);
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir_ / "xdg").string());
  EXPECT_EQ(claude_desktop_config_path(), dir_ / "xdg/Claude/claude_desktop_config.json");
}

class Registration : public ::testing::Test {
 protected:
  TempDir home_;
  TempDir data_;
  ScopedEnv env_{{{"HOME", home_.path().string()},
                  {"MURMEL_DATA_DIR", data_.path().string()},
                  {"XDG_CONFIG_HOME", std::nullopt},
                  {"LOCALAPPDATA", std::nullopt},
                  {"CODEX_HOME", std::nullopt}}};
};

TEST_F(Registration, WithoutAnInstalledToolNeedsAnImage) {
  auto refused = register_agent(data_.path(), "cursor", std::nullopt);
  ASSERT_FALSE(refused);
  // The build names its own tool file.
  EXPECT_EQ(refused.error(), "murmel을 찾지 못했습니다. 먼저 'CLI 설치'를 누르세요.");
  EXPECT_FALSE(std::filesystem::exists(home_ / ".cursor"));

  // With one the tool is installed first, onto the PATH as well.
  auto registered = register_agent(data_.path(), "cursor", "image");
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_EQ(read_text(installed_tool_path(data_.path())), "image");
  EXPECT_NE(read_text(home_ / ".profile").find(data_.path().string() + "/bin"), std::string::npos);
  EXPECT_EQ(read_text(home_ / ".cursor/mcp.json"), json_snippet(server_entry(data_.path())) + "\n");
}

TEST_F(Registration, ByClient) {
  write_text(installed_tool_path(data_.path()), "tool");
  const struct {
    std::string id;
    std::optional<std::filesystem::path> config;
    std::string error;
  } cases[] = {
      {"claude_desktop", home_ / ".config/Claude/claude_desktop_config.json", ""},
      {"cursor", home_ / ".cursor/mcp.json", ""},
      {"codex", home_ / ".codex/config.toml", ""},
      {"claude_code", std::nullopt, "자동 등록을 지원하지 않는 클라이언트입니다."},
      {"", std::nullopt, "자동 등록을 지원하지 않는 클라이언트입니다."},
      {"CURSOR", std::nullopt, "자동 등록을 지원하지 않는 클라이언트입니다."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto result = register_agent(data_.path(), c.id, std::nullopt);
    if (!c.config) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["ok"], true);
    EXPECT_EQ((*result)["changed"], true);
    EXPECT_EQ((*result)["path"], c.config->string());
    EXPECT_TRUE((*result)["backup"].is_null());
    EXPECT_EQ(register_agent(data_.path(), c.id, std::nullopt).value_or(Json())["changed"], false);
  }
  EXPECT_EQ(read_text(home_ / ".codex/config.toml"), toml_snippet(server_entry(data_.path())));
}

TEST_F(Registration, NoLocationNoRegistration) {
  write_text(installed_tool_path(data_.path()), "tool");
  ScopedEnv no_home("HOME", std::nullopt);
  const std::pair<std::string, std::string> cases[] = {
      {"claude_desktop", "Claude Desktop 설정 위치를 찾지 못했습니다."},
      {"cursor", "Cursor 설정 위치를 찾지 못했습니다."},
      {"codex", "Codex 설정 위치를 찾지 못했습니다."},
  };
  for (const auto& [id, message] : cases) {
    auto result = register_agent(data_.path(), id, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), message);
  }
}

TEST_F(Registration, TheReportFollowsWhatIsInstalledAndRegistered) {
  const auto data = data_.path().string();
  Json report = agents_report(data_.path(), false);
  Json expected = {
      {"ok", true},
      {"cli",
       {{"path", data + "/bin/murmel"},
        {"installed", false},
        {"on_path", false},
        {"available", false},
        {"bin_dir", data + "/bin"}}},
      {"clients",
       {{{"id", "claude_desktop"},
         {"name", "Claude Desktop"},
         {"config", home_.path().string() + "/.config/Claude/claude_desktop_config.json"},
         {"exists", false},
         {"registered", false},
         {"snippet", json_snippet(server_entry(data_.path()))},
         {"auto", true}},
        {{"id", "cursor"},
         {"name", "Cursor"},
         {"config", home_.path().string() + "/.cursor/mcp.json"},
         {"exists", false},
         {"registered", false},
         {"snippet", json_snippet(server_entry(data_.path()))},
         {"auto", true}},
        {{"id", "codex"},
         {"name", "Codex"},
         {"config", home_.path().string() + "/.codex/config.toml"},
         {"exists", false},
         {"registered", false},
         {"snippet", toml_snippet(server_entry(data_.path()))},
         {"auto", true}},
        {{"id", "claude_code"},
         {"name", "Claude Code"},
         {"config", nullptr},
         {"exists", false},
         {"registered", false},
         {"snippet", "claude mcp add --scope user murmel -- " + data + "/bin/murmel mcp"},
         {"auto", false},
         {"note", "터미널에 붙여 넣어 실행하세요."}}}}};
  EXPECT_EQ(dump_pretty(report), dump_pretty(expected));
  EXPECT_EQ(agents_report(data_.path(), true)["cli"]["available"], true);

  ASSERT_TRUE(install_tool(data_.path(), "tool", true));
  // Cursor's file exists but holds another server only; Codex's names ours.
  write_text(home_ / ".cursor/mcp.json", "{\"mcpServers\": {\"other\": {}}}");
  write_text(home_ / ".codex/config.toml", "[ mcp_servers.\"murmel\" ]\n");
  ASSERT_TRUE(register_agent(data_.path(), "claude_desktop", std::nullopt));
  report = agents_report(data_.path(), false);
  EXPECT_EQ(report["cli"]["installed"], true);
  EXPECT_EQ(report["cli"]["on_path"], true);
  EXPECT_EQ(report["cli"]["available"], true);
  const std::pair<bool, bool> exists_registered[] = {
      {true, true}, {true, false}, {true, true}, {false, false}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(report["clients"][i]["id"].get<std::string>());
    EXPECT_EQ(report["clients"][i]["exists"], exists_registered[i].first);
    EXPECT_EQ(report["clients"][i]["registered"], exists_registered[i].second);
  }

  // A configuration that cannot be read as an object is not registered, and the report still
  // answers.
  write_text(home_ / ".config/Claude/claude_desktop_config.json", "{ broken");
  EXPECT_EQ(agents_report(data_.path(), false)["clients"][0]["registered"], false);
}

}  // namespace
}  // namespace murmel
