#pragma once

#include <ctime>

namespace brisek {

/// Seconds on the monotonic clock (time since boot, not affected by changes of the wall clock).
/// Elapsed times (progress throttling, estimates, request spacing) are measured with it.
inline double monotonicSeconds() {
  timespec time{};
  clock_gettime(CLOCK_MONOTONIC, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

}  // namespace brisek
