/*
 * Appends time-stamped lines to a log file and keeps the process-wide log path in a mutex-guarded
 * optional. log_line writes nothing until set_log_path supplies a path. log_line_to names its own
 * file but takes the same mutex, so its lines never interleave with those of log_line.
 */
#include "platform/log.h"

#include <mutex>
#include <string>

#include "common/time.h"
#include "platform/file.h"
#include "platform/local_time.h"

namespace murmel::platform {
namespace {

std::mutex log_mutex;
std::optional<std::filesystem::path> current_log_path;

std::string stamped_line(std::string_view text) {
  // The stamp is taken before the lock, so under contention lines can land slightly out of time
  // order.
  std::string line = local_time_text(now());
  line += ' ';
  line += text;
  line += '\n';
  return line;
}

}  // namespace

void set_log_path(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(log_mutex);
  current_log_path = std::move(path);
}

std::optional<std::filesystem::path> log_path() {
  std::lock_guard lock(log_mutex);
  return current_log_path;
}

void log_line(std::string_view text) {
  std::string line = stamped_line(text);
  // Held for the whole append so that lines from several threads stay whole.
  std::lock_guard lock(log_mutex);
  if (!current_log_path) return;
  (void)append_file(*current_log_path, line);
}

void log_line_to(const std::filesystem::path& path, std::string_view text) {
  std::string line = stamped_line(text);
  std::lock_guard lock(log_mutex);
  (void)append_file(path, line);
}

}  // namespace murmel::platform
