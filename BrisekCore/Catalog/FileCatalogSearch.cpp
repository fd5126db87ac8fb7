// The catalogue search: one pass of cheap field tests and a substring scan over each source's
// folded text, the ancestor walk, and the result order.

#include <unicode/uchar.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "BrisekCore/Catalog/FileCatalogResults.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/ParallelRanges.h"
#include "BrisekCore/Support/Processor.h"
#include "BrisekCore/Support/Text.h"

namespace brisek::FileCatalog {

namespace {

using Position = Index::Position;

/// The last non-empty piece between "/" characters; a term of slashes only is its own piece.
std::string_view lastPiece(std::string_view term) {
  std::string_view piece;
  std::size_t start = 0;
  while (start <= term.size()) {
    std::size_t end = term.find('/', start);
    if (end == std::string_view::npos) end = term.size();
    if (end > start) piece = term.substr(start, end - start);
    start = end + 1;
  }
  return piece.empty() ? term : piece;
}

/// The starts [i, starts) one by one: the tail of the vectorised searches below, and the whole
/// search where the processor has no vectors for them.
const char* findTail(const char* data, std::size_t i, std::size_t starts, std::string_view needle,
                     std::size_t probe) {
  const std::size_t n = needle.size();
  for (; i < starts; ++i) {
    if (data[i + probe] == needle[probe] && data[i + n - 1] == needle.back() &&
        std::memcmp(data + i, needle.data(), n) == 0) {
      return data + i;
    }
  }
  return nullptr;
}

/// The byte of `needle` (two bytes or more) that the searches below test together with its last
/// byte: the first one that does not begin a character of several bytes. Such lead bytes repeat
/// in every character of a script (Cyrillic text is half 0xD0 and 0xD1 bytes), so testing one
/// would let nearly every place of such text through to the full comparison.
std::size_t probeOf(std::string_view needle) {
  for (std::size_t i = 0; i + 1 < needle.size(); ++i) {
    if (static_cast<unsigned char>(needle[i]) < 0xC0) return i;
  }
  return 0;
}

/// The first occurrence of `needle` (two bytes or more) in `size` bytes at `data`, or null. Tests
/// two bytes of the needle (`probe` and the last) at many places at once and compares the whole
/// needle only where both agree: a few times faster than `memmem` on long texts.
#if defined(__x86_64__)
__attribute__((target("avx2"))) const char* findWide(const char* data, std::size_t size,
                                                     std::string_view needle, std::size_t probe) {
  const std::size_t n = needle.size();
  const std::size_t starts = size - n + 1;
  const __m256i first = _mm256_set1_epi8(needle[probe]);
  const __m256i last = _mm256_set1_epi8(needle.back());
  std::size_t i = 0;
  for (; i + 32 <= starts; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + probe));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + n - 1));
    auto mask = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    while (mask != 0) {
      std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(data + at, needle.data(), n) == 0) return data + at;
      mask &= mask - 1;
    }
  }
  return findTail(data, i, starts, needle, probe);
}

const char* findNarrow(const char* data, std::size_t size, std::string_view needle,
                       std::size_t probe) {
  const std::size_t n = needle.size();
  const std::size_t starts = size - n + 1;
  const __m128i first = _mm_set1_epi8(needle[probe]);
  const __m128i last = _mm_set1_epi8(needle.back());
  std::size_t i = 0;
  for (; i + 16 <= starts; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + probe));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + n - 1));
    auto mask = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(data + at, needle.data(), n) == 0) return data + at;
      mask &= mask - 1;
    }
  }
  return findTail(data, i, starts, needle, probe);
}

#endif

enum class FindKernel { wide, narrow, plain };

const FindKernel findKernel = [] {
  const auto& features = processor::features();
  return features.avx2 ? FindKernel::wide : features.sse2 ? FindKernel::narrow : FindKernel::plain;
}();

const char* find(const char* data, std::size_t size, std::string_view needle) {
  if (needle.size() > size) return nullptr;
  if (needle.size() == 1) return static_cast<const char*>(std::memchr(data, needle.front(), size));
  const std::size_t probe = probeOf(needle);
#if defined(__x86_64__)
  if (findKernel == FindKernel::wide) return findWide(data, size, needle, probe);
  if (findKernel == FindKernel::narrow) return findNarrow(data, size, needle, probe);
#endif
  return findTail(data, 0, size - needle.size() + 1, needle, probe);
}

bool contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return find(haystack.data(), haystack.size(), needle) != nullptr;
}

/// What one source needs to test its rows, made once per source.
struct SourcePlan {
  const Query& query;
  const Index& index;
  const std::vector<std::string>& terms;
  std::vector<std::string_view> lastPieces;
  std::vector<bool> termInDisk;
  bool everyTermInDisk = true;
  /// The distinct last pieces: a match's folded name holds one of them when some term is not
  /// in the disk name.
  std::vector<std::string_view> namePieces;
  std::unordered_map<Position, Uuid> cardAt;
  /// The rows of `cardAt`: most rows have no card, which this tells without hashing.
  PositionSet cardRows;
  std::optional<std::string> scope;  // present and not empty
  Position scopePosition = Index::none;
  /// Per row when a scope is set: 0 unknown, 1 inside, 2 outside.
  mutable std::vector<std::uint8_t> inScope;

  SourcePlan(const Query& query, const Source& source, const std::vector<std::string>& terms,
             const CardMap& cards)
      : query(query), index(source.index), terms(terms) {
    if (!terms.empty()) {
      std::string disk = text::fold(source.name);
      for (const auto& term : terms) {
        bool inDisk = contains(disk, term);
        termInDisk.push_back(inDisk);
        lastPieces.push_back(lastPiece(term));
        if (!inDisk) everyTermInDisk = false;
      }
      for (auto piece : lastPieces) {
        if (std::find(namePieces.begin(), namePieces.end(), piece) == namePieces.end()) {
          namePieces.push_back(piece);
        }
      }
    }
    for (const auto& [location, cardID] : cards) {
      if (location.diskID != source.id) continue;
      // Card paths equal row paths up to canonical equivalence; both usual forms are tried.
      for (const std::string& path : {location.path, text::nfc(location.path), text::nfd(location.path)}) {
        if (auto p = index.position(path)) cardAt.emplace(*p, cardID);
      }
    }
    if (!cardAt.empty()) {
      cardRows = PositionSet(index.size());
      for (const auto& [p, cardID] : cardAt) cardRows.insert(p);
    }
    if (query.path && !query.path->empty()) {
      scope = *query.path;
      if (auto p = index.position(*scope)) scopePosition = *p;
      inScope.assign(index.size(), 0);
    }
  }

  /// The row's path begins with the scope and "/". A row's parent row has the row's parent path,
  /// so the answer of the parent decides; a row without a parent row is tested on its path.
  bool isInScope(Position p) const {
    Position at = p;
    std::vector<Position> pending;
    bool inside = false;
    while (true) {
      std::uint8_t state = inScope[at];
      if (state != 0) {
        inside = state == 1;
        break;
      }
      Position parent = index.parent(at);
      if (parent == Index::none) {
        std::string path = index.path(at);
        inside = path.size() > scope->size() && path.starts_with(*scope) &&
                 path[scope->size()] == '/';
        inScope[at] = inside ? 1 : 2;
        break;
      }
      if (parent == scopePosition) {
        inside = true;
        inScope[at] = 1;
        break;
      }
      pending.push_back(at);
      at = parent;
    }
    for (Position q : pending) inScope[q] = inside ? 1 : 2;
    return inside;
  }

  /// Rows match only where their folded names hold a name piece.
  bool namesDecide() const { return !terms.empty() && !everyTermInDisk; }
  /// One term without "/" that the disk name does not hold: a row whose folded own text holds
  /// it and is its whole folded name (no "/" in it) matches the text without further tests, as
  /// its name is the last component of its path.
  bool oneNameTerm() const {
    return terms.size() == 1 && !termInDisk[0] && lastPieces[0].size() == terms[0].size();
  }

  bool hasCard(Position p) const { return cardRows.contains(p); }

  /// Every test but the text.
  bool passesFields(Position p) const {
    if (query.hideService == true && index.hidden(p)) return false;
    EntryKind kind = index.kind(p);
    if (query.entries) {
      bool folder = kind == EntryKind::folder;
      if ((*query.entries == Query::Entries::folders) != folder) return false;
    }
    if (query.kind && kind != *query.kind) return false;
    if (query.minBytes && index.bytes(p) < *query.minBytes) return false;
    if (scope && !isInScope(p)) return false;
    if (query.cards == Query::Cards::withCard && !hasCard(p)) return false;
    if (query.cards == Query::Cards::withoutCard && hasCard(p)) return false;
    return true;
  }

  /// Every term is in the disk name or the folded path, and some last piece in the folded name.
  bool matchesText(Position p) const {
    if (terms.empty()) return true;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (!termInDisk[i] && !index.searchPathContains(p, terms[i])) return false;
    }
    if (everyTermInDisk) return true;
    std::string_view name = index.searchName(p);
    for (auto piece : lastPieces) {
      if (contains(name, piece)) return true;
    }
    return false;
  }
};

/// What the scan of a range of one source's rows gives: the matching rows in row order and how
/// many of them could become cards.
struct Found {
  std::vector<Position> rows;
  std::int64_t eligible = 0;
};

/// The sets of one source that the scan fills: the matched rows, and the matched rows with
/// their ancestor folders up to the scope. Ranges of whole words are each scanned by one
/// thread, which alone writes `direct` there; the ancestor walks of all threads meet in
/// `visible`, written atomically.
struct SourceSets {
  std::vector<std::uint64_t> direct;
  std::vector<std::uint64_t> visible;
  /// The walk up stops below this row (the scope's row), or at the top.
  Position scopeRow = Index::none;
};

/// Records a match: its direct bit, its eligibility and its ancestors up to the scope. Every
/// row that a walk adds to `visible` is walked up from by the thread that added it, so the set
/// is the same in whatever order threads add rows.
void record(const SourcePlan& plan, SourceSets& sets, Position row, Found& out) {
  const Index& index = plan.index;
  out.rows.push_back(row);
  sets.direct[row / 64] |= std::uint64_t{1} << (row % 64);
  EntryKind kind = index.kind(row);
  if (!plan.hasCard(row) && kind != EntryKind::link && kind != EntryKind::other) ++out.eligible;
  auto add = [&](Position at) {
    const std::uint64_t bit = std::uint64_t{1} << (at % 64);
    return (std::atomic_ref<std::uint64_t>(sets.visible[at / 64]).fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
  };
  if (!add(row)) return;
  for (Position at = index.parent(row); at != Index::none && at != sets.scopeRow && add(at);
       at = index.parent(at)) {
  }
}

void markNamed(const Index& index, Position base, Position begin, Position end,
               std::string_view needle, std::vector<std::uint8_t>& marks, std::size_t& checks,
               const std::stop_token& stop);

/// Tests the rows [begin, end) of one source in order.
void scanRange(const SourcePlan& plan, SourceSets& sets, Position begin, Position end, Found& out,
               const std::stop_token& stop) {
  const Index& index = plan.index;
  const bool emptyPiece = std::any_of(plan.namePieces.begin(), plan.namePieces.end(),
                                      [](std::string_view piece) { return piece.empty(); });
  if (!plan.namesDecide() || emptyPiece) {
    for (Position p = begin; p < end; ++p) {
      if ((p & 1023) == 0) checkCancellation(stop);
      if (plan.passesFields(p) && plan.matchesText(p)) record(plan, sets, p, out);
    }
    return;
  }
  // Only rows whose folded names hold a name piece can match. A row's folded name ends its
  // folded own text, so one substring scan per piece over the contiguous folded own texts finds
  // them, leaving out the blocks of rows that cannot hold it; rows whose names lie elsewhere
  // are tested as they are.
  std::vector<std::uint8_t> marks(end - begin, 0);
  std::size_t checks = 0;
  for (std::string_view needle : plan.namePieces) {
    for (Position from = begin; from < end;) {
      const std::size_t block = from / Index::blockRows;
      const Position to = static_cast<Position>(std::min<std::size_t>(end, (block + 1) * Index::blockRows));
      if (index.blockMayHold(block, needle)) {
        // Within a block that may hold it, the parts that cannot are left out too.
        for (Position partFrom = from; partFrom < to;) {
          const std::size_t part = partFrom / Index::partRows;
          const Position partTo = static_cast<Position>(std::min<std::size_t>(to, (part + 1) * Index::partRows));
          if (index.partMayHold(part, needle)) {
            markNamed(index, begin, partFrom, partTo, needle, marks, checks, stop);
          }
          partFrom = partTo;
        }
      }
      from = to;
    }
  }
  checkCancellation(stop);
  const bool oneNameTerm = plan.oneNameTerm();
  for (Position p = begin; p < end; ++p) {
    const bool marked = marks[p - begin] != 0;
    const bool lastComponent = index.searchNameIsLastComponent(p);
    if (!marked && lastComponent) continue;
    if ((++checks & 1023) == 0) checkCancellation(stop);
    if (!plan.passesFields(p)) continue;
    const bool named = oneNameTerm && marked && lastComponent &&
                       index.foldedOwn(p).find('/') == std::string_view::npos;
    if (named || plan.matchesText(p)) record(plan, sets, p, out);
  }
}

/// Marks the rows of [begin, end) whose folded own texts hold `needle` (not empty); `marks[0]`
/// stands for row `base`.
void markNamed(const Index& index, Position base, Position begin, Position end,
               std::string_view needle, std::vector<std::uint8_t>& marks, std::size_t& checks,
               const std::stop_token& stop) {
  std::string_view text = index.foldedText();
  std::size_t at = index.foldedOffset(begin);
  std::size_t stopAt = end < index.size() ? index.foldedOffset(end) : text.size();
  Position row = begin;
  while (at < stopAt) {
    if ((++checks & 255) == 0) checkCancellation(stop);
    const char* hit = find(text.data() + at, stopAt - at, needle);
    if (hit == nullptr) break;
    std::size_t offset = static_cast<std::size_t>(hit - text.data());
    // Hits come in row order: look for the row from the last one. No needle holds a NUL, so a
    // hit lies within one row's text.
    row = index.rowAtFoldedOffset(offset, row);
    marks[row - base] = 1;
    // Go on after this row: its NUL ends it.
    at = row + 1 < index.size() ? index.foldedOffset(row + 1) : stopAt;
  }
}

/// Tests every row of every source, filling `sets`; the matches of each source in row order.
/// Rows go out in chunks that idle threads take in turn, so a thread that the system holds back
/// delays only its own chunk; the result is the same as a single thread's.
std::vector<Found> scanSources(const std::vector<SourcePlan>& plans, std::vector<SourceSets>& sets,
                               const std::stop_token& stop) {
  constexpr std::size_t chunkRows = Index::blockRows;
  static_assert(chunkRows % 64 == 0, "a chunk writes whole words of the direct sets");
  constexpr std::size_t rowsPerThread = 60'000;
  struct Chunk {
    std::uint32_t source;
    Position begin, end;
    Found found;
    std::exception_ptr error;
  };
  std::vector<Chunk> chunks;
  std::size_t totalRows = 0;
  for (std::uint32_t s = 0; s < plans.size(); ++s) {
    const std::size_t rows = plans[s].index.size();
    totalRows += rows;
    // The scope answers are shared between the rows of a source: one chunk then.
    const std::size_t step = plans[s].scope ? std::max<std::size_t>(rows, 1) : chunkRows;
    for (std::size_t begin = 0; begin < rows; begin += step) {
      chunks.push_back({s, static_cast<Position>(begin),
                        static_cast<Position>(std::min(rows, begin + step)), {}, {}});
    }
  }
  std::atomic<std::size_t> next = 0;
  auto work = [&](std::size_t, std::size_t) {
    for (std::size_t c; (c = next.fetch_add(1)) < chunks.size();) {
      Chunk& chunk = chunks[c];
      try {
        scanRange(plans[chunk.source], sets[chunk.source], chunk.begin, chunk.end, chunk.found, stop);
      } catch (...) {
        chunk.error = std::current_exception();
      }
    }
  };
  std::size_t threads = std::min<std::size_t>(chunks.size(), std::max<std::size_t>(totalRows / rowsPerThread, 1));
  parallelRanges(threads, 1, work);
  std::vector<Found> found(plans.size());
  for (auto& chunk : chunks) {
    if (chunk.error) std::rethrow_exception(chunk.error);
    Found& all = found[chunk.source];
    all.eligible += chunk.found.eligible;
    if (all.rows.empty()) {
      all.rows = std::move(chunk.found.rows);
    } else {
      all.rows.insert(all.rows.end(), chunk.found.rows.begin(), chunk.found.rows.end());
    }
  }
  return found;
}

/// Sorts `keys` (a rank in the high half, the item's index in the low half, indexes ascending)
/// by rank, equal ranks in index order: a stable radix sort of the rank bits, eleven at a time,
/// which gives what sorting the whole keys gives. Each pass counts and then moves the keys of
/// contiguous parts on threads of their own, every part's keys of a digit placed after those of
/// the parts before it, so the passes stay stable. Checks for cancellation between passes.
void sortKeys(std::vector<std::uint64_t>& keys, const std::stop_token& stop) {
  constexpr unsigned digitBits = 11;
  constexpr std::size_t digits = std::size_t{1} << digitBits;
  constexpr std::size_t perThread = 65'536;
  const std::size_t n = keys.size();
  const std::size_t parts = parallelParts(n, perThread);
  std::vector<std::uint64_t> highestOf(parts, 0);
  parallelRanges(n, perThread, [&](std::size_t part, std::size_t begin, std::size_t end) {
    std::uint64_t highest = 0;
    for (std::size_t i = begin; i < end; ++i) highest = std::max(highest, keys[i] >> 32);
    highestOf[part] = highest;
  });
  const std::uint64_t highest = *std::max_element(highestOf.begin(), highestOf.end());
  auto buffer = std::make_unique_for_overwrite<std::uint64_t[]>(n);
  std::uint64_t* from = keys.data();
  std::uint64_t* to = buffer.get();
  // at[part * digits + digit]: the part's count of the digit, then where its next key goes.
  std::vector<std::size_t> at(parts * digits);
  for (unsigned shift = 32; shift < 64 && (highest >> (shift - 32)) != 0; shift += digitBits) {
    checkCancellation(stop);
    std::fill(at.begin(), at.end(), 0);
    parallelRanges(n, perThread, [&](std::size_t part, std::size_t begin, std::size_t end) {
      std::size_t* counts = at.data() + part * digits;
      for (std::size_t i = begin; i < end; ++i) ++counts[(from[i] >> shift) & (digits - 1)];
    });
    std::size_t next = 0;
    for (std::size_t d = 0; d < digits; ++d) {
      for (std::size_t part = 0; part < parts; ++part) {
        std::size_t count = at[part * digits + d];
        at[part * digits + d] = next;
        next += count;
      }
    }
    parallelRanges(n, perThread, [&](std::size_t part, std::size_t begin, std::size_t end) {
      std::size_t* places = at.data() + part * digits;
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint64_t key = from[i];
        to[places[(key >> shift) & (digits - 1)]++] = key;
      }
    });
    std::swap(from, to);
  }
  if (from != keys.data()) {
    parallelRanges(n, perThread, [&](std::size_t begin, std::size_t end) {
      std::copy(from + begin, from + end, keys.data() + begin);
    });
  }
  checkCancellation(stop);
}

/// The order of the matches by name, as their indexes in found order (source position, then row
/// position): by the rank of the name, equal ranks in found order. `found` holds the matches of
/// each source in row order. The matches of one source use its own name ranks; those of several
/// use a ranking over the indexes of `everyIndex`, which covers every source.
std::vector<std::uint64_t> orderByName(const std::vector<Found>& found,
                                       const std::vector<std::size_t>& starts,
                                       const std::vector<Source>& sources,
                                       const std::vector<Index>& everyIndex,
                                       const std::stop_token& stop) {
  const std::size_t total = starts.back();
  if (total > 0xFFFF'FFFFu) throw std::length_error("too many matches to sort");
  std::size_t withMatches = 0;
  for (const auto& list : found) withMatches += list.rows.empty() ? 0 : 1;
  std::shared_ptr<const NameRanking> ranking;
  std::vector<const std::vector<std::uint32_t>*> tables(sources.size(), nullptr);
  if (withMatches > 1) {
    std::vector<const Index*> indexes;
    for (const Index& index : everyIndex) indexes.push_back(&index);
    ranking = NameRanking::covering(indexes, stop);
    for (std::size_t s = 0; s < sources.size(); ++s) tables[s] = ranking->ranks(sources[s].index);
  }
  std::vector<std::uint64_t> keys(total);
  for (std::size_t s = 0; s < found.size(); ++s) {
    const Index& index = sources[s].index;
    const std::vector<std::uint32_t>* table = tables[s];
    const Position* list = found[s].rows.data();
    const std::size_t base = starts[s];
    parallelRanges(found[s].rows.size(), 50'000, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        std::uint32_t rank = index.nameRank(list[k]);
        if (table != nullptr) rank = (*table)[rank];
        keys[base + k] = std::uint64_t{rank} << 32 | (base + k);
      }
    });
  }
  sortKeys(keys, stop);
  return keys;
}

template <class Key>
void sortDescending(std::vector<Results::Match>& matches, const std::stop_token& stop, Key key) {
  struct Keyed {
    decltype(key(matches[0])) value;
    std::uint32_t index;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(matches.size());
  for (std::uint32_t i = 0; i < matches.size(); ++i) keyed.push_back({key(matches[i]), i});
  // Matches are in found order, which is position order: ties keep it through the index.
  std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    checkCancellation(stop);
    if (a.value != b.value) return a.value > b.value;
    return a.index < b.index;
  });
  std::vector<Results::Match> sorted;
  sorted.reserve(matches.size());
  for (const auto& k : keyed) sorted.push_back(std::move(matches[k.index]));
  matches = std::move(sorted);
}

}  // namespace

std::vector<std::string> searchTerms(std::string_view text) {
  std::vector<std::string> terms;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = text::nextCodePoint(text, i);
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
      if (!current.empty()) terms.push_back(text::fold(current));
      current.clear();
    } else {
      current.append(text.substr(start, i - start));
    }
  }
  if (!current.empty()) terms.push_back(text::fold(current));
  return terms;
}

Results search(const Query& query, std::vector<Source> sources, const CardMap& cards,
               std::stop_token stop) {
  Results results;
  results.id = Uuid::random();
  results.query = query;
  results.cards = cards;

  // A ranking of names over every source serves later searches over fewer of them too.
  std::vector<Index> everyIndex;
  if (query.order == Query::Order::name) {
    for (const auto& source : sources) everyIndex.push_back(source.index);
  }
  for (auto& source : sources) {
    if (query.disk && *query.disk != source.id) continue;
    if (query.online && *query.online != source.online) continue;
    results.sources.push_back(std::move(source));
  }
  std::stable_sort(results.sources.begin(), results.sources.end(),
                   [](const Source& a, const Source& b) {
                     int c = text::compareLocalized(a.name, b.name);
                     if (c != 0) return c < 0;
                     return a.id < b.id;  // byte order is the order of the upper-case texts
                   });

  std::vector<std::string> terms = searchTerms(query.text);
  std::vector<SourcePlan> plans;
  plans.reserve(results.sources.size());
  for (const Source& source : results.sources) plans.emplace_back(query, source, terms, cards);
  // The plans' card tables go to the results after the scan.
  // The matched rows and their ancestors are marked while the rows are scanned.
  const std::size_t sourceCount = results.sources.size();
  std::vector<SourceSets> sets(sourceCount);
  for (std::size_t s = 0; s < sourceCount; ++s) {
    const Index& index = results.sources[s].index;
    sets[s].direct.assign((index.size() + 63) / 64, 0);
    sets[s].visible.assign((index.size() + 63) / 64, 0);
    // A parent path equal to the scope ends the walk up; a parent path that is no row ends it
    // too.
    if (query.path) {
      if (auto p = index.position(*query.path)) sets[s].scopeRow = *p;
    }
  }
  std::vector<Found> found = scanSources(plans, sets, stop);
  std::size_t foundTotal = 0;
  std::vector<std::size_t> starts{0};
  results.direct.resize(sourceCount);
  results.visible.resize(sourceCount);
  for (std::size_t s = 0; s < sourceCount; ++s) {
    foundTotal += found[s].rows.size();
    results.eligible += found[s].eligible;
    starts.push_back(starts.back() + found[s].rows.size());
    // A source without matches keeps empty sets.
    if (found[s].rows.empty()) continue;
    results.direct[s] = PositionSet::fromWords(std::move(sets[s].direct));
    results.visible[s] = PositionSet::fromWords(std::move(sets[s].visible));
  }
  results.sourceCards.resize(sourceCount);
  for (std::size_t s = 0; s < sourceCount; ++s) {
    results.sourceCards[s].rows = std::move(plans[s].cardRows);
    results.sourceCards[s].ids = std::move(plans[s].cardAt);
  }
  auto matchAt = [](std::uint32_t s, Position row) { return Results::Match{s, row}; };
  if (query.order == Query::Order::name) {
    // The matches go straight to their places in name order.
    std::vector<std::uint64_t> order = orderByName(found, starts, results.sources, everyIndex, stop);
    results.matches.resize(foundTotal);
    parallelRanges(foundTotal, 50'000, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const std::size_t at = order[i] & 0xFFFF'FFFFu;
        const auto s = static_cast<std::uint32_t>(
            std::upper_bound(starts.begin(), starts.end(), at) - starts.begin() - 1);
        results.matches[i] = matchAt(s, found[s].rows[at - starts[s]]);
      }
    });
  } else {
    results.matches.reserve(foundTotal);
    for (std::uint32_t s = 0; s < sourceCount; ++s) {
      for (Position row : found[s].rows) results.matches.push_back(matchAt(s, row));
    }
  }

  switch (query.order) {
    case Query::Order::path:
    case Query::Order::name:
      break;
    case Query::Order::size:
      sortDescending(results.matches, stop, [&](const Results::Match& m) {
        return results.sources[m.disk].index.bytes(m.file);
      });
      break;
    case Query::Order::modified:
      sortDescending(results.matches, stop, [&](const Results::Match& m) {
        return results.sources[m.disk].index.modified(m.file).secondsSince2001;
      });
      break;
  }
  checkCancellation(stop);
  return results;
}

}  // namespace brisek::FileCatalog
