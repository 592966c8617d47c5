#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"
#include "platform/handle.h"

namespace murmel::platform {

// Whether a process of this user's machine runs under the executable name `name` (for example
// "murmel-app" or "KakaoTalk.exe"), ASCII case ignored. Looks at each process's command name and
// the file name of its executable.
bool is_process_running(std::string_view name);

// Whether a process of this user runs the executable file at `path`: the file itself, under
// whatever name it has now (a renamed copy still counts). Processes of other users cannot be seen
// and do not count.
bool is_executable_running(const std::filesystem::path& path);

// The bytes of the executable file this process was started from, even when that file has been
// renamed or replaced since.
Result<std::string> read_own_executable();

// This process's identifier.
std::int64_t process_id();

// The path of the executable file this process was started from; empty when it cannot be told.
std::filesystem::path own_executable_path();

// Starts `argv` (argv[0] looked up on PATH) without a shell and without waiting for it; the child
// is reaped in the background when it ends. The error says why it could not be started.
Status start_detached(const std::vector<std::string>& argv);

// Opens a folder or a web address with the user's default program for it (POSIX: xdg-open,
// started detached; Windows: ShellExecuteW "open"), without waiting for it.
Status open_with_default_program(std::string_view target);

// This process's environment as NAME=VALUE entries, in the system's order.
std::vector<std::string> current_environment();

// The folders of the PATH variable, in order. Empty entries are skipped: they would mean the
// current folder, where nobody means to run a program from.
std::vector<std::filesystem::path> path_folders();

// Whether `path` is an existing regular file that this user may run.
bool is_executable_file(const std::filesystem::path& path);

// A child process whose standard input, output and error are pipes to this process. The child
// and whatever it starts form a group of their own (POSIX: a process group; Windows: a job
// object), so that ending it also ends everything it started.
//
// Thread safety: one thread drives the object; the input is written by a thread of its own (see
// feed_input). The destructor ends a child that still runs and reaps it: no zombie is left.
class ChildProcess {
 public:
  struct Options {
    std::filesystem::path program;         // run as given, never looked up on PATH
    std::vector<std::string> args;         // the arguments after the program's name
    std::vector<std::string> environment;  // NAME=VALUE: the child's whole environment
    std::filesystem::path working_folder;  // empty: this process's current folder
  };

  // Starts the child. The error is the system's message.
  static Result<std::unique_ptr<ChildProcess>> start(const Options& options);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Writes `input` to the child's standard input from a thread of its own and then closes it, so
  // that a child that reads slowly (or not at all) never blocks the reader. Call at most once; a
  // child that ends early simply leaves the rest unwritten.
  void feed_input(std::string input);

  enum class ReadOutcome {
    kData,        // bytes were appended to `out`
    kNothingYet,  // nothing arrived within the wait
    kEnd,         // standard output is closed
  };
  // Waits at most `timeout_ms` for standard output and appends what arrived. Standard error is
  // drained meanwhile (see error_output), so a child that writes much there never stalls.
  ReadOutcome read_output(std::string& out, int timeout_ms);

  // Ends the child and its group at once (POSIX: SIGKILL) and reaps it. Nothing when it has been
  // reaped already.
  void kill();

  // Waits for the child to end and reaps it, then reads what remains of its standard error.
  // Returns its exit code as the system reports it; on POSIX, 128 + the signal's number when a
  // signal ended it.
  int wait();

  // Whether the child was ended from outside (by kill, or by a signal on POSIX) rather than
  // exiting by itself, once it has been reaped. Tells that from an exit code of 128 or more.
  bool was_killed() const { return killed_; }
  // The POSIX signal that ended the child; 0 when it exited by itself, and always on Windows.
  int ending_signal() const { return ending_signal_; }

  // The tail (at most the last 64 KiB) of what the child wrote to standard error so far.
  const std::string& error_output() const { return error_output_; }

  // The child's process identifier.
  std::int64_t pid() const { return pid_; }

 private:
  ChildProcess() = default;
  void drain_errors();
  void close_output_pipes();

  std::int64_t pid_ = -1;
  bool reaped_ = false;
  bool killed_ = false;
  int exit_code_ = -1;
  int ending_signal_ = 0;
  NativeHandle input_ = kNoHandle;
  NativeHandle output_ = kNoHandle;
  NativeHandle errors_ = kNoHandle;
  // Where the system names the child and its group by handles (Windows: the process and its job
  // object); unused on POSIX, where the identifier names both.
  NativeHandle process_ = kNoHandle;
  NativeHandle group_ = kNoHandle;
  std::string error_output_;
  std::thread writer_;
};

}  // namespace murmel::platform
