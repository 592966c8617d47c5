// The agent clients: locations, server entry, snippets, the report and registration.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#endif

#include <sstream>

#include "agents/agents.h"
#include "agents/user_path_sandbox.h"
#include "common/text.h"
#include "platform/env.h"
#include "platform/names.h"
#include "platform/user_path.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::UserPathSandbox;
using testing::write_text;

// Builds an entry shaped like server_entry's, so the snippet functions can be fed any command and
// arguments; the arguments default to the single word "mcp".
Json entry_for(const std::string& command, std::vector<std::string> args = {"mcp"}) {
  return Json{{"command", command}, {"args", args}};
}

#ifdef _WIN32
// The words that Windows programs (CommandLineToArgvW, the C runtime) make of `line`.
std::vector<std::string> shell_words(const std::string& line) {
  std::vector<std::string> words;
  int count = 0;
  // The whole line is parsed, so the first word is "claude"; a parse failure leaves the list
  // empty, and the comparison in the test then fails.
  wchar_t** args = CommandLineToArgvW(path_from_text(line).c_str(), &count);
  if (args == nullptr) return words;
  for (int i = 0; i < count; ++i) words.push_back(path_text(std::filesystem::path(args[i])));
  // The array that CommandLineToArgvW allocates is freed with LocalFree.
  LocalFree(args);
  return words;
}
#else
// The words a POSIX shell makes of `line`.
std::vector<std::string> shell_words(const std::string& line) {
  // The line is appended unquoted to printf's arguments, so the shell itself splits it and removes
  // the quotes; each resulting word is printed on its own line.
  auto printed = testing::run_process({"/bin/sh", "-c", "printf '%s\\n' " + line});
  std::vector<std::string> words;
  std::istringstream lines(printed.out);
  for (std::string word; std::getline(lines, word);) words.push_back(word);
  return words;
}
#endif

// This system's name of the program file `stem` ("murmel" is murmel.exe on Windows).
std::string program(const std::string& stem) {
  return platform::executable_file_name(stem);
}

TEST(ServerEntry, NamesTheDataFolderOnlyWhenTheToolWouldNotFindIt) {
  TempDir dir;
  const std::string data = path_text(dir / "data");
  // "/" made preferred is "\" on Windows and "/" elsewhere, so the cases add a trailing separator
  // the way the platform writes one.
  const std::string separator = path_text(std::filesystem::path("/").make_preferred());
  // With MURMEL_DATA_DIR naming `data`, the tool's own folder is `data`, so only that folder needs
  // no --data-dir.
  ScopedEnv env("MURMEL_DATA_DIR", data);
  const std::string command = path_text(dir / "data" / "bin" / program("murmel"));
  const struct {
    std::string folder;
    Json args;
  } cases[] = {
      {data, {"mcp"}},
      {data + separator, {"mcp"}},  // a trailing separator makes no other folder
      {data + "2", {"mcp", "--data-dir", data + "2"}},
      {path_text(dir / "DATA"), {"mcp", "--data-dir", path_text(dir / "DATA")}},  // case matters
      {data + separator + ".", {"mcp", "--data-dir", data + separator + "."}},    // exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    Json entry = server_entry(path_from_text(c.folder));
    EXPECT_EQ(entry["args"], c.args);
    // The entry is expected to start with "command", the order in which server_entry builds it.
    EXPECT_EQ(entry.begin().key(), "command");
  }
  EXPECT_EQ(server_entry(path_from_text(data))["command"], command);

  // Without the variable the tool finds its default folder (in the test's own home):
  // ~/.local/share/Murmel, on Windows %LOCALAPPDATA%\Murmel.
  ScopedEnv unset("MURMEL_DATA_DIR", std::nullopt);
  // With the variable unset, the tool's own folder lies in the test's home, so `data` differs and
  // the three arguments mcp, --data-dir and the folder appear.
  EXPECT_EQ(server_entry(path_from_text(data))["args"].size(), 3u);
#ifdef _WIN32
  const auto own = path_from_text(*platform::env_text("LOCALAPPDATA")) / "Murmel";
#else
  const auto own = path_from_text(*platform::env_text("HOME")) / ".local/share/Murmel";
#endif
  // Naming the default folder explicitly gives just ["mcp"].
  EXPECT_EQ(server_entry(own)["args"], Json::array({"mcp"}));
}

TEST(Snippets, JsonAndToml) {
  const Json entry = entry_for("/d/bin/murmel", {"mcp", "--data-dir", "/d"});
  // Two-space indentation, keys in insertion order and no final line break.
  EXPECT_EQ(json_snippet(entry),
            "{\n  \"mcpServers\": {\n    \"murmel\": {\n      \"command\": \"/d/bin/murmel\",\n"
            "      \"args\": [\n        \"mcp\",\n        \"--data-dir\",\n        \"/d\"\n"
            "      ]\n    }\n  }\n}");
  // With no apostrophe or control character, every text becomes a TOML literal string.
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
    // Empty arguments give "args = []".
    EXPECT_EQ(toml_snippet(entry_for(c.text, {})),
              "[mcp_servers.murmel]\ncommand = " + c.toml + "\nargs = []\n");
  }
}

// Each case checks the exact text and also that splitting it the way the platform does gives back
// the very same words.
TEST(Snippets, ClaudeCodeCommandPastesAsExactlyThoseWords) {
  const struct {
    std::string command;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
#ifdef _WIN32
      // A word is quoted when it holds a blank, for the splitting of Windows programs.
      {"C:\\Users\\u\\AppData\\Local\\Murmel\\bin\\murmel.exe",
       {"mcp"},
       "claude mcp add --scope user murmel -- "
       "C:\\Users\\u\\AppData\\Local\\Murmel\\bin\\murmel.exe mcp"},
      {"D:\\My Data\\bin\\murmel.exe",
       {"mcp", "--data-dir", "D:\\My Data"},
       "claude mcp add --scope user murmel -- \"D:\\My Data\\bin\\murmel.exe\" mcp --data-dir "
       "\"D:\\My Data\""},
      {"D:\\it's\\bin\\murmel.exe",
       {"mcp"},
       "claude mcp add --scope user murmel -- D:\\it's\\bin\\murmel.exe mcp"},
      {"D:\\데이터 폴더\\bin\\murmel.exe",
       {"mcp"},
       "claude mcp add --scope user murmel -- \"D:\\데이터 폴더\\bin\\murmel.exe\" mcp"},
      // The separator before the closing quote is doubled, or it would escape the quote.
      {"D:\\bin\\murmel.exe",
       {"mcp", "--data-dir", "D:\\My Data\\"},
       "claude mcp add --scope user murmel -- D:\\bin\\murmel.exe mcp --data-dir "
       "\"D:\\My Data\\\\\""},
#else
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
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string line = claude_code_command(entry_for(c.command, c.args));
    EXPECT_EQ(line, c.line);
    // The words the shell must hand to claude: the fixed prefix, then the command and its
    // arguments unchanged.
    std::vector<std::string> expected = {"claude", "mcp",    "add", "--scope",
                                         "user",   "murmel", "--",  c.command};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    // A round trip through a real parser catches quoting that looks right but splits or expands
    // differently.
    EXPECT_EQ(shell_words(line), expected);
  }
}

// Each test points every variable the locations are made of into its own folder.
class ClientLocations : public ::testing::Test {
 protected:
  // Every variable the locations read is set into this folder or removed, so the machine's own
  // settings cannot leak into the answers.
  TempDir dir_;
  const std::filesystem::path home_ = dir_ / "home";
#ifdef _WIN32
  const std::filesystem::path roaming_ = dir_ / "roaming";
  const char* home_variable_ = "USERPROFILE";
  ScopedEnv env_{
      { {"USERPROFILE", path_text(home_)},
        {"APPDATA", path_text(roaming_)},
        {"LOCALAPPDATA", std::nullopt},
        { "CODEX_HOME",
          std::nullopt } }};
#else
  // With XDG_CONFIG_HOME removed, the settings folder falls back to ~/.config.
  const std::filesystem::path roaming_ = home_ / ".config";
  const char* home_variable_ = "HOME";
  ScopedEnv env_{{{"HOME", path_text(home_)},
                  {"XDG_CONFIG_HOME", std::nullopt},
                  {"LOCALAPPDATA", std::nullopt},
                  {"CODEX_HOME", std::nullopt}}};
#endif
};

TEST_F(ClientLocations, CursorAndCodex) {
  EXPECT_EQ(cursor_config_path(), home_ / ".cursor" / "mcp.json");
  EXPECT_EQ(codex_config_path(), home_ / ".codex" / "config.toml");
  {
    // Scoped to the block; afterwards CODEX_HOME is unset again.
    ScopedEnv codex("CODEX_HOME", path_text(dir_ / "codex"));
    EXPECT_EQ(codex_config_path(), dir_ / "codex" / "config.toml");
  }
  // An unset, an empty and a relative home all give no location, so neither Cursor nor Codex lands
  // in the working folder.
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/home")}) {
    ScopedEnv no_home(home_variable_, home);
    EXPECT_EQ(cursor_config_path(), std::nullopt);
    EXPECT_EQ(codex_config_path(), std::nullopt);
  }
}

TEST_F(ClientLocations, ClaudeDesktopChoosesBetweenTwoCandidates) {
  const auto a = roaming_ / "Claude" / "claude_desktop_config.json";
  const auto local = dir_ / "local";
  const auto b = local / "Packages" / "Claude_pzs8sxrjxfjjc" / "LocalCache" / "Roaming" / "Claude" /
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
    // Each case starts from empty folders; the Other_1 entry checks that a package whose name does
    // not begin with "Claude_" is skipped.
    std::filesystem::remove_all(roaming_);
    std::filesystem::remove_all(local);
    std::filesystem::create_directories(local / "Packages" / "Other_1");
    if (c.a_file) write_text(a, "{}");
    if (c.b_folder) std::filesystem::create_directories(b.parent_path());
    if (c.b_file) write_text(b, "{}");
    ScopedEnv env("LOCALAPPDATA", c.local_set ? std::optional(path_text(local)) : std::nullopt);
    EXPECT_EQ(claude_desktop_config_path(), c.expected);
  }
  // A "Claude_" entry that is a file leads nowhere: its folder does not exist.
  std::filesystem::remove_all(local);
  // A Claude_ entry that is a plain file cannot contain B's folder, so neither check on B
  // succeeds.
  write_text(local / "Packages" / "Claude_file", "");
  ScopedEnv env("LOCALAPPDATA", path_text(local));
  EXPECT_EQ(claude_desktop_config_path(), a);

#ifdef _WIN32
  // Without APPDATA only the Store package's folder is left.
  ScopedEnv no_roaming("APPDATA", std::nullopt);
  EXPECT_EQ(claude_desktop_config_path(), std::nullopt);
  std::filesystem::remove_all(local);
  // Creating B's folder also recreates the Packages entry it lies in, so B is found and chosen.
  std::filesystem::create_directories(b.parent_path());
  EXPECT_EQ(claude_desktop_config_path(), b);
#else
  // XDG_CONFIG_HOME replaces ~/.config as the settings folder.
  ScopedEnv xdg("XDG_CONFIG_HOME", path_text(dir_ / "xdg"));
  EXPECT_EQ(claude_desktop_config_path(), dir_ / "xdg/Claude/claude_desktop_config.json");
  // With neither variable set there is no settings folder, and LOCALAPPDATA is still unset, so
  // there is no location at all.
  ScopedEnv no_config({{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(claude_desktop_config_path(), std::nullopt);
#endif
}

class Registration : public ::testing::Test {
 protected:
  // Home and data folders are separate; MURMEL_DATA_DIR names the data folder, so the server
  // entries here carry only "mcp".
  TempDir home_;
  TempDir data_;
#ifdef _WIN32
  const std::filesystem::path roaming_ = home_ / "AppData" / "Roaming";
  ScopedEnv env_{
      { {"USERPROFILE", path_text(home_.path())},
        {"APPDATA", path_text(roaming_)},
        {"MURMEL_DATA_DIR", path_text(data_.path())},
        {"LOCALAPPDATA", std::nullopt},
        { "CODEX_HOME",
          std::nullopt } }};
#else
  const std::filesystem::path roaming_ = home_ / ".config";
  ScopedEnv env_{{{"HOME", path_text(home_.path())},
                  {"MURMEL_DATA_DIR", path_text(data_.path())},
                  {"XDG_CONFIG_HOME", std::nullopt},
                  {"LOCALAPPDATA", std::nullopt},
                  {"CODEX_HOME", std::nullopt}}};
#endif
  // Registering may install the tool, and that puts it on the user PATH.
  UserPathSandbox user_path_;
  // The locations the clients are expected to use under this fixture's home.
  const std::filesystem::path claude_desktop_ = roaming_ / "Claude" / "claude_desktop_config.json";
  const std::filesystem::path cursor_ = home_ / ".cursor" / "mcp.json";
  const std::filesystem::path codex_ = home_ / ".codex" / "config.toml";
};

TEST_F(Registration, WithoutAnInstalledToolNeedsAnImage) {
  // With no tool and no image, registration is refused before any configuration is touched, as the
  // check on .cursor shows.
  auto refused = register_agent(data_.path(), "cursor", std::nullopt);
  ASSERT_FALSE(refused);
  // The build names its own tool file.
#ifdef _WIN32
  EXPECT_EQ(refused.error(), "murmel.exe를 찾지 못했습니다. 먼저 'CLI 설치'를 누르세요.");
#else
  EXPECT_EQ(refused.error(), "murmel을 찾지 못했습니다. 먼저 'CLI 설치'를 누르세요.");
#endif
  EXPECT_FALSE(std::filesystem::exists(home_ / ".cursor"));

  // With one the tool is installed first, onto the PATH as well.
  auto registered = register_agent(data_.path(), "cursor", "image");
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_EQ(read_text(installed_tool_path(data_.path())), "image");
  const auto user_path = platform::read_user_path();
  ASSERT_TRUE(user_path) << user_path.error();
  EXPECT_TRUE(platform::path_list_contains(*user_path, data_.path() / "bin")) << *user_path;
  // The new file holds the JSON snippet followed by a final line break.
  EXPECT_EQ(read_text(cursor_), json_snippet(server_entry(data_.path())) + "\n");
}

TEST_F(Registration, ByClient) {
  write_text(installed_tool_path(data_.path()), "tool");
  const struct {
    std::string id;
    std::optional<std::filesystem::path> config;
    std::string error;
  } cases[] = {
      {"claude_desktop", claude_desktop_, ""},
      {"cursor", cursor_, ""},
      {"codex", codex_, ""},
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
    EXPECT_EQ((*result)["path"], path_text(*c.config));
    // No file existed before, so there was nothing to back up.
    EXPECT_TRUE((*result)["backup"].is_null());
    // Registering the same client again changes nothing.
    EXPECT_EQ(register_agent(data_.path(), c.id, std::nullopt).value_or(Json())["changed"], false);
  }
  // A Codex file created from nothing holds exactly the TOML snippet.
  EXPECT_EQ(read_text(codex_), toml_snippet(server_entry(data_.path())));
}

TEST_F(Registration, NoLocationNoRegistration) {
  write_text(installed_tool_path(data_.path()), "tool");
#ifdef _WIN32
  // On Windows both variables go: Claude Desktop needs APPDATA, and Cursor and Codex need
  // USERPROFILE.
  ScopedEnv no_home({{"USERPROFILE", std::nullopt}, {"APPDATA", std::nullopt}});
#else
  ScopedEnv no_home("HOME", std::nullopt);
#endif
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
  const std::string tool = path_text(data_.path() / "bin" / program("murmel"));
  // Before installation, with no image, "available" is false; the Claude Code line expects the
  // tool path to need no quoting.
  Json report = agents_report(data_.path(), false);
  Json expected = {{"ok", true},
                   {"cli",
                    {{"path", tool},
                     {"installed", false},
                     {"on_path", false},
                     {"available", false},
                     {"bin_dir", path_text(data_.path() / "bin")}}},
                   {"clients",
                    {{{"id", "claude_desktop"},
                      {"name", "Claude Desktop"},
                      {"config", path_text(claude_desktop_)},
                      {"exists", false},
                      {"registered", false},
                      {"snippet", json_snippet(server_entry(data_.path()))},
                      {"auto", true}},
                     {{"id", "cursor"},
                      {"name", "Cursor"},
                      {"config", path_text(cursor_)},
                      {"exists", false},
                      {"registered", false},
                      {"snippet", json_snippet(server_entry(data_.path()))},
                      {"auto", true}},
                     {{"id", "codex"},
                      {"name", "Codex"},
                      {"config", path_text(codex_)},
                      {"exists", false},
                      {"registered", false},
                      {"snippet", toml_snippet(server_entry(data_.path()))},
                      {"auto", true}},
                     {{"id", "claude_code"},
                      {"name", "Claude Code"},
                      {"config", nullptr},
                      {"exists", false},
                      {"registered", false},
                      {"snippet", "claude mcp add --scope user murmel -- " + tool + " mcp"},
                      {"auto", false},
                      {"note", "터미널에 붙여 넣어 실행하세요."}}}}};
  // The dumped texts are compared, so the order of keys must match as well as the values.
  EXPECT_EQ(dump_pretty(report), dump_pretty(expected));
  EXPECT_EQ(agents_report(data_.path(), true)["cli"]["available"], true);

  // Installing puts the bin folder on the sandboxed user PATH, which makes "on_path" true below.
  ASSERT_TRUE(install_tool(data_.path(), "tool", true));
  // Cursor's file exists but holds another server only; Codex's names ours.
  write_text(cursor_, "{\"mcpServers\": {\"other\": {}}}");
  // A table header with spaces and a quoted key is expected to count as our registration.
  write_text(codex_, "[ mcp_servers.\"murmel\" ]\n");
  // Registering creates Claude Desktop's file, so that client both exists and is registered.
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
  write_text(claude_desktop_, "{ broken");
  // An unreadable file only makes "registered" false; the report is still produced.
  EXPECT_EQ(agents_report(data_.path(), false)["clients"][0]["registered"], false);
}

}  // namespace
}  // namespace murmel
