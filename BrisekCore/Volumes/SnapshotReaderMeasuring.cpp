// The measuring phase of a scan: durations of the audio and video files that could not be taken
// over, a bounded number at a time, applied in order of completion.

#include <cmath>
#include <deque>

#include "BrisekCore/Support/BoundedTaskGroup.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/Clock.h"
#include "BrisekCore/Volumes/MediaDuration.h"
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

bool SnapshotReader::canMeasure(const Measure& measure) {
  if (!measure) return false;
  using Function = std::optional<double> (*)(const std::filesystem::path&, std::stop_token);
  const Function* function = measure.target<Function>();
  if (function != nullptr && *function == &SnapshotReader::measureDuration) {
    return MediaDuration::available();
  }
  return true;
}

SnapshotReader::Candidate SnapshotReader::candidateAt(const Snapshot& snapshot,
                                                      std::uint32_t index,
                                                      std::string_view prefix) {
  const Entry& entry = snapshot.entryAt(index);
  Candidate candidate;
  std::string url;
  url.reserve(prefix.size() + entry.path.size());
  url.append(prefix).append(entry.path);
  candidate.url = std::move(url);
  candidate.path = entry.path;
  if (entry.durationSignature) candidate.signature = *entry.durationSignature;
  return candidate;
}

void SnapshotReader::measureCandidates(const std::vector<std::uint32_t>& candidates,
                                       std::string_view prefix, int limit,
                                       const Measure& measure, Snapshot& snapshot,
                                       ScanProgressReporter& reporter, std::stop_token stop) {
  if (candidates.empty()) return;
  reporter.phaseStart = monotonicSeconds();
  reporter.progress.phase = ScanProgress::Phase::measuring;
  reporter.progress.path = snapshot.entryAt(candidates.front()).path;
  reporter.progress.remaining.reset();
  reporter.emit(true);

  // A usable duration goes into its entry; then the report, naming the oldest file still
  // measured. Reports go through the reporter's throttle, but for the phase's last one: a
  // measurement may take a fraction of a millisecond, and a report per file would cost more.
  std::size_t finished = 0;
  auto finish = [&](std::size_t index, const std::optional<double>& seconds,
                    std::string_view measuring) {
    if (seconds) {
      Entry& entry = snapshot.entryAt(candidates[index]);
      entry.stats.seconds = *seconds;
      entry.stats.unknownDurations = 0;
    }
    reporter.progress.measured += 1;
    bool last = ++finished == candidates.size();
    double now = monotonicSeconds();
    if (last || now - reporter.lastReport >= ScanProgressReporter::interval) {
      reporter.progress.path.assign(measuring);
      reporter.emit(last, now);
    }
  };

  std::size_t width = static_cast<std::size_t>(std::max(limit, 1));
  if (width == 1) {
    // One at a time: the scanning thread measures each file itself, in the order and with the
    // reports a single worker would give, without handing every file to a worker and back.
    for (std::size_t index = 0; index < candidates.size(); ++index) {
      if (stop.stop_requested()) return;
      std::optional<double> seconds =
          measureOne(candidateAt(snapshot, candidates[index], prefix), measure, stop);
      if (stop.stop_requested()) return;
      finish(index, seconds,
             index + 1 < candidates.size() ? std::string_view(snapshot.entryAt(candidates[index + 1]).path)
                                           : std::string_view());
    }
    return;
  }
  BoundedTaskGroup<Measurement> group(width, stop);
  std::deque<std::size_t> running;  // candidates started and not finished, oldest first
  std::size_t next = 0;
  auto start = [&](std::size_t index) {
    running.push_back(index);
    // The worker gets a copy of what it needs: this thread goes on changing the entries.
    group.add([candidate = candidateAt(snapshot, candidates[index], prefix), &measure,
               index](std::stop_token token) {
      return Measurement{index, measureOne(candidate, measure, token)};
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
           running.empty() ? std::string_view()
                           : std::string_view(snapshot.entryAt(candidates[running.front()]).path));
  }
}

}  // namespace brisek
