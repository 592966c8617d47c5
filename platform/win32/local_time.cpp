#include "platform/local_time.h"

#include <windows.h>

#include <chrono>

namespace murmel::platform {
namespace {

// 100-nanosecond intervals from 1601-01-01 (the FILETIME epoch) to 1970-01-01.
constexpr std::int64_t kUnixEpochInFileTime = 116444736000000000;

}  // namespace

// In the time zone Windows is set to, with its daylight-saving rules for that year; TZ, which
// only the C runtime reads (and reads as UTC unless it holds a POSIX rule), plays no part.
LocalTime local_time(TimePoint t) {
  const auto ticks =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
          t.time_since_epoch())
          .count();
  const std::int64_t file_time = ticks + kUnixEpochInFileTime;
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  if (file_time >= 0) {
    FILETIME ft{static_cast<DWORD>(file_time & 0xFFFFFFFF), static_cast<DWORD>(file_time >> 32)};
    if (FileTimeToSystemTime(&ft, &utc) && SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
      return LocalTime{local.wYear, local.wMonth,  local.wDay,
                       local.wHour, local.wMinute, local.wSecond};
    }
  }
  // Before 1601 or beyond what the system converts: the UTC fields are the best there is.
  return utc_time(t);
}

}  // namespace murmel::platform
