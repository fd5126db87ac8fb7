#pragma once

#include <functional>

#include "BrisekCore/Volumes/ScanProgress.h"

namespace brisek {

/// Owns the current `ScanProgress` of one scan, hands it on at most five times a second (a
/// forced emit always goes through) and estimates the time left while durations are measured.
/// Times are seconds on the monotonic clock, so neither the throttle nor the estimate jumps when
/// the wall clock is changed.
///
/// Belongs to the one task that runs the scan; never shared. `send` runs on that task's thread.
struct ScanProgressReporter {
  /// The shortest interval between two unforced hand-overs, in seconds.
  static constexpr double interval = 0.2;

  std::function<void(const ScanProgress&)> send;
  ScanProgress progress;
  /// When a value was last handed on; 0 at the start of a scan.
  double lastReport = 0;
  /// When the current phase began; the scanner sets it at each change of phase.
  double phaseStart = 0;

  /// Hands the current value on unless it is too soon (and `force` is false); in the measuring
  /// phase the estimate of the time left is updated first. Never fails (a throwing `send` aside).
  void emit(bool force);
  /// The same at a given monotonic time (tests pin the clock with it).
  void emit(bool force, double now);
};

}  // namespace brisek
