// Snapshots derived from others: the scope of one folder or file, the change counts against a
// previous scan, and the merge of rescanned folders into a previous snapshot. All are pure
// functions of their inputs; the long ones check cancellation as they go.

#include <algorithm>

#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Volumes/RelativePath.h"
#include "BrisekCore/Volumes/Snapshot.h"

namespace brisek {

namespace {

bool isInside(std::string_view path, std::string_view folder) {
  if (folder.empty()) return true;
  return path == folder || (path.size() > folder.size() && path[folder.size()] == '/' &&
                            path.compare(0, folder.size(), folder) == 0);
}

}  // namespace

std::optional<Snapshot> Snapshot::scope(std::string_view path, std::stop_token stop) const {
  const Entry* newRoot = entry(path);
  if (!newRoot || newRoot->kind == EntryKind::link || newRoot->kind == EntryKind::other) {
    return std::nullopt;
  }
  Snapshot result(date, *newRoot);
  std::vector<std::string> stack{std::string(path)};
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    checkCancellation(stop);
    auto list = children(folder);
    if (!list) continue;
    // Entries first, so that the copied list refers to them directly.
    for (Child child : *list) {
      if (!child.entry) continue;
      result.setEntry(child.path, *child.entry);
      if (child.entry->isFolder()) stack.emplace_back(child.path);
    }
    result.setChildren(folder, *list);
  }
  if (unreadablePaths) {
    PathSet kept;
    for (const auto& unreadable : *unreadablePaths) {
      if (isInside(unreadable, path)) kept.insert(unreadable);
    }
    result.unreadablePaths = std::move(kept);
  }
  return result;
}

namespace {

SnapshotChanges countChanges(const Snapshot& fresh, const Snapshot* previous,
                             SnapshotChanges::Mode mode, const std::stop_token& stop) {
  SnapshotChanges changes(mode);
  if (!previous) {
    // A first scan: every stored entry is added, and a million of them need not be visited.
    checkCancellation(stop);
    changes.added = static_cast<decltype(changes.added)>(fresh.storedEntryCount());
    return changes;
  }
  fresh.forEachEntry([&](std::string_view path, const Entry& entry) {
    checkCancellation(stop);
    const Entry* old = previous ? previous->find(path) : nullptr;
    if (!old) {
      ++changes.added;
    } else if (entry.differs(*old)) {
      ++changes.modified;
    }
  });
  if (previous) {
    previous->forEachEntry([&](std::string_view path, const Entry&) {
      checkCancellation(stop);
      if (!fresh.find(path)) ++changes.removed;
    });
  }
  return changes;
}

}  // namespace

Snapshot Snapshot::comparing(const Snapshot* previous, SnapshotChanges::Mode mode,
                             std::stop_token stop) const& {
  auto changes = countChanges(*this, previous, mode, stop);
  Snapshot result(*this);
  result.changes = changes;
  return result;
}

Snapshot Snapshot::comparing(const Snapshot* previous, SnapshotChanges::Mode mode,
                             std::stop_token stop) && {
  changes = countChanges(*this, previous, mode, stop);
  return std::move(*this);
}

namespace {

bool sameList(const std::optional<Snapshot::ChildList>& kept, const Snapshot::ChildList& fresh) {
  if (!kept || kept->size() != fresh.size()) return false;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if ((*kept)[i].path != fresh[i].path) return false;
  }
  return true;
}

}  // namespace

Snapshot Snapshot::replacing(const std::vector<Snapshot>& parts, std::stop_token stop) const {
  // The copy shares its entries and lists with this snapshot, which readers on other threads may
  // be using: only what a part changes is written, apart from what the two share (`setEntry`),
  // and what a part has unchanged stays where it is, shared.
  Snapshot working(*this);
  // A rescan changes a few folders: the writer of the new file takes the rest of the old one.
  working.trackJsonChanges();
  const Snapshot& previous = *this;
  PathSet ancestors;
  SnapshotChanges counts(SnapshotChanges::Mode::incremental);

  for (const Snapshot& part : parts) {
    const std::string& r = part.root.path;
    if (r == root.path) throw BrisekError::invalidPath();
    const Entry* current = working.find(r);
    if (!current || !current->isFolder() || part.root.stats.skipped != 0) {
      throw BrisekError::invalidPath();
    }
    if (working.unreadablePaths) {
      std::erase_if(*working.unreadablePaths,
                    [&](const std::string& path) { return isInside(path, r); });
    }
    if (part.root.differs(*current)) ++counts.modified;

    // The old subtree: what the part still has counts as modified or not and is replaced below
    // where it differs; the rest is removed and counts as removed. So are the lists of folders
    // that the part has no list for.
    std::vector<std::string> stack;
    for (Child child : working.childrenOrEmpty(r)) stack.emplace_back(child.path);
    while (!stack.empty()) {
      std::string path = std::move(stack.back());
      stack.pop_back();
      checkCancellation(stop);
      if (auto list = working.children(path)) {
        for (Child child : *list) stack.emplace_back(child.path);
        if (!part.children(path)) working.removeChildren(path);
      }
      if (const Entry* old = working.find(path)) {
        if (const Entry* fresh = part.find(path)) {
          if (fresh->differs(*old)) ++counts.modified;
        } else {
          ++counts.removed;
          working.removeEntry(path);
        }
      }
    }
    if (!part.children(r)) working.removeChildren(r);

    part.forEachEntry([&](std::string_view path, const Entry& entry) {
      checkCancellation(stop);
      if (!previous.find(path)) ++counts.added;
      const Entry* kept = working.find(path);
      if (!kept || !(*kept == entry)) working.setEntry(path, entry);
    });
    if (!(*working.find(r) == part.root)) working.setEntry(r, part.root);
    part.forEachChildren([&](std::string_view folder, const ChildList& list) {
      if (!sameList(working.children(folder), list)) working.setChildren(folder, list);
    });

    std::string up = RelativePath::parent(r);
    while (true) {
      if (!ancestors.insert(up).second) break;
      if (up.empty()) break;
      up = RelativePath::parent(up);
    }
  }

  std::vector<std::string_view> order(ancestors.begin(), ancestors.end());
  std::sort(order.begin(), order.end(), [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a > b;
  });
  for (auto folder : order) {
    checkCancellation(stop);
    MediaStats sum;
    for (Child child : working.childrenOrEmpty(folder)) {
      const Entry* recorded = working.find(child.path);
      if (!recorded) continue;
      const MediaStats& s = recorded->stats;
      sum.bytes += s.bytes;
      sum.seconds += s.seconds;
      sum.files += s.files;
      sum.folders += s.folders + (recorded->isFolder() ? 1 : 0);
      sum.mediaFiles += s.mediaFiles;
      sum.unknownDurations += s.unknownDurations;
      sum.skipped += s.skipped;
    }
    if (folder == working.root.path) {
      working.root.stats = sum;
    } else if (const Entry* recorded = working.find(folder)) {
      // Written only where it changed: a write moves the entry (see `setEntry`).
      if (!(recorded->stats == sum)) working.findMutable(folder)->stats = sum;
    }
  }

  working.date = Date::now();
  working.changes = counts;
  return working;
}

}  // namespace brisek
