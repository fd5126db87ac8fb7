#pragma once

// The catalogue's place and row records. `FileCatalog` is a namespace: its types are spread over
// the Catalog/FileCatalog*.h headers so that each stays small.

#include <cstdint>
#include <functional>
#include <string>

#include "BrisekCore/Support/Date.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Support/Uuid.h"
#include "BrisekCore/Volumes/EntryKind.h"

namespace brisek {

struct Entry;

namespace FileCatalog {

/// One file or folder on one registered disk: the disk's id and the path relative to the volume
/// root ("" for the root; not validated here). Equal when the disk ids are equal and the paths
/// are canonically equivalent (no case folding). Its JSON form is decoded strictly.
struct Location {
  Uuid diskID;
  std::string path;

  friend bool operator==(const Location& a, const Location& b) {
    return a.diskID == b.diskID && text::canonicallyEqual(a.path, b.path);
  }

  BRISEK_JSON_FIELDS(Location, diskID, path)
};

/// One catalogue row, made from a snapshot entry other than the volume root.
struct File {
  std::string path;
  std::string name;
  EntryKind kind = EntryKind::file;
  std::int64_t bytes = 0;
  Date modified;
  std::int64_t fileCount = 0;
  /// Some component of the path begins with "." or is exactly "__MACOSX".
  bool hidden = false;
  std::int64_t skipped = 0;
  /// `name` and `path` folded by `text::fold` (case- and diacritic-insensitive, no locale).
  std::string searchName;
  std::string searchPath;

  File() = default;
  /// The row of `entry`; never fails.
  explicit File(const Entry& entry);

  bool canImport() const { return canImportFile(kind); }
  /// Every kind but links and other items can become a card, folders included.
  bool canCreateCard() const { return kind != EntryKind::link && kind != EntryKind::other; }

  friend bool operator==(const File&, const File&) = default;

  BRISEK_JSON_FIELDS(File, path, name, kind, bytes, modified, fileCount, hidden, skipped,
                     searchName, searchPath)
};

/// The hidden rule of catalogue rows, on a relative path.
bool isHiddenPath(std::string_view path);

}  // namespace FileCatalog
}  // namespace brisek

template <>
struct std::hash<brisek::FileCatalog::Location> {
  std::size_t operator()(const brisek::FileCatalog::Location& location) const noexcept {
    return std::hash<brisek::Uuid>{}(location.diskID) * 31 +
           brisek::text::canonicalHash(location.path);
  }
};
