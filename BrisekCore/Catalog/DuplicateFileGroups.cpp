// The file groups of the duplicate finder: each set of duplicate files gives a group of its
// visible members, less those that the folder matches fold onto another member, and its totals
// count the hidden members that lie inside a matched folder too.
//
// Where a file lies once the aliases are followed depends only on its folder, so it is worked out
// once per folder row, from the parent row's answer, and every file of the folder reuses it: the
// sets are then handled in parallel without building or hashing a path per file. A file whose
// own path could be an alias (an alias names a sibling of it) or whose folder is no row is
// looked up the whole way, as `DuplicateFinder::canonical` does it.

#include <algorithm>
#include <deque>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "BrisekCore/Catalog/DuplicateFinderParts.h"
#include "BrisekCore/Catalog/DuplicateNameKeys.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/ParallelRanges.h"
#include "BrisekCore/Support/Text.h"

namespace brisek::duplicates {

namespace {

void appendComposed(std::string& out, std::string_view text) {
  if (isSimpleComposed(text)) {
    out.append(text);
  } else {
    out.append(text::nfcInOnePass(text));
  }
}

constexpr std::size_t idBytes = AliasTable::idBytes;

/// The end of the place of `place`'s parent folder, or `idBytes` at the top level.
std::size_t parentEnd(std::string_view place, std::size_t end) {
  auto slash = place.substr(idBytes, end - idBytes).rfind('/');
  return slash == std::string_view::npos ? idBytes : idBytes + slash;
}

Location locationOf(std::string_view place) {
  Uuid::Bytes bytes;
  std::copy_n(reinterpret_cast<const std::uint8_t*>(place.data()), idBytes, bytes.begin());
  return Location{Uuid(bytes), std::string(place.substr(idBytes))};
}

}  // namespace

// ---- The alias table ----------------------------------------------------------------------------

std::uint32_t PlaceIndex::insert(std::string_view text, std::uint64_t hash) {
  if (std::uint32_t found = find(text, hash); found != missing) return found;
  auto number = static_cast<std::uint32_t>(texts_.size());
  texts_.emplace_back(text);
  hashes_.push_back(hash);
  filter_[(hash >> 6) & filterMask] |= 1ull << (hash & 63);
  if (texts_.size() * 2 > slots_.size()) {
    slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), Slot{0, 0});
    for (std::uint32_t n = 0; n < texts_.size(); ++n) place(hashes_[n], n);
  } else {
    place(hash, number);
  }
  return number;
}

void PlaceIndex::place(std::uint64_t hash, std::uint32_t number) {
  std::size_t mask = slots_.size() - 1;
  std::size_t i = (hash >> 20) & mask;
  while (slots_[i].number != 0) i = (i + 1) & mask;
  slots_[i] = Slot{hash, number + 1};
}

namespace {

std::uint64_t mixed(std::uint64_t hash, std::uint64_t part) {
  hash = (hash ^ part) * 0x9E37'79B9'7F4A'7C15ull;
  return hash ^ (hash >> 29);
}

}  // namespace

std::string AliasTable::placeOf(const Uuid& disk, std::string_view path) {
  std::string place(reinterpret_cast<const char*>(disk.bytes().data()), idBytes);
  appendComposed(place, path);
  return place;
}

void AliasTable::foldersOf(std::string_view place,
                           std::vector<std::pair<std::size_t, std::uint64_t>>& out) {
  out.clear();
  if (place.size() <= idBytes) return;
  std::uint64_t hash = mixed(0, std::hash<std::string_view>{}(place.substr(0, idBytes)));
  std::size_t start = idBytes;
  while (true) {
    std::size_t slash = place.find('/', start);
    std::size_t end = slash == std::string_view::npos ? place.size() : slash;
    hash = mixed(hash, std::hash<std::string_view>{}(place.substr(start, end - start)));
    // The disk's own place is no folder of it.
    if (end > idBytes) out.emplace_back(end, hash);
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

std::uint64_t AliasTable::hashOf(std::string_view place) {
  std::uint64_t hash = mixed(0, std::hash<std::string_view>{}(place.substr(0, idBytes)));
  if (place.size() <= idBytes) return hash;
  std::size_t start = idBytes;
  while (true) {
    std::size_t slash = place.find('/', start);
    std::size_t end = slash == std::string_view::npos ? place.size() : slash;
    hash = mixed(hash, std::hash<std::string_view>{}(place.substr(start, end - start)));
    if (slash == std::string_view::npos) return hash;
    start = slash + 1;
  }
}

void AliasTable::add(const std::string& from, const std::string& to) {
  std::string_view parent = std::string_view(from).substr(0, parentEnd(from, from.size()));
  keyParents_.insert(parent, hashOf(parent));
  std::uint32_t number = aliasPlaces_.insert(from, hashOf(from));
  if (number == targets_.size()) {
    targets_.push_back(to);
  } else {
    targets_[number] = to;
  }
  aliases_[locationOf(from)] = locationOf(to);
}

void AliasTable::retain(const std::string& place) {
  retainedPlaces_.insert(place, hashOf(place));
  retained_.insert(locationOf(place));
}

std::string AliasTable::follow(std::string place) const {
  bool moved = false;
  followFolder(place, moved);
  return place;
}

bool AliasTable::followFolder(std::string& place, bool& moved) const {
  thread_local std::vector<std::pair<std::size_t, std::uint64_t>> folders;
  bool safe = true;
  moved = false;
  for (std::size_t step = 0; step < 4096; ++step) {
    foldersOf(place, folders);
    if (isKeyParent(place, folders.empty() ? hashOf(place) : folders.back().second)) safe = false;
    bool found = false;
    for (std::size_t k = folders.size(); k-- > 0;) {
      auto [end, hash] = folders[k];
      std::uint32_t alias = aliasPlaces_.find(std::string_view(place).substr(0, end), hash);
      if (alias != PlaceIndex::missing) {
        place = targets_[alias] + place.substr(end);
        moved = found = true;
        break;
      }
    }
    if (!found) return safe;
  }
  return false;
}

bool AliasTable::within(std::string_view place) const {
  thread_local std::vector<std::pair<std::size_t, std::uint64_t>> folders;
  foldersOf(place, folders);
  for (std::size_t k = folders.size(); k-- > 0;) {
    if (isRetained(place.substr(0, folders[k].first), folders[k].second)) return true;
  }
  return false;
}

namespace {

/// One folder row of a source: its composed place, and where its files lie once the aliases are
/// followed.
struct FolderPlace {
  std::string composed;
  /// The place its files' places continue, when it differs from `composed`.
  std::string moved;
  /// The hash of `place()`, made where the folder is placed, so that interning hashes no text.
  std::size_t hash = 0;
  /// The place or one of its folders is retained.
  bool within = false;
  /// No alias covers the folder or one of its folders.
  bool uncovered = false;
  /// Its files may be placed through it.
  bool usable = false;
  /// The interned id of `place()`.
  std::uint32_t id = 0;

  const std::string& place() const { return moved.empty() ? composed : moved; }
};

/// The folder places of one source, by row. The rows are placed in chunks, each on a thread of
/// its own and in row order within it, so that a parent row in the chunk is placed before its
/// children; a folder whose parent lies in another chunk (or after it) is placed from its whole
/// path and the whole alias look-up, which gives the same place and facts.
class SourcePlaces {
 public:
  static constexpr std::uint32_t none = 0xFFFF'FFFFu;

  SourcePlaces(const Source& source, std::size_t chunkCount)
      : source_(source),
        slots_(std::make_unique_for_overwrite<std::uint32_t[]>(source.index.size())),
        chunks_(chunkCount) {}

  /// The rows of chunk `chunk`.
  std::pair<Position, Position> rowsOf(std::size_t chunk) const {
    std::size_t rows = source_.index.size();
    return {static_cast<Position>(rows * chunk / chunks_.size()),
            static_cast<Position>(rows * (chunk + 1) / chunks_.size())};
  }

  /// Places the folders of chunk `chunk`; any number of chunks at once.
  void place(std::size_t chunk, const AliasTable& places, const std::stop_token& stop) {
    const Index& index = source_.index;
    auto [begin, end] = rowsOf(chunk);
    auto& folders = chunks_[chunk];
    for (Position row = begin; row < end; ++row) {
      if (index.kind(row) != EntryKind::folder) {
        slots_[row] = none;
        continue;
      }
      if (row % 4096 == 0) checkCancellation(stop);
      Position parent = index.parent(row);
      // While the chunks are placed, a slot holds a position in its own chunk's folders, and
      // only the slots of the chunk's rows before this one are filled. A parent row normally
      // comes first, but an index made from a list of files may have it later.
      const FolderPlace* above =
          parent == Index::none || parent < begin || parent >= row || slots_[parent] == none
              ? nullptr
              : &folders[slots_[parent]];
      FolderPlace folder;
      if (above != nullptr) {
        folder.composed.reserve(above->composed.size() + 1 + index.component(row).size());
        folder.composed = above->composed;
        folder.composed.push_back('/');
        appendComposed(folder.composed, index.component(row));
      } else {
        folder.composed = AliasTable::placeOf(source_.id, index.path(row));
      }
      std::uint64_t hash = AliasTable::hashOf(folder.composed);
      if (above != nullptr && above->uncovered && !places.isAlias(folder.composed, hash)) {
        // Nothing above is an alias and neither is the folder: its files stay where they are.
        folder.uncovered = true;
        folder.within = above->within || places.isRetained(folder.composed, hash);
        folder.usable = !places.isKeyParent(folder.composed, hash);
      } else {
        std::string place = folder.composed;
        bool moved = false;
        folder.usable = places.followFolder(place, moved);
        folder.uncovered = !moved;
        folder.within = places.within(place);
        if (moved) folder.moved = std::move(place);
      }
      folder.hash = std::hash<std::string_view>{}(folder.place());
      slots_[row] = static_cast<std::uint32_t>(folders.size());
      folders.push_back(std::move(folder));
    }
  }

  /// Puts the chunks' folders together in row order once every chunk is placed.
  void join() {
    std::size_t total = 0;
    for (const auto& folders : chunks_) total += folders.size();
    folders_.reserve(total);
    for (auto& folders : chunks_) {
      std::move(folders.begin(), folders.end(), std::back_inserter(folders_));
      folders.clear();
      folders.shrink_to_fit();
    }
  }

  /// Makes the slots of chunk `chunk` positions in the joined folders; any number of chunks at
  /// once, after `join`.
  void renumber(std::size_t chunk, std::uint32_t offset) {
    if (offset == 0) return;
    auto [begin, end] = rowsOf(chunk);
    for (Position row = begin; row < end; ++row) {
      if (slots_[row] != none) slots_[row] += offset;
    }
  }

  /// The folders placed in chunk `chunk`, before `join`.
  std::size_t placedIn(std::size_t chunk) const { return chunks_[chunk].size(); }

  /// The folder at `row`, or null when that row is no folder.
  const FolderPlace* of(Position row) const {
    return slots_[row] == none ? nullptr : &folders_[slots_[row]];
  }

  std::vector<FolderPlace>& folders() { return folders_; }

 private:
  const Source& source_;
  std::unique_ptr<std::uint32_t[]> slots_;
  std::vector<std::vector<FolderPlace>> chunks_;
  std::vector<FolderPlace> folders_;
};

/// What a set needs of each row, in one word so that a member costs one look-up: the interned
/// place of its folder once the aliases are followed (ids equal exactly when places are), and
/// whether it is hidden, lies within a retained folder and may be placed through its folder.
struct RowFacts {
  static constexpr std::uint64_t hidden = 1ull << 32;
  static constexpr std::uint64_t within = 1ull << 33;
  static constexpr std::uint64_t placed = 1ull << 34;
};

/// The facts of every row of every source, and the place texts of the interned ids.
class Facts {
 public:
  Facts(const std::vector<Source>& sources, const AliasTable& table, const std::stop_token& stop) {
    // Every source's rows in chunks, all chunks of all sources spread over the threads.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> chunks;
    made_.reserve(sources.size());
    for (std::uint32_t s = 0; s < sources.size(); ++s) {
      std::size_t count = parallelParts(sources[s].index.size(), 65536);
      made_.push_back(std::make_unique<SourcePlaces>(sources[s], count));
      for (std::uint32_t c = 0; c < count; ++c) chunks.emplace_back(s, c);
    }
    parallelRanges(chunks.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        made_[chunks[k].first]->place(chunks[k].second, table, stop);
      }
    });
    std::vector<std::uint32_t> offsets(chunks.size());
    for (std::size_t k = 0, offset = 0; k < chunks.size(); ++k) {
      if (chunks[k].second == 0) offset = 0;
      offsets[k] = static_cast<std::uint32_t>(offset);
      offset += made_[chunks[k].first]->placedIn(chunks[k].second);
    }
    parallelRanges(made_.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t s = begin; s < end; ++s) made_[s]->join();
    });
    intern();
    rows_.resize(sources.size());
    for (std::size_t s = 0; s < sources.size(); ++s) {
      rows_[s] = std::make_unique_for_overwrite<std::uint64_t[]>(sources[s].index.size());
    }
    parallelRanges(chunks.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k)
        made_[chunks[k].first]->renumber(chunks[k].second, offsets[k]);
    });
    // A row's parent may lie in another chunk: the facts follow once every chunk is renumbered.
    parallelRanges(chunks.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        auto [s, chunk] = chunks[k];
        const SourcePlaces& places = *made_[s];
        const Index& index = sources[s].index;
        auto [first, last] = places.rowsOf(chunk);
        std::uint64_t* facts = rows_[s].get();
        for (Position row = first; row < last; ++row) {
          if (row % 65536 == 0) checkCancellation(stop);
          std::uint64_t fact = index.hidden(row) ? RowFacts::hidden : 0;
          Position parent = index.parent(row);
          const FolderPlace* folder = parent == Index::none ? nullptr : places.of(parent);
          if (folder != nullptr && folder->usable) {
            fact |= RowFacts::placed | folder->id;
            if (folder->within) fact |= RowFacts::within;
          }
          facts[row] = fact;
        }
      }
    });
  }

  std::uint64_t of(Candidate candidate) const { return rows_[candidate.source][candidate.row]; }
  std::string_view place(std::uint32_t id) const { return texts_[id]; }

 private:
  /// A place to intern, with the hash made where it was placed.
  struct Key {
    std::string_view text;
    std::size_t hash;
    bool operator==(const Key& other) const { return hash == other.hash && text == other.text; }
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept { return key.hash; }
  };

  /// Gives each folder the id of its place, the same for the same place on any source. The
  /// places are spread over shards by their hash, each shard interned on its own thread.
  void intern() {
    constexpr std::size_t shardCount = 64;
    const std::size_t sourceCount = made_.size();
    std::vector<std::vector<std::vector<std::uint32_t>>> byShard(
        sourceCount, std::vector<std::vector<std::uint32_t>>(shardCount));
    parallelRanges(sourceCount, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t s = begin; s < end; ++s) {
        const auto& folders = made_[s]->folders();
        for (std::uint32_t f = 0; f < folders.size(); ++f) {
          byShard[s][folders[f].hash % shardCount].push_back(f);
        }
      }
    });
    std::vector<std::vector<std::string_view>> shardTexts(shardCount);
    parallelRanges(shardCount, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t shard = begin; shard < end; ++shard) {
        std::size_t expected = 0;
        for (std::size_t s = 0; s < sourceCount; ++s) expected += byShard[s][shard].size();
        std::unordered_map<Key, std::uint32_t, KeyHash> ids;
        ids.reserve(expected);
        auto& texts = shardTexts[shard];
        for (std::size_t s = 0; s < sourceCount; ++s) {
          auto& folders = made_[s]->folders();
          for (std::uint32_t f : byShard[s][shard]) {
            auto [it, added] = ids.try_emplace(Key{folders[f].place(), folders[f].hash},
                                               static_cast<std::uint32_t>(texts.size()));
            if (added) texts.push_back(folders[f].place());
            folders[f].id = it->second;
          }
        }
      }
    });
    // Shard-local ids become ids over all shards.
    std::vector<std::uint32_t> offsets(shardCount, 0);
    for (std::size_t shard = 0; shard < shardCount; ++shard) {
      offsets[shard] = static_cast<std::uint32_t>(texts_.size());
      texts_.insert(texts_.end(), shardTexts[shard].begin(), shardTexts[shard].end());
    }
    parallelRanges(sourceCount, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t s = begin; s < end; ++s) {
        auto& folders = made_[s]->folders();
        for (std::size_t shard = 0; shard < shardCount; ++shard) {
          for (std::uint32_t f : byShard[s][shard]) folders[f].id += offsets[shard];
        }
      }
    });
  }

  std::vector<std::unique_ptr<SourcePlaces>> made_;
  /// The place of each id, viewing a folder of `made_`.
  std::vector<std::string_view> texts_;
  std::vector<std::unique_ptr<std::uint64_t[]>> rows_;
};

/// A member of a set and its place once the aliases are followed: its folder's place (by id,
/// or as a text when it was looked up the whole way) and its composed name.
struct Placed {
  static constexpr std::uint32_t byText = 0xFFFF'FFFFu;

  std::uint32_t number;
  std::uint32_t id = byText;
  std::string_view folder;
  std::string_view name;
};

/// Makes the groups and totals of a range of sets on one thread.
class SetWork {
 public:
  /// Without `facts`, every member is looked up the whole way.
  SetWork(const std::vector<Source>& sources, const Candidates& candidates, const Facts* facts,
          const AliasTable& table)
      : sources_(sources),
        candidates_(candidates),
        facts_(facts),
        aliases_(table.aliases()),
        retained_(table.retained()) {}

  /// Adds the group of `set`, if it has one, to `groups` and its files to `totals`.
  void add(std::span<const std::uint32_t> set, std::vector<std::vector<Item>>& groups,
           DuplicateFinder::Totals& totals) {
    storage_.clear();
    visible_.clear();
    Candidate first = candidates_[set.front()];
    std::int64_t size = sources_[first.source].index.bytes(first.row);
    std::int64_t count = 0;
    for (std::uint32_t c : set) {
      Candidate candidate = candidates_[c];
      std::uint64_t fact = facts_ != nullptr ? facts_->of(candidate)
                           : sources_[candidate.source].index.hidden(candidate.row)
                               ? RowFacts::hidden
                               : 0;
      if (!(fact & RowFacts::hidden)) {
        ++count;
        Placed member{c, Placed::byText, {}, {}};
        if (fact & RowFacts::placed) member.id = static_cast<std::uint32_t>(fact);
        visible_.push_back(member);
      } else if ((fact & RowFacts::placed) ? (fact & RowFacts::within) != 0
                                           : DuplicateFinder::isWithinFolderMatch(
                                                 itemOf(sources_[candidate.source], candidate.row),
                                                 aliases_, retained_)) {
        ++count;
      }
    }
    if (count >= 2) {
      totals.files += count;
      totals.extraFiles += count - 1;
      totals.bytes = addHeld(totals.bytes, multiplyHeld(size, count));
      totals.extraBytes = addHeld(totals.extraBytes, multiplyHeld(size, count - 1));
    }
    if (visible_.size() < 2) return;
    bool byText = false;
    for (auto& member : visible_) byText |= !place(member);
    if (byText) {
      // Some member was looked up the whole way: every member's place as a text.
      for (auto& member : visible_) {
        if (member.id != Placed::byText) member.folder = facts_->place(member.id);
        member.id = Placed::byText;
      }
    }
    if (!twoPlaces()) return;
    // As `DuplicateFinder::distinct`: the members in location order, the first of each place.
    std::vector<std::pair<Item, std::size_t>> ordered;
    ordered.reserve(visible_.size());
    for (std::size_t i = 0; i < visible_.size(); ++i) {
      Candidate candidate = candidates_[visible_[i].number];
      ordered.emplace_back(itemOf(sources_[candidate.source], candidate.row), i);
    }
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
      return DuplicateFinder::compareLocations(a.first, b.first) < 0;
    });
    std::vector<Item> kept;
    std::vector<std::size_t> keptPlaces;
    for (auto& entry : ordered) {
      std::size_t i = entry.second;
      bool seen = std::any_of(keptPlaces.begin(), keptPlaces.end(),
                              [&](std::size_t k) { return samePlace(visible_[k], visible_[i]); });
      if (seen) continue;
      keptPlaces.push_back(i);
      kept.push_back(std::move(entry.first));
    }
    if (kept.size() >= 2) groups.push_back(std::move(kept));
  }

 private:
  static bool samePlace(const Placed& a, const Placed& b) {
    if (a.id != b.id) return false;
    return a.name == b.name && (a.id != Placed::byText || a.folder == b.folder);
  }

  /// Places `member`; false when it was looked up the whole way.
  bool place(Placed& member) {
    Candidate candidate = candidates_[member.number];
    const Index& index = sources_[candidate.source].index;
    if (member.id != Placed::byText) {
      std::string_view name = index.component(candidate.row);
      if (isSimpleComposed(name)) {
        member.name = name;
      } else {
        member.name = storage_.emplace_back(text::nfcInOnePass(name));
      }
      return true;
    }
    Location canonical =
        DuplicateFinder::canonical(itemOf(sources_[candidate.source], candidate.row), aliases_);
    const std::string& whole =
        storage_.emplace_back(AliasTable::placeOf(canonical.diskID, canonical.path));
    std::size_t end = parentEnd(whole, whole.size());
    member.folder = std::string_view(whole).substr(0, end);
    member.name = std::string_view(whole).substr(end == idBytes ? idBytes : end + 1);
    return false;
  }

  /// Whether the visible members lie in two places or more.
  bool twoPlaces() const {
    for (std::size_t i = 1; i < visible_.size(); ++i) {
      if (!samePlace(visible_[i], visible_[0])) return true;
    }
    return false;
  }

  const std::vector<Source>& sources_;
  const Candidates& candidates_;
  const Facts* facts_;
  const DuplicateFinder::Aliases& aliases_;
  const std::unordered_set<Location>& retained_;
  std::vector<Placed> visible_;
  /// Texts that the places of this set's members view; a deque keeps them where they are.
  std::deque<std::string> storage_;
};

}  // namespace

FileGroups fileGroups(const std::vector<Source>& sources, const Candidates& candidates,
                      const Sets& sets, const AliasTable& places, const std::stop_token& stop) {
  // The facts cost a pass over every row: worth it when the sets hold a good share of the rows,
  // as in name mode; content mode's few sets look their members up one by one.
  std::size_t members = 0;
  for (std::size_t i = 0; i < sets.size(); ++i) members += sets[i].size();
  std::optional<Facts> facts;
  if (members * 4 >= candidates.rowCount()) facts.emplace(sources, places, stop);
  const std::size_t parts = parallelParts(sets.size(), 4096);
  std::vector<FileGroups> partial(parts);
  parallelRanges(sets.size(), 4096, [&](std::size_t part, std::size_t begin, std::size_t end) {
    SetWork work(sources, candidates, facts ? &*facts : nullptr, places);
    for (std::size_t i = begin; i < end; ++i) {
      checkCancellation(stop);
      work.add(sets[i], partial[part].groups, partial[part].totals);
    }
  });
  FileGroups result;
  for (auto& part : partial) {
    for (auto& group : part.groups) result.groups.push_back(std::move(group));
    result.totals.files += part.totals.files;
    result.totals.extraFiles += part.totals.extraFiles;
    result.totals.bytes = addHeld(result.totals.bytes, part.totals.bytes);
    result.totals.extraBytes = addHeld(result.totals.extraBytes, part.totals.extraBytes);
  }
  return result;
}

}  // namespace brisek::duplicates
