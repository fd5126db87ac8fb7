// The catalogue made from a snapshot: its rows, and its index built straight from the entries
// without making `File` values first.

#include <algorithm>

#include "BrisekCore/Catalog/FileCatalogIndex.h"
#include "BrisekCore/Catalog/FileCatalogRecords.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Volumes/Snapshot.h"

namespace brisek::FileCatalog {

std::vector<File> catalogFiles(const Snapshot& snapshot, bool includeFolders,
                               std::stop_token stop) {
  std::vector<File> rows;
  rows.reserve(std::min<std::size_t>(
      static_cast<std::size_t>(std::max<std::int64_t>(snapshot.root.stats.files, 0)),
      snapshot.storedEntryCount()));
  snapshot.visitCatalogEntries(
      includeFolders, [&](const Entry& entry) { rows.emplace_back(entry); }, stop);
  return rows;
}

Index Index::of(const Snapshot& snapshot, std::stop_token stop) {
  Builder builder;
  builder.reserve(snapshot.entryCount(), snapshot.entryCount() * 48);
  // The same walk as `catalogFiles`, so that both list rows in one order.
  snapshot.visitCatalogEntries(
      true,
      [&](const Entry& entry) {
        builder.add(entry.path, entry.name, entry.kind, entry.stats.bytes, entry.modified,
                    entry.stats.files, isHiddenPath(entry.path), entry.stats.skipped);
      },
      stop);
  return builder.finish(snapshot.date);
}

}  // namespace brisek::FileCatalog
