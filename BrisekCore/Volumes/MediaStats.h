#pragma once

#include <cstdint>

#include "BrisekCore/Support/Json.h"

namespace brisek {

/// Totals of a file, a folder, a card source or a card. All counters start at zero; how a scan
/// fills and sums them belongs to the snapshot model and the scanner. `seconds` must stay finite
/// and not negative: a non-finite value fails the write of the whole document that holds it.
struct MediaStats {
  std::int64_t bytes = 0;
  double seconds = 0;
  std::int64_t files = 0;
  std::int64_t folders = 0;
  std::int64_t mediaFiles = 0;
  std::int64_t unknownDurations = 0;
  std::int64_t skipped = 0;

  /// All seven fields equal; `seconds` compares as a number, so 0.0 equals -0.0.
  friend bool operator==(const MediaStats&, const MediaStats&) = default;

  BRISEK_JSON_FIELDS(MediaStats, bytes, seconds, files, folders, mediaFiles, unknownDurations,
                     skipped)
};

}  // namespace brisek
