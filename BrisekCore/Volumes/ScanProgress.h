#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "BrisekCore/Support/Json.h"

namespace brisek {

/// One scan's state at one moment, as the page polls it: the phase, the path being worked on,
/// running counts and, while durations are measured, an estimate of the seconds left. A plain
/// value copied at every hand-over; `remaining` is always finite when present.
struct ScanProgress {
  enum class Phase { preparing, enumerating, measuring, organizing, saving };

  Phase phase = Phase::preparing;
  std::string path;
  std::int64_t files = 0;
  std::int64_t folders = 0;
  std::int64_t bytes = 0;
  std::int64_t skipped = 0;
  std::int64_t media = 0;
  std::int64_t reused = 0;
  std::int64_t measured = 0;
  std::optional<double> remaining;

  friend bool operator==(const ScanProgress&, const ScanProgress&) = default;

  BRISEK_JSON_FIELDS(ScanProgress, phase, path, files, folders, bytes, skipped, media, reused,
                     measured, remaining)
};

}  // namespace brisek

BRISEK_JSON_ENUM(brisek::ScanProgress::Phase,
                 {brisek::ScanProgress::Phase::preparing, "preparing"},
                 {brisek::ScanProgress::Phase::enumerating, "enumerating"},
                 {brisek::ScanProgress::Phase::measuring, "measuring"},
                 {brisek::ScanProgress::Phase::organizing, "organizing"},
                 {brisek::ScanProgress::Phase::saving, "saving"})
