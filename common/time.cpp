/*
 * Holds the program's clock override as one atomic nanosecond count, which set_clock_for_testing
 * writes and now() reads, and formats UTC fields through one snprintf helper. Each pattern passed
 * to it takes the six fields in year-to-second order.
 */
#include "common/time.h"

#include <atomic>
#include <cstdio>

namespace murmel {
namespace {

// Nanoseconds since the epoch, or kUnset for the system clock.
constexpr long long kUnset = -1;
// Atomic, so a test may fix the clock while other threads call now().
std::atomic<long long> fixed_now{kUnset};

std::string format(const LocalTime& t, const char* pattern) {
  char buffer[64];
  // 64 bytes hold the longest pattern's 25 characters with room for years wider than four digits;
  // snprintf truncates rather than overruns.
  std::snprintf(buffer, sizeof buffer, pattern, t.year, t.month, t.day, t.hour, t.minute, t.second);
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

LocalTime utc_time(TimePoint t) {
  using namespace std::chrono;
  // Flooring rather than truncating keeps times before 1970 on the right day: half a second before
  // the epoch gives 1969-12-31 23:59:59, not 1970-01-01 00:00:00.
  const auto seconds = floor<std::chrono::seconds>(t);
  const auto day = floor<days>(seconds);
  const year_month_day date(day);
  const hh_mm_ss time(seconds - day);
  return LocalTime{static_cast<int>(date.year()),
                   static_cast<int>(unsigned(date.month())),
                   static_cast<int>(unsigned(date.day())),
                   static_cast<int>(time.hours().count()),
                   static_cast<int>(time.minutes().count()),
                   static_cast<int>(time.seconds().count())};
}

std::string wall_clock_text(const LocalTime& fields) {
  return format(fields, "%04d-%02d-%02d %02d:%02d:%02d");
}
std::string utc_file_stamp(TimePoint t) {
  return format(utc_time(t), "%04d-%02d-%02dT%02d-%02d-%02d");
}
std::string utc_compact_stamp(TimePoint t) {
  return format(utc_time(t), "%04d%02d%02dT%02d%02d%02d");
}
std::string utc_offset_text(TimePoint t) {
  return format(utc_time(t), "%04d-%02d-%02dT%02d:%02d:%02d+00:00");
}
double unix_seconds(TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace murmel
