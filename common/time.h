#pragma once
// One clock for the whole program, settable by tests, and the text forms of time that the data
// files use. Local wall-clock time needs the system's time zone and comes from
// platform/local_time.h (tests pin TZ).

#include <chrono>
#include <optional>
#include <string>

namespace murmel {

using TimePoint = std::chrono::system_clock::time_point;

// The current time: the system clock, or the time fixed by set_clock_for_testing.
TimePoint now();
// Fixes now() to `fixed` (or back to the system clock with nullopt). Thread-safe.
void set_clock_for_testing(std::optional<TimePoint> fixed);

// The fields of a wall-clock time. Seconds may read 60 in a leap second.
struct LocalTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

// The UTC fields at `t`.
LocalTime utc_time(TimePoint t);
// `YYYY-MM-DD HH:MM:SS` of wall-clock fields.
std::string wall_clock_text(const LocalTime& fields);
// UTC `YYYY-MM-DDTHH-MM-SS`, usable inside file names.
std::string utc_file_stamp(TimePoint t);
// UTC `YYYYMMDDTHHMMSS`.
std::string utc_compact_stamp(TimePoint t);
// UTC `YYYY-MM-DDTHH:MM:SS+00:00`.
std::string utc_offset_text(TimePoint t);
// Seconds since 1970-01-01 UTC, with a fraction.
double unix_seconds(TimePoint t);

}  // namespace murmel
