// The user PATH kept safe for one test (agents/user_path_sandbox.h).
#include "agents/user_path_sandbox.h"

#ifdef _WIN32
#include <windows.h>

#include <cwchar>
#include <vector>

#include "common/text.h"
#endif

namespace murmel::testing {

#ifdef _WIN32
namespace {

// Converts UTF-8 text to the wide form the registry's W functions take, by way of the path helpers
// from common/text.h.
std::wstring wide(const std::string& text) {
  return path_from_text(text).wstring();
}

// The reverse of wide: registry text back to UTF-8 for stored().
std::string utf8(const std::wstring& text) {
  return path_text(std::filesystem::path(text));
}

}  // namespace

// What the constructor found and the destructor puts back: the held mutex, the open Environment
// key, and the Path value's type and raw bytes, written back unchanged on restore.
struct UserPathSandbox::Kept {
  HANDLE lock = nullptr;
  HKEY key = nullptr;
  bool had_value = false;
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;
};

UserPathSandbox::UserPathSandbox() : kept_(std::make_unique<Kept>()) {
  // FALSE means the mutex is not owned at creation, so the wait below takes ownership. If creation
  // fails, the sandbox goes on without the lock.
  kept_->lock = CreateMutexW(nullptr, FALSE, L"Local\\murmel-test-user-path");
  // An abandoned mutex (a test program that died holding it) is taken all the same.
  if (kept_->lock != nullptr) WaitForSingleObject(kept_->lock, INFINITE);
  // RegCreateKeyExW opens the key, or creates it when absent. On failure key stays null: stored()
  // then returns nullopt, store() does nothing and the destructor restores nothing.
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0,
                      KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &kept_->key,
                      nullptr) != ERROR_SUCCESS) {
    kept_->key = nullptr;
    return;
  }
  DWORD size = 0;
  // The first query passes no buffer and gets only the type and the size in bytes; the second
  // reads the bytes. had_value stays false unless both succeed, and then the destructor deletes
  // Path.
  if (RegQueryValueExW(kept_->key, L"Path", nullptr, &kept_->type, nullptr, &size) ==
      ERROR_SUCCESS) {
    kept_->bytes.resize(size);
    if (RegQueryValueExW(kept_->key, L"Path", nullptr, &kept_->type, kept_->bytes.data(), &size) ==
        ERROR_SUCCESS) {
      // The second call reports the bytes it actually wrote, and the vector is trimmed to that.
      kept_->bytes.resize(size);
      kept_->had_value = true;
    }
  }
}

// Restores the value before releasing the mutex, so the next test program to take the lock finds
// the value as it was.
UserPathSandbox::~UserPathSandbox() {
  if (kept_->key != nullptr) {
    if (kept_->had_value) {
      RegSetValueExW(kept_->key, L"Path", 0, kept_->type, kept_->bytes.data(),
                     static_cast<DWORD>(kept_->bytes.size()));
    } else {
      RegDeleteValueW(kept_->key, L"Path");
    }
    RegCloseKey(kept_->key);
  }
  if (kept_->lock != nullptr) {
    ReleaseMutex(kept_->lock);
    CloseHandle(kept_->lock);
  }
}

std::optional<std::string> UserPathSandbox::stored() const {
  DWORD type = REG_NONE;
  DWORD size = 0;
  if (kept_->key == nullptr ||
      RegQueryValueExW(kept_->key, L"Path", nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // One wchar_t beyond the byte size leaves room for a terminator: 10 bytes give 5 + 1 = 6
  // wchar_t.
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(kept_->key, L"Path", nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                       &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // size now holds the bytes read. For L"ab" with its NUL that is 6 bytes, which gives 3 wchar_t,
  // and the loop below drops the NUL.
  text.resize(size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return utf8(text);
}

void UserPathSandbox::store(const std::optional<std::string>& text) {
  if (kept_->key == nullptr) return;
  if (!text) {
    RegDeleteValueW(kept_->key, L"Path");
    return;
  }
  // The byte count includes the terminating NUL: "ab" is stored as (2 + 1) * 2 = 6 bytes.
  const std::wstring value = wide(*text);
  RegSetValueExW(kept_->key, L"Path", 0, REG_EXPAND_SZ,
                 reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}
#else
// Here Kept is empty and nothing is saved or restored.
struct UserPathSandbox::Kept {};

UserPathSandbox::UserPathSandbox() = default;
UserPathSandbox::~UserPathSandbox() = default;
#endif

}  // namespace murmel::testing
