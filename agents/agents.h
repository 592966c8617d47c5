#pragma once
// Agent linking and tool installation, shared by the app (its agents endpoints) and the tool
// (`murmel install`).
//
// Installs the murmel tool into the data folder and puts its folder on the user PATH, tells which
// agent clients could start the tool's MCP server and whether they already do, and on request
// writes the server's entry into the configuration of Claude Desktop, Cursor or Codex. For Claude
// Code it only prepares a command for the user to paste.
//
// Every configuration edit is conservative: a file that cannot be understood is left untouched
// with a Korean message; an existing file is backed up before it changes (a backup never
// overwrites another); files are replaced atomically and keep their permissions; a configuration
// that is a symbolic link stays one. Nothing here ever removes a registration.
//
// Errors are texts shown to the user as they stand. The operations run on the calling thread,
// take no locks and keep nothing in memory between calls.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace murmel {

// The key under which the MCP server is registered with every client.
inline constexpr std::string_view kServerName = "murmel";

// <data>/bin: the installed tool's folder, which goes on the user PATH.
std::filesystem::path tool_bin_folder(const std::filesystem::path& data_folder);
// <data>/bin/murmel (Windows: <data>\bin\murmel.exe).
std::filesystem::path installed_tool_path(const std::filesystem::path& data_folder);

// Installs `image` (the tool's executable bytes) as <data>/bin/murmel, owner-only (0700; Windows:
// an access list of the user's own), and, when `add_to_path`, puts the bin folder on the user PATH
// (platform/user_path.h). An installed file with the same bytes is left alone. A running copy is
// moved aside to murmel.old-{unix seconds} (Windows: murmel.old-{unix seconds}.exe) and removed by
// the first installation after it has ended. Answers the installation report:
// {"ok": true, "path", "copied", "path_added", "on_path", "hint"}. Work done before a failing
// step stays; the next installation repairs it.
Result<Json> install_tool(const std::filesystem::path& data_folder, std::string_view image,
                          bool add_to_path);

// Whether the user PATH `list` (platform::read_user_path) names `folder`, by the rule of
// platform::path_list_contains; on Windows also once its %NAME% references are filled in from this
// process's environment (a reference to a variable that is not set stays as written), so that an
// entry such as %LOCALAPPDATA%\Murmel\bin counts. Installation and the report both ask this.
bool user_path_contains(std::string_view list, const std::filesystem::path& folder);

// {"ok": true, "cli": {"path", "installed", "on_path", "available", "bin_dir"}, "clients": [...]}
// with one object per client, in the order claude_desktop, cursor, codex, claude_code:
// {"id", "name", "config", "exists", "registered", "snippet", "auto"} (claude_code adds "note").
// `image_available`: whether the caller could install the tool. Never fails.
Json agents_report(const std::filesystem::path& data_folder, bool image_available);

// Registers the MCP server with the client `client_id` ("claude_desktop", "cursor" or "codex").
// When the tool is not installed yet it is installed first from `image` (PATH included); without
// an image that is an error. Answers {"ok": true, "changed": false, "path"[, "note"]} when
// nothing had to change, else {"ok": true, "changed": true, ["replaced",] "path", "backup"}.
Result<Json> register_agent(const std::filesystem::path& data_folder, std::string_view client_id,
                            std::optional<std::string_view> image);

// How an agent starts the MCP server: {"command": <installed tool>, "args": ["mcp"]}, or with
// "--data-dir" and the folder appended when `data_folder` is not the folder the tool finds by
// itself (compared component by component, exactly).
Json server_entry(const std::filesystem::path& data_folder);

// What the user may copy, made from a server entry:
// {"mcpServers": {"murmel": entry}}, two-space indented, no final line break.
std::string json_snippet(const Json& entry);
// "[mcp_servers.murmel]\ncommand = …\nargs = […]\n" with each text as a TOML string.
std::string toml_snippet(const Json& entry);
// "claude mcp add --scope user murmel -- <command> <args…>", each item quoted for the shell
// where it needs to be, so that pasting it runs exactly this command.
std::string claude_code_command(const Json& entry);

// Where each client keeps its configuration on this machine; nullopt when it has no place here
// (the variables that name its folder are not set). "Home" is platform::home_folder() (HOME;
// Windows: USERPROFILE).
// - Claude Desktop: candidate A is <settings>/Claude/claude_desktop_config.json, where <settings>
//   is %APPDATA% on Windows, else $XDG_CONFIG_HOME or ~/.config; candidate B is, for the first
//   entry of %LOCALAPPDATA%/Packages whose name begins with "Claude_" (the Store package),
//   <entry>/LocalCache/Roaming/Claude/claude_desktop_config.json. A when that file exists, else B
//   when its file or its folder exists, else A.
// - Cursor: ~/.cursor/mcp.json.
// - Codex: $CODEX_HOME/config.toml, else ~/.codex/config.toml.
std::optional<std::filesystem::path> claude_desktop_config_path();
std::optional<std::filesystem::path> cursor_config_path();
std::optional<std::filesystem::path> codex_config_path();

}  // namespace murmel
