#include "BrisekCore/Catalog/FileCatalogIndex.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/ParallelRanges.h"
#include "BrisekCore/Support/Text.h"

namespace brisek::FileCatalog {

namespace {

using Position = Index::Position;

constexpr std::uint8_t ownIsFullPath = 1;   // the own text is the whole path, not a component
constexpr std::uint8_t separateName = 2;    // the name is not a suffix of the own text
constexpr std::uint8_t separateFolded = 4;  // the folded name is not a suffix of the folded own text
constexpr std::uint8_t foldedIsPath = 8;    // the folded own text is the whole folded path
constexpr std::uint8_t separateFoldedPath = 16;  // the folded path is kept apart, whole
constexpr std::uint8_t hasCounts = 32;  // the row has an entry in `Index::Storage::counts`

/// 32 bytes a row: the counts that only folders have live apart (`Index::Storage::counts`).
struct StoredRow {
  std::int64_t bytes;
  double modified;
  std::uint32_t own;     // offset of the own text in `names`
  std::uint32_t parent;  // position of the parent row, or none
  std::uint16_t nameLength;
  std::uint16_t foldedNameLength;
  std::uint8_t kind;
  bool hidden;
  std::uint8_t flags;
};
static_assert(sizeof(StoredRow) == 32);

/// The file count and skipped count of a row that has either.
struct StoredCounts {
  Index::Position row;
  std::int64_t fileCount;
  std::int64_t skipped;
};

constexpr std::size_t longestStoredLength = 0xFFFF;

std::string_view parentPathOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::size_t hashPath(std::string_view path) { return std::hash<std::string_view>{}(path); }

/// Bytes appended at the end, in one block of `malloc` memory. Growing and shrinking go through
/// `realloc`, which for blocks of this size remaps their pages instead of copying them: a text of
/// hundreds of megabytes then grows and shrinks without being copied or its pages touched again.
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() { std::free(data_); }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  operator std::string_view() const { return std::string_view(data_, size_); }

  void reserve(std::size_t bytes) {
    if (bytes > capacity_) resize(bytes);
  }
  void shrink_to_fit() {
    if (capacity_ > size_) resize(size_);
  }
  /// `text` may be a view into this buffer.
  void append(std::string_view text) {
    if (text.empty()) return;
    if (text.size() > capacity_ - size_) {
      const bool inside = data_ != nullptr && text.data() >= data_ && text.data() < data_ + size_;
      const std::size_t offset = inside ? static_cast<std::size_t>(text.data() - data_) : 0;
      resize(std::max({size_ + text.size(), capacity_ * 2, std::size_t{4096}}));
      if (inside) text = std::string_view(data_ + offset, text.size());
    }
    std::memcpy(data_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }

 private:
  void resize(std::size_t bytes) {
    if (bytes == 0) {
      std::free(data_);
      data_ = nullptr;
    } else {
      void* grown = std::realloc(data_, bytes);
      if (grown == nullptr) throw std::bad_alloc();
      data_ = static_cast<char*>(grown);
    }
    capacity_ = bytes;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

std::uint32_t checked32(std::size_t value) {
  if (value >= Index::none) throw std::length_error("the catalogue index outgrows 32-bit positions");
  return static_cast<std::uint32_t>(value);
}

}  // namespace

struct Index::Storage {
  std::vector<StoredRow> rows;
  /// Rows with a file count or a skipped count other than 0, in row order.
  std::vector<StoredCounts> counts;
  TextBuffer names;       // own texts, in row order
  /// Folded own texts in row order, each followed by NUL: a row's folded path is its parent's
  /// folded path, "/" and its folded own text, unless its flags say otherwise.
  TextBuffer foldedText;
  std::string extraNames;   // names that are no suffix of their own text
  std::string extraFolded;  // folded names that are no suffix of their folded own text
  std::unordered_map<Position, std::pair<std::uint32_t, std::uint32_t>> separateNames;
  std::unordered_map<Position, std::pair<std::uint32_t, std::uint32_t>> separateFoldedNames;
  /// Whole folded paths of the rows flagged `separateFoldedPath`.
  std::unordered_map<Position, std::string> separateFoldedPaths;

  std::vector<std::uint32_t> slots;         // open addressing: position + 1, 0 when free
  std::vector<std::uint32_t> childOffsets;  // per row, into `childList`; size rows + 1
  std::vector<Position> childList;
  /// Children of parent paths that are no row ("" for the top level).
  std::unordered_map<std::string, std::vector<Position>> orphanChildren;

  std::vector<std::uint32_t> ranks;
  /// Per row, the offset of its folded own text in `foldedText`: apart from the rows, so that a
  /// scan finding the row of a hit reads a few cache lines only.
  std::vector<std::uint32_t> foldedStarts;
  /// One bit per row: its folded name is the last component of its folded path, the text after
  /// the last "/" of its folded own text (or the whole of it).
  std::vector<std::uint64_t> lastComponentNames;
  /// Per block of `Index::blockRows` rows, a bit for each pair of bytes that follow each other
  /// somewhere in its part of `foldedText` (the first byte times 256 plus the second).
  std::vector<std::uint64_t> pairs;
  static constexpr std::size_t pairWords = 65536 / 64;
  /// Per part of `Index::partRows` rows, a bit for each hashed run of three bytes somewhere in
  /// its part of `foldedText`: rare terms, whose pairs of bytes occur in every block, are then
  /// told apart part by part.
  std::vector<std::uint64_t> triples;
  static constexpr unsigned tripleBits = 17;
  static constexpr std::size_t tripleWords = (std::size_t{1} << tripleBits) / 64;
  static unsigned tripleSlot(char a, char b, char c) {
    std::uint32_t bytes = static_cast<std::uint32_t>(static_cast<unsigned char>(a)) << 16 |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
                          static_cast<unsigned char>(c);
    return (bytes * 0x9E37'79B1u) >> (32 - tripleBits);
  }

  std::string_view own(Position p) const {
    std::size_t end = p + 1 < rows.size() ? rows[p + 1].own : names.size();
    return std::string_view(names).substr(rows[p].own, end - rows[p].own);
  }
  std::string_view folded(Position p) const {
    std::size_t end = p + 1 < foldedStarts.size() ? foldedStarts[p + 1] : foldedText.size();
    return std::string_view(foldedText).substr(foldedStarts[p], end - 1 - foldedStarts[p]);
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

  std::int64_t fileCount(Position p) const {
    const StoredCounts* found = countsOf(p);
    return found != nullptr ? found->fileCount : 0;
  }
  std::int64_t skipped(Position p) const {
    const StoredCounts* found = countsOf(p);
    return found != nullptr ? found->skipped : 0;
  }
  const StoredCounts* countsOf(Position p) const {
    // Most rows are files without counts: their flag spares them the search.
    if (!(rows[p].flags & hasCounts)) return nullptr;
    auto it = std::partition_point(counts.begin(), counts.end(),
                                   [&](const StoredCounts& c) { return c.row < p; });
    return it != counts.end() && it->row == p ? &*it : nullptr;
  }

  /// The text that begins the folded path of a row whose flags say its folded path does not
  /// continue its parent's.
  std::string_view foldedPathStart(Position p) const {
    if (rows[p].flags & separateFoldedPath) return separateFoldedPaths.at(p);
    return folded(p);
  }
  static bool foldedPathStartsHere(const StoredRow& row) {
    return (row.flags & (foldedIsPath | separateFoldedPath)) != 0;
  }

  /// The folded path: the folded own texts of the row and its ancestors, as `appendPath`.
  void appendFoldedPath(Position p, std::string& out) const {
    appendJoined(
        p, out, [&](Position at) { return foldedPathStartsHere(rows[at]); },
        [&](Position at) { return foldedPathStart(at); }, [&](Position at) { return folded(at); });
  }

  /// True when the folded path holds `needle`. A needle without "/" lies within one folded own
  /// text, so the ancestors' texts are tested one by one without putting the path together.
  bool foldedPathContains(Position p, std::string_view needle) const {
    if (needle.find('/') != std::string_view::npos) {
      std::string path;
      appendFoldedPath(p, path);
      return path.find(needle) != std::string::npos;
    }
    for (Position at = p;; at = rows[at].parent) {
      if (foldedPathStartsHere(rows[at])) {
        return foldedPathStart(at).find(needle) != std::string_view::npos;
      }
      if (folded(at).find(needle) != std::string_view::npos) return true;
    }
  }

  /// A row whose own text is a component continues the path of `rows[p].parent`, a row with the
  /// parent path.
  void appendPath(Position p, std::string& out) const {
    auto whole = [&](Position at) { return (rows[at].flags & ownIsFullPath) != 0; };
    auto text = [&](Position at) { return own(at); };
    appendJoined(p, out, whole, text, text);
  }

  /// Appends the text of the row where `startsHere` holds (`start`), going up the parents from
  /// `p`, then the `piece` of each row down to `p`, each after a "/".
  template <class StartsHere, class Start, class Piece>
  void appendJoined(Position p, std::string& out, StartsHere startsHere, Start start,
                    Piece piece) const {
    Position chain[128];
    std::size_t depth = 0;
    Position at = p;
    while (!startsHere(at) && depth < std::size(chain)) {
      chain[depth++] = at;
      at = rows[at].parent;
    }
    if (startsHere(at)) {
      out.append(start(at));
    } else {
      appendJoined(at, out, startsHere, start, piece);
    }
    while (depth > 0) {
      out.push_back('/');
      out.append(piece(chain[--depth]));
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

namespace {

/// Eight bytes of `key` from `offset` as a big-endian number, zero-padded past its end.
std::uint64_t keyWord(std::string_view key, std::size_t offset) {
  if (key.size() >= offset + 8) {
    std::uint64_t word;
    std::memcpy(&word, key.data() + offset, 8);
    return __builtin_bswap64(word);
  }
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    word = word << 8 | (offset + i < key.size() ? static_cast<unsigned char>(key[offset + i]) : 0u);
  }
  return word;
}

/// A sort key in some text: a plain pair, so that arrays of them start out uninitialised.
struct KeyText {
  const char* data;
  std::size_t size;
  std::string_view view() const { return std::string_view(data, size); }
};

/// Sorts rows by sort key (bytes in order, a shorter key first), then by position: a total order,
/// so any correct sort gives the one result.
///
/// Sort keys of neighbouring names share long beginnings, which makes comparing whole keys slow:
/// the keys are sorted eight bytes at a time instead (a three-way radix quicksort), each item
/// carrying the eight bytes that the current depth compares. Keys hold no zero bytes, so the zero
/// padding orders a shorter key first as the byte order does, and a word ending in zero marks the
/// end of the keys that share it.
class KeySorter {
 public:
  struct Item {
    std::uint64_t word;  // eight key bytes at the depth being sorted
    Position row;
  };

  explicit KeySorter(const KeyText* keys) : keys_(keys) {}

  std::uint64_t word(Position row, std::size_t depth) const {
    return keyWord(keys_[row].view(), depth * 8);
  }

  /// The order itself; `depth` words of both keys are known to be equal.
  bool less(const Item& a, const Item& b, std::size_t depth = 0) const {
    std::string_view x = keys_[a.row].view(), y = keys_[b.row].view();
    int c = x.substr(std::min(x.size(), depth * 8)).compare(y.substr(std::min(y.size(), depth * 8)));
    if (c != 0) return c < 0;
    return tieLess(a, b);
  }

  /// Sorts items whose keys agree in their first `depth` words and whose `word` holds word
  /// `depth`.
  void sort(Item* items, std::size_t count, std::size_t depth) const {
    while (count > 24) {
      std::uint64_t pivot = median(items[0].word, items[count / 2].word, items[count - 1].word);
      std::size_t lt = 0, i = 0, gt = count;
      while (i < gt) {
        if (items[i].word < pivot) {
          std::swap(items[lt++], items[i++]);
        } else if (items[i].word > pivot) {
          std::swap(items[i], items[--gt]);
        } else {
          ++i;
        }
      }
      Item* equal = items + lt;
      std::size_t equalCount = gt - lt;
      if ((pivot & 0xFF) == 0) {
        // These keys end in this word: they are equal.
        std::sort(equal, equal + equalCount, [&](const Item& a, const Item& b) { return tieLess(a, b); });
      } else {
        for (std::size_t k = 0; k < equalCount; ++k) equal[k].word = word(equal[k].row, depth + 1);
        sort(equal, equalCount, depth + 1);
      }
      // The smaller side by recursion, the larger one in this loop.
      Item* greater = items + gt;
      std::size_t greaterCount = count - gt;
      if (lt < greaterCount) {
        sort(items, lt, depth);
        items = greater;
        count = greaterCount;
      } else {
        sort(greater, greaterCount, depth);
        count = lt;
      }
    }
    // Few items: insertion sort on the whole order.
    for (std::size_t i = 1; i < count; ++i) {
      Item item = items[i];
      std::size_t j = i;
      while (j > 0 && less(item, items[j - 1], depth)) {
        items[j] = items[j - 1];
        --j;
      }
      items[j] = item;
    }
  }

 private:
  static std::uint64_t median(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
  }
  static bool tieLess(const Item& a, const Item& b) { return a.row < b.row; }

  const KeyText* keys_;
};

/// Sorts `count` rows by their names' sort keys `keys`, then by position, and gives each row the
/// rank of its name in that order: rows whose names compare the same (equal keys) share one, so
/// that a sort by rank keeps their found order. The rows are cut into buckets at sampled
/// splitters and the buckets sorted on several threads: the order is total, so the result is the
/// one a single sort gives.
std::vector<std::uint32_t> rankByKeys(const KeyText* keys, std::size_t count) {
  using Sorter = KeySorter;
  using Keyed = Sorter::Item;
  const Sorter sorter(keys);
  auto less = [&](const Keyed& a, const Keyed& b) {
    if (a.word != b.word) return a.word < b.word;
    return sorter.less(a, b);
  };
  // The work arrays are left uninitialised and filled by the threads: the pages of fresh memory
  // are costly to fault in, and so each thread faults in its own part at once.
  constexpr std::size_t perThread = 20'000;
  auto items = std::make_unique_for_overwrite<Keyed[]>(count);
  parallelRanges(count, perThread, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      items[p] = {sorter.word(static_cast<Position>(p), 0), static_cast<Position>(p)};
    }
  });
  const std::size_t buckets = parallelParts(count, perThread);
  std::unique_ptr<Keyed[]> sorted;
  if (buckets == 1) {
    sorter.sort(items.get(), count, 0);
    sorted = std::move(items);
  } else {
    std::vector<Keyed> sample;
    const std::size_t sampleSize = buckets * 64;
    for (std::size_t i = 0; i < sampleSize; ++i) sample.push_back(items[i * count / sampleSize]);
    std::sort(sample.begin(), sample.end(), less);
    std::vector<Keyed> splitters;
    for (std::size_t b = 1; b < buckets; ++b) splitters.push_back(sample[b * sampleSize / buckets]);
    // The bucket of an item: the number of splitters at or below it.
    auto bucketOf = std::make_unique_for_overwrite<std::uint16_t[]>(count);
    std::vector<std::size_t> counts(buckets * buckets, 0);  // [part][bucket]
    parallelRanges(count, perThread, [&](std::size_t part, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        auto b = static_cast<std::uint16_t>(
            std::upper_bound(splitters.begin(), splitters.end(), items[i], less) - splitters.begin());
        bucketOf[i] = b;
        ++counts[part * buckets + b];
      }
    });
    // Where each part's items of each bucket go: buckets in order, parts in order within one.
    std::vector<std::size_t> bucketStarts(buckets + 1, 0);
    std::vector<std::size_t> fill(buckets * buckets);
    std::size_t at = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
      bucketStarts[b] = at;
      for (std::size_t part = 0; part < buckets; ++part) {
        fill[part * buckets + b] = at;
        at += counts[part * buckets + b];
      }
    }
    bucketStarts[buckets] = at;
    sorted = std::make_unique_for_overwrite<Keyed[]>(count);
    parallelRanges(count, perThread, [&](std::size_t part, std::size_t begin, std::size_t end) {
      std::size_t* next = fill.data() + part * buckets;
      for (std::size_t i = begin; i < end; ++i) sorted[next[bucketOf[i]]++] = items[i];
    });
    items.reset();
    parallelRanges(buckets, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t b = begin; b < end; ++b) {
        sorter.sort(sorted.get() + bucketStarts[b], bucketStarts[b + 1] - bucketStarts[b], 0);
      }
    });
  }
  // A new rank wherever a name differs from the one before it.
  auto differs = std::make_unique_for_overwrite<std::uint8_t[]>(count);
  parallelRanges(count, perThread, [&](std::size_t begin, std::size_t end) {
    if (begin == 0 && end > 0) differs[0] = 0;
    for (std::size_t i = std::max<std::size_t>(begin, 1); i < end; ++i) {
      Position a = sorted[i - 1].row, b = sorted[i].row;
      differs[i] = keys[a].view() != keys[b].view();
    }
  });
  std::vector<std::uint32_t> ranks(count, 0);
  std::uint32_t rank = 0;
  for (std::size_t i = 0; i < count; ++i) {
    rank += differs[i];
    ranks[sorted[i].row] = rank;
  }
  return ranks;
}

/// The rank of every row's name in the localized standard order (see `rankByKeys`).
template <class NameOf>
std::vector<std::uint32_t> rankNames(std::size_t count, NameOf nameOf) {
  // The sort keys, made on several threads into one text per part. Reserving generously costs
  // nothing (pages are taken when written) and spares copying a grown text.
  constexpr std::size_t perThread = 20'000;
  auto keys = std::make_unique_for_overwrite<KeyText[]>(count);
  std::vector<std::string> keyText(parallelParts(count, perThread));
  parallelRanges(count, perThread, [&](std::size_t part, std::size_t begin, std::size_t end) {
    std::string& text = keyText[part];
    text.reserve((end - begin) * 96);
    std::vector<std::size_t> ends(end - begin);
    for (std::size_t p = begin; p < end; ++p) {
      text::appendLocalizedSortKey(text, nameOf(static_cast<Position>(p)));
      ends[p - begin] = text.size();
    }
    std::size_t start = 0;
    for (std::size_t p = begin; p < end; ++p) {
      keys[p] = {text.data() + start, ends[p - begin] - start};
      start = ends[p - begin];
    }
  });
  return rankByKeys(keys.get(), count);
}

}  // namespace

// ---- Builder ------------------------------------------------------------------------------------

struct Index::Builder::Storage {
  std::shared_ptr<Index::Storage> index = std::make_shared<Index::Storage>();
  std::vector<std::size_t> hashes;  // per row, for growing the table
  std::size_t used = 0;
  /// Rows whose path a later row took over in the table.
  std::vector<Position> replaced;
  // The parent met last: consecutive rows mostly share it.
  std::string lastParent;
  Position lastParentPosition = none;
  std::string scratch;
  // The folded path of the parent met last, for rows given with their folded paths.
  Position lastFoldedParent = none;
  std::string lastFoldedParentPath;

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
        replaced.push_back(slot - 1);
        slot = p + 1;
        return;
      }
    }
  }

  /// Makes the table `size` slots large (a power of two). The rows in it have distinct paths,
  /// so they move by their stored hashes without comparing paths.
  void resize(std::size_t size) {
    std::vector<std::uint32_t> old(size, 0);
    old.swap(index->slots);
    auto& slots = index->slots;
    std::size_t mask = size - 1;
    for (std::uint32_t slot : old) {
      if (slot == 0) continue;
      std::size_t i = hashes[slot - 1] & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = slot;
    }
  }

  /// The table size that keeps `rows` rows at most half full.
  static std::size_t tableSizeFor(std::size_t rows) {
    std::size_t size = 1024;
    while (size < rows * 2) size *= 2;
    return size;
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
  // The table that adding `rows` rows grows to, made at once.
  std::size_t slots = Storage::tableSizeFor(rows);
  if (slots > storage_->index->slots.size()) storage_->resize(slots);
  storage_->index->names.reserve(textBytes / 2);
  storage_->index->foldedText.reserve(textBytes / 2);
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
  if (fileCount != 0 || skipped != 0) {
    index.counts.push_back({p, fileCount, skipped});
    row.flags |= hasCounts;
  }
  row.kind = static_cast<std::uint8_t>(kind);
  row.hidden = hidden;
  row.parent = none;

  // The table slot is a cache miss away: ask for it now and fold meanwhile.
  const std::size_t hash = hashPath(path);
  if (!index.slots.empty()) __builtin_prefetch(&index.slots[hash & (index.slots.size() - 1)]);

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
  if (own.ends_with(name) && name.size() <= longestStoredLength) {
    row.nameLength = static_cast<std::uint16_t>(name.size());
  } else {
    row.flags |= separateName;
    index.separateNames[p] = {checked32(index.extraNames.size()), checked32(name.size())};
    index.extraNames.append(name);
  }

  const std::uint32_t foldedStart = checked32(index.foldedText.size());
  std::string foldedNameStorage;
  std::string_view foldedName = searchName;
  bool nameIsLastComponent = false;
  if (foldHere) {
    // Folding works character by character, so a path folds as its components do.
    s.scratch.clear();
    text::appendFolded(s.scratch, own);
    index.foldedText.append(s.scratch);
    if (!parentRow) row.flags |= foldedIsPath;
    nameIsLastComponent = path.ends_with(name) &&
                          (name.size() == path.size() || path[path.size() - name.size() - 1] == '/');
    if (!nameIsLastComponent) {
      foldedNameStorage = text::fold(name);
      foldedName = foldedNameStorage;
    }
  } else {
    // A given folded path continues the parent's when it begins with it and "/"; otherwise it
    // is kept whole.
    std::string_view ownFolded = searchPath;
    if (parentRow) {
      if (s.lastFoldedParent != *parentRow) {
        s.lastFoldedParentPath.clear();
        index.appendFoldedPath(*parentRow, s.lastFoldedParentPath);
        s.lastFoldedParent = *parentRow;
      }
      const std::string& parentFolded = s.lastFoldedParentPath;
      if (searchPath.size() > parentFolded.size() && searchPath.starts_with(parentFolded) &&
          searchPath[parentFolded.size()] == '/') {
        ownFolded = searchPath.substr(parentFolded.size() + 1);
      } else {
        row.flags |= foldedIsPath;
      }
    } else {
      row.flags |= foldedIsPath;
    }
    index.foldedText.append(ownFolded);
  }
  auto ownFolded = std::string_view(index.foldedText).substr(foldedStart);
  if (nameIsLastComponent) {
    auto slash = ownFolded.rfind('/');
    std::size_t length = slash == std::string_view::npos ? ownFolded.size() : ownFolded.size() - slash - 1;
    if (length <= longestStoredLength) {
      row.foldedNameLength = static_cast<std::uint16_t>(length);
    } else {
      foldedNameStorage = std::string(ownFolded.substr(ownFolded.size() - length));
      foldedName = foldedNameStorage;
      nameIsLastComponent = false;
    }
  }
  if (!nameIsLastComponent) {
    if (ownFolded.ends_with(foldedName) && foldedName.size() <= longestStoredLength) {
      row.foldedNameLength = static_cast<std::uint16_t>(foldedName.size());
    } else {
      row.flags |= separateFolded;
      index.separateFoldedNames[p] = {checked32(index.extraFolded.size()),
                                      checked32(foldedName.size())};
      index.extraFolded.append(foldedName);
    }
  }
  if (p % 64 == 0) index.lastComponentNames.push_back(0);
  if (!(row.flags & separateFolded)) {
    // The folded own text follows a "/" of the path unless it is the whole path.
    std::size_t nameStart = ownFolded.size() - row.foldedNameLength;
    if (ownFolded.find('/', nameStart) == std::string_view::npos &&
        (nameStart == 0 || ownFolded[nameStart - 1] == '/')) {
      index.lastComponentNames[p / 64] |= std::uint64_t{1} << (p % 64);
    }
  }
  index.foldedText.push_back('\0');
  checked32(index.foldedText.size());
  index.rows.push_back(row);
  index.foldedStarts.push_back(foldedStart);

  s.hashes.push_back(hash);
  if ((s.used + 1) * 2 > index.slots.size()) {
    s.resize(std::max<std::size_t>(1024, index.slots.size() * 2));
  }
  s.place(p, path, hash);
}

Index Index::Builder::finish(std::optional<Date> date) {
  std::unique_ptr<Storage> finished = std::move(storage_);
  storage_ = std::make_unique<Storage>();
  std::shared_ptr<Index::Storage> storage = std::move(finished->index);
  std::vector<std::size_t>().swap(finished->hashes);
  auto& index = *storage;
  const std::size_t count = index.rows.size();
  index.names.shrink_to_fit();
  index.foldedText.shrink_to_fit();
  index.counts.shrink_to_fit();

  // Parents as the finished path table says: a parent that came after its child, or a path
  // that a later row took over, changes what the first pass saw. A row that continued another
  // row's path has that row's path as its parent path, found in the table as the row itself
  // unless a later row took the path over.
  std::string scratch;
  std::unordered_map<Position, Position> takenOver;
  for (Position q : finished->replaced) {
    scratch.clear();
    index.appendPath(q, scratch);
    takenOver[q] = index.find(scratch, hashPath(scratch)).value_or(q);
  }
  std::vector<Position> parents(count, none);
  for (Position p = 0; p < count; ++p) {
    const StoredRow& row = index.rows[p];
    if (!(row.flags & ownIsFullPath)) {
      parents[p] = row.parent;
      if (!takenOver.empty()) {
        if (auto it = takenOver.find(row.parent); it != takenOver.end()) parents[p] = it->second;
      }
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
  // A row that continues the folded path of a parent that another row took over keeps the
  // folded path it was built with: given folded paths of rows with one path may differ.
  if (!takenOver.empty()) {
    std::vector<std::pair<Position, std::string>> kept;
    std::string before, after;
    for (Position p = 0; p < count; ++p) {
      const StoredRow& row = index.rows[p];
      if (Index::Storage::foldedPathStartsHere(row) || parents[p] == row.parent) continue;
      before.clear();
      after.clear();
      index.appendFoldedPath(row.parent, before);
      index.appendFoldedPath(parents[p], after);
      if (before == after) continue;
      before.push_back('/');
      before.append(index.folded(p));
      kept.emplace_back(p, before);
    }
    for (auto& [p, path] : kept) {
      index.rows[p].flags |= separateFoldedPath;
      index.separateFoldedPaths.emplace(p, std::move(path));
    }
  }
  // Every row now points at the row that `position` gives for its parent path. A compressed
  // row's path stays the same: the row it continued has that same path.
  for (Position p = 0; p < count; ++p) index.rows[p].parent = parents[p];
  // The pairs of bytes of each block, a block on each thread.
  const std::size_t blocks = (count + blockRows - 1) / blockRows;
  index.pairs.assign(blocks * Index::Storage::pairWords, 0);
  parallelRanges(blocks, 1, [&](std::size_t begin, std::size_t end) {
    std::string_view text = index.foldedText;
    for (std::size_t b = begin; b < end; ++b) {
      std::size_t first = index.foldedStarts[b * blockRows];
      std::size_t last = (b + 1) * blockRows < count ? index.foldedStarts[(b + 1) * blockRows] : text.size();
      std::uint64_t* bits = index.pairs.data() + b * Index::Storage::pairWords;
      for (std::size_t i = first; i + 1 < last; ++i) {
        unsigned pair = static_cast<unsigned char>(text[i]) << 8 | static_cast<unsigned char>(text[i + 1]);
        bits[pair / 64] |= std::uint64_t{1} << (pair % 64);
      }
    }
  });
  // The runs of three bytes of each part, a part on each thread.
  const std::size_t parts = (count + Index::partRows - 1) / Index::partRows;
  index.triples.assign(parts * Index::Storage::tripleWords, 0);
  parallelRanges(parts, 1, [&](std::size_t begin, std::size_t end) {
    std::string_view text = index.foldedText;
    for (std::size_t part = begin; part < end; ++part) {
      std::size_t first = index.foldedStarts[part * Index::partRows];
      std::size_t last = (part + 1) * Index::partRows < count
                             ? index.foldedStarts[(part + 1) * Index::partRows]
                             : text.size();
      std::uint64_t* bits = index.triples.data() + part * Index::Storage::tripleWords;
      for (std::size_t i = first; i + 2 < last; ++i) {
        unsigned slot = Index::Storage::tripleSlot(text[i], text[i + 1], text[i + 2]);
        bits[slot / 64] |= std::uint64_t{1} << (slot % 64);
      }
    }
  });
  // Names in the localized standard order.
  index.ranks = rankNames(count, [&](Position p) { return index.name(p); });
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
  file.searchPath = searchPath(position);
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
EntryKind Index::kind(Position position) const {
  return static_cast<EntryKind>(storage_->rows[position].kind);
}
std::int64_t Index::bytes(Position position) const { return storage_->rows[position].bytes; }
Date Index::modified(Position position) const { return Date{storage_->rows[position].modified}; }
std::int64_t Index::fileCount(Position position) const { return storage_->fileCount(position); }
bool Index::hidden(Position position) const { return storage_->rows[position].hidden; }
std::int64_t Index::skipped(Position position) const { return storage_->skipped(position); }
std::string_view Index::searchName(Position position) const {
  return storage_->foldedName(position);
}
std::string Index::searchPath(Position position) const {
  std::string out;
  storage_->appendFoldedPath(position, out);
  return out;
}
bool Index::searchPathContains(Position position, std::string_view needle) const {
  return storage_->foldedPathContains(position, needle);
}
std::string_view Index::foldedOwn(Position position) const { return storage_->folded(position); }
bool Index::blockMayHold(std::size_t block, std::string_view needle) const {
  const auto& s = *storage_;
  if ((block + 1) * Index::Storage::pairWords > s.pairs.size()) return true;
  if (needle.find('/') != std::string_view::npos) return true;
  const std::uint64_t* bits = s.pairs.data() + block * Index::Storage::pairWords;
  for (std::size_t i = 0; i + 1 < needle.size(); ++i) {
    unsigned pair = static_cast<unsigned char>(needle[i]) << 8 | static_cast<unsigned char>(needle[i + 1]);
    if ((bits[pair / 64] >> (pair % 64) & 1u) == 0) return false;
  }
  return true;
}

bool Index::partMayHold(std::size_t part, std::string_view needle) const {
  const auto& s = *storage_;
  if ((part + 1) * Index::Storage::tripleWords > s.triples.size()) return true;
  if (needle.find('/') != std::string_view::npos) return true;
  const std::uint64_t* bits = s.triples.data() + part * Index::Storage::tripleWords;
  for (std::size_t i = 0; i + 2 < needle.size(); ++i) {
    unsigned slot = Index::Storage::tripleSlot(needle[i], needle[i + 1], needle[i + 2]);
    if ((bits[slot / 64] >> (slot % 64) & 1u) == 0) return false;
  }
  return true;
}

bool Index::searchNameIsLastComponent(Position position) const {
  return (storage_->lastComponentNames[position / 64] >> (position % 64) & 1u) != 0;
}
Index::Position Index::parent(Position position) const { return storage_->rows[position].parent; }
std::string_view Index::component(Position position) const { return storage_->own(position); }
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

std::string_view Index::foldedText() const { return storage_->foldedText; }

void Index::prefetch(Position position) const { __builtin_prefetch(&storage_->rows[position]); }

std::size_t Index::foldedOffset(Position position) const {
  return storage_->foldedStarts[position];
}

Index::Position Index::rowAtFoldedOffset(std::size_t offset) const {
  const auto& starts = storage_->foldedStarts;
  auto it = std::partition_point(starts.begin(), starts.end(),
                                 [&](std::uint32_t start) { return start <= offset; });
  return static_cast<Position>(it - starts.begin() - 1);
}

Index::Position Index::rowAtFoldedOffset(std::size_t offset, Position from) const {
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
  total += s.names.capacity() + s.foldedText.capacity() + s.extraFolded.capacity() +
           s.extraNames.capacity();
  total += s.counts.capacity() * sizeof(StoredCounts);
  for (const auto& [row, path] : s.separateFoldedPaths) total += path.capacity() + 48;
  total += s.slots.capacity() * sizeof(std::uint32_t);
  total += s.childOffsets.capacity() * sizeof(std::uint32_t);
  total += s.childList.capacity() * sizeof(Position);
  total += s.ranks.capacity() * sizeof(std::uint32_t);
  total += s.foldedStarts.capacity() * sizeof(std::uint32_t);
  total += s.lastComponentNames.capacity() * sizeof(std::uint64_t);
  total += s.pairs.capacity() * sizeof(std::uint64_t);
  total += s.triples.capacity() * sizeof(std::uint64_t);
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

  // The whole sort key of every name, made on several threads (as in `rankNames`).
  auto keys = std::make_unique_for_overwrite<KeyText[]>(names.size());
  std::vector<std::string> keyText(parallelParts(names.size(), 20'000));
  parallelRanges(names.size(), 20'000, [&](std::size_t part, std::size_t begin, std::size_t end) {
    std::string& text = keyText[part];
    text.reserve((end - begin) * 96);
    std::vector<std::uint32_t> ends(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      if ((i & 1023) == 0) checkCancellation(stop);
      text::appendLocalizedSortKey(text, nameOf(i));
      ends[i - begin] = checked32(text.size());
    }
    std::size_t start = 0;
    for (std::size_t i = begin; i < end; ++i) {
      keys[i] = {text.data() + start, ends[i - begin] - start};
      start = ends[i - begin];
    }
  });

  // Merge the indexes' rank orders: by sort key, as the ranks were made; equal keys share a
  // rank. The key range is cut into parts at keys of the largest index, each part merged on its
  // own thread; names with equal keys fall into one part.
  auto compare = [&](std::size_t a, std::size_t b) {
    return keys[a].view().compare(keys[b].view());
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
    std::string_view splitter = keys[bases[largest] + size * j / parts].view();
    for (std::size_t s = 0; s < lists; ++s) {
      cuts[j * lists + s] = static_cast<std::size_t>(
          std::lower_bound(keys.get() + bases[s], keys.get() + bases[s + 1], splitter,
                           [](const KeyText& key, std::string_view value) { return key.view() < value; }) -
          keys.get());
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

}  // namespace brisek::FileCatalog
