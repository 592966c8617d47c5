/*
 * Tests ChildProcess and the process helpers on both systems. The POSIX tests run /bin/sh scripts,
 * and the Windows tests run a helper program built beside the test program, whose arguments name
 * actions. A child is started from Options; when a test needs it, the child is fed input and read
 * until kEnd; then wait gives its exit code, and standard error is collected apart. A kill, or
 * destroying the object, must end the child together with what it started and leave no unreaped
 * process. The Windows half also checks command-line quoting, refused batch arguments, PATH and
 * PATHEXT lookup, and finding running programs.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#endif

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/text.h"
#include "platform/process.h"
#include "tests/testing.h"
#ifdef _WIN32
#include "platform/win32/wide.h"
#endif

namespace murmel::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Each read_output call adds whatever arrived within 200 ms to out. Every outcome other than kEnd
// just loops, so this returns only once the child has closed its output.
std::string read_all(ChildProcess& child) {
  std::string out;
  while (child.read_output(out, 200) != ChildProcess::ReadOutcome::kEnd) {
  }
  return out;
}

#ifndef _WIN32

// The given entries replace the child's environment, which is why HOME prints empty below. On a
// failed start, the EXPECT records why and nullptr comes back.
std::unique_ptr<ChildProcess> start_shell(const std::string& script,
                                          std::vector<std::string> environment = {},
                                          const std::filesystem::path& folder = {}) {
  ChildProcess::Options options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  options.environment = std::move(environment);
  options.working_folder = folder;
  auto child = ChildProcess::start(options);
  EXPECT_TRUE(child) << child.error();
  return child ? std::move(*child) : nullptr;
}

bool process_exists(int pid) {
  // Signal 0 sends nothing and only checks the pid. Any error other than ESRCH, such as EPERM,
  // means some process still holds it, and that includes a zombie.
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Whether `pid` still runs: a zombie counts as ended. Used for processes that this process does
// not reap itself (the init process of the machine does, in its own time).
bool process_running(int pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // In /proc/<pid>/stat the state letter sits two characters past the last ')', because the
  // command name before it may itself contain parentheses. Z is a zombie and X is dead.
  const std::string stat = testing::read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  return stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

TEST(ChildProcess, PipesEnvironmentFolderAndExitCode) {
  TempDir folder;
  // cat copies the fed input, and the shell then prints ONLY and HOME. pwd prints the resolved
  // path, hence the canonical form of the temporary folder.
  auto child =
      start_shell("cat; echo \"[$ONLY][$HOME]\"; pwd; echo oops >&2; echo last >&2; exit 3",
                  {"ONLY=yes", "PATH=/usr/bin:/bin"}, folder.path());
  ASSERT_TRUE(child);
  // Larger than a pipe's buffer: the writer thread must not hold up the reader.
  const std::string input(200'000, 'x');
  child->feed_input(input + "\n");
  const std::string out = read_all(*child);
  EXPECT_EQ(child->wait(), 3);
  EXPECT_EQ(out, input + "\n[yes][]\n" + std::filesystem::canonical(folder.path()).string() + "\n");
  EXPECT_EQ(child->error_output(), "oops\nlast\n");
}

TEST(ChildProcess, ChildThatIgnoresItsInputDoesNotHurtTheWriter) {
  // The shell closes its standard input before the writer runs, so the megabyte write hits a
  // closed pipe. The test checks that the failure stays inside the writer while the output still
  // arrives.
  auto child = start_shell("exec 0<&-; echo done");
  ASSERT_TRUE(child);
  child->feed_input(std::string(1'000'000, 'y'));  // EPIPE, and no SIGPIPE for this process
  EXPECT_EQ(read_all(*child), "done\n");
  EXPECT_EQ(child->wait(), 0);
}

TEST(ChildProcess, KillEndsTheGroupAndReaps) {
  // The script puts a sleep in the background, prints its pid and sleeps in the foreground.
  // Reading up to the first newline makes the grandchild's pid known before the kill.
  auto child = start_shell("sleep 100 & echo $!; sleep 100");
  ASSERT_TRUE(child);
  child->feed_input("");
  std::string out;
  while (out.find('\n') == std::string::npos) {
    ASSERT_NE(child->read_output(out, 200), ChildProcess::ReadOutcome::kEnd);
  }
  const int grandchild = std::stoi(out);
  const int pid = child->pid();
  child->kill();
  // Reaped: the pid is no child of ours any more, and no zombie remains.
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(process_exists(pid));
  // The grandchild was killed with the group.
  // SIGKILL is delivered at once, but the process may take a moment to end.
  for (int i = 0; i < 250 && process_running(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(process_running(grandchild));
  // wait reports an ending by signal as 128 plus its number, 137 for SIGKILL.
  EXPECT_EQ(child->wait(), 128 + SIGKILL);
}

TEST(ChildProcess, DestructorEndsARunningChild) {
  int pid = -1;
  {
    auto child = start_shell("sleep 100");
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Only leaving the scope ended the sleep. process_exists finding nothing also shows that the
  // child was reaped, since a zombie would still answer kill(pid, 0).
  EXPECT_FALSE(process_exists(pid));
}

TEST(ChildProcess, StartFailureSaysWhy) {
  ChildProcess::Options options;
  options.program = "/nonexistent/tool";
  // start itself fails with the system's text for the missing file; no child comes back to report
  // an exit code.
  auto child = ChildProcess::start(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory");
}

TEST(ChildProcess, PathFoldersAndExecutableFiles) {
  TempDir dir;
  write_text(dir / "tool", "#!/bin/sh\n");
  write_text(dir / "plain", "");
  std::filesystem::permissions(dir / "tool", std::filesystem::perms::owner_all);
  {
    // "/a::/b:" yields only /a and /b, because empty PATH entries are dropped.
    ScopedEnv env("PATH", "/a::/b:");
    EXPECT_EQ(path_folders(), (std::vector<std::filesystem::path>{"/a", "/b"}));
  }
  // tool has its owner bits set to rwx, while plain keeps the mode it was written with. A folder
  // and a missing file count as not executable.
  EXPECT_TRUE(is_executable_file(dir / "tool"));
  EXPECT_FALSE(is_executable_file(dir / "plain"));
  EXPECT_FALSE(is_executable_file(dir.path()));
  EXPECT_FALSE(is_executable_file(dir / "missing"));
}

TEST(ChildProcess, CurrentEnvironmentPassesOnWhole) {
  ScopedEnv value("MURMEL_CHILD_VALUE", "값 = x;y");
  ChildProcess::Options options;
  options.program = "/bin/sh";
  options.args = {"-c", "echo \"[$MURMEL_CHILD_VALUE]\""};
  // The current environment reaches the child only when it is passed explicitly. The spaces, = and
  // ; in the value come through unchanged.
  options.environment = current_environment();
  auto child = ChildProcess::start(options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_all(**child), "[값 = x;y]\n");
  EXPECT_EQ((*child)->wait(), 0);
}

#else  // _WIN32

// The helper program built beside the test program (platform/win32/test_helper): each argument is
// one action.
std::filesystem::path helper() {
  return own_executable_path().parent_path() / "platform_child_helper.exe";
}

// Works like start_shell, except that the program defaults to the helper and can be a copy of it
// or a script.
std::unique_ptr<ChildProcess> start_helper(std::vector<std::string> actions,
                                           std::vector<std::string> environment = {},
                                           const std::filesystem::path& folder = {},
                                           const std::filesystem::path& program = helper()) {
  ChildProcess::Options options;
  options.program = program;
  options.args = std::move(actions);
  options.environment = std::move(environment);
  options.working_folder = folder;
  auto child = ChildProcess::start(options);
  EXPECT_TRUE(child) << child.error();
  return child ? std::move(*child) : nullptr;
}

// Whether the process `pid` still runs; waits up to `wait_ms` for it to end.
bool process_running(std::int64_t pid, DWORD wait_ms = 0) {
  // If the process cannot be opened, as happens when no process holds the pid, it counts as not
  // running. Otherwise WAIT_TIMEOUT after wait_ms means it has not ended yet.
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool running = ::WaitForSingleObject(process, wait_ms) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

// What a Windows program cannot run without.
std::vector<std::string> system_environment() {
  std::vector<std::string> environment;
  // Only these two are copied from this process, and each only when it is set.
  for (const char* name : {"SystemRoot", "WINDIR"}) {
    if (const char* value = std::getenv(name))
      environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

TEST(ChildProcess, PipesEnvironmentFolderAndExitCode) {
  TempDir top;
  const auto folder = top / "작업 폴더";
  std::filesystem::create_directories(folder);
  // The names out of order: the block is sorted as Windows wants it.
  std::vector<std::string> environment = {"ZED=last", "ONLY=yes", "NAME=한글 값", "alpha=a=b"};
  for (const auto& entry : system_environment()) environment.push_back(entry);
  auto child = start_helper(
      {"cat", "env:ONLY,HOME,NAME,ALPHA,ZED", "folder", "error:oops", "error:last", "exit:3"},
      environment, folder);
  ASSERT_TRUE(child);
  // Larger than a pipe's buffer: the writer thread must not hold up the reader.
  const std::string input(200'000, 'x');
  child->feed_input(input + "\n");
  const std::string out = read_all(*child);
  EXPECT_EQ(child->wait(), 3);
  EXPECT_FALSE(child->was_killed());
  EXPECT_EQ(out, input + "\n[yes][][한글 값][a=b][last]\n" + path_text(folder) + "\n");
  EXPECT_EQ(child->error_output(), "oops\nlast\n");
}

TEST(ChildProcess, ChildThatIgnoresItsInputDoesNotHurtTheWriter) {
  // close-input shuts the helper's standard input before it prints. The megabyte write fails, yet
  // the child still prints and exits with 0.
  auto child = start_helper({"close-input", "print:done"}, system_environment());
  ASSERT_TRUE(child);
  child->feed_input(std::string(1'000'000, 'y'));  // the write fails; nothing else happens
  EXPECT_EQ(read_all(*child), "done\n");
  EXPECT_EQ(child->wait(), 0);
}

TEST(ChildProcess, KillEndsTheJobAndReaps) {
  // spawn-sleeper starts a grandchild and prints its pid on the first line, which is read before
  // the kill.
  auto child = start_helper({"spawn-sleeper", "sleep:100000"}, system_environment());
  ASSERT_TRUE(child);
  child->feed_input("");
  std::string out;
  while (out.find('\n') == std::string::npos) {
    ASSERT_NE(child->read_output(out, 200), ChildProcess::ReadOutcome::kEnd);
  }
  const std::int64_t grandchild = std::stoll(out);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_running(grandchild));
  child->kill();
  EXPECT_TRUE(child->was_killed());
  // On Windows a kill carries no signal number, so ending_signal is 0 while was_killed is true.
  EXPECT_EQ(child->ending_signal(), 0);
  EXPECT_FALSE(process_running(child->pid()));
  // Everything in the job ends with it; the grandchild may take a moment.
  EXPECT_FALSE(process_running(grandchild, 5000));
  // After the kill the output is already at its end and nothing more arrives. The killed job then
  // reports exit code 1.
  EXPECT_EQ(read_all(*child), "");
  EXPECT_EQ(child->wait(), 1);
}

TEST(ChildProcess, DestructorEndsARunningChild) {
  std::int64_t pid = -1;
  {
    auto child = start_helper({"sleep:100000"}, system_environment());
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_TRUE(process_running(pid));
  }
  EXPECT_FALSE(process_running(pid));
}

TEST(ChildProcess, StartFailureSaysWhy) {
  TempDir dir;
  ChildProcess::Options options;
  options.program = dir / "missing.exe";
  auto child = ChildProcess::start(options);
  ASSERT_FALSE(child);
  // The error is the system's own message for ERROR_FILE_NOT_FOUND, with nothing added to it.
  EXPECT_EQ(child.error(), system_message(ERROR_FILE_NOT_FOUND));
}

TEST(ChildProcess, PathFoldersAndExecutableFiles) {
  TempDir dir;
  write_text(dir / "tool.exe", "");
  write_text(dir / "Script.CMD", "");
  write_text(dir / "plain.txt", "");
  write_text(dir / "noextension", "");
  {
    // Entries are split on ';', empty ones are dropped, and the quotes around an entry are
    // removed, so C:\b c keeps its space.
    ScopedEnv env("PATH", "C:\\a;;\"C:\\b c\";C:\\폴더;");
    EXPECT_EQ(path_folders(),
              (std::vector<std::filesystem::path>{L"C:\\a", L"C:\\b c", L"C:\\폴더"}));
  }
  {
    ScopedEnv env("PATHEXT", std::nullopt);  // Windows' own list
    EXPECT_TRUE(is_executable_file(dir / "tool.exe"));
    // The extension matches without regard to case, so .CMD counts under the default list.
    EXPECT_TRUE(is_executable_file(dir / "Script.CMD"));
    EXPECT_FALSE(is_executable_file(dir / "plain.txt"));
    EXPECT_FALSE(is_executable_file(dir / "noextension"));
    EXPECT_FALSE(is_executable_file(dir.path()));
    EXPECT_FALSE(is_executable_file(dir / "missing.exe"));
  }
  ScopedEnv env("PATHEXT", ".EXE;.PY");
  // A PATHEXT without .CMD makes the script no longer executable, while tool.exe still is.
  EXPECT_FALSE(is_executable_file(dir / "Script.CMD"));
  EXPECT_TRUE(is_executable_file(dir / "tool.exe"));
}

TEST(ChildProcess, CurrentEnvironmentPassesOnWhole) {
  ScopedEnv value("MURMEL_CHILD_VALUE", "값 = x;y");
  auto child = start_helper({"env:MURMEL_CHILD_VALUE"}, current_environment());
  ASSERT_TRUE(child);
  EXPECT_EQ(read_all(*child), "[값 = x;y]\n");
  EXPECT_EQ(child->wait(), 0);
}

TEST(ChildProcess, ArgumentsArriveUnchanged) {
  // The command line is one text on Windows; each argument must come back out of it as it went
  // in, the way the C runtime and CommandLineToArgvW read it.
  const std::vector<std::string> args = {
      "plain",      "",           "two words",  "quote\"inside", "trailing\\",
      "ends in \\", "\\\\\"",     "tab\there",  "한글 인수",     "\\\\server\\share\\",
      "a\\\\b c",   "\"quoted\"", "--flag=x y",
  };
  // The args action prints each later argument in brackets, one per line. Cases such as
  // "trailing\\" and "\\\\\"" test how backslashes before a quote must be doubled on the command
  // line.
  std::vector<std::string> actions = {"args"};
  actions.insert(actions.end(), args.begin(), args.end());
  auto child = start_helper(actions, system_environment());
  ASSERT_TRUE(child);
  std::string expected;
  for (const auto& arg : args) expected += "[" + arg + "]\n";
  EXPECT_EQ(read_all(*child), expected);
  EXPECT_EQ(child->wait(), 0);
}

TEST(ChildProcess, BatchFilesRunInTheCommandInterpreter) {
  TempDir dir;
  const auto script = dir / "도구 run.cmd";
  write_text(script, "@echo off\r\necho [%1][%2][%3]\r\nexit /b 4\r\n");
  // What the interpreter would read as its own syntax is harmless inside the quotes.
  auto child = start_helper({"a b & c", "x|y>z", "^"}, system_environment(), {}, script);
  ASSERT_TRUE(child);
  EXPECT_EQ(read_all(*child), "[\"a b & c\"][\"x|y>z\"][\"^\"]\r\n");
  EXPECT_EQ(child->wait(), 4);
  // What it would still change is refused.
  for (const std::string bad : {"50%", "say \"hi\"", "two\nlines"}) {
    SCOPED_TRACE(bad);
    ChildProcess::Options options;
    options.program = script;
    options.args = {bad};
    auto refused = ChildProcess::start(options);
    ASSERT_FALSE(refused);
    // The refusal comes from start itself, as an error text beginning 배치 파일에.
    EXPECT_TRUE(refused.error().starts_with("배치 파일에")) << refused.error();
  }
}

TEST(ChildProcess, StartDetachedLooksUpThePathWithItsExtensions) {
  TempDir dir;
  std::filesystem::copy_file(helper(), dir / "murmel-helper-copy.exe");
  const auto marker = dir / "started";
  {
    // C:\nowhere is searched first and then the temporary folder. With PATHEXT .COM;.EXE the bare
    // name finds the copy's .exe, and the missing name's error adds ": " and the name to the
    // system message.
    ScopedEnv env({{"PATH", "C:\\nowhere;" + path_text(dir.path())}, {"PATHEXT", ".COM;.EXE"}});
    ASSERT_TRUE(start_detached({"murmel-helper-copy", "touch:" + path_text(marker)}));
    const auto missing = start_detached({"no-such-program-murmel"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), system_message(ERROR_FILE_NOT_FOUND) + ": no-such-program-murmel");
  }
  // start_detached does not wait for the program, so the marker is polled for up to 500 × 20 ms,
  // about ten seconds.
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  // The copy has ended (it only made the file) before the folder goes.
  for (int i = 0; i < 500 && is_process_running("murmel-helper-copy"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(ChildProcess, RunningProgramsAreFoundByNameAndByFile) {
  TempDir dir;
  const auto copy = dir / "murmel-running-copy.exe";
  const auto idle = dir / "murmel-idle-copy.exe";
  std::filesystem::copy_file(helper(), copy);
  std::filesystem::copy_file(helper(), idle);
  EXPECT_FALSE(is_executable_running(copy));
  auto child = start_helper({"sleep:100000"}, system_environment(), {}, copy);
  ASSERT_TRUE(child);
  // is_process_running matches a name with or without .exe and ignores case.
  EXPECT_TRUE(is_process_running("murmel-running-copy"));
  EXPECT_TRUE(is_process_running("MURMEL-RUNNING-COPY.EXE"));
  EXPECT_FALSE(is_process_running("murmel-idle-copy"));
  EXPECT_TRUE(is_executable_running(copy));
  // The same bytes in another file are another program.
  EXPECT_FALSE(is_executable_running(idle));
  // The test program itself is running from its own file.
  EXPECT_TRUE(is_executable_running(own_executable_path()));
  child->kill();
  // Right after kill returns, the copy no longer counts as running.
  EXPECT_FALSE(is_executable_running(copy));
}

#endif  // _WIN32

}  // namespace
}  // namespace murmel::platform
