#pragma once

// What the duplicate finder's source files (DuplicateFinder*.cpp) share. Not for other callers.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "BrisekCore/Catalog/DuplicateFinder.h"

namespace brisek::duplicates {

using Digest = DuplicateFinder::Digest;
using Item = DuplicateFinder::Item;
using Mode = DuplicateFinder::Mode;
using Progress = DuplicateFinder::Progress;
using Phase = Progress::Phase;
using FileCatalog::Index;
using FileCatalog::Location;
using FileCatalog::Source;
using Position = Index::Position;

constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
/// Files are read and reported in chunks of this size.
constexpr std::int64_t chunkSize = 1 << 20;
/// The most one read asks for: a chunk is read in pieces of this size.
constexpr std::size_t pieceSize = 128 << 10;

/// `a + b`, held at the largest value.
inline std::int64_t addHeld(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > largest - b) return largest;
  return a + b;
}

/// `size * count`, held at the largest value.
inline std::int64_t multiplyHeld(std::int64_t size, std::int64_t count) {
  if (size == 0 || count == 0) return 0;
  if (size > largest / count) return largest;
  return size * count;
}

/// The kinds of row whose files are compared.
inline bool isCandidateKind(EntryKind kind) { return canImportFile(kind); }

inline std::string_view parentOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

struct Candidate {
  std::uint32_t source;
  Position row;
};

/// The rows of all sources numbered in catalogue order: source by source, rows in order.
class Candidates {
 public:
  explicit Candidates(const std::vector<Source>& sources) {
    std::size_t total = 0;
    for (const auto& source : sources) {
      starts_.push_back(total);
      total += source.index.size();
    }
    if (total > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many rows");
    total_ = total;
  }
  std::size_t rowCount() const { return total_; }
  Candidate operator[](std::uint32_t number) const {
    auto it = std::upper_bound(starts_.begin(), starts_.end(), number);
    auto source = static_cast<std::uint32_t>(it - starts_.begin() - 1);
    return Candidate{source, static_cast<Position>(number - starts_[source])};
  }

 private:
  std::vector<std::size_t> starts_;
  std::size_t total_ = 0;
};

inline Item itemOf(const Source& source, Position row) {
  const Index& index = source.index;
  return Item{source.id,           index.path(row),  std::string(index.name(row)),
              index.modified(row), index.bytes(row), index.kind(row)};
}

/// Lists of candidate numbers, each in catalogue order, kept one after another in one array.
class Sets {
 public:
  std::size_t size() const { return ends_.size(); }
  std::span<const std::uint32_t> operator[](std::size_t i) const {
    std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::span<const std::uint32_t>(numbers_.data() + begin, ends_[i] - begin);
  }
  /// Starts a list; `push` adds to it.
  void open() { ends_.push_back(numbers_.size()); }
  void push(std::uint32_t number) {
    numbers_.push_back(number);
    ++ends_.back();
  }
  /// The lists of `other` after these.
  void append(const Sets& other) {
    std::size_t base = numbers_.size();
    numbers_.insert(numbers_.end(), other.numbers_.begin(), other.numbers_.end());
    for (std::size_t end : other.ends_) ends_.push_back(base + end);
  }

 private:
  std::vector<std::uint32_t> numbers_;
  std::vector<std::size_t> ends_;
};

// ---- Aliases and file groups (DuplicateFileGroups.cpp) ---------------------------------------

/// Places by their hash (`AliasTable::hashOf`), in one open-addressed table: a probe compares
/// hashes, and texts only where the hashes are equal. A bit per hash, in a filter small enough to
/// stay in a processor's cache, answers most probes for places that are not there.
class PlaceIndex {
 public:
  static constexpr std::uint32_t missing = 0xFFFF'FFFFu;

  /// The number of `text`, whose hash is `hash`, or `missing`.
  std::uint32_t find(std::string_view text, std::uint64_t hash) const {
    if (texts_.empty() || !(filter_[(hash >> 6) & filterMask] & (1ull << (hash & 63)))) {
      return missing;
    }
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = (hash >> 20) & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.number == 0) return missing;
      if (slot.hash == hash && texts_[slot.number - 1] == text) return slot.number - 1;
    }
  }
  /// Adds `text` unless it is there; its number either way.
  std::uint32_t insert(std::string_view text, std::uint64_t hash);
  const std::string& text(std::uint32_t number) const { return texts_[number]; }

 private:
  struct Slot {
    std::uint64_t hash;
    std::uint32_t number;  // 1 + the text's number, 0 when free
  };
  static constexpr std::size_t filterMask = (std::size_t{1} << 16) - 1;
  void place(std::uint64_t hash, std::uint32_t number);

  std::vector<std::string> texts_;
  std::vector<std::uint64_t> hashes_;
  std::vector<Slot> slots_;
  std::vector<std::uint64_t> filter_ = std::vector<std::uint64_t>(filterMask + 1, 0);
};

/// The aliases of the folder groups made so far, in the forms of `DuplicateFinder::canonical`
/// and as places: a place is a disk id's 16 bytes and a composed path, so that two places are
/// the same `Location` exactly when they are the same bytes, and they order as
/// `DuplicateFinder::compareLocations` orders locations.
class AliasTable {
 public:
  static constexpr std::size_t idBytes = 16;
  static std::string placeOf(const Uuid& disk, std::string_view path);

  /// The hash of a place: of its disk id, then of each path component in turn, so that the
  /// hashes of all its folders are made on the way to its own.
  static std::uint64_t hashOf(std::string_view place);

  /// Makes the folder at place `from` an alias of the one at `to`.
  void add(const std::string& from, const std::string& to);
  /// Keeps the folder at `place` as the representative of a group.
  void retain(const std::string& place);

  /// `place` once the aliases that cover it or one of its folders are followed, as
  /// `DuplicateFinder::canonical` follows them.
  std::string follow(std::string place) const;
  /// The same for the folder `place`, `moved` when an alias covered it. False when a file right
  /// in the folder could be an alias of its own on the way (an alias lies right in one of the
  /// places met) or the chain has no end.
  bool followFolder(std::string& place, bool& moved) const;
  /// Whether `place` or one of its folders is retained.
  bool within(std::string_view place) const;
  /// Whether `place`, whose hash is `hash`, is an alias, is retained, or has an alias right in
  /// it.
  bool isAlias(std::string_view place, std::uint64_t hash) const {
    return aliasPlaces_.find(place, hash) != PlaceIndex::missing;
  }
  bool isRetained(std::string_view place, std::uint64_t hash) const {
    return retainedPlaces_.find(place, hash) != PlaceIndex::missing;
  }
  bool isKeyParent(std::string_view place, std::uint64_t hash) const {
    return keyParents_.find(place, hash) != PlaceIndex::missing;
  }

  const DuplicateFinder::Aliases& aliases() const { return aliases_; }
  const std::unordered_set<Location>& retained() const { return retained_; }

 private:
  /// The ends of the folders of `place` (each folder's place is the text up to its end) and
  /// their hashes, shortest first, the place's own last.
  static void foldersOf(std::string_view place,
                        std::vector<std::pair<std::size_t, std::uint64_t>>& out);

  /// The alias places, and the place each one leads to by the same number.
  PlaceIndex aliasPlaces_;
  std::vector<std::string> targets_;
  PlaceIndex keyParents_;
  PlaceIndex retainedPlaces_;
  DuplicateFinder::Aliases aliases_;
  std::unordered_set<Location> retained_;
};

struct FileGroups {
  /// The items of each group, in the order of the sets.
  std::vector<std::vector<Item>> groups;
  DuplicateFinder::Totals totals;
};

/// The file groups of `sets` (candidate numbers of `candidates`, each set in catalogue order)
/// and the totals of their files, once the folder groups' aliases in `table` are followed: each
/// set's visible members less those whose place another member has, and its hidden members
/// inside a retained folder counted. Throws `CancellationError`.
FileGroups fileGroups(const std::vector<Source>& sources, const Candidates& candidates,
                      const Sets& sets, const AliasTable& table,
                      const std::stop_token& stop);

// ---- Folder proofs (DuplicateFolderProofs.cpp) ---------------------------------------------

struct FolderProof {
  Digest fingerprint{};
  std::int64_t files = 0;
  std::int64_t nodes = 0;
  std::int64_t bytes = 0;
};

/// Folders whose trees match, in their order as items of a group.
struct FolderMatch {
  FolderProof proof;
  std::vector<Item> items;
  /// The place of each item (`AliasTable::placeOf`), in the same order.
  std::vector<std::string> places;
};

/// The content digests of the files found in content mode, by location.
using Fingerprints = std::unordered_map<FileCatalog::Location, Digest>;

/// The matching folders of `sources`, most nodes first, with the reports of the folders phase.
/// In content mode a folder's files must have their digests in `fingerprints`, and its listing
/// on its volume (in `volumes`) must still hold the catalogued names. Throws
/// `CancellationError`.
std::vector<FolderMatch> matchingFolders(DuplicateFinder::Mode mode,
                                         const std::vector<FileCatalog::Source>& sources,
                                         const DuplicateFinder::Volumes& volumes,
                                         const Fingerprints& fingerprints,
                                         const DuplicateFinder::ProgressCallback& progress,
                                         const std::stop_token& stop);

/// Whether the folder at `path` on `volume` is a folder that lists exactly `childNames` (as
/// composed names), and did not change while it was listed.
bool directoryMatches(const std::string& path, const std::vector<std::string_view>& childNames,
                      const MountedVolume& volume);

// ---- Shared helpers ---------------------------------------------------------------------------

/// Sorts (key, index) pairs ascending: one pass by the key's top byte, then each bucket on its
/// own thread.
void sortPairs(std::vector<std::pair<std::uint64_t, std::uint32_t>>& pairs);

}  // namespace brisek::duplicates
