#pragma once

// The records of a batch import: the batch the controller keeps for an open folder draft
// (`Batch`), the pages of its rows the page is shown (`BatchPage`, `BatchRow`), the row choice a
// request makes (`BatchSelection`) and what the background preparation of an import hands back
// (`PreparedBatch`).
//
// Plain values, made and read on the main thread; only the page records are encoded (keys in
// declaration order). The batch's lists and snapshot are fixed once made and shared read-only,
// so that the background work of an import copies neither.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "BrisekCore/Library/Disk.h"
#include "BrisekCore/Library/Media.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Uuid.h"
#include "BrisekCore/Volumes/Entry.h"
#include "BrisekCore/Volumes/Snapshot.h"

namespace brisek {

/// The importable entries of an open folder draft, computed once. Never encoded.
struct Batch {
  /// The id of the folder draft it was made from; the page names the batch by it.
  Uuid id;
  /// The draft's disk, possibly a volume not registered yet.
  Disk disk;
  /// The importable entries directly inside the folder, and those of its whole subtree.
  std::shared_ptr<const std::vector<Entry>> direct;
  std::shared_ptr<const std::vector<Entry>> nested;
  /// The snapshot the lists were taken from, from which the import cuts the snapshots of folder
  /// cards; none when the lists came from the disk's own saved snapshot.
  SharedSnapshot scope;

  /// `nested` when `recursive`, else `direct`.
  const std::vector<Entry>& list(bool recursive) const { return recursive ? *nested : *direct; }
};

/// One row of a batch page.
struct BatchRow {
  Entry entry;
  /// A card of the library has a source at this entry's path on the batch's disk.
  bool alreadyAdded = false;

  BRISEK_JSON_FIELDS(BatchRow, entry, alreadyAdded)
};

/// One page of a batch's list.
struct BatchPage {
  /// The most rows of one page.
  static constexpr std::int64_t size = 150;

  std::vector<BatchRow> rows;
  /// The entries of the whole list, and those of them not already added.
  std::int64_t total = 0;
  std::int64_t eligible = 0;
  /// Just past the last row of this page: where the next page begins.
  std::int64_t offset = 0;

  BRISEK_JSON_FIELDS(BatchPage, rows, total, eligible, offset)
};

/// Which rows of a batch a request (or one of its category rules) chooses. Never stored.
struct BatchSelection {
  /// Every row except `excluded`; otherwise only `included`.
  bool all = false;
  std::unordered_set<std::string> included;
  std::unordered_set<std::string> excluded;

  BatchSelection() = default;
  /// Reads "all" (a boolean, else false) and the path lists "include" and "exclude" (an array
  /// of strings, else empty: one member that is no string empties the whole list). Never throws.
  explicit BatchSelection(const json::Value& body);

  /// Whether the path is chosen; paths are compared as exact texts.
  bool selects(const std::string& path) const {
    return all ? !excluded.contains(path) : included.contains(path);
  }
};

/// What the background preparation of a batch import gives back.
struct PreparedBatch {
  /// The new cards, enriched, in row order.
  std::vector<Media> items;
  /// Staged poster file by card path.
  std::unordered_map<std::string, std::filesystem::path> posters;
  /// Staged scope snapshot file by card id.
  std::unordered_map<Uuid, std::filesystem::path> snapshots;
};

}  // namespace brisek
