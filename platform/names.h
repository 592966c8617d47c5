#pragma once
// How Murmel's own programs and folders are named to the user on this system. Every text that
// names one of them (the tool's help, error messages, the page's notes) takes its words from here,
// so that each build names files and folders that exist where it runs.
//
// The Windows build names: the tool "murmel.exe" (with particles "murmel.exe를", "murmel.exe가"),
// the app "Murmel.exe", the default data folder "%LOCALAPPDATA%\Murmel" and the tool's install
// folder "%LOCALAPPDATA%\Murmel\bin" (platform/win32/names.cpp).

#include <string>
#include <string_view>

namespace murmel::platform {

struct ProgramNames {
  // The command-line tool's file name, and the same with the Korean object and subject particles
  // that suit its last sound, for sentences that start with it.
  std::string_view tool;
  std::string_view tool_object;
  std::string_view tool_subject;
  // The desktop program's file name; the tool is looked for beside it.
  std::string_view app;
  // The default data folder and the folder the tool is installed into, as told to the user.
  std::string_view data_folder;
  std::string_view tool_folder;
  // What the file names of programs end in here ("" on POSIX, ".exe" on Windows).
  std::string_view executable_suffix;
};

// This system's names; fixed for the life of the program.
const ProgramNames& program_names();

// The file name of the program called `stem` here: "claude" becomes "claude.exe" on Windows.
inline std::string executable_file_name(std::string_view stem) {
  return std::string(stem) + std::string(program_names().executable_suffix);
}

}  // namespace murmel::platform
