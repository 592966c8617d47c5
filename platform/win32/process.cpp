#include "platform/process.h"

#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/win32/wide.h"

namespace murmel::platform {
namespace {

HANDLE as_handle(NativeHandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

NativeHandle as_native(HANDLE handle) {
  return handle == nullptr ? kNoHandle : reinterpret_cast<NativeHandle>(handle);
}

void close_native(NativeHandle& handle) {
  if (handle != kNoHandle) ::CloseHandle(as_handle(handle));
  handle = kNoHandle;
}

// A handle closed when the scope ends.
struct OwnedHandle {
  HANDLE handle = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : handle(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~OwnedHandle() { reset(); }
  void reset(HANDLE h = nullptr) {
    if (handle != nullptr) ::CloseHandle(handle);
    handle = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }
  HANDLE release() { return std::exchange(handle, nullptr); }
  explicit operator bool() const { return handle != nullptr; }
};

std::string last_error() {
  return system_message(::GetLastError());
}

// The volume and file number of the file at `path`, which names it whatever it is called now.
struct FileIdentity {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::wstring& path) {
  // No access asked for beyond the attributes: a running program's file opens like this too.
  OwnedHandle file(::CreateFileW(path.c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.handle, &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// The full path of another process's executable; empty when it cannot be read (another user's
// process, or one that has ended).
std::wstring image_path_of(DWORD pid) {
  OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {};
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(path.size());
    if (::QueryFullProcessImageNameW(process.handle, 0, path.data(), &size)) {
      path.resize(size);
      return path;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || path.size() >= 32'768) return {};
    path.resize(path.size() * 2);
  }
}

// Calls `visit` with the identifier and executable name of every process; stops when it returns
// true, and returns whether it did.
template <typename Visit>
bool any_process(Visit visit) {
  OwnedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.handle, &entry); more;
       more = ::Process32NextW(snapshot.handle, &entry)) {
    if (visit(entry.th32ProcessID, std::wstring_view(entry.szExeFile))) return true;
  }
  return false;
}

// The executable file extensions, upper-case with their dot: PATHEXT, or Windows' own default.
std::vector<std::string> executable_extensions() {
  const std::string text = env_text("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
  std::vector<std::string> extensions;
  std::string_view rest(text);
  while (true) {
    const auto semicolon = rest.find(';');
    std::string entry = to_lower_ascii(trim_ascii(rest.substr(0, semicolon)));
    if (entry.size() > 1 && entry.front() == '.') extensions.push_back(std::move(entry));
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return extensions;
}

bool has_executable_extension(const std::filesystem::path& path) {
  const std::string extension = to_lower_ascii(path_text(path.extension()));
  if (extension.empty()) return false;
  const auto extensions = executable_extensions();
  return std::ranges::find(extensions, extension) != extensions.end();
}

bool is_plain_file(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
         (attributes & FILE_ATTRIBUTE_DEVICE) == 0;
}

bool is_batch_file(const std::filesystem::path& path) {
  const std::string extension = to_lower_ascii(path_text(path.extension()));
  return extension == ".bat" || extension == ".cmd";
}

// One argument quoted for CommandLineToArgvW and the C runtime, which read it back unchanged:
// backslashes count only before a quote, where they are doubled, and quotes are escaped.
void append_quoted(std::wstring& line, std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  // Before the closing quote, every backslash is doubled so that none escapes it.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The program's name as the first word of a command line: quoted whole, since the first word is
// read up to its closing quote with no escapes (a path cannot hold a quote anyway).
std::wstring command_line(const std::filesystem::path& program,
                          const std::vector<std::string>& args) {
  std::wstring line = L"\"" + program.wstring() + L"\"";
  for (const std::string& arg : args) {
    line += L' ';
    append_quoted(line, to_wide(arg));
  }
  return line;
}

// The command interpreter, which is what runs a batch file.
std::filesystem::path command_interpreter() {
  wchar_t folder[MAX_PATH] = {};
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return L"cmd.exe";
  return std::filesystem::path(std::wstring(folder, length)) / L"cmd.exe";
}

// What CreateProcessW is given: the program to run and its command line. A batch file runs in
// the command interpreter, which reads the line with rules of its own: every argument is quoted,
// and an argument it would still read as its own syntax (a quote, a %variable%, a line break) is
// refused rather than passed on changed.
struct Launch {
  std::filesystem::path application;
  std::wstring line;
};

Result<Launch> launch_for(const std::filesystem::path& program,
                          const std::vector<std::string>& args) {
  if (!is_batch_file(program)) return Launch{program, command_line(program, args)};
  if (path_text(program).find_first_of("\"%") != std::string::npos) {
    return error("배치 파일의 경로에 쓸 수 없는 문자(\", %)가 있습니다: " + path_text(program));
  }
  std::wstring inner = L"\"" + program.wstring() + L"\"";
  for (const std::string& arg : args) {
    if (arg.find_first_of("\"%\r\n") != std::string::npos) {
      return error("배치 파일에 넘길 수 없는 문자(\", %, 줄바꿈)가 인수에 있습니다: " + arg);
    }
    std::wstring quoted = L"\"" + to_wide(arg);
    // A backslash before the closing quote would escape it for the program the batch file runs.
    std::size_t backslashes = 0;
    while (backslashes < quoted.size() - 1 && quoted[quoted.size() - 1 - backslashes] == L'\\') {
      ++backslashes;
    }
    quoted.append(backslashes, L'\\');
    inner += L' ' + quoted + L'"';
  }
  const std::filesystem::path interpreter = command_interpreter();
  // /d: no AutoRun commands from the registry; /v:off: '!' is no variable; /s with /c: the outer
  // quotes are taken off and the rest is run as it stands.
  return Launch{interpreter,
                L"\"" + interpreter.wstring() + L"\" /d /v:off /s /c \"" + inner + L"\""};
}

// The environment block CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT: NAME=VALUE
// entries sorted by name as Windows orders them (upper-cased, ordinal), each ending in a null,
// and one more null at the end.
std::wstring environment_block(const std::vector<std::string>& environment) {
  std::vector<std::wstring> entries;
  entries.reserve(environment.size());
  for (const std::string& entry : environment) {
    if (!entry.empty()) entries.push_back(to_wide(entry));
  }
  auto name_of = [](const std::wstring& entry) {
    // A name may begin with '=' (the hidden per-drive folders): the separator comes after it.
    const auto equals = entry.find(L'=', 1);
    return std::wstring_view(entry).substr(0, equals);
  };
  std::ranges::stable_sort(entries, [&](const std::wstring& a, const std::wstring& b) {
    const auto left = name_of(a);
    const auto right = name_of(b);
    return ::CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                  static_cast<int>(right.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  // An empty block still needs its two nulls.
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// PATH lookup of a program name as the command prompt does it, without the current folder:
// a name with an executable extension as it is, otherwise with each extension of PATHEXT.
std::optional<std::filesystem::path> find_program(const std::filesystem::path& name) {
  auto candidate_in =
      [&](const std::filesystem::path& base) -> std::optional<std::filesystem::path> {
    if (has_executable_extension(base) && is_plain_file(base)) return base;
    for (const std::string& extension : executable_extensions()) {
      std::filesystem::path with = base;
      with += path_from_text(extension);
      if (is_plain_file(with)) return with;
    }
    return std::nullopt;
  };
  if (name.has_parent_path() || name.is_absolute()) return candidate_in(name);
  for (const auto& folder : path_folders()) {
    if (auto found = candidate_in(folder / name)) return found;
  }
  return std::nullopt;
}

// Keeps the standard-error tail bounded: only its last lines are ever shown.
constexpr std::size_t kErrorTailBytes = 64 * 1024;
constexpr std::size_t kReadBytes = 16 * 1024;
// The exit code a child ended by kill() reports: what Task Manager gives an ended process.
constexpr UINT kKilledExitCode = 1;

void keep_tail(std::string& text) {
  if (text.size() > 2 * kErrorTailBytes) text.erase(0, text.size() - kErrorTailBytes);
}

// The standard output and error pipes are named pipes opened for overlapped reading on this side
// (anonymous pipes cannot be read with a time-out): a read is started on each, the thread waits
// for either to finish or for the time-out, and a read still pending then is cancelled. Nothing
// is lost: a read that finished before its cancel still hands over its bytes.
struct PipeReads {
  enum class State { kOpen, kEnd };
  struct One {
    HANDLE pipe = nullptr;
    std::string* out = nullptr;
    OVERLAPPED overlapped{};
    OwnedHandle event;
    char buffer[kReadBytes];
    bool pending = false;
    bool got = false;  // bytes were appended
    std::size_t appended = 0;
    State state = State::kOpen;
  };

  // Starts reads until one stays pending; takes what is there already.
  static void start(One& one) {
    while (one.state == State::kOpen && !one.pending) {
      one.overlapped = OVERLAPPED{};
      one.overlapped.hEvent = one.event.handle;
      DWORD read = 0;
      if (::ReadFile(one.pipe, one.buffer, sizeof one.buffer, &read, &one.overlapped)) {
        // Finished at once; the byte count comes from the overlapped result.
        if (::GetOverlappedResult(one.pipe, &one.overlapped, &read, FALSE) && read > 0) {
          one.out->append(one.buffer, read);
          one.got = true;
          one.appended += read;
          // Enough for one call: the rest waits for the next.
          if (one.appended >= kReadBytes * 4) return;
        }
        continue;
      }
      const DWORD failure = ::GetLastError();
      if (failure == ERROR_IO_PENDING) {
        one.pending = true;
      } else if (failure == ERROR_MORE_DATA) {
        continue;  // cannot happen in byte mode; read on
      } else {
        one.state = State::kEnd;  // ERROR_BROKEN_PIPE: every writer has closed its end
      }
    }
  }

  // Ends a pending read: cancelled, or finished with its bytes.
  static void finish(One& one, bool wait_for_it) {
    if (!one.pending) return;
    if (!wait_for_it) ::CancelIoEx(one.pipe, &one.overlapped);
    DWORD read = 0;
    if (::GetOverlappedResult(one.pipe, &one.overlapped, &read, TRUE)) {
      if (read > 0) {
        one.out->append(one.buffer, read);
        one.got = true;
      }
    } else if (::GetLastError() != ERROR_OPERATION_ABORTED) {
      one.state = State::kEnd;
    }
    one.pending = false;
  }
};

// Waits up to `timeout_ms` for output on any of `count` pipes (1 or 2) and reads what came.
void read_pipes(PipeReads::One* reads, std::size_t count, int timeout_ms) {
  for (std::size_t i = 0; i < count; ++i) {
    reads[i].event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    PipeReads::start(reads[i]);
  }
  bool settled = false;
  HANDLE waiting[2];
  DWORD waiting_count = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (reads[i].got || reads[i].state == PipeReads::State::kEnd) settled = true;
    if (reads[i].pending) waiting[waiting_count++] = reads[i].event.handle;
  }
  if (!settled && waiting_count > 0) {
    const DWORD signalled = ::WaitForMultipleObjects(waiting_count, waiting, FALSE,
                                                     timeout_ms < 0 ? INFINITE : timeout_ms);
    (void)signalled;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const bool done =
        reads[i].pending && ::WaitForSingleObject(reads[i].event.handle, 0) == WAIT_OBJECT_0;
    PipeReads::finish(reads[i], done);
  }
}

// A pipe whose far end the child inherits: `ours` is this process's end, never inheritable;
// `theirs` the child's, inheritable. Output pipes are named pipes (for overlapped reading), the
// input pipe an anonymous one (written by a thread of its own, so it may block).
struct PipePair {
  OwnedHandle ours;
  OwnedHandle theirs;
};

Result<PipePair> output_pipe() {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\murmel-child-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter++) + L"-" + std::to_wstring(::GetTickCount64());
  PipePair pair;
  // One instance, made first by this process, and no remote clients: nobody else can take the
  // writing end. The default security lets only this user (and administrators) write to it.
  pair.ours.reset(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      static_cast<DWORD>(kReadBytes * 4), static_cast<DWORD>(kReadBytes * 4), 0, nullptr));
  if (!pair.ours) return error(last_error());
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Read-attributes too, as an anonymous pipe's writing end has: programs ask what their output is.
  pair.theirs.reset(::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &inherit,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pair.theirs) return error(last_error());
  ULONG client = 0;
  if (::GetNamedPipeClientProcessId(pair.ours.handle, &client) &&
      client != ::GetCurrentProcessId()) {
    return error(system_message(ERROR_PIPE_BUSY));
  }
  return pair;
}

Result<PipePair> input_pipe() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, &inherit, 0)) return error(last_error());
  PipePair pair;
  pair.theirs.reset(read);
  pair.ours.reset(write);
  ::SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0);
  return pair;
}

// STARTUPINFOEX's attribute list, naming the only handles the child may inherit.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  ~HandleList() {
    if (ready_) ::DeleteProcThreadAttributeList(list());
  }

  Status make() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return error(last_error());
    ready_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return error(last_error());
    }
    return {};
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool ready_ = false;
};

}  // namespace

bool is_process_running(std::string_view name) {
  const std::string wanted = to_lower_ascii(name);
  return any_process([&](DWORD, std::wstring_view exe) {
    const std::string found = to_lower_ascii(to_utf8(exe));
    // "murmel-app" names the program murmel-app.exe, as the command name would on POSIX.
    return found == wanted || found == wanted + ".exe";
  });
}

bool is_executable_running(const std::filesystem::path& path) {
  const auto wanted = identity_of(path.wstring());
  if (!wanted) return false;
  return any_process([&](DWORD pid, std::wstring_view) {
    // Another user's process cannot be opened and does not count.
    const std::wstring image = image_path_of(pid);
    if (image.empty()) return false;
    const auto running = identity_of(image);
    return running && *running == *wanted;
  });
}

std::filesystem::path own_executable_path() {
  // Long paths reach up to 32,767 characters; the call cuts a longer one short and says so.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return std::filesystem::path(path);
    }
    if (path.size() >= 32'768) return {};
    path.resize(path.size() * 2);
  }
}

Result<std::string> read_own_executable() {
  // A running program's file cannot be changed or deleted on Windows, only renamed; it is read
  // where the process was started from.
  const auto path = own_executable_path();
  if (path.empty()) return error(last_error());
  return read_file(path);
}

std::int64_t process_id() {
  return ::GetCurrentProcessId();
}

Status open_with_default_program(std::string_view target) {
  // The shell may hand the target to an extension that needs COM on this thread.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring wide = to_wide(target);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // No message box of the shell's own, and no return before the program is started.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = wide.c_str();
  info.nShow = SW_SHOWNORMAL;
  const bool opened = ::ShellExecuteExW(&info);
  const DWORD failure = ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (!opened) return error(system_message(failure) + ": " + std::string(target));
  return {};
}

Status start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return error("nothing to start");
  const auto program = find_program(path_from_text(argv[0]));
  if (!program) return error(system_message(ERROR_FILE_NOT_FOUND) + ": " + argv[0]);
  MURMEL_ASSIGN_OR_RETURN(
      Launch launch, launch_for(*program, std::vector<std::string>(argv.begin() + 1, argv.end())));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // Nothing inherited. A console program gets a console of its own that nobody sees (no window
  // pops up over the app), and Ctrl+C in this process's console does not reach it.
  if (!::CreateProcessW(launch.application.c_str(), launch.line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                        &info)) {
    return error(last_error() + ": " + argv[0]);
  }
  // Not waited for; closing the handles leaves nothing behind when it ends.
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return {};
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    // "=C:=C:\..." entries are the command prompt's record of each drive's folder, not variables.
    if (*entry == L'=') continue;
    entries.push_back(to_utf8(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

std::vector<std::filesystem::path> path_folders() {
  std::vector<std::filesystem::path> folders;
  const auto value = env_text("PATH");
  if (!value) return folders;
  std::string_view rest(*value);
  while (true) {
    const auto semicolon = rest.find(';');
    std::string_view entry = rest.substr(0, semicolon);
    // An entry may be quoted (it holds a ';' then, or was written so by an installer).
    if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') {
      entry = entry.substr(1, entry.size() - 2);
    }
    if (!entry.empty()) folders.push_back(path_from_text(entry));
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return folders;
}

bool is_executable_file(const std::filesystem::path& path) {
  return is_plain_file(path) && has_executable_extension(path);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const Options& options) {
  MURMEL_ASSIGN_OR_RETURN(Launch launch, launch_for(options.program, options.args));
  MURMEL_ASSIGN_OR_RETURN(PipePair input, input_pipe());
  MURMEL_ASSIGN_OR_RETURN(PipePair output, output_pipe());
  MURMEL_ASSIGN_OR_RETURN(PipePair errors, output_pipe());

  // The job holds the child and everything it starts; closing its last handle ends them all, so
  // nothing outlives this object or this process.
  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return error(last_error());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.handle, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return error(last_error());
  }

  // Only the child's three ends are inherited, whatever else this process holds inheritable.
  HandleList inherited({input.theirs.handle, output.theirs.handle, errors.theirs.handle});
  MURMEL_RETURN_IF_ERROR(inherited.make());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.theirs.handle;
  startup.StartupInfo.hStdOutput = output.theirs.handle;
  startup.StartupInfo.hStdError = errors.theirs.handle;
  startup.lpAttributeList = inherited.list();

  std::wstring environment = environment_block(options.environment);
  const std::wstring folder = options.working_folder.wstring();
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so that nothing it starts can escape the group. No window
  // for a console program.
  const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW |
                      EXTENDED_STARTUPINFO_PRESENT;
  if (!::CreateProcessW(launch.application.c_str(), launch.line.data(), nullptr, nullptr, TRUE,
                        flags, environment.data(), folder.empty() ? nullptr : folder.c_str(),
                        &startup.StartupInfo, &info)) {
    return error(last_error());
  }
  OwnedHandle process(info.hProcess);
  OwnedHandle thread(info.hThread);
  if (!::AssignProcessToJobObject(job.handle, process.handle)) {
    const std::string failure = last_error();
    ::TerminateProcess(process.handle, kKilledExitCode);
    ::WaitForSingleObject(process.handle, INFINITE);
    return error(failure);
  }
  ::ResumeThread(thread.handle);

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = info.dwProcessId;
  child->process_ = as_native(process.release());
  child->group_ = as_native(job.release());
  child->input_ = as_native(input.ours.release());
  child->output_ = as_native(output.ours.release());
  child->errors_ = as_native(errors.ours.release());
  // The child's ends close here (the OwnedHandles), so that the streams end when the child's do.
  return child;
}

ChildProcess::~ChildProcess() {
  if (!reaped_) kill();
  // The child is gone, so a write still blocked on its input has failed by now.
  if (writer_.joinable()) writer_.join();
  close_native(input_);
  close_output_pipes();
  close_native(process_);
  // Ends whatever the child left running: the job's last handle goes.
  close_native(group_);
}

void ChildProcess::feed_input(std::string input) {
  if (writer_.joinable() || input_ == kNoHandle) return;
  HANDLE pipe = as_handle(std::exchange(input_, kNoHandle));  // the writer owns it now
  writer_ = std::thread([pipe, input = std::move(input)] {
    // A child that ends without reading everything makes the write fail (ERROR_NO_DATA or
    // ERROR_BROKEN_PIPE); the rest is dropped.
    std::string_view rest = input;
    while (!rest.empty()) {
      const DWORD size = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 20));
      DWORD written = 0;
      if (!::WriteFile(pipe, rest.data(), size, &written, nullptr) || written == 0) break;
      rest.remove_prefix(written);
    }
    ::CloseHandle(pipe);
  });
}

ChildProcess::ReadOutcome ChildProcess::read_output(std::string& out, int timeout_ms) {
  if (output_ == kNoHandle) return ReadOutcome::kEnd;
  PipeReads::One reads[2];
  reads[0].pipe = as_handle(output_);
  reads[0].out = &out;
  const std::size_t count = errors_ != kNoHandle ? 2 : 1;
  if (count == 2) {
    reads[1].pipe = as_handle(errors_);
    reads[1].out = &error_output_;
  }
  const std::size_t before = out.size();
  read_pipes(reads, count, timeout_ms);
  if (count == 2) {
    keep_tail(error_output_);
    if (reads[1].state == PipeReads::State::kEnd) close_native(errors_);
  }
  const bool open = reads[0].state == PipeReads::State::kOpen;
  if (!open) close_native(output_);
  if (out.size() > before) return ReadOutcome::kData;
  return open ? ReadOutcome::kNothingYet : ReadOutcome::kEnd;
}

void ChildProcess::drain_errors() {
  if (errors_ == kNoHandle) return;
  PipeReads::One read;
  read.pipe = as_handle(errors_);
  read.out = &error_output_;
  read_pipes(&read, 1, 0);
  keep_tail(error_output_);
  if (read.state == PipeReads::State::kEnd) close_native(errors_);
}

void ChildProcess::kill() {
  if (reaped_) return;
  const bool ended_already = ::WaitForSingleObject(as_handle(process_), 0) == WAIT_OBJECT_0;
  // The whole job: a tool that started helpers of its own must not leave them behind.
  ::TerminateJobObject(as_handle(group_), kKilledExitCode);
  ::WaitForSingleObject(as_handle(process_), INFINITE);
  DWORD code = 0;
  exit_code_ = ::GetExitCodeProcess(as_handle(process_), &code) ? static_cast<int>(code) : -1;
  reaped_ = true;
  killed_ = !ended_already;
  ending_signal_ = 0;
}

int ChildProcess::wait() {
  if (!reaped_) {
    ::WaitForSingleObject(as_handle(process_), INFINITE);
    DWORD code = 0;
    exit_code_ = ::GetExitCodeProcess(as_handle(process_), &code) ? static_cast<int>(code) : -1;
    reaped_ = true;
  }
  // What the child wrote to standard error before it ended. A helper it left running may hold
  // the pipe open (and even keep writing), so this stops after a quiet second, and after two
  // seconds in all, rather than waiting for the end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (errors_ != kNoHandle && std::chrono::steady_clock::now() < deadline) {
    PipeReads::One read;
    read.pipe = as_handle(errors_);
    read.out = &error_output_;
    read_pipes(&read, 1, 1000);
    keep_tail(error_output_);
    if (read.state == PipeReads::State::kEnd) close_native(errors_);
    if (!read.got) break;
  }
  return exit_code_;
}

void ChildProcess::close_output_pipes() {
  close_native(output_);
  close_native(errors_);
}

}  // namespace murmel::platform
