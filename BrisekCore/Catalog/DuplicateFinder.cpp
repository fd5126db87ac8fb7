#include "BrisekCore/Catalog/DuplicateFinder.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <span>

#include "BrisekCore/Catalog/DuplicateFinderParts.h"
#include "BrisekCore/Catalog/DuplicateNameKeys.h"
#include "BrisekCore/Catalog/DuplicateReadPipeline.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/ParallelRanges.h"
#include "BrisekCore/Support/Text.h"

// The search runs in phases, each in a file of its own beside this one: the name and size keys
// (DuplicateNameKeys), the content check of one file (DuplicateContentCheck), the read pipeline
// that checks the candidates of content mode on worker threads (DuplicateReadPipeline) and the
// folder proofs (DuplicateFolderProofs). This file holds the records, the orders and aliases,
// and the search that puts the phases together.

namespace brisek {

namespace duplicates {

void sortPairs(std::vector<std::pair<std::uint64_t, std::uint32_t>>& pairs) {
  if (pairs.size() < 100'000) {
    std::sort(pairs.begin(), pairs.end());
    return;
  }
  std::vector<std::size_t> starts(257, 0);
  for (const auto& pair : pairs) ++starts[(pair.first >> 56) + 1];
  for (std::size_t i = 1; i <= 256; ++i) starts[i] += starts[i - 1];
  std::vector<std::pair<std::uint64_t, std::uint32_t>> bucketed(pairs.size());
  {
    std::vector<std::size_t> fill(starts.begin(), starts.end() - 1);
    for (const auto& pair : pairs) bucketed[fill[pair.first >> 56]++] = pair;
  }
  parallelRanges(256, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      std::sort(bucketed.begin() + starts[b], bucketed.begin() + starts[b + 1]);
    }
  });
  pairs = std::move(bucketed);
}

}  // namespace duplicates

using namespace duplicates;

// ---- Records ------------------------------------------------------------------------------------

DuplicateFinder::Group::Group(Kind kind, std::vector<Item> items, std::int64_t fileCount)
    : kind_(kind), items_(std::move(items)), fileCount_(fileCount), category_(Category::file) {
  if (items_.empty()) return;
  EntryKind first = items_.front().kind;
  bool mixed = std::any_of(items_.begin(), items_.end(),
                           [&](const Item& item) { return item.kind != first; });
  if (mixed) {
    category_ = Category::mixed;
    return;
  }
  switch (first) {
    case EntryKind::folder:
      category_ = Category::folder;
      break;
    case EntryKind::video:
      category_ = Category::video;
      break;
    case EntryKind::audio:
      category_ = Category::audio;
      break;
    case EntryKind::image:
      category_ = Category::image;
      break;
    default:
      category_ = Category::file;
      break;
  }
}

// ---- Orders -------------------------------------------------------------------------------------

int DuplicateFinder::compareLocations(const Item& a, const Item& b) {
  if (a.diskID != b.diskID) return a.diskID < b.diskID ? -1 : 1;
  return text::comparePlain(a.path, b.path);
}

bool DuplicateFinder::groupPrecedes(const Group& a, const Group& b, const std::stop_token& stop) {
  checkCancellation(stop);
  if (a.bytes() != b.bytes()) return a.bytes() > b.bytes();
  int byName = text::compareLocalized(a.items().front().name, b.items().front().name);
  if (byName != 0) return byName < 0;
  return compareLocations(a.items().front(), b.items().front()) < 0;
}

void DuplicateFinder::indexByCategory(const std::vector<Group>& groups, Report& report) {
  report.groupsByType.clear();
  report.groupedOrder.clear();
  for (std::size_t i = 0; i < groups.size(); ++i) {
    report.groupsByType[groups[i].category()].push_back(i);
  }
  for (Group::Category category : Group::allCases) {
    auto it = report.groupsByType.find(category);
    if (it == report.groupsByType.end()) continue;
    report.groupedOrder.insert(report.groupedOrder.end(), it->second.begin(), it->second.end());
  }
}

// ---- Aliases ------------------------------------------------------------------------------------

namespace {

// Follows the aliases that cover `location` or one of its folders, for a composed path.
Location followAliases(Location location, const DuplicateFinder::Aliases& aliases) {
  // Each alias leads into a representative folder that no alias covers, so the chain is short;
  // the bound only guards against a map that breaks that rule.
  for (std::size_t step = 0; step < 4096; ++step) {
    std::string_view tried = location.path;
    bool found = false;
    while (!tried.empty()) {
      auto it = aliases.find(Location{location.diskID, std::string(tried)});
      if (it != aliases.end()) {
        std::string rest = location.path.substr(tried.size());
        location = Location{it->second.diskID, it->second.path + rest};
        found = true;
        break;
      }
      tried = parentOf(tried);
    }
    if (!found) break;
  }
  return location;
}

}  // namespace

Location DuplicateFinder::canonical(const Item& item, const Aliases& aliases) {
  Location location{item.diskID, item.path};
  if (aliases.empty()) return location;
  // Looked up in composed form: normalisation never crosses a "/", so every prefix of a composed
  // path is composed too, and the look-ups need no normalisation of their own. A path that no
  // alias covers is answered as it was given.
  if (text::isNfc(location.path)) return followAliases(std::move(location), aliases);
  Location composed{location.diskID, text::nfc(location.path)};
  Location found = followAliases(composed, aliases);
  return found.diskID == composed.diskID && found.path == composed.path ? location : found;
}

std::vector<Item> DuplicateFinder::distinct(std::vector<Item> items, const Aliases& aliases) {
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return compareLocations(a, b) < 0; });
  std::vector<Item> kept;
  std::unordered_set<Location> seen;
  for (auto& item : items) {
    if (seen.insert(canonical(item, aliases)).second) kept.push_back(std::move(item));
  }
  return kept;
}

bool DuplicateFinder::isWithinFolderMatch(const Item& item, const Aliases& aliases,
                                          const std::unordered_set<Location>& retained) {
  if (retained.empty()) return false;
  Location location = canonical(item, aliases);
  std::string_view path = parentOf(location.path);
  while (!path.empty()) {
    if (retained.contains(Location{location.diskID, std::string(path)})) return true;
    path = parentOf(path);
  }
  return false;
}

// ---- The search ---------------------------------------------------------------------------------

namespace {


/// Candidates (number and key) of equal keys lie together once sorted.
using Keyed = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

/// The sets of candidates of one search: its sources, their rows numbered across them, and
/// the reports of the indexing and checking phases.
class CandidateSets {
 public:
  CandidateSets(const std::vector<Source>& sources,
                const DuplicateFinder::ProgressCallback& progress, const std::stop_token& stop)
      : sources_(sources),
        candidates_(sources),
        progress_(progress),
        stop_(stop),
        rowTotal_(static_cast<std::int64_t>(candidates_.rowCount())) {}

  const Candidates& candidates() const { return candidates_; }

  void report(Phase phase, std::int64_t processed, std::int64_t total) const {
    progress_(Progress(phase, processed, total, std::nullopt, std::nullopt, std::nullopt));
  }

  /// Name mode: candidates with the same name key and size.
  Sets byName() const {
    report(Phase::indexing, 0, rowTotal_);
    Sets sets;
    // Each part files its candidates by the top byte of their key's hash; each bucket is then
    // sorted and split into sets on its own, the buckets spread over the threads.
    constexpr std::size_t bucketCount = 256;
    const std::size_t parts = parallelParts(candidates_.rowCount(), 65536);
    std::vector<std::vector<std::vector<std::uint64_t>>> filed(
        parts, std::vector<std::vector<std::uint64_t>>(bucketCount));
    parallelRanges(candidates_.rowCount(), 65536,
                   [&](std::size_t part, std::size_t begin, std::size_t end) {
                     auto& buckets = filed[part];
                     for (std::size_t g = begin; g < end; ++g) {
                       checkCancellation(stop_);
                       Candidate c = candidates_[static_cast<std::uint32_t>(g)];
                       const Index& index = sources_[c.source].index;
                       if (!isCandidate(index, c.row)) continue;
                       std::uint32_t hash = nameKeyHash(index.name(c.row), index.bytes(c.row));
                       buckets[hash >> 24].push_back(std::uint64_t{hash} << 32 | g);
                     }
                   });
    reportIndexing();
    std::vector<Sets> bucketSets(bucketCount);
    parallelRanges(bucketCount, 1, [&](std::size_t begin, std::size_t end) {
      std::vector<std::uint64_t> entries;
      std::vector<std::pair<std::string, std::uint32_t>> run;
      std::vector<std::uint32_t> set;
      for (std::size_t b = begin; b < end; ++b) {
        checkCancellation(stop_);
        entries.clear();
        for (const auto& part : filed)
          entries.insert(entries.end(), part[b].begin(), part[b].end());
        std::sort(entries.begin(), entries.end());
        // The rows of the entries lie anywhere: those a few entries ahead are asked for early.
        std::size_t prefetched = 0;
        for (std::size_t i = 0; i < entries.size();) {
          for (; prefetched < std::min(entries.size(), i + 32); ++prefetched) {
            Candidate c = candidates_[static_cast<std::uint32_t>(entries[prefetched])];
            sources_[c.source].index.prefetch(c.row);
          }
          std::size_t j = i + 1;
          while (j < entries.size() && entries[j] >> 32 == entries[i] >> 32) ++j;
          if (j - i >= 2 && oneKey(entries, i, j)) {
            // Entries of one hash lie in catalogue order.
            bucketSets[b].open();
            for (std::size_t k = i; k < j; ++k) {
              bucketSets[b].push(static_cast<std::uint32_t>(entries[k]));
            }
          } else if (j - i >= 2) {
            // Equal hashes: split the run by the exact key, keeping catalogue order.
            run.clear();
            for (std::size_t k = i; k < j; ++k) {
              auto g = static_cast<std::uint32_t>(entries[k]);
              const Index& index = sources_[candidates_[g].source].index;
              run.emplace_back(nameKey(index.name(candidates_[g].row)) + '\0' +
                                   std::to_string(index.bytes(candidates_[g].row)),
                               g);
            }
            std::stable_sort(run.begin(), run.end(),
                             [](const auto& x, const auto& y) { return x.first < y.first; });
            for (std::size_t a = 0; a < run.size();) {
              std::size_t z = a + 1;
              while (z < run.size() && run[z].first == run[a].first) ++z;
              if (z - a >= 2) {
                set.clear();
                for (std::size_t k = a; k < z; ++k) set.push_back(run[k].second);
                std::sort(set.begin(), set.end());
                bucketSets[b].open();
                for (std::uint32_t g : set) bucketSets[b].push(g);
              }
              a = z;
            }
          }
          i = j;
        }
      }
    });
    filed.clear();
    for (const auto& list : bucketSets) sets.append(list);
    return sets;
  }

  /// Content mode: candidates with the same content, their digests in `fingerprints`; the
  /// files checked and unavailable counted in `result`.
  Sets byContent(const DuplicateFinder::Volumes& volumes, DuplicateFinder::Report& result,
                 Fingerprints& fingerprints) const {
    report(Phase::indexing, 0, rowTotal_);
    Keyed bySize = keyedBySize();
    std::vector<std::pair<std::size_t, std::size_t>> sizeRuns;
    std::int64_t checkTotal = 0;
    for (std::size_t i = 0; i < bySize.size();) {
      std::size_t j = i + 1;
      while (j < bySize.size() && bySize[j].first == bySize[i].first) ++j;
      if (j - i >= 2) {
        sizeRuns.emplace_back(i, j);
        checkTotal += static_cast<std::int64_t>(j - i);
      }
      i = j;
    }
    report(Phase::checking, 0, checkTotal);
    return digested(bySize, sizeRuns, checkTotal, volumes, result, fingerprints);
  }

 private:
  /// The indexing phase's reports of every 128th row, after its parallel walk.
  void reportIndexing() const {
    for (std::int64_t k = 128; k <= rowTotal_; k += 128) {
      report(Phase::indexing, k, rowTotal_);
      // A one-thread walk would check before its next row.
      if (k < rowTotal_) checkCancellation(stop_);
    }
  }

  /// Whether the candidates of `entries[i, j)` all have the first one's name key and size.
  /// Copies mostly have the very same name, which needs no key to tell.
  bool oneKey(const std::vector<std::uint64_t>& entries, std::size_t i, std::size_t j) const {
    Candidate first = candidates_[static_cast<std::uint32_t>(entries[i])];
    const Index& firstIndex = sources_[first.source].index;
    std::string_view firstName = firstIndex.name(first.row);
    std::int64_t size = firstIndex.bytes(first.row);
    std::optional<std::string> firstKey;
    for (std::size_t k = i + 1; k < j; ++k) {
      Candidate c = candidates_[static_cast<std::uint32_t>(entries[k])];
      const Index& index = sources_[c.source].index;
      if (index.bytes(c.row) != size) return false;
      std::string_view name = index.name(c.row);
      if (name == firstName) continue;
      if (!firstKey) firstKey = nameKey(firstName);
      if (nameKey(name) != *firstKey) return false;
    }
    return true;
  }

  static bool isCandidate(const Index& index, Position row) {
    return isCandidateKind(index.kind(row)) && index.bytes(row) >= 0;
  }

  /// The candidates keyed by size, largest first, in catalogue order within a size.
  Keyed keyedBySize() const {
    std::vector<std::vector<std::pair<std::uint64_t, std::uint32_t>>> partSizes(
        parallelParts(candidates_.rowCount(), 65536));
    parallelRanges(
        candidates_.rowCount(), 65536, [&](std::size_t part, std::size_t begin, std::size_t end) {
          for (std::size_t g = begin; g < end; ++g) {
            checkCancellation(stop_);
            Candidate c = candidates_[static_cast<std::uint32_t>(g)];
            const Index& index = sources_[c.source].index;
            if (!isCandidate(index, c.row)) continue;
            partSizes[part].emplace_back(static_cast<std::uint64_t>(largest - index.bytes(c.row)),
                                         static_cast<std::uint32_t>(g));
          }
        });
    reportIndexing();
    Keyed bySize;
    for (auto& part : partSizes) bySize.insert(bySize.end(), part.begin(), part.end());
    partSizes.clear();
    sortPairs(bySize);
    return bySize;
  }

  /// Reads the candidates of `sizeRuns` (runs of `bySize`) on the read pipeline, and makes the
  /// sets of equal digests of each size.
  Sets digested(const Keyed& bySize,
                const std::vector<std::pair<std::size_t, std::size_t>>& sizeRuns,
                std::int64_t checkTotal, const DuplicateFinder::Volumes& volumes,
                DuplicateFinder::Report& result, Fingerprints& fingerprints) const {
    using VolumeReader = DuplicateFinder::VolumeReader;
    Sets sets;
    // One reader per connected disk, and the candidates in the order they are checked, each
    // with its row, size and reader looked up once: the readers and the caller's waits ask often.
    std::vector<std::unique_ptr<VolumeReader>> readers(sources_.size());
    for (std::size_t s = 0; s < sources_.size(); ++s) {
      if (auto it = volumes.find(sources_[s].id); it != volumes.end()) {
        readers[s] = std::make_unique<VolumeReader>(it->second);
      }
    }
    std::vector<std::uint32_t> order;
    std::vector<ContentReader::Input> inputs;
    order.reserve(static_cast<std::size_t>(checkTotal));
    inputs.reserve(static_cast<std::size_t>(checkTotal));
    for (auto [begin, end] : sizeRuns) {
      for (std::size_t k = begin; k < end; ++k) {
        order.push_back(bySize[k].second);
        Candidate candidate = candidates_[bySize[k].second];
        inputs.push_back(ContentReader::Input{&sources_[candidate.source].index, candidate.row,
                                              largest - static_cast<std::int64_t>(bySize[k].first),
                                              readers[candidate.source].get()});
      }
    }
    ContentReader reader(
        order.size(), [&](std::size_t i) { return inputs[i]; }, stop_);
    std::int64_t processed = 0;
    std::size_t next = 0;
    // The digests of one size, in candidate order; sorted, equal digests lie together. Reused
    // from size to size, so a size costs no allocation of its own.
    std::vector<std::pair<Digest, std::uint32_t>> digested;
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    // The report made while a file is read, its name's storage reused from file to file.
    Progress reading(Phase::checking, 0, checkTotal, std::string(), 0, 0);
    for (auto [begin, end] : sizeRuns) {
      digested.clear();
      for (std::size_t k = begin; k < end; ++k, ++next) {
        checkCancellation(stop_);
        const ContentReader::Input& input = inputs[next];
        if (input.volume == nullptr) {
          ++result.unavailable;
          reader.skip(next);
        } else {
          reading.processed = processed;
          reading.fileName->assign(input.index->name(input.row));
          reading.fileSize = input.bytes;
          Digest digest;
          auto outcome = reader.take(next, input.bytes, digest, [&](std::int64_t read) {
            reading.fileBytesRead = read;
            progress_(reading);
          });
          if (outcome == ContentReader::cancelled) throw CancellationError();
          if (outcome == ContentReader::digested) {
            ++result.checked;
            digested.emplace_back(digest, order[next]);
          } else {
            ++result.unavailable;
          }
        }
        ++processed;
        report(Phase::checking, processed, checkTotal);
      }
      // Candidate numbers grow in candidate order, so sorting by digest, then number, keeps each
      // list in candidate order; the lists follow in the order of their first candidates_.
      std::sort(digested.begin(), digested.end());
      runs.clear();
      for (std::size_t i = 0; i < digested.size();) {
        std::size_t j = i + 1;
        while (j < digested.size() && digested[j].first == digested[i].first) ++j;
        if (j - i >= 2) runs.emplace_back(i, j);
        i = j;
      }
      std::sort(runs.begin(), runs.end(), [&](const auto& a, const auto& b) {
        return digested[a.first].second < digested[b.first].second;
      });
      for (auto [i, j] : runs) {
        sets.open();
        for (std::size_t k = i; k < j; ++k) {
          std::uint32_t c = digested[k].second;
          const Source& source = sources_[candidates_[c].source];
          fingerprints.emplace(Location{source.id, source.index.path(candidates_[c].row)},
                               digested[k].first);
          sets.push(c);
        }
      }
    }
    return sets;
  }

  const std::vector<Source>& sources_;
  const Candidates candidates_;
  const DuplicateFinder::ProgressCallback& progress_;
  const std::stop_token& stop_;
  const std::int64_t rowTotal_;
};

}  // namespace

DuplicateFinder::Report DuplicateFinder::find(Mode mode, const std::vector<Source>& sources,
                                              const Volumes& volumes,
                                              const ProgressCallback& progress,
                                              std::stop_token stop) {
  // 1 to 3. Indexing every row of every source, in catalogue order, and the candidate sets.
  // Rows are numbered across the sources in that order, so a candidate is its number and lists
  // of numbers keep catalogue order. The rows are visited in parallel parts; the reports of every
  // 128th row follow in order.
  CandidateSets search(sources, progress, stop);
  const Candidates& candidates = search.candidates();
  Report result;
  Fingerprints fingerprints;
  Sets sets =
      mode == Mode::name ? search.byName() : search.byContent(volumes, result, fingerprints);

  // 4. Folders.
  std::vector<FolderMatch> folderMatches =
      matchingFolders(mode, sources, volumes, fingerprints, progress, stop);
  search.report(Phase::results, 0, 0);

  // 5. Folder groups, with the aliases that fold their contents onto one representative. As
  // `distinct` and `canonical` do it, with each item's place made once.
  //
  // Most matches lie inside a match met before and fold onto one place, which takes following
  // the aliases of every item. The matches are taken in blocks: the items of a block are placed
  // and followed in parallel against the aliases made so far, then the block's groups are made in
  // order; once one of them adds aliases, the rest of the block is followed again, one by one.
  // A block grows while its matches add no alias.
  AliasTable table;
  std::vector<Group> groups;
  struct Prepared {
    /// The items' places with their positions, in the order of the places.
    std::vector<std::pair<std::string, std::size_t>> placed;
    /// The distinct places once the aliases are followed, and where each was first met.
    std::vector<std::string> places;
    std::vector<std::size_t> kept;
  };
  auto prepare = [&](Prepared& prepared) {
    prepared.places.clear();
    prepared.kept.clear();
    for (std::size_t k = 0; k < prepared.placed.size(); ++k) {
      std::string place = table.follow(prepared.placed[k].first);
      if (std::find(prepared.places.begin(), prepared.places.end(), place) !=
          prepared.places.end())
        continue;
      prepared.places.push_back(std::move(place));
      prepared.kept.push_back(k);
    }
  };
  std::vector<Prepared> block;
  std::size_t blockSize = 64;
  for (std::size_t start = 0; start < folderMatches.size();) {
    checkCancellation(stop);
    const std::size_t end = std::min(folderMatches.size(), start + blockSize);
    block.resize(end - start);
    parallelRanges(end - start, 64, [&](std::size_t first, std::size_t last) {
      for (std::size_t b = first; b < last; ++b) {
        if ((b - first) % 256 == 0) checkCancellation(stop);
        FolderMatch& match = folderMatches[start + b];
        Prepared& prepared = block[b];
        prepared.placed.clear();
        for (std::size_t i = 0; i < match.items.size(); ++i) {
          prepared.placed.emplace_back(std::move(match.places[i]), i);
        }
        std::stable_sort(prepared.placed.begin(), prepared.placed.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        prepare(prepared);
      }
    });
    bool added = false;
    for (std::size_t m = start; m < end; ++m) {
      checkCancellation(stop);
      FolderMatch& match = folderMatches[m];
      Prepared& prepared = block[m - start];
      if (added) prepare(prepared);
      if (prepared.kept.size() < 2) continue;
      std::vector<Item> items;
      for (std::size_t k : prepared.kept) {
        items.push_back(std::move(match.items[prepared.placed[k].second]));
      }
      table.retain(prepared.places.front());
      for (std::size_t i = 1; i < items.size(); ++i) {
        table.add(table.follow(prepared.placed[prepared.kept[i]].first), prepared.places.front());
      }
      added = true;
      groups.push_back(Group(Group::Kind::folder, std::move(items), match.proof.files));
    }
    blockSize = added ? 64 : std::min<std::size_t>(blockSize * 2, 8192);
    start = end;
  }

  // 6. File groups and totals.
  FileGroups files = fileGroups(sources, candidates, sets, table, stop);
  result.totals = files.totals;
  for (auto& items : files.groups) groups.push_back(Group(Group::Kind::file, std::move(items), 1));

  // 7, 8. The group order and the category lists.
  std::stable_sort(groups.begin(), groups.end(),
                   [&](const Group& a, const Group& b) { return groupPrecedes(a, b, stop); });
  result.groups = std::move(groups);
  indexByCategory(result.groups, result);
  return result;
}

}  // namespace brisek