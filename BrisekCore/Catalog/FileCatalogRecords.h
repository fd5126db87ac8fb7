#pragma once

// The catalogue's row records; its place record, `Location`, lives beside the snapshot model.
// `FileCatalog` is a namespace: its types are spread over the Catalog/FileCatalog*.h headers so
// that each stays small.

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "BrisekCore/Support/Date.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Volumes/EntryKind.h"
#include "BrisekCore/Volumes/Location.h"

namespace brisek {

struct Entry;
class Snapshot;

namespace FileCatalog {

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

/// A catalogue row for every entry of `snapshot` below the root (folders only with
/// `includeFolders`), in walk order. Throws `CancellationError` when `stop` is triggered.
std::vector<File> catalogFiles(const Snapshot& snapshot, bool includeFolders,
                               std::stop_token stop = {});

}  // namespace FileCatalog
}  // namespace brisek
