// A stand-in for the agent command-line tools (claude.exe, codex.exe) in the tests on Windows,
// where the POSIX tests' shell script cannot run. The tests copy it under the tool's name and
// steer it through files in the folder named by FAKE_CLI_DIR, as the script does:
//   writes   args (each argument followed by a NUL), env (NAME=VALUE lines), cwd (the current
//            folder and a line feed), stdin (all of standard input)
//   err      copied to standard error          out   copied to standard output
//   then     waits until `go` exists, then copies `then` to standard output
//   hang     starts another copy of itself that sleeps, writes its process id to `grandchild` and
//            its own to `pid`, and waits for it
//   code     the exit code (0 without it)
// Text in and out is UTF-8; nothing of Murmel is linked in. (A test program's source, hence the
// name: it is built on its own, not into ai_tests.)

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::string utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), length,
                      nullptr, nullptr);
  return out;
}

void write_all(HANDLE handle, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                   nullptr) ||
        written == 0) {
      return;
    }
    done += written;
  }
}

std::string read_all(HANDLE handle) {
  std::string bytes;
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &read, nullptr) && read > 0) {
    bytes.append(buffer, read);
  }
  return bytes;
}

bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<std::string> read_file(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes = read_all(file);
  CloseHandle(file);
  return bytes;
}

// Written whole under a temporary name and then renamed, so that a test waiting for the file
// never reads half of it.
void write_file(const std::wstring& path, const std::string& bytes) {
  const std::wstring temporary = path + L".part";
  const HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  write_all(file, bytes);
  CloseHandle(file);
  MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::wstring variable(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
  return length > 0 && length < 32768 ? std::wstring(buffer, length) : std::wstring();
}

std::string environment_lines() {
  std::string lines;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return lines;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    // The per-drive current folders ("=C:=C:\...") are no variables of the user's.
    if (entry[0] != L'=') lines += utf8(entry) + "\n";
  }
  FreeEnvironmentStringsW(block);
  return lines;
}

std::string current_folder() {
  wchar_t folder[32768];
  const DWORD length = GetCurrentDirectoryW(32768, folder);
  return utf8(std::wstring_view(folder, length));
}

// Starts another copy of this program that only sleeps; its process id, or 0.
DWORD start_sleeper(HANDLE& process) {
  wchar_t self[32768];
  const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
  std::wstring line = L"\"" + std::wstring(self, length) + L"\" --fake-cli-sleep";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &info)) {
    return 0;
  }
  CloseHandle(info.hThread);
  process = info.hProcess;
  return info.dwProcessId;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return 120;
  if (count == 2 && std::wstring_view(argv[1]) == L"--fake-cli-sleep") {
    Sleep(100000);
    return 0;
  }
  const std::wstring dir = variable(L"FAKE_CLI_DIR") + L"\\";
  std::string args;
  for (int i = 1; i < count; ++i) args += utf8(argv[i]) + std::string(1, '\0');
  LocalFree(argv);
  write_file(dir + L"args", args);
  write_file(dir + L"env", environment_lines());
  write_file(dir + L"cwd", current_folder() + "\n");
  write_file(dir + L"stdin", read_all(GetStdHandle(STD_INPUT_HANDLE)));
  if (auto err = read_file(dir + L"err")) write_all(GetStdHandle(STD_ERROR_HANDLE), *err);
  if (auto out = read_file(dir + L"out")) write_all(GetStdHandle(STD_OUTPUT_HANDLE), *out);
  if (auto then = read_file(dir + L"then")) {
    while (!exists(dir + L"go")) Sleep(10);
    write_all(GetStdHandle(STD_OUTPUT_HANDLE), *then);
  }
  if (exists(dir + L"hang")) {
    HANDLE sleeper = nullptr;
    const DWORD grandchild = start_sleeper(sleeper);
    write_file(dir + L"grandchild", std::to_string(grandchild));
    write_file(dir + L"pid", std::to_string(GetCurrentProcessId()));
    if (sleeper != nullptr) WaitForSingleObject(sleeper, INFINITE);
  }
  const auto code = read_file(dir + L"code");
  return code ? std::atoi(code->c_str()) : 0;
}
