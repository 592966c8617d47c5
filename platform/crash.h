#pragma once
// Last words of a dying process: fatal signals are turned into a "panic: " log line and a crash
// record, using only async-signal-safe calls.

#include <string>

namespace murmel::platform {

// Installs handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. `log_file` (may be empty for
// none) gets `YYYY-MM-DD HH:MM:SS panic: <what>` appended; `record_file` is replaced by a new file
// holding `<what>` (a link at that name is removed, never followed).
// The paths are copied now, since a signal handler may not allocate. After writing, the default
// action is restored and the signal raised again, so the process still dies as it would have.
void install_fatal_signal_handlers(const std::string& log_file, const std::string& record_file);

}  // namespace murmel::platform
