#pragma once

// A catalogue index of a folder tree on disk, for the developer commands and benchmarks that
// need catalogue rows without a stored snapshot: each folder given stands for one disk.

#include <filesystem>
#include <optional>

#include "BrisekCore/Catalog/FileCatalogIndex.h"
#include "BrisekCore/Volumes/MountedVolume.h"
#include "BrisekCore/Volumes/SnapshotReader.h"
#include "Command.h"

namespace brisek::tool {

/// Scans `root` as the root of a volume of its own, with the scanner's own walk, kinds and
/// totals, and indexes the snapshot. Durations are not measured: no row needs them. The snapshot
/// itself is kept until the process ends (`keepUntilExit`).
inline FileCatalog::Index indexDirectory(const std::filesystem::path& root) {
  MountedVolume volume("tree", root.filename().string(), true, std::nullopt, root, "tree");
  SnapshotReader::Measure noDurations = [](const std::filesystem::path&, std::stop_token) {
    return std::optional<double>();
  };
  Snapshot snapshot = SnapshotReader::scan(volume, "", nullptr, 1, noDurations);
  FileCatalog::Index index = FileCatalog::Index::of(snapshot);
  keepUntilExit(std::move(snapshot));
  return index;
}

}  // namespace brisek::tool
