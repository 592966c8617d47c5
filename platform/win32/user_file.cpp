#include "platform/user_file.h"

// <windows.h> first: it declares the types the other system headers use.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <winioctl.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/time.h"
#include "platform/file.h"
#include "platform/local_time.h"
#include "platform/win32/security.h"
#include "platform/win32/wide.h"

namespace murmel::platform {
namespace {

// Links that go on longer than this are a loop (Windows itself gives up after 63).
constexpr int kMaxLinkHops = 40;
// More backups than this within one second of the same file means something else is wrong.
constexpr int kMaxBackupsPerSecond = 1000;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The head of a symbolic link's reparse data (REPARSE_DATA_BUFFER, which only the driver kit's
// headers declare): the tag and length, then where the two names lie in the path buffer.
struct SymbolicLinkData {
  ULONG tag;
  USHORT data_length;
  USHORT reserved;
  USHORT substitute_offset;
  USHORT substitute_length;
  USHORT print_offset;
  USHORT print_length;
  ULONG flags;
  // The path buffer follows.
};
// SYMLINK_FLAG_RELATIVE: the link names its target relative to its own folder.
constexpr ULONG kRelativeLink = 1;

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Closes now; false when closing failed.
  bool close() {
    if (handle_ == INVALID_HANDLE_VALUE) return true;
    const bool closed = CloseHandle(handle_) != FALSE;
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle_;
};

// An object's access list and whether it is protected from inheritance.
struct Security {
  PSECURITY_DESCRIPTOR descriptor = nullptr;  // owns `dacl`
  PACL dacl = nullptr;
  bool is_protected = false;
  Security() = default;
  Security(const Security&) = delete;
  Security& operator=(const Security&) = delete;
  ~Security() {
    if (descriptor != nullptr) LocalFree(descriptor);
  }
};

// The access list of the file at `path`, through links; false with `code` set when it fails.
bool read_security(const std::filesystem::path& path, Security& security, DWORD& code) {
  Handle file(CreateFileW(path.c_str(), READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    code = GetLastError();
    return false;
  }
  code = GetSecurityInfo(file.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                         &security.dacl, nullptr, &security.descriptor);
  if (code != ERROR_SUCCESS) return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(security.descriptor, &control, &revision)) {
    security.is_protected = (control & SE_DACL_PROTECTED) != 0;
  }
  return true;
}

// Gives the open file the access list of `security` as it is: its own entries, and those it had
// inherited (the same folder's, since the file takes its place there), protected or not as it was.
bool apply_security(HANDLE handle, const Security& security, DWORD& code) {
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  what |= security.is_protected ? PROTECTED_DACL_SECURITY_INFORMATION
                                : UNPROTECTED_DACL_SECURITY_INFORMATION;
  if (!SetKernelObjectSecurity(handle, what, security.descriptor)) {
    code = GetLastError();
    return false;
  }
  return true;
}

// Drops the file's own list and lets it take the folder's inheritable entries, which is what a
// file created there without a list of its own gets.
bool inherit_from_folder(HANDLE handle, DWORD& code) {
  ACL empty{};
  if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) {
    code = GetLastError();
    return false;
  }
  code = SetSecurityInfo(handle, SE_FILE_OBJECT,
                         DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                         nullptr, &empty, nullptr);
  return code == ERROR_SUCCESS;
}

bool grants_group_or_others(std::filesystem::perms mode) {
  using std::filesystem::perms;
  return (mode & (perms::group_all | perms::others_all)) != perms::none;
}

Status write_all(HANDLE handle, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!WriteFile(handle, data.data(), part, &n, nullptr)) return last_windows_error(path);
    data.remove_prefix(n);
  }
  return {};
}

// Opens `path` for writing, never through a reparse point at that name: created with
// `disposition`, or emptied.
HANDLE open_for_writing(const std::filesystem::path& path, DWORD disposition,
                        SECURITY_ATTRIBUTES* security) {
  HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_WRITE | READ_CONTROL | WRITE_DAC, kShareAll, security,
                  disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return handle;
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info) ||
      (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(handle);
    SetLastError(ERROR_CANT_RESOLVE_FILENAME);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

// Writes `data` into the open file, gives it its access list (`security`, or the private one
// when null and `private_list`, or the folder's otherwise) and flushes it; closes it in every
// case.
Status fill_and_close(Handle& file, std::string_view data, const Security* security,
                      bool private_list, const std::filesystem::path& path) {
  Status status = write_all(file.get(), data, path);
  DWORD code = ERROR_SUCCESS;
  if (status) {
    const bool applied = security != nullptr ? apply_security(file.get(), *security, code)
                         : private_list      ? set_private_security(file.get(), false, code)
                                             : inherit_from_folder(file.get(), code);
    if (!applied) status = windows_error(code, path);
  }
  if (status && !FlushFileBuffers(file.get())) status = last_windows_error(path);
  if (!file.close() && status) status = last_windows_error(path);
  return status;
}

std::string backup_stamp() {
  LocalTime t = local_time(now());
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buffer;
}

// Where the symbolic link open as `link` (found at `path`) points; nullopt when it is another
// kind of reparse point. False with `code` set when its data cannot be read.
bool read_link(HANDLE link, const std::filesystem::path& path,
               std::optional<std::filesystem::path>& next, DWORD& code) {
  std::vector<unsigned char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD size = 0;
  if (!DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &size, nullptr)) {
    code = GetLastError();
    return false;
  }
  SymbolicLinkData head{};
  if (size < sizeof head) {
    code = ERROR_INVALID_REPARSE_DATA;
    return false;
  }
  std::memcpy(&head, buffer.data(), sizeof head);
  next.reset();
  if (head.tag != IO_REPARSE_TAG_SYMLINK) return true;
  const std::size_t names = sizeof head;
  const auto name_at = [&](USHORT offset, USHORT length) -> std::optional<std::wstring> {
    if (names + offset + length > size) return std::nullopt;
    std::wstring text(length / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), buffer.data() + names + offset, text.size() * sizeof(wchar_t));
    return text;
  };
  // The print name is the target as the user wrote it; the substitute name is the system's form
  // ("\??\C:\..."), used only when a link carries no print name.
  std::optional<std::wstring> target = name_at(head.print_offset, head.print_length);
  if (!target || target->empty()) {
    target = name_at(head.substitute_offset, head.substitute_length);
    if (target && target->starts_with(L"\\??\\")) target->erase(0, 4);
  }
  if (!target || target->empty()) {
    code = ERROR_INVALID_REPARSE_DATA;
    return false;
  }
  std::filesystem::path named(*target);
  next = (head.flags & kRelativeLink) != 0 || !named.is_absolute() ? path.parent_path() / named
                                                                   : named;
  return true;
}

}  // namespace

Result<std::filesystem::path> link_target(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    Handle entry(CreateFileW(current.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                             OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!entry.valid()) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return current;
      return windows_error(code, current);
    }
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(entry.get(), FileAttributeTagInfo, &info, sizeof info)) {
      return last_windows_error(current);
    }
    if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
        info.ReparseTag != IO_REPARSE_TAG_SYMLINK) {
      // Only symbolic links lead elsewhere; a junction, a cloud placeholder or any other
      // reparse point is the file itself.
      return current;
    }
    std::optional<std::filesystem::path> next;
    DWORD code = ERROR_SUCCESS;
    if (!read_link(entry.get(), current, next, code)) return windows_error(code, current);
    if (!next) return current;
    current = *next;
  }
  return windows_error(ERROR_CANT_RESOLVE_FILENAME, path);
}

Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                    std::string_view data, std::filesystem::perms new_mode) {
  Security kept;
  DWORD code = ERROR_SUCCESS;
  const bool target_exists = read_security(target, kept, code);
  if (!target_exists && code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
    return windows_error(code, target);
  }
  const bool private_list = !grants_group_or_others(new_mode);
  // Created private unless it is to have the folder's list: a file that takes the target's list
  // is never readable by others in between.
  Handle file(open_for_writing(
      temp, CREATE_ALWAYS, target_exists || private_list ? private_file_attributes() : nullptr));
  if (!file.valid()) return last_windows_error(temp);
  Status status = fill_and_close(file, data, target_exists ? &kept : nullptr, private_list, temp);
  if (status && !MoveFileExW(temp.c_str(), target.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    status = last_windows_error(target);
  }
  if (!status) DeleteFileW(temp.c_str());
  return status;
}

Result<std::filesystem::path> backup_file(const std::filesystem::path& path) {
  MURMEL_ASSIGN_OR_RETURN(std::string data, read_file(path));
  Security kept;
  DWORD code = ERROR_SUCCESS;
  if (!read_security(path, kept, code)) return windows_error(code, path);
  const std::string base = path_text(path.filename()) + ".bak-" + backup_stamp();
  for (int n = 1; n <= kMaxBackupsPerSecond; ++n) {
    const std::filesystem::path backup =
        path.parent_path() / path_from_text(n == 1 ? base : base + "-" + std::to_string(n));
    // CREATE_NEW: an earlier backup under this name is never replaced.
    Handle file(open_for_writing(backup, CREATE_NEW, private_file_attributes()));
    if (!file.valid()) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return last_windows_error(backup);
    }
    Status status = fill_and_close(file, data, &kept, true, backup);
    if (!status) {
      DeleteFileW(backup.c_str());
      return error(status.error());
    }
    return backup;
  }
  return windows_error(ERROR_FILE_EXISTS, path.parent_path() / path_from_text(base));
}

Status write_file_with_mode(const std::filesystem::path& path, std::string_view data,
                            std::filesystem::perms mode) {
  const bool private_list = !grants_group_or_others(mode);
  // A new file either way gets its list at creation (the folder's, when none is given); an
  // existing one keeps its list until fill_and_close sets it.
  Handle file(
      open_for_writing(path, CREATE_ALWAYS, private_list ? private_file_attributes() : nullptr));
  if (!file.valid()) return last_windows_error(path);
  return fill_and_close(file, data, nullptr, private_list, path);
}

}  // namespace murmel::platform
