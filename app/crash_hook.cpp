#include "app/crash_hook.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/crash.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace murmel {
namespace {

std::filesystem::path panic_record_path() {
  return platform::temp_folder() / "Murmel-panic.txt";
}

[[noreturn]] void die(const std::string& record) {
  platform::log_line("panic: " + record);
  (void)platform::write_file_atomic(panic_record_path(), record);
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
  platform::install_fatal_signal_handlers(log ? log->string() : std::string(),
                                          panic_record_path().string());
}

void panic(std::string_view what, std::source_location where) {
  die(std::string(what) + " at " + where.file_name() + ":" + std::to_string(where.line()));
}

}  // namespace murmel
