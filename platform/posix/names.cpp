#include "platform/names.h"

namespace murmel::platform {

const ProgramNames& program_names() {
  // The data folder as default_data_folder() finds it for a user who set nothing; the tool goes
  // into the bin folder of whichever data folder is in use.
  static constexpr ProgramNames kNames{
      .tool = "murmel",
      .tool_object = "murmel을",
      .tool_subject = "murmel이",
      .app = "murmel-app",
      .data_folder = "$XDG_DATA_HOME/Murmel (~/.local/share/Murmel)",
      .tool_folder = "<데이터 폴더>/bin",
      .executable_suffix = "",
  };
  return kNames;
}

}  // namespace murmel::platform
