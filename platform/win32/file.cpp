#include "platform/file.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "common/text.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/win32/security.h"
#include "platform/win32/wide.h"

namespace murmel::platform {
namespace {

// Folders nested deeper than this are not walked.
constexpr int kMaxWalkDepth = 64;
// Other processes may read, write, rename and remove a file while it is open here, as on POSIX.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// ReadFile and WriteFile take a DWORD count; larger buffers go in parts.
constexpr std::size_t kMaxTransfer = 1u << 30;

HANDLE as_handle(NativeHandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

NativeHandle as_native(HANDLE handle) {
  return reinterpret_cast<NativeHandle>(handle);
}

bool is_missing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

DWORD access_for(OpenMode mode) {
  switch (mode) {
    case OpenMode::kRead:
      return GENERIC_READ;
    case OpenMode::kCreateOrTruncate:
    case OpenMode::kCreateNew:
      return GENERIC_WRITE;
    case OpenMode::kAppend:
      // Append data alone, without write data: every write lands at the end of the file.
      return FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  }
  return GENERIC_READ;
}

HANDLE create(const std::filesystem::path& path, DWORD access, DWORD disposition,
              SECURITY_ATTRIBUTES* security, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return CreateFileW(path.c_str(), access, kShareAll, security, disposition, flags, nullptr);
}

// Opens `path` creating it when missing. Creation is tried first, so a file this call did not
// create is never taken for a new one (and never given a new list).
HANDLE open_or_create(const std::filesystem::path& path, OpenMode mode) {
  SECURITY_ATTRIBUTES* security = private_file_attributes();
  if (security == nullptr) return INVALID_HANDLE_VALUE;
  const DWORD access = access_for(mode);
  for (int attempt = 0;; ++attempt) {
    // A reparse point at the name is never followed into creating a file elsewhere.
    HANDLE handle = create(path, access, CREATE_NEW, security,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (handle != INVALID_HANDLE_VALUE) return handle;
    const DWORD code = GetLastError();
    if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) ||
        mode == OpenMode::kCreateNew) {
      return INVALID_HANDLE_VALUE;
    }
    handle =
        create(path, access,
               mode == OpenMode::kCreateOrTruncate ? TRUNCATE_EXISTING : OPEN_EXISTING, nullptr);
    if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND || attempt >= 16) {
      return handle;
    }
    // Removed between the two calls: try again.
  }
}

// What an open handle is.
struct Kind {
  bool folder = false;
  bool reparse_point = false;
};

bool kind_of(HANDLE handle, Kind& kind) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
    return false;
  }
  kind.folder = (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  kind.reparse_point = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return true;
}

// Opens the entry at `path` itself (a reparse point is not followed) to read and change its
// access list.
HANDLE open_entry_for_security(const std::filesystem::path& path) {
  return CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES, kShareAll,
                     nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

Result<File> File::open(const std::filesystem::path& path, OpenMode mode) {
  if (mode == OpenMode::kRead) {
    HANDLE handle = create(path, GENERIC_READ, OPEN_EXISTING, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_windows_error(path);
    return File(as_native(handle), path);
  }
  HANDLE handle = open_or_create(path, mode);
  if (handle == INVALID_HANDLE_VALUE) return last_windows_error(path);
  return File(as_native(handle), path);
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNoHandle) CloseHandle(as_handle(handle_));
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (handle_ != kNoHandle) CloseHandle(as_handle(handle_));
}

Result<std::size_t> File::read(std::span<char> buffer) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min(buffer.size(), kMaxTransfer));
  if (!ReadFile(as_handle(handle_), buffer.data(), want, &n, nullptr)) {
    // The writing end of a pipe closed: the end of what there is to read.
    if (GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
    return last_windows_error(path_);
  }
  return static_cast<std::size_t>(n);
}

Status File::write(std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD part = static_cast<DWORD>(std::min(data.size(), kMaxTransfer));
    if (!WriteFile(as_handle(handle_), data.data(), part, &n, nullptr)) {
      return last_windows_error(path_);
    }
    data.remove_prefix(n);
  }
  return {};
}

Status File::sync() {
  if (!FlushFileBuffers(as_handle(handle_))) return last_windows_error(path_);
  return {};
}

std::optional<std::uint64_t> File::size_hint() const {
  HANDLE handle = as_handle(handle_);
  if (GetFileType(handle) != FILE_TYPE_DISK) return std::nullopt;
  FILE_STANDARD_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info) ||
      info.Directory || info.EndOfFile.QuadPart < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.EndOfFile.QuadPart);
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Windows refuses to replace a file that another handle holds open, where POSIX replaces it
  // under the reader. Readers of our files hold them only for one read, so the replacement is
  // tried again for up to about a second before it counts as failed.
  constexpr int kAttempts = 400;
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    const DWORD code = GetLastError();
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || attempt == kAttempts) {
      SetLastError(code);
      return last_windows_error(to);
    }
    Sleep(attempt < 50 ? 0 : 2);
  }
}

Status remove_file(const std::filesystem::path& path) {
  if (DeleteFileW(path.c_str())) return {};
  DWORD code = GetLastError();
  if (is_missing(code)) return {};
  // POSIX removes a file whatever its mode; here a read-only file must be made writable first.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) != 0 && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
      SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    if (DeleteFileW(path.c_str())) return {};
    code = GetLastError();
    SetFileAttributesW(path.c_str(), attributes);
  }
  return windows_error(code, path);
}

Status create_private_folders(const std::filesystem::path& path) {
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    // The drive or share, and the root folder on it, are there or nothing can be.
    if (part.empty() || !current.has_relative_path()) continue;
    DWORD attributes = GetFileAttributesW(current.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      // A link to a folder counts as the folder, as stat() sees it on POSIX.
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return windows_error(ERROR_DIRECTORY, current);
      continue;
    }
    if (!is_missing(GetLastError())) return last_windows_error(current);
    SECURITY_ATTRIBUTES* security = private_folder_attributes();
    if (security == nullptr) return last_windows_error(current);
    if (!CreateDirectoryW(current.c_str(), security)) {
      const DWORD code = GetLastError();
      // Made by someone else meanwhile: fine when it is a folder.
      attributes = GetFileAttributesW(current.c_str());
      if (code == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        continue;
      }
      return windows_error(code, current);
    }
  }
  return {};
}

Status make_file_private(const std::filesystem::path& path) {
  HANDLE handle = open_entry_for_security(path);
  if (handle == INVALID_HANDLE_VALUE) return last_windows_error(path);
  Status status;
  Kind kind;
  bool others = false;
  DWORD code = ERROR_SUCCESS;
  if (!kind_of(handle, kind)) {
    status = last_windows_error(path);
  } else if (kind.folder || kind.reparse_point) {
    status = windows_error(ERROR_INVALID_PARAMETER, path);
  } else if (!grants_others(handle, others, code)) {
    status = windows_error(code, path);
  } else if (others && !set_private_security(handle, false, code)) {
    // Only a list that lets others in is replaced, as POSIX changes only a mode that differs: a
    // change counts as a change of the file for whoever watches its change time.
    status = windows_error(code, path);
  }
  CloseHandle(handle);
  return status;
}

namespace {

// Six letters and digits from the system's random source, as mkdtemp puts in place of XXXXXX.
bool random_suffix(std::string& out) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (!fill_random(bytes)) return false;
  out.clear();
  for (unsigned char byte : bytes) out += kLetters[byte % kLetters.size()];
  return true;
}

void note_failure(PrivacyFix& fix, DWORD code, const std::filesystem::path& path) {
  if (fix.failures++ == 0) fix.first_error = system_message(code) + ": " + path_text(path);
}

// Tightens the entry open as `handle` (a folder or a regular file); counts what changed.
void tighten(HANDLE handle, bool folder, const std::filesystem::path& path, PrivacyFix& fix) {
  bool others = false;
  DWORD code = ERROR_SUCCESS;
  if (!grants_others(handle, others, code)) {
    note_failure(fix, code, path);
    return;
  }
  if (!others) return;
  if (!set_private_security(handle, folder, code)) {
    note_failure(fix, code, path);
    return;
  }
  ++(folder ? fix.folders : fix.files);
}

// Tightens everything below the folder `path`, then the folder itself (open as `handle`, closed
// here). The folder's new list is stored as it is: it passes on to what is created in the folder
// later, not to the entries already there, which are judged and counted each on its own.
void tighten_folder(HANDLE handle, const std::filesystem::path& path, int depth,
                    const std::filesystem::path& leave_files_of, PrivacyFix& fix) {
  WIN32_FIND_DATAW entry{};
  HANDLE find = FindFirstFileExW((path / L"*").c_str(), FindExInfoBasic, &entry,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    note_failure(fix, GetLastError(), path);
  } else {
    do {
      const std::wstring_view name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      // Reparse points (links, junctions, cloud placeholders) are neither followed nor changed.
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;
      const bool folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (folder ? depth >= kMaxWalkDepth : path == leave_files_of) continue;
      const std::filesystem::path child = path / name;
      HANDLE child_handle = open_entry_for_security(child);
      if (child_handle == INVALID_HANDLE_VALUE) {
        // A file removed meanwhile is no failure.
        if (const DWORD code = GetLastError(); !is_missing(code)) note_failure(fix, code, child);
        continue;
      }
      // What is open now is what counts: the name may have been replaced since the listing.
      Kind kind;
      if (!kind_of(child_handle, kind)) {
        note_failure(fix, GetLastError(), child);
        CloseHandle(child_handle);
      } else if (kind.reparse_point || kind.folder != folder) {
        CloseHandle(child_handle);
      } else if (folder) {
        tighten_folder(child_handle, child, depth + 1, leave_files_of, fix);
      } else {
        tighten(child_handle, false, child, fix);
        CloseHandle(child_handle);
      }
    } while (FindNextFileW(find, &entry));
    if (const DWORD code = GetLastError(); code != ERROR_NO_MORE_FILES) {
      note_failure(fix, code, path);
    }
    FindClose(find);
  }
  tighten(handle, true, path, fix);
  CloseHandle(handle);
}

}  // namespace

Result<std::filesystem::path> make_private_temp_folder(std::string_view prefix) {
  const std::filesystem::path base = temp_folder();
  SECURITY_ATTRIBUTES* security = private_folder_attributes();
  if (security == nullptr) return last_windows_error(base);
  std::string suffix;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!random_suffix(suffix)) return error("no random bytes for a temporary folder name");
    const std::filesystem::path made = base / path_from_text(std::string(prefix) + suffix);
    if (CreateDirectoryW(made.c_str(), security)) return made;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return last_windows_error(made);
  }
  return windows_error(ERROR_ALREADY_EXISTS, base / path_from_text(std::string(prefix) + "XXXXXX"));
}

PrivacyFix make_tree_private(const std::filesystem::path& root,
                             const std::filesystem::path& leave_files_of) {
  PrivacyFix fix;
  // The root may be a link the user made to where the data lives; below it nothing is followed.
  HANDLE handle =
      CreateFileW(root.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (const DWORD code = GetLastError(); !is_missing(code)) note_failure(fix, code, root);
    return fix;
  }
  Kind kind;
  if (!kind_of(handle, kind)) {
    note_failure(fix, GetLastError(), root);
    CloseHandle(handle);
    return fix;
  }
  if (!kind.folder) {
    note_failure(fix, ERROR_DIRECTORY, root);
    CloseHandle(handle);
    return fix;
  }
  tighten_folder(handle, root, 0, leave_files_of, fix);
  return fix;
}

}  // namespace murmel::platform
