#include "app/crash_hook.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "common/text.h"
#include "platform/crash.h"
#include "platform/file.h"
#include "platform/log.h"

namespace murmel {
namespace {

// Beside agent.log; none while no log path is set.
std::optional<std::filesystem::path> panic_record_path() {
  auto log = platform::log_path();
  if (!log) return std::nullopt;
  return log->parent_path() / "Murmel-panic.txt";
}

[[noreturn]] void die(const std::string& record) {
  platform::log_line("panic: " + record);
  // The atomic write replaces whatever is at the name, a link included, and never writes through
  // it.
  if (auto path = panic_record_path()) (void)platform::write_file_atomic(*path, record);
  // abort() must not run the signal hook again, which would replace this record.
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

[[noreturn]] void on_terminate() {
  std::string what = "uncaught exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what += ": ";
      what += e.what();
    } catch (...) {
      what += " of unknown type";
    }
  } else {
    what = "std::terminate called without an active exception";
  }
  die(what);
}

}  // namespace

void install_crash_hook() {
  std::set_terminate(on_terminate);
  auto log = platform::log_path();
  auto record = panic_record_path();
  platform::install_fatal_signal_handlers(log ? path_text(*log) : std::string(),
                                          record ? path_text(*record) : std::string());
}

void panic(std::string_view what, std::source_location where) {
  die(std::string(what) + " at " + where.file_name() + ":" + std::to_string(where.line()));
}

}  // namespace murmel
