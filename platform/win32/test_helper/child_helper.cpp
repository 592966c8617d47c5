// A small program the tests of the child processes start on Windows, where they have no /bin/sh.
// Each argument is one action, done in order:
//   cat              copies standard input to standard output until it ends
//   print:<text>     writes <text> and a line feed to standard output
//   error:<text>     the same to standard error
//   env:<A>,<B>...   writes "[value of A][value of B]..." and a line feed (unset: empty)
//   folder           writes the current folder and a line feed
//   close-input      closes standard input
//   sleep:<ms>       waits
//   spawn-sleeper    starts another copy of itself that sleeps long, and writes its process id
//   touch:<path>     creates the file <path>
//   exit:<code>      ends with that exit code
//   args             writes every argument after it as "[argument]" and a line feed, and stops
// Text in and out is UTF-8; nothing of Murmel is linked in.

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cwchar>
#include <string>

namespace {

std::string utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), length,
                      nullptr, nullptr);
  return out;
}

void write(DWORD which, const std::string& text) {
  const HANDLE handle = GetStdHandle(which);
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    if (!WriteFile(handle, text.data() + done, static_cast<DWORD>(text.size() - done), &written,
                   nullptr) ||
        written == 0) {
      return;
    }
    done += written;
  }
}

std::wstring variable(const std::wstring& name) {
  wchar_t buffer[32768];
  const DWORD length = GetEnvironmentVariableW(name.c_str(), buffer, 32768);
  return length > 0 && length < 32768 ? std::wstring(buffer, length) : std::wstring();
}

void copy_input() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(in, buffer, sizeof buffer, &read, nullptr) && read > 0) {
    write(STD_OUTPUT_HANDLE, std::string(buffer, read));
  }
}

DWORD spawn_sleeper() {
  wchar_t self[32768];
  const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
  std::wstring line = L"\"" + std::wstring(self, length) + L"\" sleep:100000";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &info)) {
    return 0;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return info.dwProcessId;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return 120;
  for (int i = 1; i < count; ++i) {
    const std::wstring action = argv[i];
    const auto colon = action.find(L':');
    const std::wstring verb = action.substr(0, colon);
    const std::wstring rest = colon == std::wstring::npos ? L"" : action.substr(colon + 1);
    if (verb == L"cat") {
      copy_input();
    } else if (verb == L"print") {
      write(STD_OUTPUT_HANDLE, utf8(rest) + "\n");
    } else if (verb == L"error") {
      write(STD_ERROR_HANDLE, utf8(rest) + "\n");
    } else if (verb == L"env") {
      std::string line;
      std::size_t start = 0;
      while (start <= rest.size()) {
        const auto comma = rest.find(L',', start);
        const std::wstring name = rest.substr(start, comma - start);
        line += "[" + utf8(variable(name)) + "]";
        if (comma == std::wstring::npos) break;
        start = comma + 1;
      }
      write(STD_OUTPUT_HANDLE, line + "\n");
    } else if (verb == L"folder") {
      wchar_t folder[32768];
      const DWORD length = GetCurrentDirectoryW(32768, folder);
      write(STD_OUTPUT_HANDLE, utf8(std::wstring(folder, length)) + "\n");
    } else if (verb == L"close-input") {
      CloseHandle(GetStdHandle(STD_INPUT_HANDLE));
    } else if (verb == L"sleep") {
      Sleep(static_cast<DWORD>(std::wcstoul(rest.c_str(), nullptr, 10)));
    } else if (verb == L"spawn-sleeper") {
      write(STD_OUTPUT_HANDLE, std::to_string(spawn_sleeper()) + "\n");
    } else if (verb == L"touch") {
      const HANDLE file = CreateFileW(rest.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    } else if (verb == L"exit") {
      ExitProcess(static_cast<UINT>(std::wcstoul(rest.c_str(), nullptr, 10)));
    } else if (verb == L"args") {
      for (int j = i + 1; j < count; ++j) write(STD_OUTPUT_HANDLE, "[" + utf8(argv[j]) + "]\n");
      break;
    } else {
      write(STD_ERROR_HANDLE, "unknown action: " + utf8(action) + "\n");
      return 121;
    }
  }
  LocalFree(argv);
  return 0;
}
