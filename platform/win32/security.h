#pragma once
// Private files on Windows: what POSIX says with modes 0600 and 0700, said here with an access
// list of its own (protected, so nothing is inherited from the folder above) that grants the
// current user alone. Folders pass that list on to what is created inside them, so files that
// another library creates there (SQLite's journals) are private too. Only for platform/win32.
//
// The one entry grants FILE_ALL_ACCESS rather than GENERIC_ALL: the system keeps generic rights
// on a folder as two entries (one for the folder, one only inherited), which would make the list
// harder to read back and compare.

#include <windows.h>

#include <expected>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace murmel::platform {

// The error text the POSIX side builds from strerror: the system's message, ": " and the path.
std::unexpected<std::string> windows_error(DWORD code, const std::filesystem::path& path);
// The same for GetLastError().
std::unexpected<std::string> last_windows_error(const std::filesystem::path& path);

// The current user's security identifier, read once from the process token; nullptr when the
// token cannot be read (GetLastError then says why).
PSID current_user_sid();

// Attributes for CreateFileW / CreateDirectoryW that make the new object private; nullptr when
// the current user cannot be read. Shared and never changed: callers must not modify them.
SECURITY_ATTRIBUTES* private_file_attributes();
SECURITY_ATTRIBUTES* private_folder_attributes();

// Gives the object open as `handle` (opened with WRITE_DAC) the private access list of a file or
// of a folder, stored as it is (nothing worked out from the folder above, nothing passed on to
// what a folder holds already); false with the error code in `code` when it fails.
bool set_private_security(HANDLE handle, bool folder, DWORD& code);

// Whether the access list of the object open as `handle` (opened with READ_CONTROL) lets anyone
// but the current user, SYSTEM and the Administrators group in. A missing list lets everyone in.
// False with `code` set when the list cannot be read.
bool grants_others(HANDLE handle, bool& others, DWORD& code);

}  // namespace murmel::platform
