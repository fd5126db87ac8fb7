#include "BrisekCore/Catalog/FileCatalogIndex.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "BrisekCore/Library/Disk.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/ParallelRanges.h"
#include "BrisekCore/Support/Text.h"

namespace brisek::FileCatalog {

namespace {

using Position = Index::Position;

constexpr std::uint8_t ownIsFullPath = 1;   // the own text is the whole path, not a component
constexpr std::uint8_t separateName = 2;    // the name is not a suffix of the own text
constexpr std::uint8_t separateFolded = 4;  // the folded name is not a suffix of the folded path

struct StoredRow {
  std::int64_t bytes;
  double modified;
  std::int64_t fileCount;
  std::int64_t skipped;
  std::uint32_t own;     // offset of the own text in `names`
  std::uint32_t parent;  // position of the parent row, or none
  std::uint32_t nameLength;
  std::uint32_t foldedNameLength;
  EntryKind kind;
  bool hidden;
  std::uint8_t flags;
};

std::string_view parentPathOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::size_t hashPath(std::string_view path) { return std::hash<std::string_view>{}(path); }

std::uint32_t checked32(std::size_t value) {
  if (value >= Index::none) throw std::length_error("the catalogue index outgrows 32-bit positions");
  return static_cast<std::uint32_t>(value);
}

}  // namespace

struct Index::Storage {
  std::vector<StoredRow> rows;
  std::string names;       // own texts, in row order
  std::string searchText;  // folded paths in row order, each followed by NUL
  std::string extraNames;   // names that are no suffix of their own text
  std::string extraFolded;  // folded names that are no suffix of their folded path
  std::unordered_map<Position, std::pair<std::uint32_t, std::uint32_t>> separateNames;
  std::unordered_map<Position, std::pair<std::uint32_t, std::uint32_t>> separateFoldedNames;

  std::vector<std::uint32_t> slots;         // open addressing: position + 1, 0 when free
  std::vector<std::uint32_t> childOffsets;  // per row, into `childList`; size rows + 1
  std::vector<Position> childList;
  /// Children of parent paths that are no row ("" for the top level).
  std::unordered_map<std::string, std::vector<Position>> orphanChildren;

  std::vector<std::uint32_t> ranks;
  /// Per row, the offset of its folded path in `searchText`: apart from the rows, so that a scan
  /// finding the row of a hit reads a few cache lines only.
  std::vector<std::uint32_t> foldedStarts;

  std::string_view own(Position p) const {
    std::size_t end = p + 1 < rows.size() ? rows[p + 1].own : names.size();
    return std::string_view(names).substr(rows[p].own, end - rows[p].own);
  }
  std::string_view folded(Position p) const {
    std::size_t end = p + 1 < foldedStarts.size() ? foldedStarts[p + 1] : searchText.size();
    return std::string_view(searchText).substr(foldedStarts[p], end - 1 - foldedStarts[p]);
  }
  std::string_view name(Position p) const {
    if (rows[p].flags & separateName) {
      auto [offset, length] = separateNames.at(p);
      return std::string_view(extraNames).substr(offset, length);
    }
    auto text = own(p);
    return text.substr(text.size() - rows[p].nameLength);
  }
  std::string_view foldedName(Position p) const {
    if (rows[p].flags & separateFolded) {
      auto [offset, length] = separateFoldedNames.at(p);
      return std::string_view(extraFolded).substr(offset, length);
    }
    auto text = folded(p);
    return text.substr(text.size() - rows[p].foldedNameLength);
  }

  /// A row whose own text is a component continues the path of `rows[p].parent`, a row with the
  /// parent path.
  void appendPath(Position p, std::string& out) const {
    Position chain[128];
    std::size_t depth = 0;
    Position at = p;
    while (!(rows[at].flags & ownIsFullPath) && depth < std::size(chain)) {
      chain[depth++] = at;
      at = rows[at].parent;
    }
    if (rows[at].flags & ownIsFullPath) {
      out.append(own(at));
    } else {
      appendPath(at, out);
    }
    while (depth > 0) {
      out.push_back('/');
      out.append(own(chain[--depth]));
    }
  }

  bool pathEquals(Position p, std::string_view path) const {
    while (true) {
      auto text = own(p);
      if (!path.ends_with(text)) return false;
      path.remove_suffix(text.size());
      if (rows[p].flags & ownIsFullPath) return path.empty();
      if (path.empty() || path.back() != '/') return false;
      path.remove_suffix(1);
      p = rows[p].parent;
    }
  }

  std::optional<Position> find(std::string_view path, std::size_t hash) const {
    if (slots.empty()) return std::nullopt;
    std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      std::uint32_t slot = slots[i];
      if (slot == 0) return std::nullopt;
      if (pathEquals(slot - 1, path)) return slot - 1;
    }
  }
};

// ---- Builder ------------------------------------------------------------------------------------

struct Index::Builder::Storage {
  std::shared_ptr<Index::Storage> index = std::make_shared<Index::Storage>();
  std::vector<std::size_t> hashes;  // per row, for growing the table
  std::size_t used = 0;
  bool duplicates = false;
  // The parent met last: consecutive rows mostly share it.
  std::string lastParent;
  Position lastParentPosition = none;
  std::string scratch;

  /// Enters row `p` with path `path` in the table; a row with the same path is replaced.
  void place(Position p, std::string_view path, std::size_t hash) {
    auto& slots = index->slots;
    std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      std::uint32_t& slot = slots[i];
      if (slot == 0) {
        slot = p + 1;
        ++used;
        return;
      }
      if (hashes[slot - 1] == hash && index->pathEquals(slot - 1, path)) {
        slot = p + 1;
        duplicates = true;
        return;
      }
    }
  }

  void grow() {
    auto& slots = index->slots;
    slots.assign(std::max<std::size_t>(1024, slots.size() * 2), 0);
    used = 0;
    std::string path;
    for (Position p = 0; p < index->rows.size(); ++p) {
      path.clear();
      index->appendPath(p, path);
      place(p, path, hashes[p]);
    }
  }

  std::optional<Position> lookup(std::string_view path) {
    if (lastParentPosition != none && path == lastParent) return lastParentPosition;
    auto hash = hashPath(path);
    auto& slots = index->slots;
    if (slots.empty()) return std::nullopt;
    std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      std::uint32_t slot = slots[i];
      if (slot == 0) return std::nullopt;
      if (hashes[slot - 1] == hash && index->pathEquals(slot - 1, path)) return slot - 1;
    }
  }
};

Index::Builder::Builder() : storage_(std::make_unique<Storage>()) {}
Index::Builder::~Builder() = default;
Index::Builder::Builder(Builder&&) noexcept = default;
Index::Builder& Index::Builder::operator=(Builder&&) noexcept = default;

void Index::Builder::reserve(std::size_t rows, std::size_t textBytes) {
  storage_->index->rows.reserve(rows);
  storage_->index->foldedStarts.reserve(rows);
  storage_->hashes.reserve(rows);
  storage_->index->names.reserve(textBytes / 3);
  storage_->index->searchText.reserve(textBytes);
}

void Index::Builder::add(std::string_view path, std::string_view name, EntryKind kind,
                         std::int64_t bytes, Date modified, std::int64_t fileCount, bool hidden,
                         std::int64_t skipped) {
  append(path, name, kind, bytes, modified, fileCount, hidden, skipped, {}, {}, true);
}

void Index::Builder::add(const File& file) {
  append(file.path, file.name, file.kind, file.bytes, file.modified, file.fileCount, file.hidden,
         file.skipped, file.searchName, file.searchPath, false);
}

void Index::Builder::append(std::string_view path, std::string_view name, EntryKind kind,
                            std::int64_t bytes, Date modified, std::int64_t fileCount,
                            bool hidden, std::int64_t skipped, std::string_view searchName,
                            std::string_view searchPath, bool foldHere) {
  auto& s = *storage_;
  auto& index = *s.index;
  Position p = checked32(index.rows.size());
  StoredRow row{};
  row.bytes = bytes;
  row.modified = modified.secondsSince2001;
  row.fileCount = fileCount;
  row.skipped = skipped;
  row.kind = kind;
  row.hidden = hidden;
  row.parent = none;

  std::string_view parentPath = parentPathOf(path);
  std::optional<Position> parentRow;
  if (!parentPath.empty()) {
    parentRow = s.lookup(parentPath);
    if (parentRow && (s.lastParentPosition != *parentRow || s.lastParent != parentPath)) {
      s.lastParent.assign(parentPath);
      s.lastParentPosition = *parentRow;
    }
  }
  std::string_view own = parentRow ? path.substr(parentPath.size() + 1) : path;
  if (parentRow) {
    row.parent = *parentRow;
  } else {
    row.flags |= ownIsFullPath;
  }
  row.own = checked32(index.names.size());
  index.names.append(own);
  if (own.ends_with(name)) {
    row.nameLength = static_cast<std::uint32_t>(name.size());
  } else {
    row.flags |= separateName;
    index.separateNames[p] = {checked32(index.extraNames.size()), checked32(name.size())};
    index.extraNames.append(name);
  }

  const std::uint32_t foldedStart = checked32(index.searchText.size());
  std::string foldedNameStorage;
  std::string_view foldedName = searchName;
  if (foldHere) {
    std::size_t componentStart;
    if (parentRow) {
      // Folding works character by character, so the parent's folded path is a prefix.
      index.searchText.append(index.folded(*parentRow));
      index.searchText.push_back('/');
      componentStart = index.searchText.size();
      text::appendFolded(index.searchText, own);
    } else {
      text::appendFolded(index.searchText, path);
      auto folded = std::string_view(index.searchText).substr(foldedStart);
      auto slash = folded.rfind('/');
      componentStart = foldedStart + (slash == std::string_view::npos ? 0 : slash + 1);
    }
    bool nameIsLastComponent =
        path.ends_with(name) &&
        (name.size() == path.size() || path[path.size() - name.size() - 1] == '/');
    if (nameIsLastComponent) {
      row.foldedNameLength = static_cast<std::uint32_t>(index.searchText.size() - componentStart);
      foldedName = {};
    } else {
      foldedNameStorage = text::fold(name);
      foldedName = foldedNameStorage;
    }
  } else {
    index.searchText.append(searchPath);
  }
  if (!foldHere || !foldedNameStorage.empty() || !foldedName.empty()) {
    auto folded = std::string_view(index.searchText).substr(foldedStart);
    if (folded.ends_with(foldedName)) {
      row.foldedNameLength = static_cast<std::uint32_t>(foldedName.size());
    } else {
      row.flags |= separateFolded;
      index.separateFoldedNames[p] = {checked32(index.extraFolded.size()),
                                      checked32(foldedName.size())};
      index.extraFolded.append(foldedName);
    }
  }
  index.searchText.push_back('\0');
  checked32(index.searchText.size());
  index.rows.push_back(row);
  index.foldedStarts.push_back(foldedStart);

  std::size_t hash = hashPath(path);
  s.hashes.push_back(hash);
  if ((s.used + 1) * 2 > index.slots.size()) {
    s.grow();
  } else {
    s.place(p, path, hash);
  }
}

Index Index::Builder::finish(std::optional<Date> date) {
  std::unique_ptr<Storage> finished = std::move(storage_);
  storage_ = std::make_unique<Storage>();
  std::shared_ptr<Index::Storage> storage = std::move(finished->index);
  bool duplicates = finished->duplicates;
  std::vector<std::size_t>().swap(finished->hashes);
  auto& index = *storage;
  const std::size_t count = index.rows.size();
  index.names.shrink_to_fit();
  index.searchText.shrink_to_fit();

  // Parents as the finished path table says: a parent that came after its child, or a path
  // that a later row took over, changes what the first pass saw.
  std::vector<Position> parents(count, none);
  std::string scratch;
  for (Position p = 0; p < count; ++p) {
    const StoredRow& row = index.rows[p];
    if (!(row.flags & ownIsFullPath) && !duplicates) {
      parents[p] = row.parent;
      continue;
    }
    scratch.clear();
    index.appendPath(p, scratch);
    std::string_view parentPath = parentPathOf(scratch);
    if (parentPath.empty()) continue;
    if (auto found = index.find(parentPath, hashPath(parentPath))) parents[p] = *found;
  }
  index.childOffsets.assign(count + 1, 0);
  for (Position p = 0; p < count; ++p) {
    if (parents[p] != none) ++index.childOffsets[parents[p] + 1];
  }
  for (std::size_t i = 1; i <= count; ++i) index.childOffsets[i] += index.childOffsets[i - 1];
  index.childList.assign(index.childOffsets[count], 0);
  {
    std::vector<std::uint32_t> fill(index.childOffsets.begin(), index.childOffsets.end() - 1);
    for (Position p = 0; p < count; ++p) {
      if (parents[p] == none) {
        scratch.clear();
        index.appendPath(p, scratch);
        index.orphanChildren[std::string(parentPathOf(scratch))].push_back(p);
      } else {
        index.childList[fill[parents[p]]++] = p;
      }
    }
  }
  // Every row now points at the row that `position` gives for its parent path. A compressed
  // row's path stays the same: the row it continued has that same path.
  for (Position p = 0; p < count; ++p) index.rows[p].parent = parents[p];
  // Names in the localized standard order.
  std::vector<std::string> keys(count);
  parallelRanges(count, 20000, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      keys[p] = text::localizedSortKey(index.name(static_cast<Position>(p)));
    }
  });
  std::vector<Position> order(count);
  std::iota(order.begin(), order.end(), Position{0});
  auto less = [&](Position a, Position b) {
    int c = keys[a].compare(keys[b]);
    if (c != 0) return c < 0;
    int plain = text::comparePlain(index.name(a), index.name(b));
    if (plain != 0) return plain < 0;
    return a < b;
  };
  {
    // Sort parts on several threads, then merge them pairwise.
    std::size_t parts = std::min<std::size_t>(workerCount(), std::max<std::size_t>(1, count / 50000));
    std::vector<std::size_t> bounds(parts + 1);
    for (std::size_t i = 0; i <= parts; ++i) bounds[i] = count * i / parts;
    parallelRanges(parts, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t part = begin; part < end; ++part) {
        std::sort(order.begin() + bounds[part], order.begin() + bounds[part + 1], less);
      }
    });
    while (bounds.size() > 2) {
      std::vector<std::size_t> next;
      std::vector<std::thread> merges;
      for (std::size_t i = 0; i + 2 < bounds.size(); i += 2) {
        merges.emplace_back([&, i] {
          std::inplace_merge(order.begin() + bounds[i], order.begin() + bounds[i + 1],
                             order.begin() + bounds[i + 2], less);
        });
      }
      for (auto& merge : merges) merge.join();
      for (std::size_t i = 0; i < bounds.size(); i += 2) next.push_back(bounds[i]);
      if (next.back() != bounds.back()) next.push_back(bounds.back());
      bounds = std::move(next);
    }
  }
  index.ranks.assign(count, 0);
  std::uint32_t rank = 0;
  for (std::size_t i = 0; i < count; ++i) {
    Position p = order[i];
    if (i > 0) {
      Position q = order[i - 1];
      if (keys[p] != keys[q] || text::comparePlain(index.name(p), index.name(q)) != 0) ++rank;
    }
    index.ranks[p] = rank;
  }

  return Index(std::move(storage), date);
}

// ---- Index --------------------------------------------------------------------------------------

Index::Index() : storage_(std::make_shared<Storage>()) {}

Index::Index(std::shared_ptr<const Storage> storage, std::optional<Date> date)
    : date(date), storage_(std::move(storage)) {}

Index::Index(const std::vector<File>& files, std::optional<Date> date) {
  Builder builder;
  builder.reserve(files.size(), 0);
  for (const auto& file : files) builder.add(file);
  *this = builder.finish(date);
}

std::size_t Index::size() const { return storage_->rows.size(); }

File Index::file(Position position) const {
  File file;
  file.path = path(position);
  file.name = std::string(name(position));
  file.kind = kind(position);
  file.bytes = bytes(position);
  file.modified = modified(position);
  file.fileCount = fileCount(position);
  file.hidden = hidden(position);
  file.skipped = skipped(position);
  file.searchName = std::string(searchName(position));
  file.searchPath = std::string(searchPath(position));
  return file;
}

std::vector<File> Index::files() const {
  std::vector<File> result;
  result.reserve(size());
  for (Position p = 0; p < size(); ++p) result.push_back(file(p));
  return result;
}

std::string Index::path(Position position) const {
  std::string out;
  storage_->appendPath(position, out);
  return out;
}

void Index::appendPath(Position position, std::string& out) const {
  storage_->appendPath(position, out);
}

std::string_view Index::name(Position position) const { return storage_->name(position); }
EntryKind Index::kind(Position position) const { return storage_->rows[position].kind; }
std::int64_t Index::bytes(Position position) const { return storage_->rows[position].bytes; }
Date Index::modified(Position position) const { return Date{storage_->rows[position].modified}; }
std::int64_t Index::fileCount(Position position) const {
  return storage_->rows[position].fileCount;
}
bool Index::hidden(Position position) const { return storage_->rows[position].hidden; }
std::int64_t Index::skipped(Position position) const { return storage_->rows[position].skipped; }
std::string_view Index::searchName(Position position) const {
  return storage_->foldedName(position);
}
std::string_view Index::searchPath(Position position) const { return storage_->folded(position); }
Index::Position Index::parent(Position position) const { return storage_->rows[position].parent; }
std::uint32_t Index::nameRank(Position position) const { return storage_->ranks[position]; }

std::optional<Index::Position> Index::position(std::string_view path) const {
  return storage_->find(path, hashPath(path));
}

std::optional<std::span<const Index::Position>> Index::children(std::string_view path) const {
  if (auto p = position(path)) {
    auto list = childrenOf(*p);
    if (list.empty()) return std::nullopt;
    return list;
  }
  auto it = storage_->orphanChildren.find(std::string(path));
  if (it == storage_->orphanChildren.end()) return std::nullopt;
  return std::span<const Position>(it->second);
}

std::span<const Index::Position> Index::childrenOf(Position position) const {
  const auto& offsets = storage_->childOffsets;
  return std::span<const Position>(storage_->childList)
      .subspan(offsets[position], offsets[position + 1] - offsets[position]);
}

bool Index::hasChildren(Position position) const {
  const auto& s = *storage_;
  if (s.childOffsets[position + 1] != s.childOffsets[position]) return true;
  // A row that a later row with the same path replaced has its children under that row.
  std::string path = this->path(position);
  auto canonical = this->position(path);
  return canonical && *canonical != position && !childrenOf(*canonical).empty();
}

std::string_view Index::searchText() const { return storage_->searchText; }

std::size_t Index::searchTextOffset(Position position) const {
  return storage_->foldedStarts[position];
}

Index::Position Index::rowAtSearchOffset(std::size_t offset) const {
  const auto& starts = storage_->foldedStarts;
  auto it = std::partition_point(starts.begin(), starts.end(),
                                 [&](std::uint32_t start) { return start <= offset; });
  return static_cast<Position>(it - starts.begin() - 1);
}

Index::Position Index::rowAtSearchOffset(std::size_t offset, Position from) const {
  const auto& starts = storage_->foldedStarts;
  std::size_t low = from, high = from + 1, step = 1;
  while (high < starts.size() && starts[high] <= offset) {
    low = high;
    step *= 2;
    high = low + step;
  }
  high = std::min(high, starts.size());
  auto it = std::partition_point(starts.begin() + static_cast<std::ptrdiff_t>(low),
                                 starts.begin() + static_cast<std::ptrdiff_t>(high),
                                 [&](std::uint32_t start) { return start <= offset; });
  return static_cast<Position>(it - starts.begin() - 1);
}

std::size_t Index::memoryBytes() const {
  const auto& s = *storage_;
  std::size_t total = sizeof(Storage);
  total += s.rows.capacity() * sizeof(StoredRow);
  total += s.names.capacity() + s.searchText.capacity() + s.extraFolded.capacity() +
           s.extraNames.capacity();
  total += s.slots.capacity() * sizeof(std::uint32_t);
  total += s.childOffsets.capacity() * sizeof(std::uint32_t);
  total += s.childList.capacity() * sizeof(Position);
  total += s.ranks.capacity() * sizeof(std::uint32_t);
  total += s.foldedStarts.capacity() * sizeof(std::uint32_t);
  for (const auto& [path, list] : s.orphanChildren) {
    total += path.capacity() + list.capacity() * sizeof(Position) + 64;
  }
  total += (s.separateNames.size() + s.separateFoldedNames.size()) * 48;
  return total;
}

// ---- NameRanking --------------------------------------------------------------------------------

namespace {
std::mutex lastRankingMutex;
std::shared_ptr<const NameRanking> lastRanking;  // guarded by lastRankingMutex
}  // namespace

bool NameRanking::covers(const Index& index) const { return ranks(index) != nullptr; }

const std::vector<std::uint32_t>* NameRanking::ranks(const Index& index) const {
  for (const auto& covered : covered_) {
    // While the weak pointer lives, no other storage can have the same address.
    if (covered.identity == index.storage_.get() && !covered.storage.expired()) {
      return &covered.ranks;
    }
  }
  return nullptr;
}

std::shared_ptr<const NameRanking> NameRanking::covering(const std::vector<const Index*>& indexes,
                                                         std::stop_token stop) {
  std::lock_guard lock(lastRankingMutex);
  if (lastRanking && std::all_of(indexes.begin(), indexes.end(), [](const Index* index) {
        return lastRanking->covers(*index);
      })) {
    return lastRanking;
  }
  auto ranking = std::make_shared<NameRanking>();
  std::vector<const Index::Storage*> storages;
  for (const Index* index : indexes) {
    const Index::Storage* storage = index->storage_.get();
    if (std::find(storages.begin(), storages.end(), storage) != storages.end()) continue;
    storages.push_back(storage);
    ranking->covered_.push_back({index->storage_, storage, {}});
  }
  // One name per local rank: the names of a rank are all the same to the localized comparison.
  std::vector<std::size_t> bases{0};
  std::vector<Position> names;
  for (const auto* storage : storages) {
    std::size_t count = 0;
    for (auto rank : storage->ranks) count = std::max<std::size_t>(count, std::size_t{rank} + 1);
    std::vector<Position> first(count, Index::none);
    for (Position p = static_cast<Position>(storage->ranks.size()); p-- > 0;) {
      first[storage->ranks[p]] = p;
    }
    names.insert(names.end(), first.begin(), first.end());
    bases.push_back(names.size());
  }
  auto storageOf = [&](std::size_t item) {
    return static_cast<std::size_t>(std::upper_bound(bases.begin(), bases.end(), item) - bases.begin() - 1);
  };
  auto nameOf = [&](std::size_t item) { return storages[storageOf(item)]->name(names[item]); };

  // The whole sort key of every name, made on several threads.
  std::vector<std::string_view> keys(names.size());
  std::vector<std::string> keyText(parallelParts(names.size(), 20'000));
  parallelRanges(names.size(), 20'000, [&](std::size_t part, std::size_t begin, std::size_t end) {
    std::string& text = keyText[part];
    std::vector<std::uint32_t> ends(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      if ((i & 1023) == 0) checkCancellation(stop);
      text.append(text::localizedSortKey(nameOf(i)));
      ends[i - begin] = checked32(text.size());
    }
    std::size_t start = 0;
    for (std::size_t i = begin; i < end; ++i) {
      keys[i] = std::string_view(text).substr(start, ends[i - begin] - start);
      start = ends[i - begin];
    }
  });

  // Merge the indexes' rank orders: by sort key, then by plain order, as the ranks were made.
  // The key range is cut into parts at keys of the largest index, each part merged on its own
  // thread; names with equal keys fall into one part.
  auto compare = [&](std::size_t a, std::size_t b) {
    int c = keys[a].compare(keys[b]);
    if (c != 0) return c;
    return text::comparePlain(nameOf(a), nameOf(b));
  };
  const std::size_t lists = storages.size();
  std::size_t largest = 0;
  for (std::size_t s = 1; s < lists; ++s) {
    if (bases[s + 1] - bases[s] > bases[largest + 1] - bases[largest]) largest = s;
  }
  const std::size_t parts = parallelParts(names.size(), 20'000);
  // cuts[j * lists + s]: where part j begins in list s; part `parts` is the end.
  std::vector<std::size_t> cuts((parts + 1) * lists);
  for (std::size_t s = 0; s < lists; ++s) {
    cuts[s] = bases[s];
    cuts[parts * lists + s] = bases[s + 1];
  }
  for (std::size_t j = 1; j < parts; ++j) {
    std::size_t size = bases[largest + 1] - bases[largest];
    std::string_view splitter = keys[bases[largest] + size * j / parts];
    for (std::size_t s = 0; s < lists; ++s) {
      cuts[j * lists + s] = static_cast<std::size_t>(
          std::lower_bound(keys.begin() + static_cast<std::ptrdiff_t>(bases[s]),
                           keys.begin() + static_cast<std::ptrdiff_t>(bases[s + 1]), splitter) -
          keys.begin());
    }
  }
  for (std::size_t s = 0; s < lists; ++s) ranking->covered_[s].ranks.resize(bases[s + 1] - bases[s]);
  std::vector<std::uint32_t> distinct(parts, 0);
  parallelRanges(parts, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      std::vector<std::size_t> heads(cuts.begin() + static_cast<std::ptrdiff_t>(j * lists),
                                     cuts.begin() + static_cast<std::ptrdiff_t>((j + 1) * lists));
      const std::size_t* ends = cuts.data() + (j + 1) * lists;
      std::uint32_t rank = 0;
      std::optional<std::size_t> previous;
      for (std::size_t step = 0;; ++step) {
        if ((step & 4095) == 0) checkCancellation(stop);
        std::size_t best = lists;
        for (std::size_t s = 0; s < lists; ++s) {
          if (heads[s] == ends[s]) continue;
          if (best == lists || compare(heads[s], heads[best]) < 0) best = s;
        }
        if (best == lists) break;
        std::size_t item = heads[best]++;
        if (previous && compare(*previous, item) != 0) ++rank;
        ranking->covered_[best].ranks[item - bases[best]] = rank;
        previous = item;
      }
      distinct[j] = previous ? rank + 1 : 0;
    }
  });
  // Each part's ranks follow those of the parts before it.
  std::vector<std::uint32_t> offsets(parts, 0);
  for (std::size_t j = 1; j < parts; ++j) offsets[j] = offsets[j - 1] + distinct[j - 1];
  for (std::size_t j = 1; j < parts; ++j) {
    for (std::size_t s = 0; s < lists; ++s) {
      auto& ranks = ranking->covered_[s].ranks;
      for (std::size_t item = cuts[j * lists + s]; item < cuts[(j + 1) * lists + s]; ++item) {
        ranks[item - bases[s]] += offsets[j];
      }
    }
  }
  lastRanking = ranking;
  return ranking;
}

Source::Source(const Disk& disk, bool online, const std::vector<File>& files)
    : id(disk.id), name(disk.name), online(online), index(files) {}

Source::Source(const Disk& disk, bool online, Index index)
    : id(disk.id), name(disk.name), online(online), index(std::move(index)) {}

}  // namespace brisek::FileCatalog
