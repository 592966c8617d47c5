/*
 * Reports whether standard error is connected to a terminal.
 */
#include "platform/terminal.h"

#include <unistd.h>

namespace murmel::platform {

bool stderr_is_terminal() {
  return isatty(STDERR_FILENO) == 1;
}

}  // namespace murmel::platform
