#include "platform/terminal.h"

#include <windows.h>

namespace murmel::platform {

// A console, not a file or a pipe (terminals that talk through pipes, such as mintty, count as
// pipes: they show no progress line).
bool stderr_is_terminal() {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  return GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode) != FALSE;
}

}  // namespace murmel::platform
