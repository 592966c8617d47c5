#include "platform/local_time.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/win32/test_support.h"
#endif

namespace murmel::platform {
namespace {

TEST(LocalTime, FollowsTheSystemsTimeZone) {
#ifdef _WIN32
  // Windows reads its own time zone setting, not TZ; under Wine that setting follows the TZ that
  // scripts/wine.sh hands over.
  if (!win32_testing::system_zone_is_seoul()) {
    GTEST_SKIP() << "the system's time zone is not Korea Standard Time (run under Wine with "
                    "TZ=Asia/Seoul)";
  }
#endif
  // 2024-01-05 05:03:09 UTC is 14:03:09 in Seoul (TZ is pinned for tests), a day later than UTC
  // near midnight.
  const TimePoint t = std::chrono::system_clock::from_time_t(1704430989);
  EXPECT_EQ(local_time_text(t), "2024-01-05 14:03:09");
  EXPECT_EQ(local_time(t), (LocalTime{2024, 1, 5, 14, 3, 9}));
  EXPECT_EQ(local_time(std::chrono::system_clock::from_time_t(1704470400)),
            (LocalTime{2024, 1, 6, 1, 0, 0}));
}

}  // namespace
}  // namespace murmel::platform
