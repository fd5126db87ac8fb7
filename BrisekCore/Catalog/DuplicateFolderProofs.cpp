// The folder proofs of the duplicate finder: a folder is proven when every item beneath it is a
// file of a compared kind or a proven folder; its fingerprint hashes its children's names in
// plain order with their sizes (name mode) or content digests (content mode) and its
// sub-folders' fingerprints. Folders are proven a level at a time, deepest first, each level in
// parallel; folders with equal fingerprints form the matches.

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <unordered_set>

#include "BrisekCore/Catalog/DuplicateFinderParts.h"
#include "BrisekCore/Catalog/DuplicateNameKeys.h"
#include "BrisekCore/Catalog/Sha256.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/ParallelRanges.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/FileInfo.h"

namespace brisek::duplicates {

namespace {

/// A stable sort that allocates nothing for the few children most folders have.
template <class T, class Less>
void stableSortSmall(std::vector<T>& items, Less&& less) {
  if (items.size() > 32) {
    std::stable_sort(items.begin(), items.end(), less);
    return;
  }
  for (std::size_t i = 1; i < items.size(); ++i) {
    for (std::size_t j = i; j > 0 && less(items[j], items[j - 1]); --j)
      std::swap(items[j], items[j - 1]);
  }
}

/// One folder row of a source while folders are proven. Filled in place by the thread that
/// takes the folder: the array is made without touching its memory.
struct FolderState {
  Position row;
  std::uint32_t depth;
  /// The row that the folder's path names in the index: the folder itself unless a later row
  /// has the same path.
  Position canonical;
  /// The folder whose proof a parent reads under this path: itself, unless rows share the path.
  std::uint32_t lookup;
  bool proven;
  /// The folder's own proof when `proven`.
  Digest fingerprint;
  std::int64_t files;
  std::int64_t nodes;
  std::int64_t bytes;
};

/// Scratch space of one thread proving folders.
struct ProofScratch {
  std::string path;
  std::vector<Position> children;
  std::vector<std::pair<std::string_view, Position>> named;
  std::vector<std::string> composedNames;
  std::string childPath;
  std::string proofBytes;
  std::vector<std::string_view> names;
};

/// The folder rows of each source, in row order, in the parts that found them.
std::vector<std::vector<std::vector<Position>>> folderRowsOf(const std::vector<Source>& sources) {
  std::vector<std::vector<std::vector<Position>>> folderRows(sources.size());
  for (std::size_t s = 0; s < sources.size(); ++s) {
    const Index& index = sources[s].index;
    folderRows[s].resize(parallelParts(index.size(), 65536));
    parallelRanges(index.size(), 65536, [&](std::size_t part, std::size_t begin, std::size_t end) {
      for (std::size_t p = begin; p < end; ++p) {
        if (index.kind(static_cast<Position>(p)) == EntryKind::folder) {
          folderRows[s][part].push_back(static_cast<Position>(p));
        }
      }
    });
  }
  return folderRows;
}

/// The reports of the folders phase: the folders seen every 32 and at the last. Folders are
/// proven a level at a time, so the reports of a level follow it.
class FolderReports {
 public:
  FolderReports(const DuplicateFinder::ProgressCallback& progress, std::int64_t total)
      : progress_(progress), total_(total) {
    report(0);
  }

  void advance(std::int64_t count) {
    std::int64_t from = seen_;
    seen_ += count;
    for (std::int64_t k = (from / 32 + 1) * 32; k <= seen_; k += 32) report(k);
    if (seen_ == total_ && total_ % 32 != 0 && from < seen_) report(seen_);
  }

 private:
  void report(std::int64_t processed) {
    progress_(
        Progress(Phase::folders, processed, total_, std::nullopt, std::nullopt, std::nullopt));
  }

  const DuplicateFinder::ProgressCallback& progress_;
  std::int64_t total_;
  std::int64_t seen_ = 0;
};

/// The folders of one source while they are proven.
class SourceFolders {
 public:
  /// The folders of `rowParts` (the source's folder rows in parts, ascending), their states
  /// filled in parallel. `volume` is the source's volume when it is connected.
  SourceFolders(Mode mode, const Source& source, const MountedVolume* volume,
                const Fingerprints& fingerprints, const std::stop_token& stop,
                const std::vector<std::vector<Position>>& rowParts)
      : mode_(mode),
        source_(source),
        index_(source.index),
        volume_(volume),
        fingerprints_(fingerprints),
        stop_(stop) {
    for (const auto& part : rowParts) count_ += part.size();
    if (count_ == 0) return;
    states_ = std::make_unique_for_overwrite<FolderState[]>(count_);
    folders_ = std::span<FolderState>(states_.get(), count_);
    std::vector<std::size_t> partStarts;
    for (std::size_t start = 0; const auto& part : rowParts) {
      partStarts.push_back(start);
      start += part.size();
    }
    parallelRanges(rowParts.size(), 1, [&](std::size_t begin, std::size_t end) {
      std::string path;
      for (std::size_t part = begin; part < end; ++part) {
        std::size_t f = partStarts[part];
        for (Position row : rowParts[part]) {
          FolderState& folder = folders_[f];
          path.clear();
          index_.appendPath(row, path);
          auto canonical = index_.position(path);
          folder.row = row;
          folder.depth = static_cast<std::uint32_t>(std::count(path.begin(), path.end(), '/'));
          folder.canonical = canonical ? *canonical : row;
          folder.lookup = static_cast<std::uint32_t>(f);
          folder.proven = false;
          ++f;
        }
      }
    });
  }

  std::size_t size() const { return count_; }

  /// Proves the folders of `all` a level at a time, deepest first (a folder's sub-folders lie
  /// one level below it), each level of every source together, calling `advance(count)` after
  /// each level.
  template <class Advance>
  static void proveAll(const std::vector<SourceFolders*>& all, const std::stop_token& stop,
                       Advance&& advance) {
    std::uint32_t maxDepth = 0;
    for (const SourceFolders* source : all) {
      for (const auto& folder : source->folders_) maxDepth = std::max(maxDepth, folder.depth);
    }
    // Per source, its folders by depth: the positions of depth d at [starts[d], starts[d + 1]).
    std::vector<std::vector<std::uint32_t>> levelStarts(all.size());
    std::vector<std::vector<std::uint32_t>> byDepth(all.size());
    for (std::size_t s = 0; s < all.size(); ++s) {
      const auto& folders = all[s]->folders_;
      auto& starts = levelStarts[s];
      starts.assign(maxDepth + 2, 0);
      for (const auto& folder : folders) ++starts[folder.depth + 1];
      for (std::size_t d = 1; d < starts.size(); ++d) starts[d] += starts[d - 1];
      byDepth[s].resize(folders.size());
      std::vector<std::uint32_t> fill(starts.begin(), starts.end() - 1);
      for (std::uint32_t f = 0; f < folders.size(); ++f) byDepth[s][fill[folders[f].depth]++] = f;
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> members;
    for (std::uint32_t level = maxDepth + 1; level-- > 0;) {
      members.clear();
      for (std::uint32_t s = 0; s < all.size(); ++s) {
        for (std::uint32_t k = levelStarts[s][level]; k < levelStarts[s][level + 1]; ++k) {
          members.emplace_back(s, byDepth[s][k]);
        }
      }
      checkCancellation(stop);
      parallelRanges(members.size(), 256, [&](std::size_t begin, std::size_t end) {
        ProofScratch scratch;
        for (std::size_t m = begin; m < end; ++m) {
          SourceFolders& source = *all[members[m].first];
          source.prove(source.folders_[members[m].second], scratch);
        }
      });
      for (std::size_t s = 0; s < all.size(); ++s) {
        all[s]->shareProofsOfOnePath(std::span<const std::uint32_t>(
            byDepth[s].data() + levelStarts[s][level],
            levelStarts[s][level + 1] - levelStarts[s][level]));
      }
      advance(static_cast<std::int64_t>(members.size()));
    }
  }

  /// Whether folder `f` may be an item of a match: proven, with a file, not hidden.
  bool isMatchable(std::uint32_t f) const {
    return folders_[f].proven && folders_[f].files >= 1 && !index_.hidden(folders_[f].row);
  }

  /// The states, for the matches that are made from them.
  std::unique_ptr<FolderState[]> release() { return std::move(states_); }

 private:
  /// Proves `folder` when it can be proven; its children's proofs are made already.
  void prove(FolderState& folder, ProofScratch& scratch) const {
    checkCancellation(stop_);
    if (index_.skipped(folder.row) != 0) return;
    auto& children = scratch.children;
    children.clear();
    {
      for (Position child : index_.childrenOf(folder.canonical)) {
        if (mode_ == Mode::name && index_.kind(child) != EntryKind::folder) {
          std::string_view name = index_.name(child);
          if (name == ".DS_Store" || name.starts_with("._")) continue;
        }
        children.push_back(child);
      }
    }
    // Plain order of the names: their composed forms, made once per child.
    auto& named = scratch.named;
    auto& composedNames = scratch.composedNames;
    named.clear();
    composedNames.clear();
    composedNames.reserve(children.size());
    for (Position child : children) {
      std::string_view name = index_.name(child);
      if (!isSimpleComposed(name)) {
        composedNames.push_back(text::nfcInOnePass(name));
        name = composedNames.back();
      }
      named.emplace_back(name, child);
    }
    stableSortSmall(named, [&](const auto& a, const auto& b) {
      checkCancellation(stop_);
      return a.first.compare(b.first) < 0;
    });
    // The bytes of the proof, hashed in one go once the folder is proven.
    auto& proofBytes = scratch.proofBytes;
    proofBytes.clear();
    std::int64_t files = 0, nodes = 1, bytes = 0;
    for (const auto& [composedName, child] : named) {
      checkCancellation(stop_);
      proofBytes.append(composedName);
      EntryKind kind = index_.kind(child);
      proofBytes.push_back('\0');
      if (kind == EntryKind::folder) {
        proofBytes.push_back('\1');
        const FolderState* sub = folderOfRow(child);
        if (sub == nullptr) return;
        const FolderState& proof = folders_[sub->lookup];
        if (!proof.proven) return;
        proofBytes.append(reinterpret_cast<const char*>(proof.fingerprint.data()),
                          proof.fingerprint.size());
        files += proof.files;
        nodes += proof.nodes;
        bytes = addHeld(bytes, proof.bytes);
      } else if (isCandidateKind(kind)) {
        proofBytes.push_back('\2');
        std::int64_t size = index_.bytes(child);
        if (size < 0 || index_.skipped(child) != 0) return;
        if (mode_ == Mode::name) {
          for (int i = 0; i < 8; ++i) {
            proofBytes.push_back(
                static_cast<char>(static_cast<std::uint64_t>(size) >> (56 - 8 * i)));
          }
        } else {
          scratch.childPath.clear();
          index_.appendPath(child, scratch.childPath);
          auto it = fingerprints_.find(Location{source_.id, scratch.childPath});
          if (it == fingerprints_.end()) return;
          proofBytes.append(reinterpret_cast<const char*>(it->second.data()), it->second.size());
        }
        files += 1;
        nodes += 1;
        bytes = addHeld(bytes, size);
      } else {
        return;  // a link or another kind of item
      }
    }
    if (mode_ == Mode::content) {
      auto& names = scratch.names;
      names.clear();
      for (Position child : children) names.push_back(index_.name(child));
      if (volume_ == nullptr) return;
      scratch.path.clear();
      index_.appendPath(folder.row, scratch.path);
      if (!directoryMatches(scratch.path, names, *volume_)) return;
    }
    Sha256& hash = Sha256::ofThread();
    hash.restart();
    hash.update(proofBytes);
    folder.fingerprint = hash.finish();
    folder.files = files;
    folder.nodes = nodes;
    folder.bytes = bytes;
    folder.proven = true;
  }

  /// The folder whose row is `row`, among the folder rows (ascending by row).
  const FolderState* folderOfRow(Position row) const {
    auto it = std::lower_bound(folders_.begin(), folders_.end(), row,
                               [](const FolderState& f, Position r) { return f.row < r; });
    return it != folders_.end() && it->row == row ? &*it : nullptr;
  }

  /// Rows of one level that share a path: a parent reads the proof of the last of them that was
  /// proven.
  void shareProofsOfOnePath(std::span<const std::uint32_t> members) {
    std::unordered_map<Position, std::vector<std::uint32_t>> byPath;
    for (std::uint32_t f : members) {
      if (folders_[f].canonical != folders_[f].row) byPath[folders_[f].canonical].clear();
    }
    if (byPath.empty()) return;
    for (std::uint32_t f : members) {
      if (auto it = byPath.find(folders_[f].canonical); it != byPath.end()) it->second.push_back(f);
    }
    for (auto& [canonical, rows] : byPath) {
      std::sort(rows.begin(), rows.end());
      std::uint32_t winner = rows.back();
      for (std::uint32_t f : rows) {
        if (folders_[f].proven) winner = f;
      }
      for (std::uint32_t f : rows) folders_[f].lookup = winner;
    }
  }

  Mode mode_;
  const Source& source_;
  const Index& index_;
  const MountedVolume* volume_;
  const Fingerprints& fingerprints_;
  const std::stop_token& stop_;
  std::size_t count_ = 0;
  std::unique_ptr<FolderState[]> states_;
  std::span<FolderState> folders_;
};

/// A proven folder that may be an item of a match: (source, position in that source's folders).
struct Met {
  std::uint32_t source;
  std::uint32_t folder;
};

/// The matches among the proven folders `met`, whose states are in `states` by source: folders
/// with the same fingerprint, most nodes first, then most bytes, then by first location.
std::vector<FolderMatch> matchesOf(const std::vector<Source>& sources,
                                   const std::vector<std::unique_ptr<FolderState[]>>& states,
                                   const std::vector<Met>& met, const std::stop_token& stop) {
  // Folders with the same fingerprint, in the order a walk of each source's folders deepest
  // first (paths descending in plain order) meets them.
  auto state = [&](const Met& m) -> const FolderState& { return states[m.source][m.folder]; };
  auto pathOf = [&](const Met& m) { return sources[m.source].index.path(state(m).row); };
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(met.size());
  for (std::uint32_t i = 0; i < met.size(); ++i) {
    std::uint64_t key;
    std::memcpy(&key, state(met[i]).fingerprint.data(), sizeof key);
    keyed[i] = {key, i};
  }
  sortPairs(keyed);
  checkCancellation(stop);
  // The members of each match, found in order; the matches are then made in parallel, each
  // path put together and composed once. The runs of equal keys are split into matches in
  // parallel parts that begin where a run begins.
  const std::size_t parts = parallelParts(keyed.size(), 16384);
  std::vector<std::size_t> cuts(parts + 1, keyed.size());
  for (std::size_t p = 0; p < parts; ++p) {
    std::size_t at = keyed.size() * p / parts;
    while (at > 0 && at < keyed.size() && keyed[at].first == keyed[at - 1].first) ++at;
    cuts[p] = at;
  }
  std::vector<std::vector<std::vector<std::uint32_t>>> partMatched(parts);
  parallelRanges(parts, 1, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint32_t> run;
    for (std::size_t p = begin; p < end; ++p) {
      auto& matched = partMatched[p];
      for (std::size_t i = cuts[p]; i < cuts[p + 1];) {
        std::size_t j = i + 1;
        while (j < keyed.size() && keyed[j].first == keyed[i].first) ++j;
        if (j - i >= 2) {
          // Equal leading bytes: split the run by the whole fingerprint.
          run.clear();
          for (std::size_t k = i; k < j; ++k) run.push_back(keyed[k].second);
          std::stable_sort(run.begin(), run.end(), [&](std::uint32_t a, std::uint32_t b) {
            return state(met[a]).fingerprint < state(met[b]).fingerprint;
          });
          for (std::size_t a = 0; a < run.size();) {
            std::size_t b = a + 1;
            while (b < run.size() &&
                   state(met[run[b]]).fingerprint == state(met[run[a]]).fingerprint)
              ++b;
            if (b - a >= 2) {
              matched.emplace_back(run.begin() + static_cast<std::ptrdiff_t>(a),
                                   run.begin() + static_cast<std::ptrdiff_t>(b));
            }
            a = b;
          }
        }
        i = j;
      }
    }
  });
  std::vector<std::vector<std::uint32_t>> matched;
  for (auto& part : partMatched) {
    for (auto& members : part) matched.push_back(std::move(members));
  }
  checkCancellation(stop);
  std::vector<FolderMatch> result(matched.size());
  parallelRanges(matched.size(), 256, [&](std::size_t begin, std::size_t end) {
    struct Member {
      std::string path;
      std::string composed;
      std::uint32_t met;
    };
    std::vector<Member> ordered;
    for (std::size_t m = begin; m < end; ++m) {
      if ((m - begin) % 256 == 0) checkCancellation(stop);
      ordered.clear();
      for (std::uint32_t i : matched[m]) {
        std::string path = pathOf(met[i]);
        std::string composed = isSimpleComposed(path) ? path : text::nfcInOnePass(path);
        ordered.push_back(Member{std::move(path), std::move(composed), i});
      }
      std::stable_sort(ordered.begin(), ordered.end(), [&](const Member& a, const Member& b) {
        const Met& x = met[a.met];
        const Met& y = met[b.met];
        if (x.source != y.source) return x.source < y.source;
        int order = a.composed.compare(b.composed);
        if (order != 0) return order > 0;
        return x.folder < y.folder;
      });
      FolderMatch& match = result[m];
      const FolderState& first = state(met[ordered.front().met]);
      match.proof = FolderProof{first.fingerprint, first.files, first.nodes, first.bytes};
      for (auto& member : ordered) {
        const FolderState& folder = state(met[member.met]);
        const Index& index = sources[met[member.met].source].index;
        const Uuid& disk = sources[met[member.met].source].id;
        match.items.push_back(Item{disk, std::move(member.path),
                                   std::string(index.name(folder.row)),
                                   index.modified(folder.row), folder.bytes, EntryKind::folder});
        std::string place(reinterpret_cast<const char*>(disk.bytes().data()),
                          AliasTable::idBytes);
        place += member.composed;
        match.places.push_back(std::move(place));
      }
    }
  });

  std::stable_sort(result.begin(), result.end(), [&](const FolderMatch& a, const FolderMatch& b) {
    checkCancellation(stop);
    if (a.proof.nodes != b.proof.nodes) return a.proof.nodes > b.proof.nodes;
    if (a.proof.bytes != b.proof.bytes) return a.proof.bytes > b.proof.bytes;
    // Places order as their locations do.
    return a.places.front() < b.places.front();
  });
  return result;
}

}  // namespace

std::vector<FolderMatch> matchingFolders(Mode mode, const std::vector<Source>& sources,
                                         const DuplicateFinder::Volumes& volumes,
                                         const Fingerprints& fingerprints,
                                         const DuplicateFinder::ProgressCallback& progress,
                                         const std::stop_token& stop) {
  std::vector<std::vector<std::vector<Position>>> folderRows = folderRowsOf(sources);
  std::int64_t folderTotal = 0;
  for (const auto& parts : folderRows) {
    for (const auto& part : parts) folderTotal += static_cast<std::int64_t>(part.size());
  }
  FolderReports reports(progress, folderTotal);
  // The folders of all sources are proven together, level by level, so that a level of one
  // small source does not leave the threads idle; the reports are the same whatever the order.
  std::vector<std::unique_ptr<SourceFolders>> made;
  std::vector<SourceFolders*> proven;
  for (std::uint32_t s = 0; s < sources.size(); ++s) {
    const MountedVolume* volume = nullptr;
    if (auto it = volumes.find(sources[s].id); it != volumes.end()) volume = &it->second;
    made.push_back(std::make_unique<SourceFolders>(mode, sources[s], volume, fingerprints, stop,
                                                   folderRows[s]));
    folderRows[s].clear();
    if (made.back()->size() != 0) proven.push_back(made.back().get());
  }
  SourceFolders::proveAll(proven, stop, [&](std::int64_t count) { reports.advance(count); });
  std::vector<std::unique_ptr<FolderState[]>> states(sources.size());
  std::vector<Met> met;
  for (std::uint32_t s = 0; s < sources.size(); ++s) {
    SourceFolders& folders = *made[s];
    for (std::uint32_t f = 0; f < folders.size(); ++f) {
      if (folders.isMatchable(f)) met.push_back(Met{s, f});
    }
    states[s] = folders.release();
  }
  return matchesOf(sources, states, met, stop);
}

bool directoryMatches(const std::string& path, const std::vector<std::string_view>& childNames,
                      const MountedVolume& volume) {
  try {
    std::filesystem::path resolved = volume.resolve(path);
    FileInfo first(resolved);
    if (!first.isDirectory()) return false;
    std::vector<std::string> listed;
    {
      DIR* dir = ::opendir(resolved.c_str());
      if (dir == nullptr) return false;
      std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
      errno = 0;
      while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") listed.emplace_back(name);
        errno = 0;
      }
      if (errno != 0) return false;
    }
    FileInfo second(resolved);
    auto seconds = [](const timespec& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1'000'000'000.0;
    };
    if (!second.isDirectory() || second.inode() != first.inode() ||
        second.device() != first.device() ||
        seconds(second.modificationTime()) != seconds(first.modificationTime())) {
      return false;
    }
    if (listed.size() != childNames.size()) return false;
    std::unordered_set<std::string> expected;
    for (auto name : childNames) expected.insert(text::nfc(name));
    std::unordered_set<std::string> found;
    for (const auto& name : listed) found.insert(text::nfc(name));
    return found == expected;
  } catch (...) {
    return false;
  }
}

}  // namespace brisek::duplicates
