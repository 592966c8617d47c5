/*
 * Reads and extends the user's PATH as ~/.profile sets it, reading its assignments roughly as a
 * POSIX shell does. read_user_path goes line by line and, for each unquoted PATH= at a word start,
 * expands the value (quotes, $NAME, ${NAME}, tilde) and keeps the folders it adds. Entries built
 * from the inherited PATH are dropped. add_to_user_path appends a guarded line that prepends the
 * folder only when PATH lacks it, to ~/.profile and to ~/.bashrc if that exists. Each write comes
 * after a backup and goes through a temporary file.
 */
#include "platform/user_path.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "common/text.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/user_file.h"

namespace murmel::platform {
namespace {

// Ends every added line; has_line compares whole lines, so the marker is part of what counts as
// present.
constexpr std::string_view kMarker = "  # added by Murmel";
// Characters, besides ASCII letters and digits, that shell_quote leaves unquoted.
constexpr std::string_view kSafeShellPunctuation = "/._-+:@";
// What a reference to PATH itself expands to while reading an assignment: entries holding it are
// the inherited PATH, not folders the file adds.
constexpr char kInheritedPath = '\x01';

std::optional<std::filesystem::path> home_folder() {
  const auto home = env_text("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(*home);
}

bool is_name_char(char c, bool first) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (!first && c >= '0' && c <= '9');
}

// PATH expands to the marker character rather than its value, so collect_assignments can drop
// entries built from it; any other variable without a value expands to nothing.
std::string variable_value(std::string_view name) {
  if (name == "PATH") return std::string(1, kInheritedPath);
  return env_text(name).value_or("");
}

// Expands the parameter reference at `text[pos]` (a '$') into `out` and returns the position after
// it. `$NAME` and `${NAME…}` expand (anything after the name inside braces, such as a default, is
// skipped); a '$' that starts no reference stays as written.
std::size_t expand_reference(std::string_view text, std::size_t pos, std::string& out) {
  std::size_t start = pos + 1;
  if (start < text.size() && text[start] == '{') {
    std::size_t end = text.find('}', start);
    std::size_t name_end = start + 1;
    while (name_end < text.size() && is_name_char(text[name_end], name_end == start + 1)) {
      ++name_end;
    }
    // Only the leading name counts: ${HOME:-x} expands HOME and skips to the closing brace. An
    // unclosed brace consumes the rest of the text.
    out += variable_value(text.substr(start + 1, name_end - start - 1));
    return end == std::string_view::npos ? text.size() : end + 1;
  }
  std::size_t end = start;
  while (end < text.size() && is_name_char(text[end], end == start)) ++end;
  // A '$' followed by no name start, as in $5 or a '$' at the end, is kept literally.
  if (end == start) {
    out += '$';
    return start;
  }
  out += variable_value(text.substr(start, end - start));
  return end;
}

bool ends_word(char c) {
  return std::strchr(" \t;&|()<>`", c) != nullptr;
}

// The value of the shell word starting at `text[pos]`, expanded as in an assignment: quotes
// removed, parameters expanded (not inside apostrophes), `~` at the start or after ':' read as
// HOME. Ends at an unquoted blank or operator.
std::string assigned_value(std::string_view text, std::size_t pos) {
  std::string out;
  // True at the word's start and right after an unquoted ':', the places where a tilde names HOME
  // in an assignment; every other character clears it.
  bool tilde_may_start = true;
  while (pos < text.size() && !ends_word(text[pos])) {
    const char c = text[pos];
    const bool was_start = tilde_may_start;
    tilde_may_start = false;
    if (c == '\'') {
      std::size_t end = text.find('\'', pos + 1);
      if (end == std::string_view::npos) end = text.size();
      out += text.substr(pos + 1, end - pos - 1);
      // An unclosed apostrophe takes the rest of the text; pos then passes the end, which stops
      // the loop.
      pos = end + 1;
    } else if (c == '"') {
      ++pos;
      while (pos < text.size() && text[pos] != '"') {
        // Inside double quotes a backslash escapes only $, `, " and \; before anything else it
        // stays as written.
        if (text[pos] == '\\' && pos + 1 < text.size() && std::strchr("$`\"\\", text[pos + 1])) {
          out += text[pos + 1];
          pos += 2;
        } else if (text[pos] == '$') {
          pos = expand_reference(text, pos, out);
        } else {
          out += text[pos++];
        }
      }
      ++pos;
    } else if (c == '\\') {
      if (pos + 1 < text.size()) out += text[pos + 1];
      pos += 2;
    } else if (c == '$') {
      pos = expand_reference(text, pos, out);
    } else if (c == '~' && was_start &&
               (pos + 1 == text.size() || text[pos + 1] == '/' || text[pos + 1] == ':' ||
                ends_word(text[pos + 1]))) {
      if (auto home = home_folder()) out += home->string();
      ++pos;
    } else {
      out += c;
      tilde_may_start = c == ':';
      ++pos;
    }
  }
  return out;
}

// Appends to `list` the folders that the assignments to PATH on `line` add.
void collect_assignments(std::string_view line, std::string& list) {
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      // A backslash inside double quotes skips the next character, so an escaped quote does not
      // close the quote; apostrophes allow no escapes.
      if (c == '\\' && quote == '"') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    // PATH= or '#' counts only at a word start (line start, blank, or one of ; & | ( {), so
    // MYPATH=x and a#b are ignored.
    const bool word_start = i == 0 || std::strchr(" \t;&|({", line[i - 1]) != nullptr;
    if (!word_start) continue;
    if (c == '#') return;  // the rest of the line is a comment
    if (line.substr(i).starts_with("PATH=")) {
      std::string value = assigned_value(line, i + 5);
      std::size_t start = 0;
      // Example: PATH="$HOME/bin:$PATH" with HOME=/h expands to /h/bin, a colon and the marker.
      // /h/bin is kept and the marker entry dropped; empty entries are skipped too.
      while (start <= value.size()) {
        std::size_t end = value.find(':', start);
        if (end == std::string::npos) end = value.size();
        std::string_view entry = std::string_view(value).substr(start, end - start);
        if (!entry.empty() && entry.find(kInheritedPath) == std::string_view::npos) {
          if (!list.empty()) list += ':';
          list += entry;
        }
        start = end + 1;
      }
    }
  }
}

// `path` with repeated and trailing '/' removed (the root stays "/").
std::string normalized_folder(std::string_view path) {
  // Example: /usr//local/ gives /usr/local, and /// gives /.
  std::string out;
  for (char c : trim_ascii(path)) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Compares whole lines exactly, ignoring a trailing carriage return, so files with CRLF endings
// still match.
bool has_line(std::string_view text, std::string_view wanted) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == wanted) return true;
    start = end + 1;
  }
  return false;
}

// Appends `line` to the start-up file `file` unless it holds that line already.
Status append_line(const std::filesystem::path& file, const std::string& line) {
  // Writes to the file the link chain ends at, so a linked start-up file is updated where it
  // lives; the backup is taken under the name file.
  MURMEL_ASSIGN_OR_RETURN(std::filesystem::path target, link_target(file));
  std::string text;
  const bool present = file_exists(target);
  if (present) {
    MURMEL_ASSIGN_OR_RETURN(text, read_file(target));
  }
  // Already present: nothing is written and no backup is made, so repeated calls leave the file
  // unchanged.
  if (has_line(text, line)) return {};
  if (present) {
    MURMEL_RETURN_IF_ERROR(backup_file(file));
  }
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += line;
  text += '\n';
  std::filesystem::path temp = target;
  // The process id keeps two processes from sharing a temporary name; replace_file renames it over
  // target.
  temp += ".murmel-tmp" + std::to_string(process_id());
  // A start-up file is no secret; a new one gets the mode such files usually have.
  using std::filesystem::perms;
  return replace_file(
      target, temp, text,
      perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
}

}  // namespace

Result<std::string> read_user_path() {
  auto home = home_folder();
  if (!home) return error("HOME이 설정되지 않아 사용자 PATH를 읽을 수 없습니다.");
  const std::filesystem::path profile = *home / ".profile";
  if (!file_exists(profile)) return std::string();
  MURMEL_ASSIGN_OR_RETURN(std::string text, read_file(profile));
  std::string list;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    collect_assignments(std::string_view(text).substr(start, end - start), list);
    start = end + 1;
  }
  return list;
}

// Example: the list /a:/usr//bin/ contains /usr/bin. Blank entries are skipped, so an empty list
// or :: matches nothing.
bool path_list_contains(std::string_view list, const std::filesystem::path& folder) {
  const std::string wanted = normalized_folder(folder.string());
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(start, end - start);
    if (!trim_ascii(entry).empty() && normalized_folder(entry) == wanted) return true;
    start = end + 1;
  }
  return false;
}

// When sourced, the line prepends folder only if :$PATH: lacks :folder:, so running it from both
// .profile and .bashrc adds the folder once.
std::string user_path_line(const std::filesystem::path& folder) {
  const std::string quoted = shell_quote(folder.string());
  return "case \":$PATH:\" in *:" + quoted + ":*) ;; *) PATH=" + quoted +
         ":\"$PATH\"; export PATH ;; esac" + std::string(kMarker);
}

Status add_to_user_path(const std::filesystem::path& folder) {
  const std::string text = folder.string();
  // A ':' would split the folder into two PATH entries, and a line break would split the added
  // line.
  if (text.find_first_of(":\n\r") != std::string::npos) {
    return error("이 폴더는 PATH에 넣을 수 없습니다(':' 또는 줄바꿈 포함): " + text);
  }
  auto home = home_folder();
  if (!home) return error("HOME이 설정되지 않아 사용자 PATH를 바꿀 수 없습니다.");
  const std::string line = user_path_line(folder);
  MURMEL_RETURN_IF_ERROR(append_line(*home / ".profile", line));
  // .bashrc is only updated, never created.
  if (const auto bashrc = *home / ".bashrc"; file_exists(bashrc)) {
    MURMEL_RETURN_IF_ERROR(append_line(bashrc, line));
  }
  return {};
}

// Words made only of letters, digits and the safe punctuation are returned as they are. Anything
// else, the empty word included, goes in apostrophes with each apostrophe written as '\''.
// Example: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view word) {
  bool plain = !word.empty();
  for (char c : word) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      kSafeShellPunctuation.find(c) != std::string_view::npos;
    if (!safe) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace murmel::platform
