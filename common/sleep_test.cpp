#include "common/sleep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace murmel {
namespace {

using std::chrono::milliseconds;

TEST(SleepUnlessStopped, ReportsWhetherTheStopFlagEndedTheWait) {
  std::atomic<bool> stop{false};
  EXPECT_FALSE(sleep_unless_stopped(milliseconds(0), stop));
  EXPECT_FALSE(sleep_unless_stopped(milliseconds(1), stop));
  stop = true;
  // Already stopped: no sleep at all, even for a day.
  EXPECT_TRUE(sleep_unless_stopped(std::chrono::hours(24), stop));
}

TEST(SleepUnlessStopped, AStopDuringTheSleepEndsItEarly) {
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(50));
    stop = true;
  });
  // A day's sleep returns only because the flag was seen (else the test run's limit ends it).
  EXPECT_TRUE(sleep_unless_stopped(std::chrono::hours(24), stop));
  stopper.join();
}

}  // namespace
}  // namespace murmel
