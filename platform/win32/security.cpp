/*
 * Builds an access list that grants only the current user and lets nothing be inherited, then
 * hands it out, stores it on open handles, or checks a handle's list against it. The user's SID is
 * read once from the process token and cached, whether or not the read succeeded. PrivateSecurity
 * turns that SID into a list, descriptor and attributes, with one cached instance for files and
 * one for folders. When the SID could not be read, the functions below report the cached token
 * error code instead of a fresh one.
 */
#include "platform/win32/security.h"

#include <aclapi.h>

#include <vector>

#include "common/text.h"
#include "platform/win32/wide.h"

namespace murmel::platform {
namespace {

// sid() points into token_user itself, so the SID lives only as long as this buffer; an empty
// buffer means the read failed and error holds why.
struct UserSid {
  std::vector<unsigned char> token_user;  // TOKEN_USER followed by the SID it points to
  DWORD error = ERROR_SUCCESS;
  PSID sid() const {
    return token_user.empty() ? nullptr
                              : reinterpret_cast<const TOKEN_USER*>(token_user.data())->User.Sid;
  }
};

UserSid read_user_sid() {
  UserSid out;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    out.error = GetLastError();
    return out;
  }
  DWORD size = 0;
  // Only asks for the needed size; this call fails by design, so its result is ignored and only
  // size counts.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  out.token_user.resize(size);
  // size 0 means even the size query failed; clearing the buffer makes sid() return nullptr.
  if (size == 0 || !GetTokenInformation(token, TokenUser, out.token_user.data(), size, &size)) {
    out.error = GetLastError();
    out.token_user.clear();
  }
  CloseHandle(token);
  return out;
}

const UserSid& user_sid() {
  // Read once per process; a failure is cached too and never retried.
  static const UserSid sid = read_user_sid();
  return sid;
}

// One protected access list with one entry for the current user, and the descriptor and
// attributes that carry it.
class PrivateSecurity {
 public:
  explicit PrivateSecurity(bool folder) {
    PSID sid = user_sid().sid();
    if (sid == nullptr) return;
    // Header plus one allowed entry holding the SID; ACCESS_ALLOWED_ACE already counts the SID's
    // first four bytes, so this is slightly larger than needed.
    const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    acl_.resize(size);
    PACL acl = this->acl();
    // On a folder, files and subfolders created inside inherit the one entry.
    const DWORD inheritance = folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
    // descriptor_ points into acl_ and attributes_ into descriptor_, so an instance must stay
    // where it was built; the statics in private_security never move.
    if (!InitializeAcl(acl, size, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, inheritance, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      // An empty acl_ is the failure mark that acl() and attributes() check.
      acl_.clear();
      return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  PACL acl() { return acl_.empty() ? nullptr : reinterpret_cast<PACL>(acl_.data()); }
  SECURITY_ATTRIBUTES* attributes() { return acl_.empty() ? nullptr : &attributes_; }

 private:
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// Each variant is built on first use and lives until the process ends, so handed-out pointers stay
// valid.
PrivateSecurity& private_security(bool folder) {
  static PrivateSecurity file(false);
  static PrivateSecurity directory(true);
  return folder ? directory : file;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
  return IsWellKnownSid(sid, type) != FALSE;
}

}  // namespace

std::unexpected<std::string> windows_error(DWORD code, const std::filesystem::path& path) {
  return error(system_message(code) + ": " + path_text(path));
}

std::unexpected<std::string> last_windows_error(const std::filesystem::path& path) {
  return windows_error(GetLastError(), path);
}

PSID current_user_sid() {
  // Sets the last error only on failure, so GetLastError explains the nullptr.
  if (user_sid().sid() == nullptr) SetLastError(user_sid().error);
  return user_sid().sid();
}

SECURITY_ATTRIBUTES* private_file_attributes() {
  SECURITY_ATTRIBUTES* attributes = private_security(false).attributes();
  if (attributes == nullptr) SetLastError(user_sid().error);
  return attributes;
}

SECURITY_ATTRIBUTES* private_folder_attributes() {
  SECURITY_ATTRIBUTES* attributes = private_security(true).attributes();
  if (attributes == nullptr) SetLastError(user_sid().error);
  return attributes;
}

bool set_private_security(HANDLE handle, bool folder, DWORD& code) {
  SECURITY_ATTRIBUTES* attributes = private_security(folder).attributes();
  if (attributes == nullptr) {
    code = user_sid().error;
    return false;
  }
  // Stored as it is: SetSecurityInfo would work out inherited entries first, which the
  // protected list has none of (and Wine would add the folder's anyway).
  if (!SetKernelObjectSecurity(handle,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               attributes->lpSecurityDescriptor)) {
    code = GetLastError();
    return false;
  }
  code = ERROR_SUCCESS;
  return true;
}

bool grants_others(HANDLE handle, bool& others, DWORD& code) {
  PSID user = user_sid().sid();
  if (user == nullptr) {
    code = user_sid().error;
    return false;
  }
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Returns its error code directly; descriptor is allocated by the system and freed with
  // LocalFree below.
  code = GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                         nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return false;
  others = dacl == nullptr;  // no list at all: everyone may do everything
  // Stops at the first entry that grants someone else.
  for (DWORD i = 0; !others && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Entries only passed on to children do not apply to the object itself; denials open nothing.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
        break;
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        others = true;  // conditional grants: whoever they name, not the private list
        continue;
      default:
        continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    // The SID is stored inline, starting at SidStart.
    PSID sid = &allowed->SidStart;
    // A zero mask grants nothing. For example, entries for the user and for Everyone with read
    // access give others = true at the Everyone entry.
    if (allowed->Mask == 0 || EqualSid(sid, user) || is_well_known(sid, WinLocalSystemSid) ||
        is_well_known(sid, WinBuiltinAdministratorsSid)) {
      continue;
    }
    others = true;
  }
  LocalFree(descriptor);
  return true;
}

}  // namespace murmel::platform
