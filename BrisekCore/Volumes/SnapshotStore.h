#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Uuid.h"
#include "BrisekCore/Volumes/Snapshot.h"
#include "BrisekCore/Volumes/SnapshotDecodingOptions.h"

namespace brisek {

/// The saved snapshots of a library: one file per key (a disk's id or a card source's snapshot
/// id) in the library's snapshot folder, named by the key's upper-case UUID text with ".json".
/// A file holds the 8 bytes "BRISEKZ1" and one raw DEFLATE stream of the snapshot's JSON; files
/// of older versions hold the plain JSON and are still read.
///
/// Writing is two steps: `stage` (any thread, typically a background task) writes a complete
/// staging file ".pending-" + UUID beside the final name; `publish` moves it over the final name
/// with one rename under the process-wide `publishingLock`. Readers take no lock: they see the
/// whole old file or the whole new one.
///
/// Files come from library folders that may have come from elsewhere, so every read is bounded:
/// files are read with read(2), never mapped, and a compressed stream is inflated with a ceiling
/// on its output.
///
/// All members are static and blocking; any thread may call them.
class SnapshotStore {
 public:
  SnapshotStore() = delete;

  static constexpr std::string_view magic = "BRISEKZ1";
  /// The most JSON text a snapshot file may hold, stored or inflated: room for several million
  /// entries, and a bound on what a damaged or hostile file can make the program allocate.
  static constexpr std::size_t defaultMaxJsonBytes = std::size_t{3} << 30;
  /// How many times its compressed size a compressed file may inflate to, besides the ceiling:
  /// a stream of a few megabytes that inflates by the thousand is no snapshot. Snapshot JSON
  /// shrinks ten to fifteen times (the benchmark's generated volume 10.7, a scan of /usr 14.2, a
  /// camera folder of 100,000 like names 13.3), 34 with 2.6 KB paths, and 139 in a made-up tree
  /// of 3.8 KB paths of one repeated letter with equal times; DEFLATE itself reaches 1,032.
  static constexpr std::size_t maxInflationRatio = 256;
  /// A compressed stream of at least this many bytes is inflated on a thread of its own while
  /// the decoder scans its text as it arrives; a smaller one whole, before decoding.
  static constexpr std::size_t inflatedBesideDecoding = std::size_t{128} << 10;
  /// The most a compressed stream of `compressedBytes` may inflate to: `maxInflationRatio` times
  /// its size, at most `maxJsonBytes`.
  static constexpr std::size_t inflationLimit(std::size_t compressedBytes,
                                              std::size_t maxJsonBytes) {
    return compressedBytes > maxJsonBytes / maxInflationRatio ? maxJsonBytes
                                                              : compressedBytes * maxInflationRatio;
  }

  /// A compressed file that does not inflate: a damaged or truncated stream, or one that
  /// inflates past the ceiling.
  class InflateError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  /// Bytes held in an anonymous mapping of their own, with at least the JSON parser's padding
  /// (`simdjson::SIMDJSON_PADDING` bytes) readable after them, so that the parser reads them in
  /// place. A small buffer comes from the heap; a large one is a mapping of its own whose room
  /// costs memory only where it is written, in huge pages where the kernel grants them.
  class PaddedBytes {
   public:
    PaddedBytes() = default;
    /// Reserves room for `capacity` bytes and the padding. Throws the POSIX error of the
    /// mapping (ENOMEM when there is no address space or commit left for it).
    explicit PaddedBytes(std::size_t capacity);
    PaddedBytes(PaddedBytes&& other) noexcept;
    PaddedBytes& operator=(PaddedBytes&& other) noexcept;
    PaddedBytes(const PaddedBytes&) = delete;
    PaddedBytes& operator=(const PaddedBytes&) = delete;
    ~PaddedBytes();

    char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::string_view view() const { return {data_, size_}; }
    /// Sets the count of bytes held, at most the capacity.
    void resize(std::size_t size);
    /// Grows the room to `capacity`, keeping every byte of the old room (the buffer may move).
    void reserve(std::size_t capacity);
    /// Gives the memory of the whole pages among the first `bytes` bytes back to the system
    /// (a large buffer only): those bytes read as zero afterwards.
    void giveBackFront(std::size_t bytes) noexcept;

   private:
    void release() noexcept;
    void preferHugePages() noexcept;

    char* base_ = nullptr;
    std::size_t mapped_ = 0;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t givenBack_ = 0;
  };

  /// The result of one compaction run.
  struct Compaction {
    std::int64_t files = 0;
    std::int64_t savedBytes = 0;
    std::int64_t skipped = 0;

    friend bool operator==(const Compaction&, const Compaction&) = default;
    BRISEK_JSON_FIELDS(Compaction, files, savedBytes, skipped)
  };

  /// How a compressed file written by this process is laid out: for each piece of the
  /// snapshot's JSON text (`Snapshot::jsonPiece`), its text and the compressed block that holds
  /// it, so that the file of a snapshot derived from that one can copy the blocks of the pieces
  /// that did not change instead of encoding and compressing them again. Kept in memory beside
  /// the snapshot only; the file's identity below tells whether the file is still the one
  /// described.
  struct PackedLayout {
    struct Block {
      Snapshot::JsonPiece piece;
      std::uint64_t textBytes = 0;
      /// The bytes of the text before it that the block was compressed against.
      std::uint64_t dictionaryBytes = 0;
      std::uint64_t offset = 0;
      std::uint64_t compressedBytes = 0;
      /// Whether the block was copied from an earlier file rather than compressed.
      bool copied = false;
    };
    std::vector<Block> blocks;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t bytes = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanos = 0;
  };
  /// The file a new file may take blocks from, and its layout when it was written.
  struct PackedSource {
    std::filesystem::path file;
    std::shared_ptr<const PackedLayout> layout;
  };

  /// The key file of `key` inside `folder`.
  static std::filesystem::path fileFor(const Uuid& key, const std::filesystem::path& folder);

  /// Whether anything exists at the key file's path; false for anything that prevents seeing it.
  static bool exists(const Uuid& key, const std::filesystem::path& folder) noexcept;

  /// Reads and decodes the key file; none when it does not exist. Throws the POSIX error of a
  /// failed read (EFBIG past `maxJsonBytes`), `InflateError` for a compressed file that does not
  /// inflate within `inflationLimit` of its stream, and `json::DecodingError` for JSON that does
  /// not decode. A
  /// compressed file is never retried as plain JSON, and nothing is repaired on failure.
  /// `decoding` says how the JSON is read.
  static std::optional<Snapshot> load(const Uuid& key, const std::filesystem::path& folder,
                                      std::size_t maxJsonBytes = defaultMaxJsonBytes,
                                      const snapshot_json::Options& decoding = {});
  /// Reads and decodes the snapshot file at `path` (either form), as `load` does; a missing file
  /// is the POSIX error ENOENT.
  static Snapshot loadFile(const std::filesystem::path& path,
                           std::size_t maxJsonBytes = defaultMaxJsonBytes,
                           const snapshot_json::Options& decoding = {});
  /// Decodes the bytes of a snapshot file (either form).
  static Snapshot decodeFile(std::string_view bytes, std::size_t maxJsonBytes = defaultMaxJsonBytes,
                             const snapshot_json::Options& decoding = {});
  /// The whole regular file at `path`, opened without waiting and read with read(2). Throws the
  /// POSIX error of a failed open or read, EISDIR or EINVAL for anything but a regular file (a
  /// FIFO would block the read for ever), EFBIG when it holds more than `maxBytes`.
  static PaddedBytes readFile(const std::filesystem::path& path, std::size_t maxBytes);
  /// What is left to read from `fd` (of any kind), with read(2); EFBIG past `maxBytes`.
  static PaddedBytes readFrom(int fd, std::size_t maxBytes);

  /// Encodes, packs and writes `snapshot` to a new staging file in `folder` (created with its
  /// parents when missing) and returns its path. Throws `CancellationError` when `stop` is
  /// triggered, the POSIX error of a failed write (no staging file is left then) and
  /// `json::EncodingError`.
  static std::filesystem::path stage(const Snapshot& snapshot, const std::filesystem::path& folder,
                                     std::stop_token stop = {});
  /// The same for a snapshot whose unchanged pieces (it tracks its JSON changes since it was
  /// copied from the snapshot that `source` was written from) are copied from `source` where its
  /// file is still the one its layout describes; anything else is encoded and compressed. The
  /// new file's layout goes to `written` (none for a small snapshot).
  static std::filesystem::path stage(const Snapshot& snapshot, const std::filesystem::path& folder,
                                     std::stop_token stop, const PackedSource* source,
                                     std::shared_ptr<const PackedLayout>* written);

  /// Renames `staged` over the key file under `publishingLock`. Throws the POSIX error of the
  /// rename; the old key file and the staging file are then left as they were.
  static void publish(const std::filesystem::path& staged, const Uuid& key,
                      const std::filesystem::path& folder);

  /// Removes the key file under `publishingLock`; every error is ignored.
  static void discard(const Uuid& key, const std::filesystem::path& folder) noexcept;

  /// Rewrites the plain-JSON snapshot files of `folder` in compressed form, one at a time,
  /// leaving alone any file that is replaced meanwhile, after removing the staging files that
  /// killed writers left (`files::removeStalePending`, not counted). Throws only for a listing
  /// failure and for cancellation; a failure with one file counts in `skipped`.
  static Compaction compactExisting(const std::filesystem::path& folder, std::stop_token stop = {});
  /// The same, calling `afterStaging(file)` once a file's compressed copy is staged and before
  /// the file is checked again under the lock (tests change the file there).
  static Compaction compactExisting(const std::filesystem::path& folder, std::stop_token stop,
                                    const std::function<void(const std::filesystem::path&)>& afterStaging);

  /// The magic followed by the raw DEFLATE compression of `bytes` (compressed on every core).
  static std::string packed(std::string_view bytes);
  /// The compressed file form of `snapshot` (the magic, then one raw DEFLATE stream of its
  /// JSON), handed to `sink` in pieces as it is encoded and compressed on every core with the
  /// fastest compressor: memory is bounded by the compressor's blocks, not by the snapshot.
  /// Throws `CancellationError` when `stop` is triggered (checked between pieces),
  /// `json::EncodingError`, compressor failures and whatever `sink` throws.
  static void writePacked(const Snapshot& snapshot,
                          const std::function<void(std::string_view)>& sink,
                          std::stop_token stop = {});
  /// The same, taking blocks over from `source` (may be null) as `stage` does and describing the
  /// stream written in `layout` (may be null; offsets count from the file's start, after the
  /// magic). `source` is read by `sourceFd`, an open descriptor of its file.
  static void writePacked(const Snapshot& snapshot,
                          const std::function<void(std::string_view)>& sink, std::stop_token stop,
                          const PackedLayout* source, int sourceFd, PackedLayout* layout);
  /// Writes the compressed file form of `snapshot` to `path`, whole and atomically (a temporary
  /// file beside it, renamed into place; removed on any failure). Throws as `writePacked`, and
  /// the POSIX error of a failed write.
  static void writeFile(const Snapshot& snapshot, const std::filesystem::path& path,
                        std::stop_token stop = {});
  /// Inflates the raw DEFLATE stream `compressed`, handing the text to `sink` in pieces;
  /// `InflateError` as `inflated` gives it, as soon as the stream is found damaged or past
  /// `maxBytes` (the pieces before have been handed on by then).
  static void inflateTo(std::string_view compressed, std::size_t maxBytes,
                        const std::function<void(std::string_view)>& sink);
  /// The raw DEFLATE stream `compressed` inflated; `InflateError` when it is damaged,
  /// truncated, followed by other bytes, or longer than `maxBytes`.
  static PaddedBytes inflated(std::string_view compressed, std::size_t maxBytes);

  /// The one lock of the process around every change of a final snapshot file name.
  static std::mutex& publishingLock();
};

}  // namespace brisek
