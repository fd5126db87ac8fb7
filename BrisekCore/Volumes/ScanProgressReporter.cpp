#include "BrisekCore/Volumes/ScanProgressReporter.h"

#include <cmath>

#include "BrisekCore/Support/Clock.h"

namespace brisek {

void ScanProgressReporter::emit(bool force) { emit(force, monotonicSeconds()); }

void ScanProgressReporter::emit(bool force, double now) {
  if (!force && now - lastReport < interval) return;
  lastReport = now;
  if (progress.phase == ScanProgress::Phase::measuring) {
    std::int64_t left = progress.media - progress.reused - progress.measured;
    double elapsed = now - phaseStart;
    if (left <= 0) {
      // Counts that overshoot the media total mean nothing is left, never a negative time.
      progress.remaining = 0.0;
    } else if (progress.measured >= 1 && elapsed >= 1.0) {
      double estimate = elapsed * static_cast<double>(left) / static_cast<double>(progress.measured);
      // A value that is not finite would fail every later reply that carries it.
      if (std::isfinite(estimate)) progress.remaining = estimate;
    }
  }
  if (send) send(progress);
}

}  // namespace brisek
