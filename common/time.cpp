#include "common/time.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace murmel {
namespace {

// Nanoseconds since the epoch, or kUnset for the system clock.
constexpr long long kUnset = -1;
std::atomic<long long> fixed_now{kUnset};

std::tm broken_down(TimePoint t, bool local) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (local) {
    localtime_r(&seconds, &tm);
  } else {
    gmtime_r(&seconds, &tm);
  }
  return tm;
}

std::string format(TimePoint t, bool local, const char* pattern) {
  std::tm tm = broken_down(t, local);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

}  // namespace

TimePoint now() {
  long long fixed = fixed_now.load();
  if (fixed == kUnset) return std::chrono::system_clock::now();
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(fixed)));
}

void set_clock_for_testing(std::optional<TimePoint> fixed) {
  fixed_now.store(
      fixed
          ? std::chrono::duration_cast<std::chrono::nanoseconds>(fixed->time_since_epoch()).count()
          : kUnset);
}

LocalTime local_time(TimePoint t) {
  std::tm tm = broken_down(t, true);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string local_time_text(TimePoint t) {
  return format(t, true, "%04d-%02d-%02d %02d:%02d:%02d");
}
std::string utc_file_stamp(TimePoint t) {
  return format(t, false, "%04d-%02d-%02dT%02d-%02d-%02d");
}
std::string utc_compact_stamp(TimePoint t) {
  return format(t, false, "%04d%02d%02dT%02d%02d%02d");
}
std::string utc_offset_text(TimePoint t) {
  return format(t, false, "%04d-%02d-%02dT%02d:%02d:%02d+00:00");
}
double unix_seconds(TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace murmel
