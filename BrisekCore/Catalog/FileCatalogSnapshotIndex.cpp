// Building a catalogue index straight from a snapshot, without making `File` values first.

#include "BrisekCore/Catalog/FileCatalogIndex.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Volumes/Snapshot.h"

namespace brisek::FileCatalog {

Index Index::of(const Snapshot& snapshot, std::stop_token stop) {
  Builder builder;
  builder.reserve(snapshot.entryCount(), snapshot.entryCount() * 48);
  // The same walk as the snapshot's catalogue rows, so that both list rows in one order.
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
