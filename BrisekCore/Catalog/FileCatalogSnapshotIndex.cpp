// Building a catalogue index straight from a snapshot, without making `File` values first.

#include "BrisekCore/Catalog/FileCatalogIndex.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Volumes/Snapshot.h"

namespace brisek::FileCatalog {

Index Index::of(const Snapshot& snapshot, std::stop_token stop) {
  Builder builder;
  builder.reserve(snapshot.entryCount(), snapshot.entryCount() * 48);
  // Pre-order with an explicit stack: lists are pushed in reverse so that the first child comes
  // off first, with its whole subtree before its next sibling.
  std::vector<const Entry*> stack;
  auto push = [&](std::string_view folder) {
    auto list = snapshot.childrenOrEmpty(folder);
    for (std::size_t i = list.size(); i-- > 0;) {
      const Entry* entry = list[i].entry;
      stack.push_back(entry);
    }
  };
  push(snapshot.root.path);
  while (!stack.empty()) {
    checkCancellation(stop);
    const Entry* entry = stack.back();
    stack.pop_back();
    if (entry == nullptr) continue;
    builder.add(entry->path, entry->name, entry->kind, entry->stats.bytes, entry->modified,
                entry->stats.files, isHiddenPath(entry->path), entry->stats.skipped);
    if (entry->kind == EntryKind::folder) push(entry->path);
  }
  return builder.finish(snapshot.date);
}

}  // namespace brisek::FileCatalog
