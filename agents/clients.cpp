// The agent clients: where each keeps its configuration, what it is told, and registration.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "agents/agents.h"
#include "agents/config_file.h"
#include "common/text.h"
#include "platform/env.h"
#include "platform/names.h"
#include "platform/paths.h"
#include "platform/user_path.h"

namespace murmel {
namespace {

using platform::env_folder;

// The folder of the user's application settings that Claude Desktop keeps its own folder in:
// %APPDATA% on Windows; elsewhere the XDG configuration folder ($XDG_CONFIG_HOME, else
// ~/.config).
std::optional<std::filesystem::path> roaming_settings_folder() {
#ifdef _WIN32
  // On Windows there is no fallback: without APPDATA this answers nullopt, and
  // claude_desktop_config_path is then left with the Store package candidate alone.
  return env_folder("APPDATA");
#else
  // $XDG_CONFIG_HOME takes precedence; ~/.config is used only when env_folder yields nothing for
  // it.
  if (auto xdg = env_folder("XDG_CONFIG_HOME")) return xdg;
  if (auto home = platform::home_folder()) return *home / ".config";
  return std::nullopt;
#endif
}

// The error_code overload reports any failure, such as a denied permission, as "does not exist",
// so the report and the location choice never throw.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The components of `path`, without the empty one a trailing separator leaves. Where '/' and
// '\' are both separators (Windows), either one is the same root.
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  // make_preferred turns '/' into '\' on Windows, so "C:/x" and "C:\x" split into the same
  // components; elsewhere the path is unchanged.
  std::filesystem::path preferred = path;
  preferred.make_preferred();
  for (const auto& part : preferred) {
    // Iterating a path with a trailing separator yields a final empty element; skipping it makes
    // "/t/data/" equal "/t/data", while "." and letter case still count as written.
    if (!part.empty()) out.push_back(path_text(part));
  }
  return out;
}

// `text` as a TOML string: a literal string between apostrophes when it can be one, else a basic
// string with backslashes, quotation marks and control characters escaped.
std::string toml_string(std::string_view text) {
  // TOML literal strings cannot hold an apostrophe or a control character other than tab, so
  // either one forces the basic form; e.g. "/it's/murmel" becomes "\"/it's/murmel\"".
  bool literal = text.find('\'') == std::string_view::npos;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) literal = false;
  }
  if (literal) return "'" + std::string(text) + "'";
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// A missing or non-array "args" gives no words, and non-string items are dropped, so snippets made
// from a malformed entry just carry fewer arguments.
std::vector<std::string> entry_args(const Json& entry) {
  std::vector<std::string> args;
  if (auto it = entry.find("args"); it != entry.end() && it->is_array()) {
    for (const Json& arg : *it) {
      if (arg.is_string()) args.push_back(arg.get<std::string>());
    }
  }
  return args;
}

// A missing or non-string command becomes the empty text, which the TOML snippet writes as ''.
std::string entry_command(const Json& entry) {
  auto it = entry.find("command");
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json path_or_null(const std::optional<std::filesystem::path>& path) {
  return path ? Json(path_text(*path)) : Json(nullptr);
}

// "auto" says the location is known, so register_agent can write to it; with no location "config"
// is null and "exists" is false.
Json client_object(std::string_view id, std::string_view name,
                   const std::optional<std::filesystem::path>& config, bool registered,
                   std::string snippet) {
  return Json{{"id", id},
              {"name", name},
              {"config", path_or_null(config)},
              {"exists", config && file_exists(*config)},
              {"registered", registered},
              {"snippet", std::move(snippet)},
              {"auto", config.has_value()}};
}

}  // namespace

std::optional<std::filesystem::path> claude_desktop_config_path() {
  const std::filesystem::path relative =
      std::filesystem::path("Claude") / "claude_desktop_config.json";
  std::optional<std::filesystem::path> a;
  if (auto roaming = roaming_settings_folder()) a = *roaming / relative;
  std::optional<std::filesystem::path> b;
  if (auto local = platform::local_app_data()) {
    std::error_code ec;
    // The error_code form ends the loop on a missing or unreadable Packages folder instead of
    // throwing; the first matching entry in iteration order wins.
    for (std::filesystem::directory_iterator it(*local / "Packages", ec), end; !ec && it != end;
         it.increment(ec)) {
      // Only the name is matched, so a file named Claude_… also yields a candidate, but its folder
      // never exists and the checks below then fall back to A.
      if (path_text(it->path().filename()).starts_with("Claude_")) {
        b = it->path() / "LocalCache" / "Roaming" / relative;
        break;
      }
    }
  }
  if (a && file_exists(*a)) return a;
  if (b && file_exists(*b)) return b;
  std::error_code ec;
  // B's folder without its file still chooses B, since the package's Claude folder is already
  // there.
  if (b && std::filesystem::is_directory(b->parent_path(), ec)) return b;
  // A is nullopt when no settings folder is known, so the whole answer is then nullopt.
  return a;
}

std::optional<std::filesystem::path> cursor_config_path() {
  if (auto home = platform::home_folder()) return *home / ".cursor" / "mcp.json";
  return std::nullopt;
}

std::optional<std::filesystem::path> codex_config_path() {
  if (auto codex_home = env_folder("CODEX_HOME")) return *codex_home / "config.toml";
  if (auto home = platform::home_folder()) return *home / ".codex" / "config.toml";
  return std::nullopt;
}

Json server_entry(const std::filesystem::path& data_folder) {
  Json args = Json::array({"mcp"});
  // The folder the tool would pick by itself, made absolute; the test shows that with
  // MURMEL_DATA_DIR=/t/data, "/t/data/" needs no --data-dir but "/t/DATA" and "/t/data/." do.
  const auto own = platform::make_absolute(platform::default_data_folder());
  if (components(data_folder) != components(own)) {
    args.push_back("--data-dir");
    // The folder is written as given, not normalised, so the agent receives the same text it was
    // compared by.
    args.push_back(path_text(data_folder));
  }
  return Json{{"command", path_text(installed_tool_path(data_folder))}, {"args", std::move(args)}};
}

std::string json_snippet(const Json& entry) {
  Json servers = Json::object();
  servers[std::string(kServerName)] = entry;
  Json snippet = Json::object();
  snippet["mcpServers"] = std::move(servers);
  return dump_pretty(snippet);
}

std::string toml_snippet(const Json& entry) {
  std::string args;
  for (const std::string& arg : entry_args(entry)) {
    // Items are joined with ", ", giving e.g. args = ['mcp', '--data-dir', '/d'].
    if (!args.empty()) args += ", ";
    args += toml_string(arg);
  }
  return "[mcp_servers." + std::string(kServerName) +
         "]\ncommand = " + toml_string(entry_command(entry)) + "\nargs = [" + args + "]\n";
}

std::string claude_code_command(const Json& entry) {
  std::string command = "claude mcp add --scope user " + std::string(kServerName) + " -- " +
                        platform::shell_quote(entry_command(entry));
  for (const std::string& arg : entry_args(entry)) command += " " + platform::shell_quote(arg);
  return command;
}

Json agents_report(const std::filesystem::path& data_folder, bool image_available) {
  const std::filesystem::path tool = installed_tool_path(data_folder);
  const std::filesystem::path bin = tool_bin_folder(data_folder);
  const bool installed = file_exists(tool);
  auto user_path = platform::read_user_path();
  // A failing read of the user PATH counts as "not on PATH", which keeps the report from ever
  // failing.
  const bool on_path = user_path && user_path_contains(*user_path, bin);

  const Json entry = server_entry(data_folder);
  // Claude Desktop and Cursor are given the same JSON snippet; only Codex gets TOML.
  const std::string json = json_snippet(entry);
  const auto claude_desktop = claude_desktop_config_path();
  const auto cursor = cursor_config_path();
  const auto codex = codex_config_path();

  Json clients = Json::array();
  clients.push_back(client_object("claude_desktop", "Claude Desktop", claude_desktop,
                                  claude_desktop && json_config_registered(*claude_desktop), json));
  clients.push_back(
      client_object("cursor", "Cursor", cursor, cursor && json_config_registered(*cursor), json));
  clients.push_back(client_object("codex", "Codex", codex, codex && codex_config_registered(*codex),
                                  toml_snippet(entry)));
  Json claude_code =
      client_object("claude_code", "Claude Code", std::nullopt, false, claude_code_command(entry));
  claude_code["note"] = "터미널에 붙여 넣어 실행하세요.";
  clients.push_back(std::move(claude_code));

  return Json{{"ok", true},
              {"cli",
               {{"path", path_text(tool)},
                {"installed", installed},
                {"on_path", on_path},
                {"available", image_available || installed},
                {"bin_dir", path_text(bin)}}},
              {"clients", std::move(clients)}};
}

Result<Json> register_agent(const std::filesystem::path& data_folder, std::string_view client_id,
                            std::optional<std::string_view> image) {
  // Only the installed file's presence is checked, not its bytes, so an existing file is used as
  // it is.
  if (!file_exists(installed_tool_path(data_folder))) {
    if (!image) {
      return error(std::string(platform::program_names().tool_object) +
                   " 찾지 못했습니다. 먼저 'CLI 설치'를 누르세요.");
    }
    // An installation failure ends registration before any client configuration is touched.
    MURMEL_RETURN_IF_ERROR(install_tool(data_folder, *image, true));
  }
  const Json entry = server_entry(data_folder);
  // Ids are compared exactly, so "CURSOR", "" and "claude_code" all reach the final error.
  if (client_id == "claude_desktop" || client_id == "cursor") {
    const bool desktop = client_id == "claude_desktop";
    auto config = desktop ? claude_desktop_config_path() : cursor_config_path();
    if (!config) {
      return error(desktop ? "Claude Desktop 설정 위치를 찾지 못했습니다."
                           : "Cursor 설정 위치를 찾지 못했습니다.");
    }
    return register_in_json_config(*config, entry);
  }
  if (client_id == "codex") {
    auto config = codex_config_path();
    if (!config) return error("Codex 설정 위치를 찾지 못했습니다.");
    return register_in_codex_config(*config, entry);
  }
  return error("자동 등록을 지원하지 않는 클라이언트입니다.");
}

}  // namespace murmel
