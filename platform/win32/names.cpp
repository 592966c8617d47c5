#include "platform/names.h"

namespace murmel::platform {

const ProgramNames& program_names() {
  // As the user finds them in Explorer and types them in a terminal: the data folder as
  // default_data_folder() finds it for a user who set nothing, and its bin folder.
  static constexpr ProgramNames kNames{
      .tool = "murmel.exe",
      .tool_object = "murmel.exe를",
      .tool_subject = "murmel.exe가",
      .app = "Murmel.exe",
      .data_folder = "%LOCALAPPDATA%\\Murmel",
      .tool_folder = "%LOCALAPPDATA%\\Murmel\\bin",
      .executable_suffix = ".exe",
  };
  return kNames;
}

}  // namespace murmel::platform
