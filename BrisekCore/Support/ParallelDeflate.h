#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brisek {

/// Compresses a stream of bytes into one raw DEFLATE stream (RFC 1951) on several cores, as
/// pigz does: the input is cut into blocks, each block is compressed on its own with the last
/// 32 KiB of the block before it as its dictionary and ended on a byte boundary (a sync flush),
/// the last one ended as the stream's final block, and the pieces are joined in order. The
/// result is a single ordinary stream that any inflater reads unchanged.
///
/// Memory is bounded by the blocks in flight, not by the input: per worker, a written text
/// waiting to be compressed and one being compressed, and up to eight blocks waiting for a
/// worker (a job) or for the blocks before them (an output). An input that fits one block is
/// compressed on the calling thread; workers start with the second block.
///
/// One owner thread calls `write` and `finish`; `sink` is called on that thread only, with the
/// compressed pieces in order. Throws `std::runtime_error` when the compressor fails and
/// `std::system_error` when a worker cannot be started; an exception of `sink` passes through.
/// After an exception the deflater is only destroyed.
class ParallelDeflate {
 public:
  using Sink = std::function<void(std::string_view)>;

  /// Levels 1 to 9 are zlib's; level 6 gives the size of gzip and pigz at their default.
  static constexpr int defaultLevel = 6;
  /// ISA-L's igzip at its first level instead of zlib: about twenty times the speed of level 6
  /// on snapshot text for a stream about a fifth larger, for streams written while a user waits.
  static constexpr int fastest = -1;
  static constexpr std::size_t defaultBlockSize = std::size_t{1} << 20;
  /// One worker per processor the process may run on, at most 16.
  static constexpr unsigned automatic = 0;

  explicit ParallelDeflate(Sink sink, int level = defaultLevel, unsigned workers = automatic,
                           std::size_t blockSize = defaultBlockSize);
  ParallelDeflate(const ParallelDeflate&) = delete;
  ParallelDeflate& operator=(const ParallelDeflate&) = delete;
  /// Stops the workers; output not yet handed to the sink is dropped.
  ~ParallelDeflate();

  /// Adds bytes to the stream; may wait while enough blocks are in flight.
  void write(std::string_view bytes);
  /// Adds to the stream the text that `job` appends to the string it is given, made on a
  /// worker: jobs run side by side and their texts follow one another (and what `write` adds)
  /// in the order they were added, each compressed as a block of its own. May wait while
  /// enough blocks are in flight. An exception of `job` ends the stream with it.
  void produce(std::function<void(std::string& text)> job);
  /// Adds to the stream a block compressed already, that `job` puts into the string it is
  /// given, on a worker: the output of an earlier deflater for the same text, ended on a byte
  /// boundary and not as the final block, and made with no dictionary or with one that is the
  /// text before it here. Its text is not known, so the block after it is compressed without a
  /// dictionary. May wait while enough blocks are in flight.
  void produceCompressed(std::function<void(std::string& compressed)> job);
  /// Ends the stream and hands the rest of it to the sink.
  void finish();

  /// What one block of the stream was made of, reported in order just before its output goes
  /// to the sink: the bytes of its text (0 for a block added compressed), of the dictionary it
  /// was compressed with (the end of the text before it) and of its output.
  struct BlockReport {
    std::size_t textBytes = 0;
    std::size_t dictionaryBytes = 0;
    std::size_t compressedBytes = 0;
    bool added = false;
  };
  /// Calls `observer` on the owner thread for every block, before the sink gets its output.
  void observeBlocks(std::function<void(const BlockReport&)> observer) {
    observer_ = std::move(observer);
  }

  /// The whole raw DEFLATE stream of `bytes`.
  static std::string compress(std::string_view bytes, int level = defaultLevel,
                              unsigned workers = automatic);

 private:
  struct Block;
  struct Compressor;

  void handOff(std::shared_ptr<Block> block);
  void handOffPending(bool last);
  void deliverReady(bool wait);
  void work();

  Sink sink_;
  std::function<void(const BlockReport&)> observer_;
  int level_;
  unsigned workers_;
  std::size_t blockSize_;
  std::string pending_;              // input not yet handed off
  std::shared_ptr<Block> previous_;  // the block handed off last
  std::size_t nextIndex_ = 0;
  bool finished_ = false;
  std::unique_ptr<Compressor> inline_;  // for a stream of one block

  std::mutex lock_;
  std::condition_variable work_;                 // workers wait for blocks
  std::condition_variable done_;                 // the owner waits for compressed blocks or room
  std::deque<std::shared_ptr<Block>> queue_;     // handed off, not yet taken by a worker
  std::size_t queuedTexts_ = 0;                  // blocks of `queue_` that hold their text
  std::deque<std::shared_ptr<Block>> inFlight_;  // handed off, not yet delivered, in order
  std::exception_ptr failure_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace brisek
