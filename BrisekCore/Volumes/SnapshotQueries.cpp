// The read-only questions a snapshot answers: look-ups, proofs of absence, tree pages, reveals,
// searches, catalogue rows and import candidates. Every query is a pure function of the
// snapshot and its arguments; walks use an explicit stack in the stored order of the lists.

#include <algorithm>

#include "BrisekCore/Catalog/FileCatalogRecords.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/RelativePath.h"
#include "BrisekCore/Volumes/Snapshot.h"

namespace brisek {

namespace {

std::string_view parentOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool startsWithFolder(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path[folder.size()] == '/' &&
         path.compare(0, folder.size(), folder) == 0;
}

}  // namespace

const Entry* Snapshot::entry(std::string_view path) const {
  if (path == root.path) return &root;
  return find(path);
}

bool Snapshot::confirmsAbsence(std::string_view path) const {
  if (path == root.path) return false;
  if (find(path) != nullptr) return false;
  if (!root.path.empty() && !startsWithFolder(path, root.path)) return false;
  if (unreadablePaths) {
    for (const auto& unreadable : *unreadablePaths) {
      if (unreadable == path || startsWithFolder(path, unreadable) ||
          startsWithFolder(unreadable, path)) {
        return false;
      }
    }
    return true;
  }
  // Without a record of unreadable places, only an ancestor that skipped nothing proves it.
  std::string_view current = path;
  while (!current.empty()) {
    current = parentOf(current);
    if (current == root.path) return root.stats.skipped == 0;
    if (const Entry* ancestor = find(current)) return ancestor->stats.skipped == 0;
  }
  return false;
}

}  // namespace brisek
