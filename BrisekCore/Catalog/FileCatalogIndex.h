#pragma once

// The search index of one disk snapshot and the disk that takes part in a search.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "BrisekCore/Catalog/FileCatalogRecords.h"
#include "BrisekCore/Support/Date.h"
#include "BrisekCore/Support/Uuid.h"
#include "BrisekCore/Volumes/EntryKind.h"

namespace brisek {

class Snapshot;

namespace FileCatalog {

/// The rows of one disk snapshot in a fixed order, with the path of each row to its position
/// (`position`), each parent path to the positions of its children (`children`) and the
/// snapshot's date.
///
/// A catalogue spans millions of rows, so the rows are not kept as `File` values: each row keeps
/// its own path component (its path is the parent row's path, "/", and that component) and that
/// component folded (its folded path is the parent's folded path, "/", and that), the folded
/// components in one contiguous text that searches scan, and its name and folded name as views
/// into those. `file(position)` makes the `File` value of a row when one is needed (a page, a
/// JSON reply). The parent path of a row is the text of its path before the last "/", "" for a
/// top-level row; the volume root is never a row, and the children of "" are the top-level rows.
/// When two rows share a path, `position` names the later one and both stay children of their
/// parent.
///
/// Building also ranks the names in the localized standard order of the user's locale, so that a
/// search sorts its matches by name without comparing texts.
///
/// Built once on one thread, then never changed: any number of threads may read it at once.
/// Copies share the immutable storage.
class Index {
 public:
  using Position = std::uint32_t;
  static constexpr Position none = 0xFFFF'FFFFu;

  /// Collects rows in order; `finish` builds the index. One thread.
  class Builder {
   public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    void reserve(std::size_t rows, std::size_t textBytes);
    /// Appends a row whose search texts are folded here. `name` is normally the last component
    /// of `path`.
    void add(std::string_view path, std::string_view name, EntryKind kind, std::int64_t bytes,
             Date modified, std::int64_t fileCount, bool hidden, std::int64_t skipped);
    /// Appends a row with the search texts given.
    void add(const File& file);
    /// Throws `std::length_error` when the rows or their texts outgrow 32-bit positions.
    Index finish(std::optional<Date> date);

   private:
    struct Storage;
    void append(std::string_view path, std::string_view name, EntryKind kind, std::int64_t bytes,
                Date modified, std::int64_t fileCount, bool hidden, std::int64_t skipped,
                std::string_view searchName, std::string_view searchPath, bool foldHere);
    std::unique_ptr<Storage> storage_;
  };

  /// An empty index without a date.
  Index();
  /// The index of every entry of `snapshot` but the root, folders included, in the snapshot's
  /// walk order (a folder, then each child with its whole subtree, children in stored order;
  /// listed paths without an entry are left out), with the snapshot's date. Throws
  /// `CancellationError` when `stop` is requested.
  static Index of(const Snapshot& snapshot, std::stop_token stop = {});
  /// The index of `files`, in their order, with the search texts they carry; never fails.
  explicit Index(const std::vector<File>& files, std::optional<Date> date = std::nullopt);

  std::size_t size() const;
  bool empty() const { return size() == 0; }

  /// The row at `position` as a value (its path put together).
  File file(Position position) const;
  /// All rows as values, in order (tests and small indexes).
  std::vector<File> files() const;

  std::string path(Position position) const;
  /// Appends the row's path to `out`.
  void appendPath(Position position, std::string& out) const;
  std::string_view name(Position position) const;
  EntryKind kind(Position position) const;
  std::int64_t bytes(Position position) const;
  Date modified(Position position) const;
  std::int64_t fileCount(Position position) const;
  bool hidden(Position position) const;
  std::int64_t skipped(Position position) const;
  std::string_view searchName(Position position) const;
  /// The folded path, put together from the folded components.
  std::string searchPath(Position position) const;
  /// True when `searchPath(position)` holds `needle`; cheaper than putting the path together.
  bool searchPathContains(Position position, std::string_view needle) const;
  /// The row's part of `foldedText()`: its folded component, or its whole folded path for a row
  /// that continues no other row's.
  std::string_view foldedOwn(Position position) const;
  /// True when the row's folded name is the text after the last "/" of its folded path (or the
  /// whole of it), as it is unless the name was given apart from the path. The name then ends
  /// `foldedOwn(position)`.
  bool searchNameIsLastComponent(Position position) const;
  /// The position of the row at the parent path, or `none` when the parent path is "" or no row.
  Position parent(Position position) const;
  /// The row's last path component (the text after the last "/") when `parent` names a row;
  /// otherwise the whole path.
  std::string_view component(Position position) const;
  /// Position of the row in the localized standard order of names; rows whose names that order
  /// calls the same share a rank.
  std::uint32_t nameRank(Position position) const;

  /// The position of the row with this path (the later one when two share it).
  std::optional<Position> position(std::string_view path) const;
  /// The positions of the rows whose parent path is `path`, in row order; nothing when no row
  /// has that parent path (a file, an empty folder, an unknown path).
  std::optional<std::span<const Position>> children(std::string_view path) const;
  /// The children of the row at `position`'s path; empty when it has none.
  std::span<const Position> childrenOf(Position position) const;
  /// True when some row has the path of the row at `position` as its parent path.
  bool hasChildren(Position position) const;

  /// The rows' `foldedOwn` texts, in row order, each followed by a NUL byte: the text that a
  /// search scans for names.
  std::string_view foldedText() const;
  /// The offset of the row's folded own text in `foldedText()`.
  std::size_t foldedOffset(Position position) const;
  /// Asks the processor to bring the row at `position` into its cache, for a caller that reads
  /// rows in an order of its own and knows which it reads soon. Reads nothing.
  void prefetch(Position position) const;
  /// Rows of one block: the rows [block * blockRows, (block + 1) * blockRows).
  static constexpr Position blockRows = 32'768;
  /// False when no folded own text of the rows of block `block` holds `needle`, known because
  /// some two adjacent bytes of the needle follow each other nowhere in them. Cheap; true when
  /// unsure, and for needles that hold a "/".
  bool blockMayHold(std::size_t block, std::string_view needle) const;
  /// Rows of one part, a finer division of the blocks: the rows [part * partRows,
  /// (part + 1) * partRows).
  static constexpr Position partRows = 4'096;
  /// False when no folded own text of the rows of part `part` holds `needle`, known because
  /// some three adjacent bytes of the needle are marked nowhere in them (marks are hashed, so
  /// they only ever say "maybe"). Cheap; true when unsure, for needles of fewer than three bytes
  /// and for needles that hold a "/".
  bool partMayHold(std::size_t part, std::string_view needle) const;
  /// The row whose folded own text (or its terminating NUL) holds the byte at `offset`.
  Position rowAtFoldedOffset(std::size_t offset) const;
  /// The same for a row at or after `from`, found by galloping from there: cheap when a scan
  /// goes through the text in order.
  Position rowAtFoldedOffset(std::size_t offset, Position from) const;

  /// Bytes of memory the index holds, all storage included.
  std::size_t memoryBytes() const;

  std::optional<Date> date;

 private:
  friend class NameRanking;
  struct Storage;
  explicit Index(std::shared_ptr<const Storage> storage, std::optional<Date> date);
  std::shared_ptr<const Storage> storage_;
};

/// The names of several indexes in one localized standard order: each index's name ranks
/// (`Index::nameRank`) mapped to ranks over all of them, so that matches of different disks
/// compare as integers. Names that the localized comparison calls the same share a rank, on one
/// disk or on several.
///
/// Making one reads every name of every index, so the last one made is kept (without keeping its
/// indexes alive) and handed out again while it covers the indexes asked for. Immutable; any
/// number of threads may use it.
class NameRanking {
 public:
  /// A ranking that covers every index of `indexes`. Throws `CancellationError` when `stop` is
  /// requested; nothing is kept then.
  static std::shared_ptr<const NameRanking> covering(const std::vector<const Index*>& indexes,
                                                     std::stop_token stop = {});

  /// The rank over all covered indexes of each name rank of `index`, or null when `index` is not
  /// covered.
  const std::vector<std::uint32_t>* ranks(const Index& index) const;

 private:
  struct Covered {
    std::weak_ptr<const Index::Storage> storage;
    const Index::Storage* identity;
    std::vector<std::uint32_t> ranks;
  };
  bool covers(const Index& index) const;
  std::vector<Covered> covered_;
};

/// What a search needs of a library disk, which belongs to the layer above the catalogue.
template <class D>
concept DiskFacts = requires(const D& disk) {
  { disk.id } -> std::convertible_to<Uuid>;
  { disk.name } -> std::convertible_to<std::string>;
};

/// One disk taking part in a search: its id and name when the source was made, whether its
/// volume is mounted now (the caller decides) and its index. A plain value; copies share the
/// index storage.
struct Source {
  Uuid id;
  std::string name;
  bool online = false;
  Index index;

  Source() = default;
  Source(Uuid id, std::string name, bool online, Index index)
      : id(id), name(std::move(name)), online(online), index(std::move(index)) {}
  /// The source of a library disk (anything with its `id` and `name`); the index is built from
  /// `files`, without a date.
  template <DiskFacts D>
  Source(const D& disk, bool online, const std::vector<File>& files)
      : Source(disk.id, disk.name, online, Index(files)) {}
  template <DiskFacts D>
  Source(const D& disk, bool online, Index index)
      : Source(disk.id, disk.name, online, std::move(index)) {}

  std::size_t size() const { return index.size(); }
};

}  // namespace FileCatalog
}  // namespace brisek
