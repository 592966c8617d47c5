/*
 * Converts a system-clock time point to local calendar fields, with the full year and months
 * counted from 1.
 */
#include "platform/local_time.h"

#include <ctime>

namespace murmel::platform {

LocalTime local_time(TimePoint t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace murmel::platform
