// The catalogue search: one pass of cheap field tests and a substring scan over each source's
// folded text, the ancestor walk, and the result order.

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "BrisekCore/Catalog/FileCatalogResults.h"
#include "BrisekCore/Support/Cancellation.h"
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

bool contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

/// What one source needs to test its rows, made once per source.
struct SourcePlan {
  const Query& query;
  const Index& index;
  const std::vector<std::string>& terms;
  std::vector<std::string_view> lastPieces;
  std::vector<bool> termInDisk;
  bool everyTermInDisk = true;
  /// A term that the disk name lacks: every match holds it in its folded path.
  std::optional<std::string_view> driver;
  std::unordered_map<Position, Uuid> cardAt;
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
        if (!inDisk) {
          everyTermInDisk = false;
          if (!driver && !term.empty()) driver = term;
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

  /// The row passes every test; its card, when it has one, goes to `card`.
  bool matches(Position p, std::optional<Uuid>& card) const {
    if (query.hideService == true && index.hidden(p)) return false;
    EntryKind kind = index.kind(p);
    if (query.entries) {
      bool folder = kind == EntryKind::folder;
      if ((*query.entries == Query::Entries::folders) != folder) return false;
    }
    if (query.kind && kind != *query.kind) return false;
    if (query.minBytes && index.bytes(p) < *query.minBytes) return false;
    if (scope && !isInScope(p)) return false;
    if (!terms.empty()) {
      std::string_view path = index.searchPath(p);
      for (std::size_t i = 0; i < terms.size(); ++i) {
        if (!termInDisk[i] && !contains(path, terms[i])) return false;
      }
      if (!everyTermInDisk) {
        std::string_view name = index.searchName(p);
        bool named = false;
        for (auto piece : lastPieces) {
          if (contains(name, piece)) {
            named = true;
            break;
          }
        }
        if (!named) return false;
      }
    }
    card.reset();
    if (!cardAt.empty()) {
      if (auto it = cardAt.find(p); it != cardAt.end()) card = it->second;
    }
    if (query.cards == Query::Cards::withCard && !card) return false;
    if (query.cards == Query::Cards::withoutCard && card) return false;
    return true;
  }
};

struct Found {
  Position row;
  std::optional<Uuid> card;
};

/// Tests the rows [begin, end) of one source in order.
void scanRange(const SourcePlan& plan, Position begin, Position end, std::vector<Found>& out,
               const std::stop_token& stop) {
  const Index& index = plan.index;
  std::optional<Uuid> card;
  if (!plan.driver) {
    for (Position p = begin; p < end; ++p) {
      if ((p & 1023) == 0) checkCancellation(stop);
      if (plan.matches(p, card)) out.push_back({p, card});
    }
    return;
  }
  // Only rows whose folded path holds the driver term can match: find them with one substring
  // scan over the contiguous folded text.
  std::string_view text = index.searchText();
  std::string_view needle = *plan.driver;
  std::size_t at = index.searchTextOffset(begin);
  std::size_t stopAt = end < index.size() ? index.searchTextOffset(end) : text.size();
  std::size_t checks = 0;
  while (at < stopAt) {
    if ((++checks & 255) == 0) checkCancellation(stop);
    const void* hit = ::memmem(text.data() + at, stopAt - at, needle.data(), needle.size());
    if (hit == nullptr) break;
    std::size_t offset = static_cast<const char*>(hit) - text.data();
    Position p = index.rowAtSearchOffset(offset);
    std::size_t rowEnd = index.searchTextOffset(p) + index.searchPath(p).size();
    if (offset + needle.size() <= rowEnd) {
      if (plan.matches(p, card)) out.push_back({p, card});
    }
    // Go on after this row: its NUL ends it.
    at = rowEnd + 1;
    if (p + 1 < index.size()) at = std::max(at, index.searchTextOffset(p + 1));
  }
  checkCancellation(stop);
}

std::vector<Found> scanSource(const SourcePlan& plan, const std::stop_token& stop) {
  const std::size_t rows = plan.index.size();
  constexpr std::size_t rowsPerThread = 60'000;
  unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  std::size_t threads = std::min<std::size_t>(hardware, rows / rowsPerThread);
  // The scope answers are shared between threads; keep them to one thread.
  if (plan.scope) threads = 1;
  std::vector<Found> found;
  if (threads <= 1) {
    scanRange(plan, 0, static_cast<Position>(rows), found, stop);
    return found;
  }
  std::vector<std::vector<Found>> parts(threads);
  std::vector<std::exception_ptr> errors(threads);
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    auto begin = static_cast<Position>(rows * t / threads);
    auto end = static_cast<Position>(rows * (t + 1) / threads);
    workers.emplace_back([&, t, begin, end] {
      try {
        scanRange(plan, begin, end, parts[t], stop);
      } catch (...) {
        errors[t] = std::current_exception();
      }
    });
  }
  for (auto& worker : workers) worker.join();
  for (auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  found.reserve(total);
  for (auto& part : parts) found.insert(found.end(), part.begin(), part.end());
  return found;
}

/// Sorts the matches of one source segment by name rank, ties by row; then merges the sorted
/// segments of all sources by name, ties by source position.
void sortByName(std::vector<Results::Match>& matches, const std::vector<Source>& sources,
                const std::stop_token& stop) {
  std::vector<std::pair<std::size_t, std::size_t>> segments;
  for (std::size_t i = 0; i < matches.size();) {
    std::size_t j = i;
    while (j < matches.size() && matches[j].disk == matches[i].disk) ++j;
    segments.emplace_back(i, j);
    i = j;
  }
  std::vector<std::exception_ptr> errors(segments.size());
  std::vector<std::thread> workers;
  auto sortSegment = [&](std::size_t s) {
    try {
      auto [begin, end] = segments[s];
      const Index& index = sources[matches[begin].disk].index;
      std::vector<std::uint64_t> keys(end - begin);
      for (std::size_t i = begin; i < end; ++i) {
        keys[i - begin] = std::uint64_t{index.nameRank(matches[i].file)} << 32 | (i - begin);
      }
      std::sort(keys.begin(), keys.end(), [&](std::uint64_t a, std::uint64_t b) {
        checkCancellation(stop);
        return a < b;
      });
      std::vector<Results::Match> sorted;
      sorted.reserve(end - begin);
      for (auto key : keys) sorted.push_back(std::move(matches[begin + (key & 0xFFFF'FFFFu)]));
      std::move(sorted.begin(), sorted.end(), matches.begin() + begin);
    } catch (...) {
      errors[s] = std::current_exception();
    }
  };
  if (segments.size() == 1) {
    sortSegment(0);
  } else {
    for (std::size_t s = 0; s < segments.size(); ++s) workers.emplace_back(sortSegment, s);
    for (auto& worker : workers) worker.join();
  }
  for (auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  if (segments.size() <= 1) return;

  // Merge: the smallest head wins; names of different disks compare by their key prefixes and,
  // when those agree, by the localized comparison; equal names keep the earlier source.
  auto before = [&](const Results::Match& a, const Results::Match& b) {
    checkCancellation(stop);
    const Index& ia = sources[a.disk].index;
    const Index& ib = sources[b.disk].index;
    std::uint64_t pa = ia.nameKeyPrefix(a.file), pb = ib.nameKeyPrefix(b.file);
    if (pa != pb) return pa < pb;
    int c = text::compareLocalized(ia.name(a.file), ib.name(b.file));
    if (c != 0) return c < 0;
    return a.disk < b.disk;
  };
  std::vector<std::size_t> heads;
  for (auto [begin, end] : segments) heads.push_back(begin);
  std::vector<Results::Match> merged;
  merged.reserve(matches.size());
  while (true) {
    std::size_t best = segments.size();
    for (std::size_t s = 0; s < segments.size(); ++s) {
      if (heads[s] == segments[s].second) continue;
      if (best == segments.size() || before(matches[heads[s]], matches[heads[best]])) best = s;
    }
    if (best == segments.size()) break;
    // Take the run of the winning segment that still precedes every other head.
    merged.push_back(std::move(matches[heads[best]++]));
  }
  matches = std::move(merged);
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
  for (std::uint32_t s = 0; s < results.sources.size(); ++s) {
    const Source& source = results.sources[s];
    const Index& index = source.index;
    results.direct.emplace_back(index.size());
    results.visible.emplace_back(index.size());
    SourcePlan plan(query, source, terms, cards);
    std::vector<Found> found = scanSource(plan, stop);

    PositionSet& direct = results.direct.back();
    PositionSet& visible = results.visible.back();
    // A parent path equal to the scope ends the walk up; a parent path that is no row ends it too.
    Position scopeRow = Index::none;
    if (query.path) {
      if (auto p = index.position(*query.path)) scopeRow = *p;
    }
    results.matches.reserve(results.matches.size() + found.size());
    for (const auto& [row, card] : found) {
      results.matches.push_back({s, row, card});
      direct.insert(row);
      Position at = row;
      while (visible.insert(at)) {
        Position parent = index.parent(at);
        if (parent == Index::none || parent == scopeRow) break;
        at = parent;
      }
      if (!card) {
        EntryKind kind = index.kind(row);
        if (kind != EntryKind::link && kind != EntryKind::other) ++results.eligible;
      }
    }
  }

  switch (query.order) {
    case Query::Order::path:
      break;
    case Query::Order::name:
      sortByName(results.matches, results.sources, stop);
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
