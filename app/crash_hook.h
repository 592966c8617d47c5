#pragma once
// The crash hook: an unrecoverable error in any thread (an exception that escapes, a fatal signal,
// or an explicit panic) writes `panic: <text> at <location>` to agent.log and the text and location
// alone to Murmel-panic.txt in the temporary folder, then ends the process.

#include <source_location>
#include <string_view>

namespace murmel {

// Installs the terminate handler and the fatal-signal handlers. Call after the log path is set.
void install_crash_hook();

// Reports an unrecoverable internal error and ends the process.
[[noreturn]] void panic(std::string_view what,
                        std::source_location where = std::source_location::current());

}  // namespace murmel
