// The read-only questions a snapshot answers: look-ups, proofs of absence, tree pages, reveals,
// searches, catalogue rows and import candidates. Every query is a pure function of the
// snapshot and its arguments; walks use an explicit stack in the stored order of the lists.

#include <algorithm>

#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/RelativePath.h"
#include "BrisekCore/Volumes/Snapshot.h"

namespace brisek {

namespace {

// A path without a slash gives the empty view, so a climb with this function ends at "" after the
// topmost name. The result is a view into `path` and must not outlive its text.
std::string_view parentOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Strictly below: "a/b" is under "a", while "a" itself and "ab" are not. The slash is tested
// first, so a longer name that shares the prefix is refused.
bool startsWithFolder(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path[folder.size()] == '/' &&
         path.compare(0, folder.size(), folder) == 0;
}

/// Visits the subtree of `folder` in walk order: a pre-order walk in the stored order of the
/// children lists, with an explicit stack. `visit(child)` answers whether to enter the child
/// (push its children list, when it has one).
template <class Visit>
void walk(const Snapshot& snapshot, std::string_view folder, Visit&& visit) {
  std::vector<Snapshot::Child> stack;
  auto push = [&](std::string_view path) {
    auto list = snapshot.children(path);
    if (!list) return;
    // Pushed last to first, so that the first child is popped first and its whole subtree comes
    // before its next sibling.
    for (std::size_t i = list->size(); i-- > 0;) stack.push_back((*list)[i]);
  };
  push(folder);
  while (!stack.empty()) {
    Snapshot::Child child = stack.back();
    stack.pop_back();
    if (visit(child)) push(child.path);
  }
}

bool isSpace(char32_t c) { return text::isTrimmable(c); }

std::vector<std::string> searchTerms(std::string_view input) {
  std::vector<std::string> terms;
  std::size_t index = 0;
  std::size_t start = 0;
  while (index < input.size()) {
    std::size_t before = index;
    char32_t c = text::nextCodePoint(input, index);
    if (isSpace(c)) {
      if (before > start) terms.push_back(text::fold(input.substr(start, before - start)));
      // The next term starts after this space. In a run of spaces `before` equals `start`, so no
      // empty term is added.
      start = index;
    }
  }
  if (input.size() > start) terms.push_back(text::fold(input.substr(start)));
  // An empty term would be found in every path, so a word that folds to nothing is dropped.
  std::erase_if(terms, [](const std::string& term) { return term.empty(); });
  return terms;
}

}  // namespace

const Entry* Snapshot::entry(std::string_view path) const {
  if (path == root.path) return &root;
  return find(path);
}

// True only when the snapshot proves that nothing is at `path`; false also covers "not known", as
// for a path outside the root.
bool Snapshot::confirmsAbsence(std::string_view path) const {
  if (path == root.path) return false;
  if (find(path) != nullptr) return false;
  if (!root.path.empty() && !startsWithFolder(path, root.path)) return false;
  if (unreadablePaths) {
    for (const auto& unreadable : *unreadablePaths) {
      // An unreadable place counts against the proof at the path, above it or below it: with
      // "a/b/c" unreadable, neither "a/b" nor "a/b/c/d" can be called absent.
      if (unreadable == path || startsWithFolder(path, unreadable) ||
          startsWithFolder(unreadable, path)) {
        return false;
      }
    }
    return true;
  }
  // Without a record of unreadable places, only an ancestor that skipped nothing proves it.
  std::string_view current = path;
  // The nearest recorded ancestor decides alone. For "a/b/c" with "a" recorded and "a/b" not, the
  // answer is whether "a" skipped nothing.
  while (!current.empty()) {
    current = parentOf(current);
    if (current == root.path) return root.stats.skipped == 0;
    if (const Entry* ancestor = find(current)) return ancestor->stats.skipped == 0;
  }
  return false;
}

// The recorded folders among `cardPaths`, plus the folders above cards whose listed children are
// all accounted for. With cards on folders "a/x" and "a/y", and nothing else in "a", "a" is
// covered too. The root is never in the result.
PathSet Snapshot::coveredFolders(const PathSet& cardPaths, bool hideService) const {
  PathSet covered;
  PathSet ancestors;
  for (const auto& card : cardPaths) {
    if (card == root.path) continue;
    const Entry* found = entry(card);
    if (!found) continue;
    if (found->isFolder()) covered.insert(card);
    std::string_view up = card;
    while (!up.empty()) {
      up = parentOf(up);
      // An ancestor already in the set had its own ancestors added by an earlier card, so the
      // climb can stop there.
      if (up == root.path || up.empty() || ancestors.count(up)) break;
      ancestors.emplace(up);
    }
  }
  std::vector<std::string_view> order(ancestors.begin(), ancestors.end());
  // Descending plain order puts every folder before its own ancestors.
  std::sort(order.begin(), order.end(), std::greater<>());
  for (auto folder : order) {
    if (covered.count(folder)) continue;
    const Entry* found = find(folder);
    // Where something was skipped the list may be incomplete, so its children cannot show that the
    // folder is covered.
    if (!found || found->stats.skipped != 0) continue;
    auto list = children(folder);
    if (!list || list->empty()) continue;
    bool allCovered = true;
    bool someFolder = false;
    for (Child child : *list) {
      if (!child.entry) {
        allCovered = false;
        break;
      }
      if (hideService && child.entry->isServiceOrEmpty()) continue;
      if (child.entry->isFolder()) {
        if (!covered.count(child.path)) {
          allCovered = false;
          break;
        }
        // A folder whose cards are all files stays uncovered: at least one covered subfolder is
        // required.
        someFolder = true;
      } else if (!cardPaths.count(child.path)) {
        allCovered = false;
        break;
      }
    }
    if (allCovered && someFolder) covered.emplace(folder);
  }
  return covered;
}

// The children of `folder` in stored order after filtering. `including` names one child that
// passes every filter. A child without an entry is kept only when no filter is on or when it is
// that child.
std::vector<Snapshot::Child> Snapshot::visibleChildren(
    std::string_view folder, bool hideService, const PathSet& hiddenFolders,
    std::optional<std::string_view> including) const {
  std::vector<Child> result;
  auto list = children(folder);
  if (!list) return result;
  result.reserve(list->size());
  bool filtered = hideService || !hiddenFolders.empty();
  for (Child child : *list) {
    if (!filtered || (including && child.path == *including)) {
      result.push_back(child);
    } else if (child.entry && !hiddenFolders.count(child.path) &&
               !(hideService && child.entry->isServiceOrEmpty())) {
      result.push_back(child);
    }
  }
  return result;
}

// Offsets count places in `list`, not rows. With 10 children, offset 8 and limit 5, the page spans
// 2 places and `nextOffset` is 10. A child without an entry takes up a place and counts in `total`
// but gives no row, so a page may hold fewer rows than it spans.
EntryPage Snapshot::page(const std::vector<Child>& list, std::int64_t offset, std::int64_t limit) {
  auto count = static_cast<std::int64_t>(list.size());
  std::int64_t start = std::min(std::max<std::int64_t>(offset, 0), count);
  // Limiting to what remains also keeps `start + n` within the list, however large `limit` is.
  std::int64_t n = std::min(count - start, std::max<std::int64_t>(limit, 0));
  EntryPage result;
  result.rows.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = start; i < start + n; ++i) {
    if (const Entry* found = list[static_cast<std::size_t>(i)].entry) result.rows.push_back(*found);
  }
  result.total = count;
  result.nextOffset = start + n;
  return result;
}

EntryPage Snapshot::page(std::string_view folder, std::int64_t offset, std::int64_t limit,
                         bool hideService, const PathSet& hiddenFolders,
                         std::optional<std::string_view> including) const {
  return page(visibleChildren(folder, hideService, hiddenFolders, including), offset, limit);
}

Snapshot::Reveal Snapshot::reveal(std::string_view path, std::int64_t pageSize, bool hideService,
                                  const PathSet& hiddenFolders, bool revealHidden) const {
  // 1. The path itself when recorded, else its nearest recorded ancestor.
  std::string_view target = path;
  if (target != root.path) {
    while (!target.empty()) {
      if (target == root.path || find(target)) break;
      target = parentOf(target);
      if (target == root.path) break;
    }
  }
  // 2. Above a hidden, covered or unrecorded folder on the way, show that folder's parent.
  if (!revealHidden && target != root.path) {
    std::string_view up = target;
    // The climb goes on after a match, so the topmost one wins: for "a/b/c" with "a" and "a/b"
    // hidden, the target is first "a" and finally "".
    while (!up.empty() && up != root.path) {
      const Entry* found = find(up);
      if (!found || hiddenFolders.count(up) || (hideService && found->isServiceOrEmpty())) {
        target = parentOf(up);
      }
      up = parentOf(up);
    }
  }
  Reveal result;
  const Entry* shown = entry(target);
  // A target with no entry, such as one that climbed past the root, falls back to the root, which
  // gives no branches.
  result.entry = shown ? *shown : root;

  // At least 1, because the page offset below divides by it.
  std::int64_t size = std::max<std::int64_t>(pageSize, 1);
  std::string p = result.entry.path;
  while (p != root.path) {
    std::string folder(parentOf(p));
    // When hidden places are revealed, `p` itself is let through the filters; its hidden siblings
    // stay out.
    auto list = visibleChildren(folder, hideService, hiddenFolders,
                                revealHidden ? std::optional<std::string_view>(p) : std::nullopt);
    auto it = std::find_if(list.begin(), list.end(), [&](const Child& c) { return c.path == p; });
    if (it != list.end()) {
      auto position = static_cast<std::int64_t>(it - list.begin());
      // The start of the page that holds the child: position 7 with pages of 3 gives offset 6.
      std::int64_t offset = size * (position / size);
      result.branches.push_back(Reveal::Branch{folder, p, offset, page(list, offset, size)});
    }
    if (folder == root.path || folder.empty()) break;
    p = std::move(folder);
  }
  // The branches were gathered from the target upwards; callers get them from the top down.
  std::reverse(result.branches.begin(), result.branches.end());
  return result;
}

EntryPage Snapshot::search(std::string_view text, std::int64_t offset, std::int64_t limit,
                           bool hideService, const PathSet& hiddenFolders,
                           std::stop_token stop) const {
  auto terms = searchTerms(text);
  if (terms.empty()) return EntryPage{};
  std::vector<Child> matches;
  std::string folded;
  walk(*this, root.path, [&](const Child& child) {
    checkCancellation(stop);
    if (!child.entry || hiddenFolders.count(child.path) ||
        (hideService && child.entry->isServiceOrEmpty())) {
      // Not entering a hidden folder leaves out everything below it as well.
      return false;
    }
    folded.clear();
    // The whole path is searched, so terms may match in different folder names and in any order.
    text::appendFolded(folded, child.path);
    bool all = true;
    for (const auto& term : terms) {
      if (folded.find(term) == std::string::npos) {
        all = false;
        break;
      }
    }
    if (all) matches.push_back(child);
    // A folder that does not match is still entered, since paths below it may.
    return true;
  });
  return page(matches, offset, limit);
}

void Snapshot::visitCatalogEntries(bool includeFolders,
                                   const std::function<void(const Entry&)>& visit,
                                   std::stop_token stop) const {
  walk(*this, root.path, [&](const Child& child) {
    checkCancellation(stop);
    if (!child.entry) return false;
    if (child.entry->isFolder()) {
      if (includeFolders) visit(*child.entry);
      // Folders are entered even when they are not reported. The root is not passed to `visit`, as
      // the walk starts with its children.
      return true;
    }
    visit(*child.entry);
    return false;
  });
}

std::vector<Entry> Snapshot::importableEntries(std::string_view path, bool recursive,
                                               bool hideService, bool includeFolders) const {
  std::vector<Entry> result;
  // An importable `path` is the whole answer, and `hideService` is not applied to it.
  if (const Entry* found = entry(path); found && found->canImportFile()) {
    result.push_back(*found);
    return result;
  }
  walk(*this, path, [&](const Child& child) {
    if (!child.entry) return false;
    if (hideService && child.entry->isServiceOrEmpty()) return false;
    if (child.entry->isFolder()) {
      if (includeFolders) result.push_back(*child.entry);
      // Without `recursive` the walk stays at the direct children of `path`; subfolders may be
      // listed but are not entered.
      return recursive;
    }
    if (child.entry->canImportFile()) result.push_back(*child.entry);
    return false;
  });
  return result;
}

}  // namespace brisek
