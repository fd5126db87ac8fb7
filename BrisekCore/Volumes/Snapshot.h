#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "BrisekCore/Support/Date.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Volumes/Entry.h"
#include "BrisekCore/Volumes/EntryPage.h"
#include "BrisekCore/Volumes/SnapshotChanges.h"

namespace brisek {

/// Hashing of strings that also answers look-ups by `std::string_view` without a copy.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

/// A set of relative paths, searchable by `std::string_view`.
using PathSet = std::unordered_set<std::string, PathHash, std::equal_to<>>;

/// The recorded tree of one folder, or of one file, on a volume at one moment.
///
/// Fields: `date`, `root` (the scanned folder or file; its path is relative to the volume
/// root), optional `changes`, the entries strictly below the root keyed by path, the children
/// lists of folders keyed by folder path, and optional `unreadablePaths`.
///
/// Each children list keeps the order its builder gave it (folders first, then by localized
/// name); readers never sort again. A children list may name a path that has no entry (a damaged
/// file): such a path is kept in the list and skipped by the queries that need an entry.
///
/// Memory: a whole volume may hold millions of entries, so the entries live in chunks of a
/// fixed size (growing never moves an entry, and never holds an old and a new copy of the store
/// at once) and are found through an open-addressing hash index on their paths (no second copy
/// of a path as a map key); a children list holds 4-byte references to entries, not path
/// strings.
///
/// Threads: a built snapshot is never changed; share it read-only as `SharedSnapshot`, and any
/// number of threads may query it at once without locks. Only the builder of a new snapshot
/// (the scanner, the merge, the decoder) calls the mutating members, on one thread. Pointers and
/// list views returned by a snapshot stay valid until the next mutating call.
///
/// Copies: a copy shares the chunks of entries and the blocks of lists with its original, and
/// either of them copies a chunk or a block before it first writes into it while shared; an entry
/// of a shared chunk that is replaced or changed by path is stored anew at the end instead, its
/// old place staying behind as a removed one. So a copy costs its look-up tables only, and the
/// builder of a copy never writes where readers of the original read.
class Snapshot {
 public:
  /// One item of a children list: the child's path and its entry (null when the path is not
  /// recorded).
  struct Child {
    std::string_view path;
    const Entry* entry = nullptr;
  };

  /// A read-only view of one children list, in stored order.
  class ChildList {
   public:
    ChildList() = default;
    std::size_t size() const { return items_ ? items_->size() : 0; }
    bool empty() const { return size() == 0; }
    Child operator[](std::size_t index) const;

    class Iterator {
     public:
      using value_type = Child;
      using difference_type = std::ptrdiff_t;
      Iterator() = default;
      Iterator(const ChildList* list, std::size_t index) : list_(list), index_(index) {}
      Child operator*() const { return (*list_)[index_]; }
      Iterator& operator++() {
        ++index_;
        return *this;
      }
      Iterator operator++(int) {
        Iterator old = *this;
        ++index_;
        return old;
      }
      friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

     private:
      const ChildList* list_ = nullptr;
      std::size_t index_ = 0;
    };
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, size()); }

   private:
    friend class Snapshot;
    ChildList(const Snapshot* owner, const std::vector<std::uint32_t>* items)
        : owner_(owner), items_(items) {}
    const Snapshot* owner_ = nullptr;
    const std::vector<std::uint32_t>* items_ = nullptr;
  };

  /// The answer to a request to show one path in the tree.
  struct Reveal {
    /// One folder level on the way down: the folder, its child on the way, and the page of the
    /// folder's visible children that holds that child.
    struct Branch {
      std::string path;
      std::string child;
      std::int64_t offset = 0;
      EntryPage page;

      friend bool operator==(const Branch&, const Branch&) = default;
      BRISEK_JSON_FIELDS(Branch, path, child, offset, page)
    };

    Entry entry;
    /// From the root's level down to the shown entry's parent.
    std::vector<Branch> branches;

    friend bool operator==(const Reveal&, const Reveal&) = default;
    BRISEK_JSON_FIELDS(Reveal, entry, branches)
  };

  Date date;
  Entry root;
  std::optional<SnapshotChanges> changes;
  /// The places below the root that the scan could not read; absent on single-file snapshots
  /// and on files that lack the key (the cautious rule of `confirmsAbsence` then applies).
  std::optional<PathSet> unreadablePaths;

  Snapshot() = default;
  Snapshot(Date date, Entry root) : date(date), root(std::move(root)) {}
  Snapshot(const Snapshot& other);
  Snapshot& operator=(const Snapshot& other);
  Snapshot(Snapshot&&) noexcept = default;
  Snapshot& operator=(Snapshot&&) noexcept = default;

  // ---- Entries ------------------------------------------------------------------------------

  /// The number of recorded entries strictly below the root (keys of `entries`).
  std::size_t storedEntryCount() const { return liveCount_; }
  /// Stored entries plus the root.
  std::size_t entryCount() const { return liveCount_ + 1; }

  /// The entry stored under `path` (never the root), or null.
  const Entry* find(std::string_view path) const;
  Entry* findMutable(std::string_view path);
  /// Stores `entry` under its own path, replacing an entry stored there; returns it in place.
  Entry& setEntry(Entry entry);
  /// Stores `entry` under `key` even when its own path differs (only the decoder of damaged
  /// files needs this).
  Entry& setEntry(std::string_view key, Entry entry);
  /// Removes the entry under `path`; false when there was none.
  bool removeEntry(std::string_view path);
  /// Room for `count` entries without growing.
  void reserveEntries(std::size_t count);

  // ---- Bulk building (the scanner) ----------------------------------------------------------

  /// Stores `entry` under its own path without consulting the index, and returns its store
  /// index (entries are numbered 0, 1, ... in the order they were first stored). The caller
  /// guarantees that no entry is stored under that path yet. Look-ups by path do not see such
  /// entries until `indexAppended` has run; every other mutating member runs it first.
  std::uint32_t appendEntry(Entry entry);
  /// Adds every entry stored by `appendEntry` to the index, in one pass. It touches only the
  /// index, so one other thread may meanwhile read and change the entries' other fields than
  /// their paths, and call `setChildIndices` with store indices.
  void indexAppended();
  /// The entry with store index `index` (below the number of entries ever stored, none of them
  /// removed).
  Entry& entryAt(std::uint32_t index) {
    entryChanged(index);
    return store_.mutableAt(index);
  }
  const Entry& entryAt(std::uint32_t index) const { return store_[index]; }
  /// Sets the children list of `folder` to the entries with the given store indices, in order.
  void setChildIndices(std::string_view folder, std::vector<std::uint32_t> indices);
  /// The same for the folder stored with index `folder`, which has no list yet; the index need
  /// not be built.
  void setChildIndices(std::uint32_t folder, std::vector<std::uint32_t> indices);

  /// Calls `visit(key, entry)` for every stored entry, in the order they were first stored.
  template <class Visit>
  void forEachEntry(Visit&& visit) const {
    for (std::size_t index = 0; index < store_.size(); ++index) {
      if (!removed_[index]) {
        visit(keyOf(static_cast<std::uint32_t>(index)), store_[static_cast<std::uint32_t>(index)]);
      }
    }
  }

  // ---- Children lists -----------------------------------------------------------------------

  /// The children list of `folder`, or none when the snapshot has no list for it (readers take
  /// that as an empty list).
  std::optional<ChildList> children(std::string_view folder) const;
  /// The list of `folder`, or an empty list.
  ChildList childrenOrEmpty(std::string_view folder) const;
  /// Sets the children list of `folder` (replacing one stored there) to `paths`, in order.
  void setChildren(std::string_view folder, const std::vector<std::string>& paths);
  void setChildren(std::string_view folder, const std::vector<std::string_view>& paths);
  /// Copies the list of `folder` from `other` (a snapshot of the same volume).
  void setChildren(std::string_view folder, const ChildList& list);
  bool removeChildren(std::string_view folder);
  std::size_t childrenListCount() const { return listCount_; }

  /// Calls `visit(folder, list)` for every children list, in the order they were first set.
  template <class Visit>
  void forEachChildren(Visit&& visit) const {
    for (const auto& list : lists_) {
      if (!list.removed) visit(folderOf(list), ChildList(this, &list.items));
    }
  }

  // ---- Queries (pure, any thread) -----------------------------------------------------------

  /// The root when `path` is the root's path, else the entry stored under it, else null.
  const Entry* entry(std::string_view path) const;

  /// True only when the snapshot proves that nothing was at `path`: the path lies inside the
  /// snapshot, has no entry, and no unreadable place covers it (or, without `unreadablePaths`,
  /// its nearest recorded ancestor skipped nothing).
  bool confirmsAbsence(std::string_view path) const;

  /// The folders whose whole content the given card paths already represent.
  PathSet coveredFolders(const PathSet& cardPaths, bool hideService) const;

  /// The children of `folder` that a tree shows: all of them when nothing is hidden, else the
  /// recorded ones that are neither in `hiddenFolders` nor (with `hideService`) hidden, plus
  /// `including` wherever it is listed.
  std::vector<Child> visibleChildren(std::string_view folder, bool hideService,
                                     const PathSet& hiddenFolders,
                                     std::optional<std::string_view> including) const;

  /// One page of the visible children of `folder`. Negative offsets and limits count as 0.
  EntryPage page(std::string_view folder, std::int64_t offset, std::int64_t limit,
                 bool hideService, const PathSet& hiddenFolders,
                 std::optional<std::string_view> including = std::nullopt) const;
  /// One page of a list of children; unrecorded paths count in the total without a row.
  static EntryPage page(const std::vector<Child>& list, std::int64_t offset, std::int64_t limit);

  /// The entry to show for `path` (its nearest shown ancestor when it is unrecorded or hidden)
  /// with the page of every folder level above it that holds the way down.
  Reveal reveal(std::string_view path, std::int64_t pageSize, bool hideService,
                const PathSet& hiddenFolders, bool revealHidden) const;

  /// The entries whose folded relative path holds every white-space-separated folded term of
  /// `text`, in walk order, paged. Throws `CancellationError` when `stop` is triggered.
  EntryPage search(std::string_view text, std::int64_t offset, std::int64_t limit,
                   bool hideService, const PathSet& hiddenFolders,
                   std::stop_token stop = {}) const;

  /// Calls `visit` with every entry below the root that the catalogue lists (folders only with
  /// `includeFolders`), in walk order. Throws `CancellationError` when `stop` is triggered.
  void visitCatalogEntries(bool includeFolders, const std::function<void(const Entry&)>& visit,
                           std::stop_token stop = {}) const;

  /// The entries a batch import may take from `path`: the entry itself when it is a file of an
  /// importable kind, else its (recursive) content in walk order. Links and other items never.
  std::vector<Entry> importableEntries(std::string_view path, bool recursive, bool hideService,
                                       bool includeFolders) const;

  // ---- Derived snapshots (pure, any thread) -------------------------------------------------

  /// The snapshot of the subtree at `path` (a folder or an importable file), with paths still
  /// relative to the volume root; none for an unrecorded path, a link or an other item.
  /// Throws `CancellationError`.
  std::optional<Snapshot> scope(std::string_view path, std::stop_token stop = {}) const;

  /// A copy with `changes` counted against `previous` (none: every entry is added).
  /// Throws `CancellationError`.
  Snapshot comparing(const Snapshot* previous, SnapshotChanges::Mode mode,
                     std::stop_token stop = {}) const&;
  /// The same without a copy, for a fresh scan that is no longer needed as it was.
  Snapshot comparing(const Snapshot* previous, SnapshotChanges::Mode mode,
                     std::stop_token stop = {}) &&;

  /// This (previous, complete) snapshot with each part's folder replaced by the part, the
  /// ancestors' statistics summed again and incremental change counts. Throws
  /// `BrisekError::invalidPath()` for a part rooted at the root, at an unrecorded path, at a
  /// non-folder or with skipped entries, and `CancellationError`; nothing is changed then.
  Snapshot replacing(const std::vector<Snapshot>& parts, std::stop_token stop = {}) const;

  // ---- JSON ---------------------------------------------------------------------------------

  /// Writes the JSON form (compact; dates by `options`). Throws `json::EncodingError` for a
  /// number that is not finite.
  void writeJson(json::Writer& writer, const json::Options& options = {}) const;
  std::string toJson(const json::Options& options = {}) const;
  /// The JSON form cut into pieces that may be written side by side: the texts of pieces 0 to
  /// `jsonPieceCount() - 1`, appended in order, make exactly the text of `toJson`. The entries
  /// and the children lists come a few thousand to a piece (about a megabyte of text).
  std::size_t jsonPieceCount() const;
  /// Appends the text of piece `index` to `out`. Any number of threads may write pieces of one
  /// snapshot at once. Throws `json::EncodingError` for a number that is not finite.
  void writeJsonPiece(std::size_t index, std::string& out,
                      const json::Options& options = {}) const;

  /// What a piece of the JSON text holds, for a writer that takes over the unchanged pieces of
  /// an earlier text: pieces of two snapshots of one volume with equal kind, ordinal and leading
  /// comma hold the same text unless one of them is `changed`.
  struct JsonPiece {
    enum class Kind : std::uint8_t { opening, entries, turn, lists, closing };
    Kind kind = Kind::opening;
    /// The place among the pieces of its kind: entries and lists are cut at fixed store places.
    std::uint32_t ordinal = 0;
    /// Whether the text starts with a comma (a live member comes before it).
    bool leadingComma = false;
    /// Whether the text may differ from the piece's text when `trackJsonChanges` was called:
    /// always for the opening and the closing, and for every piece of a snapshot that tracks
    /// nothing.
    bool changed = true;
  };
  /// Describes the pieces 0 to `jsonPieceCount() - 1`.
  std::vector<JsonPiece> jsonPieces() const;
  /// From now on, notes the pieces of the JSON text that the mutating members change. A copy
  /// starts without this.
  void trackJsonChanges();
  /// Reads the JSON form (dates as seconds since 2001). Throws `json::DecodingError` for text
  /// that is not JSON, a missing required key, a value of the wrong type, an unknown kind or
  /// mode. The text is taken by value so that a caller can hand over a buffer it no longer
  /// needs; a little room is added at its end for the parser.
  static Snapshot fromJson(std::string text);
  /// The same, decoding in place: the caller guarantees `simdjson::SIMDJSON_PADDING` readable
  /// bytes after the text.
  static Snapshot fromPaddedJson(std::string_view text);
  /// The same for a text the caller lets the decoder change while it reads (it is put back as it
  /// was): large texts are then read in place instead of piece by piece through a copy.
  static Snapshot fromPaddedJson(char* text, std::size_t size);

  /// Same recorded content: fields, entries by key and children lists by folder.
  friend bool operator==(const Snapshot& a, const Snapshot& b);

 private:
  /// The entries in store order, in chunks of `chunkSize` (only the first chunk grows by
  /// reallocation, so that a small snapshot stays small).
  class EntryStore {
   public:
    /// Large blocks come in whole huge pages where the system offers them: a store of a million
    /// entries then costs a few hundred page faults instead of tens of thousands.
    template <class T>
    struct BlockAllocator {
      using value_type = T;
      BlockAllocator() = default;
      template <class U>
      BlockAllocator(const BlockAllocator<U>&) {}
      T* allocate(std::size_t count);
      void deallocate(T* block, std::size_t count) noexcept;
      friend bool operator==(const BlockAllocator&, const BlockAllocator&) { return true; }
    };
    using Chunk = std::vector<Entry, BlockAllocator<Entry>>;

    // A chunk fills whole 2 MiB pages exactly: the last page of a chunk is touched as a whole,
    // so a chunk that ended inside one would keep the rest of that page resident for nothing.
    // The smallest such power of two from 32768 entries on (131072 entries of 144 bytes make
    // nine pages).
    static constexpr std::uint32_t chunkShift = [] {
      for (std::uint32_t shift = 15; shift <= 20; ++shift) {
        if (((std::size_t{1} << shift) * sizeof(Entry)) % (std::size_t{2} << 20) == 0) return shift;
      }
      return std::uint32_t{15};
    }();
    static constexpr std::uint32_t chunkSize = 1u << chunkShift;

    EntryStore() = default;
    /// A copy shares every chunk with `other`: copying a snapshot costs a pointer per chunk, not
    /// a million entries with their strings (the merge of a rescan starts from a copy of the
    /// previous snapshot, which readers on other threads go on using).
    EntryStore(const EntryStore& other) = default;
    EntryStore& operator=(const EntryStore& other) = default;
    EntryStore(EntryStore&&) noexcept = default;
    EntryStore& operator=(EntryStore&&) noexcept = default;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Entry& operator[](std::uint32_t index) const {
      return (*chunks_[index >> chunkShift])[index & (chunkSize - 1)];
    }
    /// Whether the chunk of entry `index` is shared with another store: writing it would then
    /// copy the whole chunk first.
    bool shares(std::uint32_t index) const { return chunks_[index >> chunkShift].use_count() > 1; }
    /// The entry for writing; its chunk is copied first when another store shares it, so that a
    /// snapshot that others read is never changed under them.
    Entry& mutableAt(std::uint32_t index) {
      return (*ownChunk(index >> chunkShift))[index & (chunkSize - 1)];
    }
    void push_back(Entry entry);
    void reserve(std::size_t count);
    /// Makes an empty store hold `count` entries in chunks whose room is reserved but not
    /// filled: each chunk must be filled (`fillChunk`) before any of its entries is used.
    void reserveChunks(std::size_t count);
    /// Fills chunk `chunk` of a store made by `reserveChunks` with empty entries; different
    /// chunks may be filled on different threads at once.
    void fillChunk(std::size_t chunk);
    /// Has the system back the room of chunk `chunk` from byte `from`, `bytes` long (clipped to
    /// the room), before it is filled: a hint, safe while any thread fills the chunk.
    void populateChunk(std::size_t chunk, std::size_t from, std::size_t bytes) const;
    /// Gives back the spare room of the last chunk.
    void shrinkToFit();
    std::size_t capacity() const;

   private:
    /// Chunk `chunk`, copied first when it is shared (a store that is not shared never copies).
    Chunk* ownChunk(std::size_t chunk) {
      std::shared_ptr<Chunk>& held = chunks_[chunk];
      if (held.use_count() > 1) unshare(chunk);
      return held.get();
    }
    void unshare(std::size_t chunk);

    /// A chunk is changed only while this store alone holds it; shared chunks are read-only.
    std::vector<std::shared_ptr<Chunk>> chunks_;
    std::size_t size_ = 0;
  };

  /// A children list. Its folder is named by the stored entry of that folder where there is
  /// one (its key text, which stays with the store index also when the entry is replaced or
  /// removed), else by a text of its own: a volume holds a folder for every few entries, and a
  /// copy of each folder's path would cost a good part of a path per entry.
  struct ListRecord {
    static constexpr std::uint32_t noEntry = ~std::uint32_t{0};
    std::uint32_t entry = noEntry;
    bool removed = false;
    std::string folder;
    std::vector<std::uint32_t> items;
  };

  static constexpr std::uint32_t orphanBit = 0x8000'0000u;
  /// Pieces of the JSON form hold this many stored entries, or children lists, each: half a
  /// megabyte to a megabyte of text, about a compressor's block. A writer keeps two pieces per
  /// core in flight; twice as many entries per piece cost a 1,000,000-entry save 35 MB more at
  /// its peak and made the file no smaller worth the name.
  static constexpr std::size_t kJsonEntriesPerPiece = 1024;
  static constexpr std::size_t kJsonListsPerPiece = 512;

  /// The children lists in the order they were first set, in blocks of one piece of the JSON
  /// text each. A copy shares the blocks, as the entry store shares its chunks; a block is
  /// copied when it is first changed while shared.
  class ListStore {
   public:
    static constexpr std::size_t blockSize = kJsonListsPerPiece;

    std::size_t size() const { return size_; }
    const ListRecord& operator[](std::size_t index) const {
      return (*blocks_[index / blockSize])[index % blockSize];
    }
    /// The record for writing; its block is copied first when another store shares it.
    ListRecord& mutableAt(std::size_t index);
    void push_back(ListRecord record);

    class Iterator {
     public:
      using value_type = ListRecord;
      using difference_type = std::ptrdiff_t;
      Iterator() = default;
      Iterator(const ListStore* store, std::size_t index) : store_(store), index_(index) {}
      const ListRecord& operator*() const { return (*store_)[index_]; }
      Iterator& operator++() {
        ++index_;
        return *this;
      }
      friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

     private:
      const ListStore* store_ = nullptr;
      std::size_t index_ = 0;
    };
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, size_); }

   private:
    std::vector<std::shared_ptr<std::vector<ListRecord>>> blocks_;
    std::size_t size_ = 0;
  };

  /// The decoder (SnapshotJson.cpp) hashes each path once, to warm the index slot it will look
  /// at, and hands the hash over with the path.
  friend struct SnapshotDecoding;
  /// The hash under which the index files `key`: 16 bytes at a time folded by one wide
  /// multiplication (the scheme of wyhash), about twice as fast as `std::hash` on paths of a
  /// hundred bytes, which every decoded entry and listed child is hashed for.
  static std::size_t hashOf(std::string_view key) {
    constexpr std::uint64_t seed0 = 0xa076'1d64'78bd'642full;
    constexpr std::uint64_t seed1 = 0xe703'7ed1'a0b4'28dbull;
    auto fold = [](std::uint64_t a, std::uint64_t b) {
      unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
      return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
    };
    auto read8 = [](const char* at) {
      std::uint64_t value;
      std::memcpy(&value, at, 8);
      return value;
    };
    auto read4 = [](const char* at) {
      std::uint32_t value;
      std::memcpy(&value, at, 4);
      return std::uint64_t{value};
    };
    const char* at = key.data();
    std::size_t left = key.size();
    std::uint64_t state = seed0 ^ key.size();
    for (; left > 16; at += 16, left -= 16) state = fold(read8(at) ^ seed1, read8(at + 8) ^ state);
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (left >= 8) {
      a = read8(at);
      b = read8(at + left - 8);
    } else if (left >= 4) {
      a = read4(at);
      b = read4(at + left - 4);
    } else if (left > 0) {
      auto byte = [&](std::size_t index) { return std::uint64_t{static_cast<unsigned char>(at[index])}; };
      a = byte(0) << 16 | byte(left / 2) << 8 | byte(left - 1);
    }
    return fold(seed1 ^ key.size(), fold(a ^ seed1, b ^ state));
  }
  /// Hashes `key` as the index does and starts loading the index slot that storing or finding
  /// `key` looks at first; returns the hash. The index of a large snapshot is far larger than
  /// the cache: started early, the load overlaps with other work.
  std::size_t hashAndWarm(std::string_view key) const;
  /// Starts the memory loads that finding the entries of `hashes` waits for after their index
  /// slots (the entry, then its path), for all of them at once, one step after the other: the
  /// waits of many look-ups then overlap. The slots should be on their way already.
  void warmEntries(std::span<const std::size_t> hashes) const;
  /// `setEntry(key, entry)` for a key whose hash is known.
  Entry& setEntry(std::string_view key, std::size_t hash, Entry entry);
  /// Stores `entry` under `key`, which has no live entry, at the end of the store.
  Entry& append(std::string_view key, std::size_t hash, Entry entry);
  /// Takes entry `index`, stored under a key of `hash`, out of the index and marks it removed;
  /// its place keeps the key text for the lists that still name it.
  void retire(std::uint32_t index, std::size_t hash);
  /// `setChildren(folder, paths)` for paths whose hashes are known, in the same order.
  void setChildren(std::string_view folder, std::span<const std::string_view> paths,
                   std::span<const std::size_t> hashes);

  // The decoder's road for a large text read on several threads: the store of a fresh snapshot
  // is sized first (`placeEntries`), workers fill its chunks as they reach them (`fillPlaces`,
  // once per chunk), move the entries into their places (`placedEntry`) and hash their paths,
  // and the index is built from those hashes at once (`indexPlaced`). Then workers read the
  // children lists and find their paths in the finished index (`indexOf`, which is safe on
  // several threads), and the lists are set in text order (`setChildItems`, with the paths not
  // found adopted as unrecorded children first).

  /// Makes the store of a snapshot without entries hold `count` places, in chunks of places
  /// not filled yet; returns the number of chunks.
  std::size_t placeEntries(std::size_t count);
  /// The chunk of store place `index`.
  static std::size_t chunkOfPlace(std::size_t index) { return index >> EntryStore::chunkShift; }
  /// Fills the places of chunk `chunk` with empty entries (once per chunk; chunks may be filled
  /// on several threads at once).
  void fillPlaces(std::size_t chunk) { store_.fillChunk(chunk); }
  /// The room of the places comes in pieces of this many bytes, whole pieces to a chunk.
  static constexpr std::size_t kPlacePieceBytes = std::size_t{2} << 20;
  static constexpr std::size_t kPlacePiecesPerChunk =
      (std::size_t{EntryStore::chunkSize} * sizeof(Entry) + kPlacePieceBytes - 1) /
      kPlacePieceBytes;
  /// Has the system back piece `piece` of the places' room ahead of filling it, so that the
  /// page faults of filling a chunk are taken by several threads, a piece each.
  void populatePlaces(std::size_t piece) const {
    store_.populateChunk(piece / kPlacePiecesPerChunk,
                         piece % kPlacePiecesPerChunk * kPlacePieceBytes, kPlacePieceBytes);
  }
  /// The entry at store place `index`, whose chunk is filled, for placing (neither counted nor
  /// indexed).
  Entry& placedEntry(std::uint32_t index) { return store_.mutableAt(index); }
  /// Indexes every placed entry, the hash of entry `i`'s path being `hashes[i]`; false, and the
  /// index left incomplete, when two entries share a path.
  bool indexPlaced(std::span<const std::size_t> hashes);
  /// Adds `paths` to the unrecorded children; returns the number of the first.
  std::uint32_t adoptOrphans(std::vector<std::string>& paths);
  /// Room for `count` more children lists without growing their index.
  void reserveLists(std::size_t count);
  /// Sets the children list of `folder`, whose hash is `hash` and whose store index is `entry`
  /// (none when no entry has its path), to `items` (store indices, or unrecorded children with
  /// `orphanBit`).
  void setChildItems(std::string_view folder, std::size_t hash, std::optional<std::uint32_t> entry,
                     std::vector<std::uint32_t> items);

  std::string_view keyOf(std::uint32_t index) const;
  std::optional<std::uint32_t> indexOf(std::string_view key, std::size_t hash) const;
  void indexInsert(std::uint32_t index, std::size_t hash);
  void indexErase(std::uint32_t index, std::size_t hash);
  void growIndex(std::size_t minimumCount);
  std::uint32_t itemFor(std::string_view path, std::size_t hash);
  Child resolve(std::uint32_t item) const;
  std::vector<std::uint32_t>& listFor(std::string_view folder);
  std::vector<std::uint32_t>& listFor(std::string_view folder, std::size_t hash);
  std::string_view folderOf(const ListRecord& list) const {
    return list.entry != ListRecord::noEntry ? keyOf(list.entry) : std::string_view(list.folder);
  }
  /// The place of the live list of `folder` in `lists_`.
  std::optional<std::uint32_t> listIndexOf(std::string_view folder, std::size_t hash) const;
  void listIndexInsert(std::uint32_t list, std::size_t hash);
  void listIndexErase(std::uint32_t list, std::size_t hash);
  /// After decoding: links listed paths whose entries came later in the text, gives back spare
  /// room and checks the tree (`checkDecodedTree`).
  void finishDecoding();
  /// Throws `json::DecodingError` unless the decoded snapshot is a tree its walks can trust: every
  /// key is its entry's path, every path valid by the relative-path rule, every entry below the
  /// root, children lists only on folders, each listed child one component below its folder and
  /// listed once. Linear in the entries and listed children.
  void checkDecodedTree() const;
  /// Whether `checkDecodedTree` passes, found on several threads; false also when the
  /// snapshot holds what only that check judges (keys that differ from paths, unrecorded
  /// children).
  bool decodedTreeSound() const;
  /// Whether the folder of `list` is the root or a stored entry, and a folder.
  bool listsAFolder(const ListRecord& list) const;

  EntryStore store_;
  std::vector<bool> removed_;
  /// Entries from `indexed_` on were stored by `appendEntry` and are not in the index yet.
  std::size_t indexed_ = 0;
  /// Keys that differ from their entry's path (damaged files only), by store index.
  std::unordered_map<std::uint32_t, std::string> oddKeys_;
  /// Open addressing, linear probing: 0 is empty, else (hash high bits << 32) | (index + 1).
  std::vector<std::uint64_t> slots_;
  std::size_t liveCount_ = 0;

  ListStore lists_;
  /// The live lists by folder, as `slots_` for entries: 0 is empty, else (hash high bits << 32)
  /// | (place in `lists_` + 1).
  std::vector<std::uint64_t> listSlots_;
  std::size_t listCount_ = 0;
  /// Listed paths that had no entry when their list was set.
  std::vector<std::string> orphans_;

  /// The pieces of entries and of lists changed since `trackJsonChanges` (by store place and
  /// list place), when `trackingJson_`. Not copied.
  bool trackingJson_ = false;
  std::vector<bool> changedEntryPieces_;
  std::vector<bool> changedListPieces_;
  void entryChanged(std::uint32_t index) {
    if (trackingJson_) markPiece(changedEntryPieces_, index / kJsonEntriesPerPiece);
  }
  void listChanged(std::size_t list) {
    if (trackingJson_) markPiece(changedListPieces_, list / kJsonListsPerPiece);
  }
  static void markPiece(std::vector<bool>& pieces, std::size_t piece) {
    if (pieces.size() <= piece) pieces.resize(piece + 1, false);
    pieces[piece] = true;
  }
};

/// A completed snapshot shared read-only between threads.
using SharedSnapshot = std::shared_ptr<const Snapshot>;

namespace json {
template <>
struct Coder<Snapshot> {
  static Value encode(const Snapshot& value, const Options& options);
  static void write(Writer& writer, const Snapshot& value, const Options& options) {
    value.writeJson(writer, options);
  }
  static Snapshot decode(const Value& value, const Options& options);
};
}  // namespace json

}  // namespace brisek
