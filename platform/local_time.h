#pragma once
// Local wall-clock time, in the system's time zone (POSIX: TZ and the zone database; Windows: the
// time zone the system is set to).

#include <string>

#include "common/time.h"

namespace murmel::platform {

// The local wall-clock fields at `t`.
LocalTime local_time(TimePoint t);

// Local wall-clock `YYYY-MM-DD HH:MM:SS`.
inline std::string local_time_text(TimePoint t) {
  return wall_clock_text(local_time(t));
}

}  // namespace murmel::platform
