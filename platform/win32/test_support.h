#pragma once
// For the platform's tests on Windows: reading an access list back, making symbolic links, and
// knowing when the system is Wine, which shows a file's POSIX mode as its access list and (in
// version 8) reports symbolic links made that it never makes. Only tests include this.

// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <filesystem>
#include <vector>

namespace murmel::platform::win32_testing {

inline bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The current user's SID, copied out of the process token.
inline std::vector<unsigned char> current_user_sid() {
  std::vector<unsigned char> out;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    out.resize(GetLengthSid(sid));
    CopySid(static_cast<DWORD>(out.size()), out.data(), sid);
  }
  CloseHandle(token);
  return out;
}

// A symbolic link at `link` to `target`; false when the system made none (Wine 8 says it did and
// makes nothing; Windows refuses one to a user without the right or developer mode).
inline bool make_symbolic_link(const std::filesystem::path& target,
                               const std::filesystem::path& link, bool folder = false) {
  const DWORD flags =
      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return false;
  const DWORD attributes = GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Whether this system makes symbolic links at all (tried once, in the temporary folder).
inline bool symbolic_links_work(const std::filesystem::path& scratch_folder) {
  const auto link = scratch_folder / L"murmel-link-probe";
  const bool made = make_symbolic_link(scratch_folder / L"murmel-link-target", link);
  DeleteFileW(link.c_str());
  return made;
}

// What the access list of the entry at `path` itself says.
struct AccessList {
  bool read = false;          // whether it could be read at all
  bool is_protected = false;  // nothing inherited from the folder
  int entries = 0;
  int user_entries = 0;    // entries allowing the current user in
  int system_entries = 0;  // entries allowing SYSTEM in
  bool others = false;     // anyone else allowed in (or no list at all)
};

inline AccessList access_list_of(const std::filesystem::path& path) {
  AccessList out;
  const std::vector<unsigned char> user = current_user_sid();
  HANDLE handle = CreateFileW(
      path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE || user.empty()) return out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, &dacl, nullptr, &descriptor);
  CloseHandle(handle);
  if (code != ERROR_SUCCESS) return out;
  out.read = true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  out.others = dacl == nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    ++out.entries;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
    if (EqualSid(sid, const_cast<unsigned char*>(user.data()))) {
      ++out.user_entries;
    } else if (IsWellKnownSid(sid, WinLocalSystemSid)) {
      ++out.system_entries;
    } else {
      out.others = true;
    }
  }
  LocalFree(descriptor);
  return out;
}

// Private as the system can show it. Windows: a protected list of exactly one entry, for the
// current user. Wine keeps the POSIX mode and shows it as entries for SYSTEM, the owner and
// (for group or other bits) Everyone, unprotected: there, nobody but the user and SYSTEM is let in.
inline bool is_owner_only(const std::filesystem::path& path) {
  const AccessList list = access_list_of(path);
  if (!list.read || list.others || list.user_entries == 0) return false;
  if (running_under_wine()) return true;
  return list.is_protected && list.entries == 1 && list.user_entries == 1;
}

// Gives the entry at `path` a list that lets everyone read it besides its owner, as a folder
// shared with other users would.
inline bool let_everyone_read(const std::filesystem::path& path) {
  const std::vector<unsigned char> user = current_user_sid();
  std::vector<unsigned char> everyone(SECURITY_MAX_SID_SIZE);
  DWORD everyone_size = static_cast<DWORD>(everyone.size());
  if (user.empty() || !CreateWellKnownSid(WinWorldSid, nullptr, everyone.data(), &everyone_size)) {
    return false;
  }
  const DWORD size = sizeof(ACL) + 2 * sizeof(ACCESS_ALLOWED_ACE) +
                     static_cast<DWORD>(user.size()) + everyone_size;
  std::vector<unsigned char> buffer(size);
  PACL acl = reinterpret_cast<PACL>(buffer.data());
  if (!InitializeAcl(acl, size, ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS,
                           const_cast<unsigned char*>(user.data())) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE,
                           everyone.data())) {
    return false;
  }
  std::wstring name = path.wstring();
  return SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, acl, nullptr) == ERROR_SUCCESS;
}

// Whether the system's time zone is Korea Standard Time (UTC+9, no daylight saving), which the
// tests' expected local times assume. Under Wine it follows TZ (scripts/wine.sh hands it over).
inline bool system_zone_is_seoul() {
  TIME_ZONE_INFORMATION zone{};
  const DWORD kind = GetTimeZoneInformation(&zone);
  return kind != TIME_ZONE_ID_INVALID && zone.Bias == -540 && zone.DaylightDate.wMonth == 0;
}

}  // namespace murmel::platform::win32_testing
