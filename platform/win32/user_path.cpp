#include "platform/user_path.h"

#include <windows.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "platform/win32/wide.h"

namespace murmel::platform {
namespace {

constexpr const wchar_t* kEnvironmentKey = L"Environment";
constexpr const wchar_t* kPathValue = L"Path";
// How long a window that does not answer the news of the change may hold it up.
constexpr UINT kBroadcastTimeoutMs = 5000;

class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

struct PathValue {
  std::wstring text;
  DWORD type = REG_NONE;  // REG_NONE: no value
};

// The Path value under `key`: missing reads as empty; trailing NULs (the stored terminator, and
// any a careless writer left) are not part of the list.
LSTATUS read_value(HKEY key, PathValue& value) {
  std::vector<wchar_t> buffer(512);
  for (;;) {
    DWORD type = REG_NONE;
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    const LSTATUS status = RegQueryValueExW(key, kPathValue, nullptr, &type,
                                            reinterpret_cast<BYTE*>(buffer.data()), &size);
    if (status == ERROR_FILE_NOT_FOUND) {
      value = PathValue{};
      return ERROR_SUCCESS;
    }
    if (status == ERROR_MORE_DATA) {
      buffer.resize(size / sizeof(wchar_t) + 2);
      continue;
    }
    if (status != ERROR_SUCCESS) return status;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
    std::wstring text(buffer.data(), size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    value = PathValue{std::move(text), type};
    return ERROR_SUCCESS;
  }
}

// `list` with its %NAME% references replaced by this process's variables.
std::wstring expanded(const std::wstring& list) {
  std::wstring out(list.size() + 256, L'\0');
  for (;;) {
    const DWORD length =
        ExpandEnvironmentStringsW(list.c_str(), out.data(), static_cast<DWORD>(out.size()));
    if (length == 0) return list;
    if (length <= out.size()) {
      out.resize(length - 1);  // the count includes the terminating NUL
      return out;
    }
    out.resize(length);
  }
}

// An entry as compared: white space and surrounding quotes removed, '/' read as '\', repeated
// separators (past a leading "\\" of a network path) and trailing ones dropped.
std::wstring normalized_entry(std::string_view entry) {
  std::string_view text = trim_ascii(entry);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = trim_ascii(text.substr(1, text.size() - 2));
  }
  std::wstring wide = to_wide(text);
  std::wstring out;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    wchar_t c = wide[i] == L'/' ? L'\\' : wide[i];
    if (c == L'\\' && i > 1 && !out.empty() && out.back() == L'\\') continue;
    out += c;
  }
  while (!out.empty() && out.back() == L'\\') out.pop_back();
  return out;
}

bool same_folder(const std::wstring& a, const std::wstring& b) {
  // Ordinal, ignoring case the way the file system does.
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

Result<std::string> read_user_path() {
  Key key;
  LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, kEnvironmentKey, 0, KEY_QUERY_VALUE, key.out());
  PathValue value;
  if (status == ERROR_SUCCESS) status = read_value(key.get(), value);
  if (status != ERROR_SUCCESS) {
    return error("사용자 PATH를 읽을 수 없습니다(HKEY_CURRENT_USER\\Environment): " +
                 system_message(static_cast<DWORD>(status)));
  }
  return to_utf8(value.text);
}

bool path_list_contains(std::string_view list, const std::filesystem::path& folder) {
  const std::wstring wanted = normalized_entry(path_text(folder));
  if (wanted.empty()) return false;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    const std::wstring entry = normalized_entry(list.substr(start, end - start));
    if (!entry.empty() && same_folder(entry, wanted)) return true;
    start = end + 1;
  }
  return false;
}

std::string user_path_line(const std::filesystem::path& folder) {
  return path_text(folder);
}

Status add_to_user_path(const std::filesystem::path& folder) {
  const std::string text = path_text(folder);
  if (text.find_first_of(";\n\r") != std::string::npos) {
    return error("이 폴더는 PATH에 넣을 수 없습니다(';' 또는 줄바꿈 포함): " + text);
  }
  Key key;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kEnvironmentKey, 0, nullptr, 0,
                                   KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, key.out(), nullptr);
  PathValue value;
  if (status == ERROR_SUCCESS) status = read_value(key.get(), value);
  if (status != ERROR_SUCCESS) {
    return error("사용자 PATH를 바꿀 수 없습니다(HKEY_CURRENT_USER\\Environment): " +
                 system_message(static_cast<DWORD>(status)));
  }
  // The list as stored, and as it reads once its %NAME% references are filled in: a folder
  // named either way is there already.
  if (path_list_contains(to_utf8(value.text), folder) ||
      (value.type == REG_EXPAND_SZ && path_list_contains(to_utf8(expanded(value.text)), folder))) {
    return {};
  }
  std::wstring list = value.text;
  if (!list.empty() && list.back() != L';') list += L';';
  list += folder.wstring();
  // A list that may hold %NAME% references keeps being read that way; a new list is written in
  // the form Windows writes one.
  const DWORD type = value.type == REG_SZ && !value.text.empty() ? REG_SZ : REG_EXPAND_SZ;
  status =
      RegSetValueExW(key.get(), kPathValue, 0, type, reinterpret_cast<const BYTE*>(list.c_str()),
                     static_cast<DWORD>((list.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) {
    return error("사용자 PATH를 바꿀 수 없습니다(HKEY_CURRENT_USER\\Environment): " +
                 system_message(static_cast<DWORD>(status)));
  }
  // Explorer reads the environment again on this news, so that programs started from then on
  // find the folder; whether every window heard it changes nothing here.
  SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                      SMTO_ABORTIFHUNG, kBroadcastTimeoutMs, nullptr);
  return {};
}

std::string shell_quote(std::string_view word) {
  // As CommandLineToArgvW and the C runtime split a command line: a word without blanks or
  // quotes stands as it is; otherwise it goes between quotes, where backslashes count only
  // before a quote, so those are doubled and the quote itself escaped.
  if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(word);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Before the closing quote they would escape it.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace murmel::platform
