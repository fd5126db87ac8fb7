// The tree rules that a decoded snapshot must keep before anything walks it. A snapshot file may
// come from a library folder made elsewhere: a folder that lists itself, a parent listed under
// its child or a child listed twice would make every walk of the tree loop or repeat without end,
// and a path with ".." or NUL names nothing on a volume. Each rule is checked once per entry and
// once per listed child, so that every walk of an accepted snapshot visits each path at most once.

#include <atomic>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "BrisekCore/Support/ParallelRanges.h"
#include "BrisekCore/Volumes/RelativePath.h"
#include "BrisekCore/Volumes/Snapshot.h"

namespace brisek {

namespace {

[[noreturn]] void refuse(const char* where, std::string_view path, const std::string& reason) {
  throw json::DecodingError(where, "\"" + std::string(path) + "\" " + reason);
}

/// Whether `child` is `folder` followed by one more component ("" being the volume root).
bool isChildOf(std::string_view child, std::string_view folder) {
  std::size_t prefix = folder.empty() ? 0 : folder.size() + 1;
  if (child.size() <= prefix) return false;
  if (!folder.empty() &&
      (child[folder.size()] != '/' || child.compare(0, folder.size(), folder) != 0)) {
    return false;
  }
  return std::memchr(child.data() + prefix, '/', child.size() - prefix) == nullptr;
}

/// Whether `path` lies strictly below `rootPath` ("" being the volume root).
bool liesBelow(std::string_view path, std::string_view rootPath) {
  return rootPath.empty() || (path.size() > rootPath.size() && path[rootPath.size()] == '/' &&
                              path.compare(0, rootPath.size(), rootPath) == 0);
}

/// Snapshots with fewer entries are checked once, in order; larger ones first side by side, in
/// parts of at least a quarter of this.
constexpr std::size_t kParallelCheckEntries = 4096;

}  // namespace

bool Snapshot::listsAFolder(const ListRecord& list) const {
  if (list.entry != ListRecord::noEntry) {
    // The list found its folder's entry when it was set (no look-up needed).
    return !removed_[list.entry] && store_[list.entry].isFolder();
  }
  std::string_view folder = list.folder;
  if (folder == root.path) return root.isFolder();
  const Entry* entry = find(folder);
  return entry != nullptr && entry->isFolder();
}

bool Snapshot::decodedTreeSound() const {
  if (!oddKeys_.empty() || !orphans_.empty() || !RelativePath::isValid(root.path)) return false;
  std::string_view rootPath = root.path;
  std::atomic<bool> sound{true};
  parallelRanges(store_.size(), kParallelCheckEntries / 4, [&](std::size_t begin, std::size_t end) {
    for (std::size_t index = begin; index < end && sound.load(std::memory_order_relaxed); ++index) {
      if (removed_[index]) continue;
      std::string_view path = store_[static_cast<std::uint32_t>(index)].path;
      if (path.empty() || !RelativePath::isValid(path) || !liesBelow(path, rootPath)) sound = false;
    }
  });
  if (!sound) return false;
  // One bit per store place: set by the list that names it, found set when another did before.
  std::vector<std::atomic<std::uint64_t>> listed((store_.size() + 63) / 64);
  parallelRanges(lists_.size(), 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t at = begin; at < end && sound.load(std::memory_order_relaxed); ++at) {
      const ListRecord& list = lists_[at];
      if (list.removed) continue;
      std::string_view folder = folderOf(list);
      if (!listsAFolder(list)) sound = false;
      for (std::uint32_t item : list.items) {
        std::uint64_t bit = std::uint64_t{1} << (item % 64);
        if ((listed[item / 64].fetch_or(bit, std::memory_order_relaxed) & bit) != 0 ||
            !isChildOf(keyOf(item), folder)) {
          sound = false;
          break;
        }
      }
    }
  });
  if (!sound) return false;
  if (unreadablePaths) {
    for (const std::string& path : *unreadablePaths) {
      if (!RelativePath::isValid(path)) return false;
    }
  }
  return true;
}

void Snapshot::checkDecodedTree() const {
  // A large snapshot is checked on several threads first; only one that breaks a rule is
  // checked again here, in order, for the first rule it breaks.
  if (store_.size() >= kParallelCheckEntries && decodedTreeSound()) return;
  // Each key is its entry's own path.
  if (!oddKeys_.empty()) {
    const auto& [index, key] = *oddKeys_.begin();
    refuse("entries", key, "is not the path of its entry");
  }
  if (!RelativePath::isValid(root.path)) refuse("root.path", root.path, "is no valid path");
  // Every entry lies strictly below the root, under a valid path.
  std::string_view rootPath = root.path;
  for (std::size_t index = 0; index < store_.size(); ++index) {
    if (removed_[index]) continue;
    std::string_view path = store_[static_cast<std::uint32_t>(index)].path;
    if (path.empty() || !RelativePath::isValid(path)) refuse("entries", path, "is no valid path");
    if (!liesBelow(path, rootPath)) {
      refuse("entries", path, "does not lie below the snapshot's root");
    }
  }
  // Children lists belong to folders and name each child once, one level below its folder. A
  // listed path without an entry (a damaged file) stays allowed: walks do not enter it.
  std::vector<bool> listed(store_.size(), false);
  std::unordered_set<std::string_view> listedOrphans;
  for (const ListRecord& list : lists_) {
    if (list.removed) continue;
    std::string_view folder = folderOf(list);
    if (!listsAFolder(list))
      refuse("children", folder, "is no folder of the snapshot but has a children list");
    for (std::uint32_t item : list.items) {
      std::string_view child;
      bool repeated;
      if (item & orphanBit) {
        child = orphans_[item & ~orphanBit];
        if (!RelativePath::isValid(child)) refuse("children", child, "is no valid path");
        repeated = !listedOrphans.insert(child).second;
      } else {
        child = keyOf(item);
        repeated = listed[item];
        listed[item] = true;
      }
      if (!isChildOf(child, folder)) {
        refuse("children", child,
               "is listed under \"" + std::string(folder) + "\", which is not its folder");
      }
      if (repeated) refuse("children", child, "is listed twice");
    }
  }
  if (unreadablePaths) {
    for (const std::string& path : *unreadablePaths) {
      if (!RelativePath::isValid(path)) refuse("unreadablePaths", path, "is no valid path");
    }
  }
}

}  // namespace brisek
