// A program that dies on purpose, so that tests can watch the crash hook at work.
// Usage: crash_child LOG_FILE segv|abort|throw|panic

#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/crash_hook.h"
#include "platform/log.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  murmel::platform::set_log_path(std::filesystem::path(argv[1]));
  murmel::install_crash_hook();
  std::string how = argv[2];
  if (how == "segv") std::raise(SIGSEGV);
  if (how == "abort") std::raise(SIGABRT);
  if (how == "throw") {
    std::thread([] { throw std::runtime_error("worker gave up"); }).join();
  }
  if (how == "panic") murmel::panic("state is poisoned");
  return 0;
}
