/*
 * Reads, checks and rewrites agent configuration files: JSON ones whose servers sit in an
 * "mcpServers" object, and a TOML one that is only scanned line by line for a table header. Both
 * register functions read the file first and return an error without writing when it cannot be
 * read or is not UTF-8; the JSON one also does so when the text is not an object. An entry that is
 * already present leaves the file untouched and makes no backup. Otherwise backup_config copies
 * the existing file first, and only then does write_config_atomically replace it, so a failed
 * backup stops the write.
 */
#include "agents/config_file.h"

#include <string>
#include <system_error>

#include "agents/agents.h"
#include "common/text.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/user_file.h"

namespace murmel {
namespace {

// read_json_config strips any number of these from the front, but codex_text_registered strips
// only one.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// With the error_code overload, a path whose status cannot be read counts as absent instead of
// throwing.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The file as text; nullopt when it does not exist.
Result<std::optional<std::string>> read_text_config(const std::filesystem::path& path) {
  // A failed read is an error only when the file exists, so a first registration starts from no
  // file instead of failing.
  auto bytes = platform::read_file(path);
  if (!bytes) {
    if (!file_exists(path)) return std::optional<std::string>();
    return error(bytes.error());
  }
  // Bytes are checked before any parsing, so a file holding invalid bytes is refused by both
  // register paths and never rewritten.
  if (!is_valid_utf8(*bytes)) return error("UTF-8 텍스트가 아닙니다: " + path_text(path));
  return std::optional<std::string>(std::move(*bytes));
}

// JSON equality where objects are equal whatever the order of their members.
bool same_json(const Json& a, const Json& b) {
  // Objects match when their sizes match and every key of `a` is found in `b` with an equal value.
  // Because keys are unique, this means the key sets are the same, whatever their order:
  // {"args":["mcp"],"command":"x"} equals {"command":"x","args":["mcp"]}.
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(*it, *other)) return false;
    }
    return true;
  }
  // Arrays keep their order: ["a","b"] and ["b","a"] differ.
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  // Scalars, and pairs whose kinds differ (such as an object and an array), fall through to plain
  // equality.
  return a == b;
}

// Gives the results' "backup" field: the backup's path as text, or null when there was no file to
// copy.
Json path_or_null(const std::optional<std::filesystem::path>& path) {
  return path ? Json(path_text(*path)) : Json(nullptr);
}

}  // namespace

Result<Json> read_json_config(const std::filesystem::path& path) {
  MURMEL_ASSIGN_OR_RETURN(std::optional<std::string> text, read_text_config(path));
  // A missing file reads as an empty object, so registration can create it.
  if (!text) return Json::object();
  std::string_view body = *text;
  while (body.starts_with(kBom)) body.remove_prefix(kBom.size());
  // Text that is blank after the marks also reads as an empty object, and is then written out as a
  // fresh one.
  if (trim_ascii(body).empty()) return Json::object();
  auto value = parse_json(body);
  if (!value) {
    // The message includes the parser's line and column. Callers write nothing on any error, so
    // the file stays as it was.
    return error("설정 파일을 해석할 수 없어 건드리지 않았습니다 (" + json_parse_error(body) +
                 ").");
  }
  // A top-level array or string is refused rather than replaced.
  if (!value->is_object()) return error("설정 파일이 JSON 객체가 아니라서 건드리지 않았습니다.");
  return std::move(*value);
}

bool json_config_registered(const std::filesystem::path& path) {
  auto config = read_json_config(path);
  // Any read or parse failure counts as not registered.
  if (!config) return false;
  // The name counts only as a key inside an "mcpServers" that is an object; an array or null there
  // gives false.
  auto servers = config->find("mcpServers");
  return servers != config->end() && servers->is_object() &&
         servers->contains(std::string(kServerName));
}

bool codex_text_registered(std::string_view text) {
  const std::string name(kServerName);
  // The server name is accepted bare, in double quotes or in single quotes.
  const std::string headers[] = {"[mcp_servers." + name + "]", "[mcp_servers.\"" + name + "\"]",
                                 "[mcp_servers.'" + name + "']"};
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line;
    // Spaces, tabs and carriage returns are dropped anywhere in the line, so "\t[ mcp_servers .
    // murmel ]\r" collapses to "[mcp_servers.murmel]".
    for (char c : text.substr(start, end - start)) {
      if (c != ' ' && c != '\t' && c != '\r') line += c;
    }
    for (const std::string& header : headers) {
      // A header counts only as the whole line or followed directly by a '#' comment.
      // "[mcp_servers.murmel.env]" and a line that starts with '#' both fail.
      if (line == header || line.starts_with(header + "#")) return true;
    }
    // When no newline is left, `end` equals the size, so this step ends the loop.
    start = end + 1;
  }
  return false;
}

bool codex_config_registered(const std::filesystem::path& path) {
  auto text = read_text_config(path);
  // Both a read error and a missing file give false.
  return text && *text && codex_text_registered(**text);
}

Result<std::optional<std::filesystem::path>> backup_config(const std::filesystem::path& path) {
  // No file means nothing to copy: an empty result, not an error.
  if (!file_exists(path)) return std::optional<std::filesystem::path>();
  auto backup = platform::backup_file(path);
  if (!backup) return error("백업 실패: " + backup.error());
  return std::optional<std::filesystem::path>(std::move(*backup));
}

Status write_config_atomically(const std::filesystem::path& path, std::string_view bytes) {
  // A symbolic link is resolved so that the file it points to is replaced and the link itself
  // stays. Backups still go beside `path`.
  MURMEL_ASSIGN_OR_RETURN(std::filesystem::path target, platform::link_target(path));
  if (target.has_parent_path()) {
    MURMEL_RETURN_IF_ERROR(platform::create_private_folders(target.parent_path()));
  }
  std::filesystem::path temp = target;
  // The temporary stands beside the target with the process id in its extension, for example
  // "config.toml" becomes "config.tmp1234" for process 1234.
  temp.replace_extension("tmp" + std::to_string(platform::process_id()));
  // Agent configurations may carry other servers' keys: a new one is for the owner only.
  using std::filesystem::perms;
  return platform::replace_file(target, temp, bytes, perms::owner_read | perms::owner_write);
}

Result<Json> register_in_json_config(const std::filesystem::path& path, const Json& entry) {
  MURMEL_ASSIGN_OR_RETURN(Json config, read_json_config(path));
  // A missing "mcpServers" is added after the existing members. One that is present but null or an
  // array is refused below.
  if (!config.contains("mcpServers")) config["mcpServers"] = Json::object();
  Json& servers = config["mcpServers"];
  if (!servers.is_object()) return error("mcpServers가 객체가 아니라서 건드리지 않았습니다.");
  const std::string name(kServerName);
  auto existing = servers.find(name);
  const bool replaced = existing != servers.end();
  // An equal entry, whatever its member order, returns "changed": false with no backup and no
  // write.
  if (replaced && same_json(*existing, entry)) {
    return Json{{"ok", true}, {"changed", false}, {"path", path_text(path)}};
  }
  // Assigning to an existing key keeps its position among the other servers.
  servers[name] = entry;
  // The backup comes before the write, so a failed backup returns before the file is touched.
  MURMEL_ASSIGN_OR_RETURN(std::optional<std::filesystem::path> backup, backup_config(path));
  MURMEL_RETURN_IF_ERROR(write_config_atomically(path, dump_pretty(config) + "\n"));
  return Json{{"ok", true},
              {"changed", true},
              {"replaced", replaced},
              {"path", path_text(path)},
              {"backup", path_or_null(backup)}};
}

Result<Json> register_in_codex_config(const std::filesystem::path& path, const Json& entry) {
  MURMEL_ASSIGN_OR_RETURN(std::optional<std::string> read, read_text_config(path));
  // A missing file is treated as empty text.
  std::string text = read.value_or("");
  const std::string snippet = toml_snippet(entry);
  // An existing table with this name is never edited, whatever it holds.
  if (codex_text_registered(text)) {
    std::string_view ours = snippet;
    // Trailing white space is trimmed from the snippet so that a copy followed by blank lines, or
    // with no final newline, still matches.
    while (!ours.empty() && (ours.back() == '\n' || ours.back() == ' ' || ours.back() == '\t' ||
                             ours.back() == '\r')) {
      ours.remove_suffix(1);
    }
    // Only an exact substring counts as the same entry. Any other table of this name gets the note
    // asking the user to check it by hand.
    const bool same = text.find(ours) != std::string::npos;
    return Json{
        {"ok", true},
        {"changed", false},
        {"path", path_text(path)},
        {"note", same ? "이미 등록되어 있습니다."
                      : "같은 이름의 항목이 이미 있어 바꾸지 않았습니다. 직접 확인하세요."}};
  }
  MURMEL_ASSIGN_OR_RETURN(std::optional<std::filesystem::path> backup, backup_config(path));
  // Non-empty text is ended with a newline and then a blank line, so "model = 'o3'" becomes "model
  // = 'o3'\n\n" before the snippet. An empty or missing file gets the snippet alone.
  if (!text.empty()) {
    if (!text.ends_with('\n')) text += '\n';
    text += '\n';
  }
  text += snippet;
  MURMEL_RETURN_IF_ERROR(write_config_atomically(path, text));
  return Json{
      {"ok", true}, {"changed", true}, {"path", path_text(path)}, {"backup", path_or_null(backup)}};
}

}  // namespace murmel
