#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BrisekCore/Support/Date.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Uuid.h"
#include "BrisekCore/Volumes/EntryKind.h"
#include "BrisekCore/Volumes/Location.h"
#include "BrisekCore/Volumes/MediaStats.h"

namespace brisek {

/// One source of a card: a file or folder on a registered disk, given by the disk's id and a
/// path relative to the volume root. A card's primary source lives in the card's own fields
/// (`Media::sources()` builds its `MediaSource`); further sources are stored as these records.
///
/// The first six fields are fixed once a source exists (relinking replaces the whole source);
/// `missing`, `stats` and `watchedPaths` change in place. Equal when all nine fields are equal.
/// A plain value; any thread may use it.
struct MediaSource {
  /// The card id for the primary source; the snapshot id it was added with for a later one.
  Uuid id;
  Uuid diskID;
  /// Relative to the volume root; "" is the root.
  std::string path;
  /// Absent counts as a folder.
  std::optional<EntryKind> kind;
  /// The id under which the source's own snapshot is saved.
  Uuid snapshotID;
  std::optional<Date> linkedAt;
  /// True when the source was found missing; otherwise absent.
  std::optional<bool> missing;
  MediaStats stats;
  /// Watched marks of this source: paths relative to the volume root.
  std::optional<std::vector<std::string>> watchedPaths;

  FileCatalog::Location location() const { return {diskID, path}; }
  bool isFolder() const { return !kind || *kind == EntryKind::folder; }

  /// The part of `volumePath` inside this source: "" for the source's own path, the rest after
  /// the source's path and "/" for a path below a folder source (the whole path when the source
  /// is the volume root), none for an invalid path or one outside the source. Paths compare byte
  /// for byte, as the file system does.
  std::optional<std::string> relativePath(std::string_view volumePath) const;

  friend bool operator==(const MediaSource&, const MediaSource&) = default;

  BRISEK_JSON_FIELDS(MediaSource, id, diskID, path, kind, snapshotID, linkedAt, missing, stats,
                     watchedPaths)
};

/// The part of `volumePath` inside an item at `itemPath` that is a folder or not. Shared by
/// sources and cards.
std::optional<std::string> pathInside(std::string_view itemPath, bool itemIsFolder,
                                      std::string_view volumePath);

}  // namespace brisek
