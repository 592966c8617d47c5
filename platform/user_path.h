#pragma once
// The user PATH: the folders that every new login session of this user finds on PATH.
//
// POSIX: that is what the user's shell start-up files set. Murmel adds a folder the way user-level
// installers do: one marked line, appended to ~/.profile (read by login shells and most desktop
// sessions; created when missing) and to ~/.bashrc when it exists (interactive shells that never
// read ~/.profile). The line puts the folder in front of PATH unless PATH holds it already, so a
// shell that reads both files still names it once. A file is backed up before it changes and
// replaced atomically (platform/user_file.h), and never gets the same line twice.
//
// Windows: that is the value Path of HKEY_CURRENT_USER\Environment, which Windows puts after the
// machine's PATH in every new session. Murmel appends the folder at the end of the list, as
// installers do, and tells the running programs (Explorer above all) that the environment changed,
// so that programs started from then on find the folder; those already running keep their PATH.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace murmel::platform {

// POSIX: the folders that ~/.profile puts on PATH, as a PATH list (joined with ':'), each
// expanded as the shell would expand it: quotes removed, `$NAME` and `${NAME}` replaced by the
// variable's value, `~` by HOME; references to PATH itself are left out. Every assignment to PATH
// counts, the user's own lines as well as Murmel's. A missing file reads as an empty list. Fails
// when HOME is not set or the file cannot be read.
// Windows: the registry value as stored (joined with ';', `%NAME%` references not filled in); a
// missing value reads as empty. Fails when the key cannot be opened or the value is not text.
Result<std::string> read_user_path();

// Whether the PATH list `list` names `folder`. Entries are separated by ':' (Windows: ';'); those
// that are blank are skipped. An entry matches when it equals the folder after surrounding white
// space, repeated '/' and trailing '/' are removed from both; case matters. On Windows '/' and '\'
// are one separator, an entry may stand between double quotes, and case does not matter (as the
// file system compares names).
bool path_list_contains(std::string_view list, const std::filesystem::path& folder);

// Puts `folder` on the user PATH (see above). Fails, changing nothing, when `folder` cannot be
// named in PATH (it holds ':' or a line break; Windows: ';' or a line break), when HOME is not set,
// and when a file cannot be read, backed up or written (Windows: the registry value read or
// written). On Windows a list that names the folder already, as stored or with its `%NAME%`
// references filled in, is left alone; otherwise the folder is appended after a ';' (none is
// doubled), and the value stays REG_SZ when it was a list of that kind, else (missing, empty or
// REG_EXPAND_SZ) it is REG_EXPAND_SZ.
Status add_to_user_path(const std::filesystem::path& folder);

// The marked line that add_to_user_path writes for `folder` (without a line break). Windows
// writes no line: there it is the folder itself, as it goes into the list.
std::string user_path_line(const std::filesystem::path& folder);

// `word` as one word for a POSIX shell: unchanged when it is made only of ASCII letters, digits
// and `/._-+:@` (and not empty), otherwise between apostrophes with each apostrophe written as
// '\''. Nothing inside apostrophes is expanded, so the result is safe to paste into a terminal.
// Windows: one word of a command line as CommandLineToArgvW and the C runtime split it: unchanged
// unless it is empty or holds a blank or a double quote, otherwise between double quotes with each
// quote escaped and the backslashes before a quote (or the closing one) doubled. cmd.exe's own
// characters (%, ^, &, |, <, >) are not escaped.
std::string shell_quote(std::string_view word);

}  // namespace murmel::platform
