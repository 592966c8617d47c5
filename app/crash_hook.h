#pragma once
// The crash hook: an unrecoverable error in any thread (an exception that escapes, a fatal signal,
// or an explicit panic) writes `panic: <text> at <location>` to agent.log and the text and location
// alone to Murmel-panic.txt beside agent.log, then ends the process. The record lives in the
// private data folder, not in the shared temporary folder, where another user could claim the name
// first (or lay a link there) and so read or redirect what a crash writes.

#include <source_location>
#include <string_view>

namespace murmel {

// Installs the terminate handler and the fatal-signal handlers. Call after the log path is set.
void install_crash_hook();

// Reports an unrecoverable internal error and ends the process.
[[noreturn]] void panic(std::string_view what,
                        std::source_location where = std::source_location::current());

}  // namespace murmel
