#pragma once
// Files that belong to the user rather than to Murmel (agent configurations, shell start-up files)
// and the private files Murmel keeps for the user.
//
// A user's file is only ever replaced whole, through a temporary file beside it, so a reader sees
// the old or the new content and never a mix. The new file keeps the old one's permissions, and
// when the path is a symbolic link (a dotfiles repository) the file at the end of the link is
// what gets replaced, so the link keeps working. Backups never overwrite an earlier backup.
//
// Errors are the system's message followed by ": " and the path concerned.

#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "platform/file.h"  // create_private_folders

namespace murmel::platform {

// The file that a write to `path` has to replace: `path` itself, or the end of its chain of
// symbolic links (a relative link resolves against its own folder). The end need not exist.
// Fails on a chain too long to be anything but a loop.
Result<std::filesystem::path> link_target(const std::filesystem::path& path);

// Writes `data` to `temp` (created or emptied), flushes it, gives it the permissions of `target`
// when that exists and `new_mode` otherwise, and renames it over `target`. `temp` must lie in
// `target`'s folder; it is removed again when any step fails. `target` should be the result of
// link_target, or a link would be replaced by a plain file.
Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                    std::string_view data, std::filesystem::perms new_mode);

// Copies the content of the existing file `path` (through links) to a new file beside it named
// `{file name}.bak-{YYYYMMDD-HHMMSS}` (local time now), or with `-2`, `-3`, … appended when that
// name is taken, so that two backups within one second both survive. The copy has the
// original's permissions. Returns the backup's path.
Result<std::filesystem::path> backup_file(const std::filesystem::path& path);

// Writes `data` to `path` (created or emptied), flushed, with exactly the permissions `mode`
// whatever the umask or an earlier file's mode.
Status write_file_with_mode(const std::filesystem::path& path, std::string_view data,
                            std::filesystem::perms mode);

}  // namespace murmel::platform
