#pragma once

// The direct items of one folder, read from the kernel in batches: by one reader, or for a large
// folder on ext4 by several readers at once, each over its own range of listing positions.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BrisekCore/Support/Posix.h"

namespace brisek {

/// Reads a folder's direct items (hidden ones included, "." and ".." left out) with their folder
/// flags (from d_type, else from lstat), in the order the file system lists them.
///
/// Listing a large ext4 folder is mostly the kernel's time: every name is hashed and put in order
/// of its hash. ext4 lists an indexed folder (and a folder of one block) in the order of that
/// hash, and a listing position is the hash itself, increasing along the listing and spread over
/// [0, 2^63). So the position range can be cut into equal parts, each read by its own reader
/// seeked to the part's start, and each reader keeps the items whose own position (the position
/// of the item before it in its reader) lies in its part. Every reader checks that the positions
/// strictly increase; when a check fails, a seek fails or the folder is not on ext4, the whole
/// listing is read again by one reader and nothing of the split one is used.
///
/// The items of a split listing form parts; part k holds items of positions before those of part
/// k + 1, so the parts one after another are the single listing. A folder changed while it is
/// read gives a listing as good as a single reader's (no listing of a changing folder is a
/// snapshot); an unchanged folder never has an item twice or lost.
///
/// One object reads one folder once; `read` is called from one thread and throws
/// `std::system_error` with the errno of the opening or the listing.
class FolderListing {
 public:
  /// Items of one part in listing order. The names lie one after another in one string: a
  /// folder of 100,000 items is a few allocations per batch, not 100,000.
  struct Batch {
    struct Item {
      std::size_t start;
      std::size_t length;
      bool folder;
    };
    /// The index in its part of the first item of the batch; item i is at `first + i`. A part's
    /// batches may be handed over out of this order (its first item last).
    std::size_t first = 0;
    std::string names;
    std::vector<Item> items;

    std::string_view name(const Item& item) const {
      return std::string_view(names).substr(item.start, item.length);
    }
  };

  /// A batch holds up to this many items: small enough that ordering the last one, after the
  /// listing has ended, costs well under a millisecond.
  static constexpr std::size_t batchItems = 2048;
  /// The most readers a folder is read by.
  static constexpr std::size_t maximumReaders = 8;

  struct Options {
    /// Readers to split the listing over; 0 chooses from the folder's size, leaving one
    /// processor to the rest of the program.
    /// A folder not on ext4 is always read by one.
    std::size_t readers = 0;
    /// Asked about every part of a split listing once its reader has ended, after the
    /// listing's own checks; false takes the single listing. Lets tests force the fall-back.
    std::function<bool(std::size_t part)> acceptPart;
  };

  /// Opens the folder (not following a symbolic link in its last component).
  FolderListing(const std::filesystem::path& folder, Options options);
  explicit FolderListing(const std::filesystem::path& folder);
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  /// Called with the count of parts before their batches, on the calling thread: once, and once
  /// more with 1 when a split listing is given up for the single one (every batch handed over
  /// before that is void).
  using Begin = std::function<void(std::size_t parts)>;
  /// Called with each batch as soon as it is read. A part's batches come one at a time; batches
  /// of different parts may come at the same time on different threads. A batch stays where it
  /// is while the object lives.
  using Take = std::function<void(std::size_t part, const Batch& batch)>;

  /// Reads the whole folder; answers the count of parts it was read in (1 for the single
  /// listing). Throws the POSIX error of the listing after every reader has stopped.
  std::size_t read(const Begin& begin, const Take& take);

  /// The readers `read` would split a folder of `bytes` (its st_size) into on ext4.
  static std::size_t readersFor(std::int64_t bytes);

  /// The start of part `k` of `parts` in the position range [0, 2^63); part `parts` starts at
  /// 2^63.
  static std::uint64_t partStart(std::size_t k, std::size_t parts);

 private:
  class Reader;
  bool readSplit(std::size_t parts, const Begin& begin, const Take& take);
  void readSingle(const Begin& begin, const Take& take);

  UniqueFd folder_;
  Options options_;
  std::vector<std::deque<Batch>> parts_;
};

}  // namespace brisek
