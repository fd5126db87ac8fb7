#pragma once

#include <cstdint>

#include "BrisekCore/Support/Json.h"

namespace brisek {

/// Counts of one scan against the previous snapshot of the same place.
struct SnapshotChanges {
  enum class Mode {
    full,         ///< a whole new scan compared with the previous snapshot
    incremental,  ///< rescanned folders merged into the previous snapshot
  };

  Mode mode = Mode::full;
  std::int64_t added = 0;
  std::int64_t modified = 0;
  std::int64_t removed = 0;

  SnapshotChanges() = default;
  explicit SnapshotChanges(Mode mode, std::int64_t added = 0, std::int64_t modified = 0,
                           std::int64_t removed = 0)
      : mode(mode), added(added), modified(modified), removed(removed) {}

  friend bool operator==(const SnapshotChanges&, const SnapshotChanges&) = default;

  BRISEK_JSON_FIELDS(SnapshotChanges, mode, added, modified, removed)
};

}  // namespace brisek

BRISEK_JSON_ENUM(brisek::SnapshotChanges::Mode, {brisek::SnapshotChanges::Mode::full, "full"},
                 {brisek::SnapshotChanges::Mode::incremental, "incremental"})
