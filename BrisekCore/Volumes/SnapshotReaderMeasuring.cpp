// The measuring phase of a scan: durations of the audio and video files that could not be taken
// over, a bounded number at a time, applied in order of completion.

#include <cmath>
#include <deque>

#include "BrisekCore/Support/BoundedTaskGroup.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/Clock.h"
#include "BrisekCore/Volumes/SnapshotReader.h"

namespace brisek {

namespace {

struct Measurement {
  std::size_t candidate;
  std::optional<double> seconds;
};

// Runs in a worker: the duration counts only when the file still is the very file the walk saw.
std::optional<double> measureOne(const SnapshotReader::Candidate& candidate,
                                 const SnapshotReader::Measure& measure, std::stop_token stop) {
  if (stop.stop_requested()) return std::nullopt;
  std::optional<double> seconds;
  try {
    seconds = measure(candidate.url, stop);
  } catch (...) {
    return std::nullopt;
  }
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return std::nullopt;
  try {
    FileInfo fresh(candidate.url);
    if (!fresh.isRegularFile() || fresh.signature() != candidate.signature) return std::nullopt;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return seconds;
}

}  // namespace

void SnapshotReader::measureCandidates(const std::vector<Candidate>& candidates, int limit,
                                       const Measure& measure, Snapshot& snapshot,
                                       ScanProgressReporter& reporter, std::stop_token stop) {
  if (candidates.empty()) return;
  reporter.phaseStart = monotonicSeconds();
  reporter.progress.phase = ScanProgress::Phase::measuring;
  reporter.progress.path = candidates.front().path;
  reporter.progress.remaining.reset();
  reporter.emit(true);

  // A usable duration goes into its entry; then the report, naming the oldest file still measured.
  auto finish = [&](std::size_t index, const std::optional<double>& seconds,
                    const std::string& measuring) {
    if (seconds) {
      if (Entry* entry = snapshot.findMutable(candidates[index].path)) {
        entry->stats.seconds = *seconds;
        entry->stats.unknownDurations = 0;
      }
    }
    reporter.progress.measured += 1;
    reporter.progress.path = measuring;
    reporter.emit(true);
  };

  std::size_t width = static_cast<std::size_t>(std::max(limit, 1));
  if (width == 1) {
    // One at a time: the scanning thread measures each file itself, in the order and with the
    // reports a single worker would give, without handing every file to a worker and back.
    for (std::size_t index = 0; index < candidates.size(); ++index) {
      if (stop.stop_requested()) return;
      std::optional<double> seconds = measureOne(candidates[index], measure, stop);
      if (stop.stop_requested()) return;
      finish(index, seconds,
             index + 1 < candidates.size() ? candidates[index + 1].path : std::string());
    }
    return;
  }
  BoundedTaskGroup<Measurement> group(width, stop);
  std::deque<std::size_t> running;  // candidates started and not finished, oldest first
  std::size_t next = 0;
  auto start = [&](std::size_t index) {
    running.push_back(index);
    group.add([&candidates, &measure, index](std::stop_token token) {
      return Measurement{index, measureOne(candidates[index], measure, token)};
    });
  };
  for (; next < std::min(width, candidates.size()); ++next) start(next);

  while (true) {
    std::optional<Measurement> result;
    try {
      result = group.next();
    } catch (const CancellationError&) {
      // A job that never started because the scan was stopped.
    }
    if (stop.stop_requested()) {
      group.cancelAll();
      return;  // the group's destructor waits for the running measurements to end
    }
    if (!result) break;
    std::erase(running, result->candidate);
    if (next < candidates.size()) start(next++);
    finish(result->candidate, result->seconds,
           running.empty() ? std::string() : candidates[running.front()].path);
  }
}

}  // namespace brisek
