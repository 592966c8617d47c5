#pragma once
// Waiting inside a background thread that must end promptly when asked: the thread's round
// interval is slept in short slices, so a stop request is seen within one slice instead of after
// a whole round.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace murmel {

// How long a stop request may go unseen.
inline constexpr std::chrono::milliseconds kStopCheckSlice{100};

// Sleeps for `duration`, or less when `stop` is set meanwhile (looked at every kStopCheckSlice).
// Returns whether `stop` is set at the end.
inline bool sleep_unless_stopped(std::chrono::milliseconds duration,
                                 const std::atomic<bool>& stop) {
  for (std::chrono::milliseconds slept{0}; slept < duration && !stop.load();) {
    const auto step = std::min(kStopCheckSlice, duration - slept);
    std::this_thread::sleep_for(step);
    slept += step;
  }
  return stop.load();
}

}  // namespace murmel
