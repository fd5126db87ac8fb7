#pragma once

// A catalogue search over the indexes of several disks, its results, and the pages, roots,
// branches and selections that the results serve.

#include <bit>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "BrisekCore/Catalog/FileCatalogIndex.h"
#include "BrisekCore/Catalog/FileCatalogQuery.h"
#include "BrisekCore/Catalog/FileCatalogRecords.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Uuid.h"

namespace brisek::FileCatalog {

/// The location of every card source to the card's id.
using CardMap = std::unordered_map<Location, Uuid>;

/// A set of row positions of one index, as a bit per row.
class PositionSet {
 public:
  PositionSet() = default;
  explicit PositionSet(std::size_t rows) : words_((rows + 63) / 64, 0) {}

  bool contains(std::size_t position) const {
    std::size_t word = position / 64;
    return word < words_.size() && (words_[word] >> (position % 64) & 1u) != 0;
  }
  /// Inserts; false when the position was there already.
  bool insert(std::size_t position) {
    std::uint64_t bit = std::uint64_t{1} << (position % 64);
    std::uint64_t& word = words_[position / 64];
    if (word & bit) return false;
    word |= bit;
    ++count_;
    return true;
  }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  /// The set whose bits are `words` (position p is bit p % 64 of word p / 64).
  static PositionSet fromWords(std::vector<std::uint64_t> words) {
    PositionSet set;
    for (std::uint64_t word : words) set.count_ += static_cast<std::size_t>(std::popcount(word));
    set.words_ = std::move(words);
    return set;
  }

 private:
  std::vector<std::uint64_t> words_;
  std::size_t count_ = 0;
};

/// One file or folder of a page or a branch.
struct Row {
  Uuid diskID;
  File file;
  std::optional<Uuid> cardID;
  /// The entry matched the query itself.
  bool direct = false;
  /// The disk's index lists at least one child under the entry's path.
  bool expandable = false;

  BRISEK_JSON_FIELDS(Row, diskID, file, cardID, direct, expandable)
};

/// One page of search matches.
struct Page {
  Uuid id;
  std::int64_t offset = 0;
  std::int64_t total = 0;
  std::int64_t eligible = 0;
  std::vector<Row> rows;

  BRISEK_JSON_FIELDS(Page, id, offset, total, eligible, rows)
};

/// One disk root of the result tree.
struct Root {
  Uuid diskID;
  std::string path;
  std::optional<Date> date;

  BRISEK_JSON_FIELDS(Root, diskID, path, date)
};

/// One page of a folder's children.
struct Branch {
  std::int64_t offset = 0;
  std::int64_t total = 0;
  bool browsing = false;
  std::vector<Row> rows;

  BRISEK_JSON_FIELDS(Branch, offset, total, browsing, rows)
};

/// What one search found. Made whole by `search` and never changed: every member may be called
/// from any thread, several at once. It holds its sources (and so their indexes) by value, so
/// its positions stay valid for as long as it lives.
struct Results {
  /// Eight bytes, as a broad search keeps millions of them; the card of its row is
  /// `cardID(match)`.
  struct Match {
    /// Position of the source in `sources`.
    std::uint32_t disk = 0;
    /// Position of the row in that source's index.
    Index::Position file = 0;
  };
  /// The rows of one source that have a card, and their cards.
  struct SourceCards {
    PositionSet rows;
    std::unordered_map<Index::Position, Uuid> ids;
  };

  Uuid id;
  std::vector<Source> sources;
  std::vector<Match> matches;
  std::int64_t eligible = 0;
  Query query;
  CardMap cards;
  /// Per source: the rows that matched.
  std::vector<PositionSet> direct;
  /// Per source: the rows that matched and their ancestor folders up to the scope.
  std::vector<PositionSet> visible;
  /// Per source: the rows with a card (from `cards`).
  std::vector<SourceCards> sourceCards;

  /// The card of the match's row, if it has one.
  std::optional<Uuid> cardID(const Match& match) const {
    if (match.disk >= sourceCards.size()) return std::nullopt;
    const SourceCards& cards = sourceCards[match.disk];
    if (!cards.rows.contains(match.file)) return std::nullopt;
    return cards.ids.at(match.file);
  }

  /// The disk roots of the result tree, in source order. Never fails.
  std::vector<Root> roots() const;
  /// Matches from `offset` (clamped to the start of the last page), at most `limit` (at least
  /// one) of them. Never fails.
  Page page(std::int64_t offset, std::int64_t limit) const;
  /// A window of the children of `folder` in the result tree: the visible children, or every
  /// child in browsing mode. Throws `BrisekError::missingItem()` for a disk that is not among the
  /// sources and `CancellationError`.
  Branch branch(const Location& folder, std::int64_t offset, std::int64_t limit, bool browsing,
                std::stop_token stop = {}) const;
  /// The child folders of `folder` that have no card, as `branch` lists them. Throws as
  /// `branch`.
  std::vector<Location> folders(const Location& folder, std::stop_token stop = {}) const;
  /// Every match without a card that can become a card, less `excluded`. Throws
  /// `CancellationError`.
  std::unordered_set<Location> selection(const std::unordered_set<Location>& excluded,
                                         std::stop_token stop = {}) const;
};

/// Runs `query` over `sources` (in any order) with the card locations of the library. Pure: it
/// reads only its arguments (an order by name over several sources keeps the `NameRanking` of
/// all their indexes for later searches, which changes no result). Large sources are scanned on
/// several threads; the results are the same as a single thread's. Throws only
/// `CancellationError` when `stop` is requested.
Results search(const Query& query, std::vector<Source> sources, const CardMap& cards,
               std::stop_token stop = {});

/// The search terms of a text: split at Unicode white space, empty pieces dropped, each folded.
std::vector<std::string> searchTerms(std::string_view text);

}  // namespace brisek::FileCatalog
