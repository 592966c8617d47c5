#pragma once
// Reading and rewriting the agents' configuration files: the JSON of Claude Desktop and Cursor
// and the TOML of Codex. Internal to agents/; registration (agents.h) is the public face.

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace murmel {

// The configuration at `path` as a JSON object. A missing file, or text that is empty or white
// space once leading byte-order marks are removed, is an empty object. Fails with the system's
// text when the file cannot be read or is not UTF-8, with "설정 파일을 해석할 수 없어 건드리지
// 않았습니다 ({parser's message with line and column})." for anything but strict JSON, and with
// "설정 파일이 JSON 객체가 아니라서 건드리지 않았습니다." for a value that is not an object.
Result<Json> read_json_config(const std::filesystem::path& path);

// Whether the JSON configuration's "mcpServers" object holds the key "murmel".
bool json_config_registered(const std::filesystem::path& path);

// Whether a line of the Codex configuration `text` is the header of our table:
// [mcp_servers.murmel], with the name also accepted in either kind of quotes, white space
// anywhere and a comment after it.
bool codex_text_registered(std::string_view text);
// The same for the file at `path`; false when it cannot be read.
bool codex_config_registered(const std::filesystem::path& path);

// Copies an existing configuration to "{file name}.bak-{YYYYMMDD-HHMMSS}" beside it (with -2,
// -3, … when taken; never overwrites). nullopt when there is no file. Fails with
// "백업 실패: {error}".
Result<std::optional<std::filesystem::path>> backup_config(const std::filesystem::path& path);

// Replaces the configuration at `path` with `bytes`: the missing folders are created (0700), the
// bytes go to "{name without extension}.tmp{pid}" beside the file, which is renamed over it. The
// file keeps its permissions (a new one is 0600); when `path` is a symbolic link the file it
// points to is replaced.
Status write_config_atomically(const std::filesystem::path& path, std::string_view bytes);

// Sets mcpServers.murmel to `entry` in the JSON configuration at `path` (see register_agent).
Result<Json> register_in_json_config(const std::filesystem::path& path, const Json& entry);

// Appends the TOML snippet of `entry` to the Codex configuration at `path` unless a table of
// that name is there already (see register_agent).
Result<Json> register_in_codex_config(const std::filesystem::path& path, const Json& entry);

}  // namespace murmel
