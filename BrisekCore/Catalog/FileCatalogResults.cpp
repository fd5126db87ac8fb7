/*
 * Serves a finished search as flat pages, as a tree and as a set of locations, reading only what
 * `search` stored. Pages and selections walk `matches` in result order, while roots and branches
 * go by the per-source `visible` sets, so folders that merely lead to a match appear too.
 * `sources`, `direct` and `visible` run in parallel: one source position indexes all three. Folder
 * listings are taken from `branch`, so both follow the same rules.
 */
#include "BrisekCore/Catalog/FileCatalogResults.h"

#include <algorithm>
#include <limits>

#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Cancellation.h"

namespace brisek::FileCatalog {

namespace {

/// The query narrows the result tree: disks without visible rows have no root.
bool narrows(const Query& query) {
  // Disk and online filters are left out because `search` already drops the sources they reject. A
  // path that is present but empty still counts as narrowing.
  return !query.text.empty() || query.entries || query.kind || query.cards || query.minBytes ||
         query.path;
}

Row makeRow(const Source& source, Index::Position position, std::optional<Uuid> cardID,
            bool direct) {
  return Row{source.id, source.index.file(position), cardID, direct,
             source.index.hasChildren(position)};
}

}  // namespace

std::vector<Root> Results::roots() const {
  std::vector<Root> roots;
  bool narrowing = narrows(query);
  for (std::size_t s = 0; s < sources.size(); ++s) {
    if (narrowing && visible[s].empty()) continue;
    roots.push_back({sources[s].id, query.path.value_or(std::string()), sources[s].index.date});
  }
  return roots;
}

Page Results::page(std::int64_t offset, std::int64_t limit) const {
  limit = std::max<std::int64_t>(limit, 1);
  auto total = static_cast<std::int64_t>(matches.size());
  // The start of the last page: 25 matches at a limit of 10 give 20, so offset 99 serves the final
  // five rows. An offset below that is kept as it is, not rounded to a page start.
  std::int64_t last = total == 0 ? 0 : ((total - 1) / limit) * limit;
  std::int64_t start = std::min(std::max<std::int64_t>(offset, 0), last);
  std::int64_t count = std::min(total - start, limit);
  Page page{id, start, total, eligible, {}};
  page.rows.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  for (std::int64_t i = start; i < start + count; ++i) {
    const Match& match = matches[static_cast<std::size_t>(i)];
    page.rows.push_back(makeRow(sources[match.disk], match.file, cardID(match), true));
  }
  return page;
}

Branch Results::branch(const Location& folder, std::int64_t offset, std::int64_t limit,
                       bool browsing, std::stop_token stop) const {
  auto source = std::find_if(sources.begin(), sources.end(),
                             [&](const Source& s) { return s.id == folder.diskID; });
  if (source == sources.end()) throw BrisekError::missingItem();
  std::size_t s = static_cast<std::size_t>(source - sources.begin());
  const Index& index = source->index;
  std::span<const Index::Position> children;
  // A path without a child list leaves the span empty, which gives an empty branch rather than an
  // error.
  if (auto list = index.children(folder.path)) children = *list;

  std::vector<Index::Position> visibleChildren;
  if (!browsing) {
    for (auto p : children) {
      if (visible[s].contains(p)) visibleChildren.push_back(p);
    }
  }
  auto folderPosition = index.position(folder.path);
  bool matchedItself = folderPosition && direct[s].contains(*folderPosition);
  // A folder found by its own text may have no matching descendants; its children are then listed
  // anyway, so that opening it shows something. With files only, a folder's contents are not
  // offered this way.
  bool useBrowsing = browsing || (!query.text.empty() && query.entries != Query::Entries::files &&
                                  matchedItself && visibleChildren.empty());
  std::vector<Index::Position> list;
  if (useBrowsing) {
    for (auto p : children) {
      // Browsing bypasses the `visible` set, so of the query's filters only these two still apply.
      if (query.hideService == true && index.hidden(p)) continue;
      if (query.entries == Query::Entries::folders && index.kind(p) != EntryKind::folder) continue;
      list.push_back(p);
    }
  } else {
    list = std::move(visibleChildren);
  }
  checkCancellation(stop);

  auto length = static_cast<std::int64_t>(list.size());
  std::int64_t start = std::min(std::max<std::int64_t>(offset, 0), length);
  // Subtracting from the length instead of adding to `start` keeps the largest possible limit from
  // overflowing. An offset past the end gives no rows, unlike in `page`.
  std::int64_t count = std::min(std::max<std::int64_t>(limit, 0), length - start);
  Branch branch{start, length, useBrowsing, {}};
  branch.rows.reserve(static_cast<std::size_t>(count));
  std::string path;
  for (std::int64_t i = start; i < start + count; ++i) {
    Index::Position p = list[static_cast<std::size_t>(i)];
    std::optional<Uuid> cardID;
    if (!cards.empty()) {
      auto it = cards.find(Location{source->id, index.path(p)});
      if (it != cards.end()) cardID = it->second;
    }
    branch.rows.push_back(makeRow(*source, p, cardID, direct[s].contains(p)));
  }
  return branch;
}

std::vector<Location> Results::folders(const Location& folder, std::stop_token stop) const {
  // The unbounded limit fetches all children in one window. Passing false still lets `branch`
  // switch to browsing for a folder that matched itself.
  Branch all = branch(folder, 0, std::numeric_limits<std::int64_t>::max(), false, stop);
  std::vector<Location> locations;
  for (const auto& row : all.rows) {
    if (row.file.kind == EntryKind::folder && !row.cardID) {
      locations.push_back({row.diskID, row.file.path});
    }
  }
  return locations;
}

std::unordered_set<Location> Results::selection(const std::unordered_set<Location>& excluded,
                                                std::stop_token stop) const {
  std::unordered_set<Location> selected;
  for (const auto& match : matches) {
    checkCancellation(stop);
    // Together with the kind test below, this is the rule by which the search counted `eligible`.
    if (cardID(match)) continue;
    const Source& source = sources[match.disk];
    EntryKind kind = source.index.kind(match.file);
    if (kind == EntryKind::link || kind == EntryKind::other) continue;
    Location location{source.id, source.index.path(match.file)};
    if (!excluded.contains(location)) selected.insert(std::move(location));
  }
  return selected;
}

}  // namespace brisek::FileCatalog
