#include "BrisekCore/Support/ParallelDeflate.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>

#include "BrisekCore/Support/ParallelRanges.h"

namespace brisek {

namespace {

// DEFLATE reaches back at most this far: a block compressed with this much of the input before
// it as its dictionary finds every match a single compressor would have found but those that
// span the cut.
constexpr std::size_t kWindow = std::size_t{32} << 10;

}  // namespace

struct ParallelDeflate::Block {
  // The block's text: given, or made by `produce` on the worker.
  std::function<void(std::string&)> produce;
  // A block compressed already: fills `output`, and the block has no text.
  std::function<void(std::string&)> precompressed;
  std::string input;
  // The block before; its tail is this block's dictionary. Dropped once taken.
  std::shared_ptr<Block> previous;
  // The last 32 KiB of the whole text up to the end of this block, once `tailReady`.
  std::string tail;
  bool last = false;
  std::string output;
  std::size_t textBytes = 0;
  std::size_t dictionaryBytes = 0;
  // Guarded by the deflater's lock.
  bool tailReady = false;
  bool done = false;
};

// One compressor of a worker, used for one block after another: zlib at a level from 1 to 9
// (level 6 gives the size gzip and pigz give), or ISA-L's igzip at its first level (about twenty
// times zlib's level 6 in speed, for a stream about a fifth larger). Each block is ended on a
// byte boundary (a sync flush, whose empty stored block any inflater passes over) so that the
// next block's output can follow it, or as the final block of the stream.
struct ParallelDeflate::Compressor {
  explicit Compressor(int level) : level_(level) {
    if (level_ == fastest) {
      isal_deflate_init(&igzip_);
      igzipBuffer_.resize(ISAL_DEF_LVL1_DEFAULT);
    } else if (deflateInit2(&zlib_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("the compressor could not start");
    }
  }
  ~Compressor() {
    if (level_ != fastest) deflateEnd(&zlib_);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  void compress(Block& block, std::string_view dictionary) {
    if (level_ == fastest) {
      compressWithIgzip(block, dictionary);
    } else {
      compressWithZlib(block, dictionary);
    }
  }

 private:
  void compressWithZlib(Block& block, std::string_view dictionary) {
    if (deflateReset(&zlib_) != Z_OK) throw std::runtime_error("the compressor failed");
    if (!dictionary.empty() &&
        deflateSetDictionary(&zlib_, reinterpret_cast<const Bytef*>(dictionary.data()),
                             static_cast<uInt>(dictionary.size())) != Z_OK) {
      throw std::runtime_error("the compressor failed");
    }
    // deflateBound is the worst case of the whole block; one flush adds at most a few bytes.
    std::size_t room = deflateBound(&zlib_, static_cast<uLong>(block.input.size())) + 64;
    char* out = scratch(room);
    zlib_.next_in = reinterpret_cast<Bytef*>(block.input.data());
    zlib_.avail_in = static_cast<uInt>(block.input.size());
    zlib_.next_out = reinterpret_cast<Bytef*>(out);
    zlib_.avail_out = static_cast<uInt>(room);
    int result = deflate(&zlib_, block.last ? Z_FINISH : Z_SYNC_FLUSH);
    // A block is done when it ended the stream, or, for a sync flush, when its input is used
    // up with output room left over.
    bool complete = block.last ? result == Z_STREAM_END
                               : result == Z_OK && zlib_.avail_in == 0 && zlib_.avail_out > 0;
    if (!complete) throw std::runtime_error("the compressor failed");
    block.output.assign(out, room - zlib_.avail_out);
  }

  void compressWithIgzip(Block& block, std::string_view dictionary) {
    isal_deflate_reset(&igzip_);
    igzip_.level = 1;
    igzip_.level_buf = igzipBuffer_.data();
    igzip_.level_buf_size = static_cast<std::uint32_t>(igzipBuffer_.size());
    igzip_.gzip_flag = IGZIP_DEFLATE;
    if (!dictionary.empty() &&
        isal_deflate_set_dict(&igzip_,
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(dictionary.data())),
                              static_cast<std::uint32_t>(dictionary.size())) != COMP_OK) {
      throw std::runtime_error("the compressor failed");
    }
    // Bytes that do not compress go out as stored blocks: a few bytes per 64 KiB, and headers.
    std::size_t room = block.input.size() + block.input.size() / 64 + 4096;
    char* out = scratch(room);
    igzip_.next_in = reinterpret_cast<std::uint8_t*>(block.input.data());
    igzip_.avail_in = static_cast<std::uint32_t>(block.input.size());
    igzip_.next_out = reinterpret_cast<std::uint8_t*>(out);
    igzip_.avail_out = static_cast<std::uint32_t>(room);
    igzip_.end_of_stream = block.last ? 1 : 0;
    igzip_.flush = block.last ? NO_FLUSH : SYNC_FLUSH;
    int result = isal_deflate(&igzip_);
    bool complete = result == COMP_OK && igzip_.avail_in == 0 && igzip_.avail_out > 0 &&
                    (!block.last || igzip_.internal_state.state == ZSTATE_END);
    if (!complete) throw std::runtime_error("the compressor failed");
    block.output.assign(out, room - igzip_.avail_out);
  }

  // Room for the worst case of a block, kept from block to block: the compressed block, a
  // tenth of it or less, is then copied out at its own size, instead of every block getting
  // (and clearing) room for the worst case, which it would hold until it is handed on.
  char* scratch(std::size_t room) {
    if (scratch_.size() < room) scratch_.resize(room);
    return scratch_.data();
  }

  int level_;
  std::string scratch_;
  z_stream zlib_{};
  isal_zstream igzip_{};
  std::vector<std::uint8_t> igzipBuffer_;
};

ParallelDeflate::ParallelDeflate(Sink sink, int level, unsigned workers, std::size_t blockSize)
    : sink_(std::move(sink)),
      level_(level),
      workers_(workers == automatic ? availableCores() : workers),
      blockSize_(std::max<std::size_t>(blockSize, 1)) {}

ParallelDeflate::~ParallelDeflate() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  work_.notify_all();
  done_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void ParallelDeflate::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // A full block is handed off only once more input follows, so that the last block of the
    // stream is always the one `finish` ends.
    if (pending_.size() == blockSize_) handOffPending(false);
    std::size_t take = std::min(bytes.size(), blockSize_ - pending_.size());
    pending_.append(bytes.data(), take);
    bytes.remove_prefix(take);
  }
}

void ParallelDeflate::produce(std::function<void(std::string& text)> job) {
  if (!pending_.empty()) handOffPending(false);
  auto block = std::make_shared<Block>();
  block->produce = std::move(job);
  handOff(std::move(block));
}

void ParallelDeflate::produceCompressed(std::function<void(std::string& compressed)> job) {
  if (!pending_.empty()) handOffPending(false);
  auto block = std::make_shared<Block>();
  block->precompressed = std::move(job);
  handOff(std::move(block));
}

void ParallelDeflate::finish() {
  if (finished_) return;
  finished_ = true;
  if (nextIndex_ == 0) {
    // The whole stream is one block: no worker needed.
    Block block;
    block.input = std::move(pending_);
    block.last = true;
    inline_ = std::make_unique<Compressor>(level_);
    inline_->compress(block, {});
    if (observer_) observer_({block.input.size(), 0, block.output.size(), false});
    sink_(block.output);
    return;
  }
  handOffPending(true);
  while (true) {
    {
      std::lock_guard guard(lock_);
      if (inFlight_.empty()) break;
    }
    deliverReady(true);
  }
}

std::string ParallelDeflate::compress(std::string_view bytes, int level, unsigned workers) {
  std::string out;
  ParallelDeflate deflater([&out](std::string_view piece) { out.append(piece); }, level, workers);
  deflater.write(bytes);
  deflater.finish();
  return out;
}

void ParallelDeflate::handOffPending(bool last) {
  auto block = std::make_shared<Block>();
  block->input = std::move(pending_);
  block->last = last;
  pending_ = std::string();
  if (!last) pending_.reserve(blockSize_);
  handOff(std::move(block));
}

void ParallelDeflate::handOff(std::shared_ptr<Block> block) {
  block->previous = std::move(previous_);
  previous_ = block;
  ++nextIndex_;
  {
    std::lock_guard guard(lock_);
    if (threads_.empty()) {
      threads_.reserve(workers_);
      for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this] { work(); });
    }
    if (!block->input.empty()) ++queuedTexts_;
    queue_.push_back(block);
    inFlight_.push_back(std::move(block));
  }
  work_.notify_one();
  // Blocks wait to be taken well ahead of the workers, so that a worker that finishes finds the
  // next one at once even while this thread is away (in the sink, or preempted); blocks made
  // already wait for the ones before them to be handed on, so that one slow block holds up the
  // delivery, not the workers behind it. Both hold little (a job, or an output and a tail), but
  // a block of `write` holds its text until it is taken: at most one per worker waits so.
  const auto workers = static_cast<std::size_t>(workers_);
  while (true) {
    {
      std::unique_lock guard(lock_);
      auto room = [&] { return queuedTexts_ <= workers && inFlight_.size() <= 8 * workers; };
      done_.wait(guard, [&] { return failure_ || room() || inFlight_.front()->done; });
      if (!failure_ && room()) break;
    }
    deliverReady(false);
  }
  deliverReady(false);
}

void ParallelDeflate::deliverReady(bool wait) {
  std::unique_lock guard(lock_);
  if (wait) {
    done_.wait(guard, [this] { return failure_ || inFlight_.empty() || inFlight_.front()->done; });
  }
  while (true) {
    if (failure_) std::rethrow_exception(failure_);
    if (inFlight_.empty() || !inFlight_.front()->done) return;
    std::shared_ptr<Block> block = std::move(inFlight_.front());
    inFlight_.pop_front();
    guard.unlock();
    if (observer_) {
      observer_({block->textBytes, block->dictionaryBytes, block->output.size(),
                 static_cast<bool>(block->precompressed)});
    }
    sink_(block->output);
    block.reset();
    guard.lock();
  }
}

void ParallelDeflate::work() {
  std::unique_ptr<Compressor> compressor;
  // The text of the worker's last block, whose room the next block that it makes takes over:
  // text made piece by piece otherwise grows by reallocation, copied again at each step.
  std::string spare;
  std::unique_lock guard(lock_);
  while (true) {
    work_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::shared_ptr<Block> block = std::move(queue_.front());
    queue_.pop_front();
    // The owner may be waiting for room for texts.
    if (!block->input.empty() && queuedTexts_-- == static_cast<std::size_t>(workers_) + 1) {
      done_.notify_all();
    }
    guard.unlock();
    std::exception_ptr failed;
    if (block->precompressed) {
      // Nothing waits on the block before: this block needs no dictionary, and the one after
      // it gets none, since the text that it stands for is not at hand.
      guard.lock();
      block->previous.reset();
      block->tailReady = true;
      done_.notify_all();
      guard.unlock();
      try {
        block->precompressed(block->output);
      } catch (...) {
        failed = std::current_exception();
      }
      guard.lock();
      if (failed && !failure_) failure_ = failed;
      block->done = true;
      done_.notify_all();
      continue;
    }
    try {
      if (block->produce) {
        block->input = std::move(spare);
        block->input.clear();
        block->produce(block->input);
        block->produce = nullptr;
      }
    } catch (...) {
      failed = std::current_exception();
    }
    // A text of a window or more is the whole of its own tail: the block after it may take
    // that as soon as the text is made, instead of when every block before this one has had
    // its dictionary, which made the blocks wait on one another in a chain.
    const bool ownTail = block->input.size() >= kWindow;
    if (ownTail) {
      block->tail.assign(block->input, block->input.size() - kWindow, kWindow);
      guard.lock();
      block->tailReady = true;
      done_.notify_all();
      guard.unlock();
    }
    // The dictionary is the tail of the text before this block; blocks are taken in order, so
    // the one before is being made or is made already.
    std::string dictionary;
    guard.lock();
    if (block->previous) {
      done_.wait(guard, [&] { return block->previous->tailReady || stopping_; });
      if (stopping_) return;
      dictionary = std::move(block->previous->tail);
      block->previous.reset();
    }
    guard.unlock();
    block->textBytes = block->input.size();
    block->dictionaryBytes = dictionary.size();
    if (!ownTail) {
      block->tail = dictionary + block->input;
      if (block->tail.size() > kWindow) block->tail.erase(0, block->tail.size() - kWindow);
      guard.lock();
      block->tailReady = true;
      done_.notify_all();
      guard.unlock();
    }
    if (!failed) {
      try {
        if (!compressor) compressor = std::make_unique<Compressor>(level_);
        compressor->compress(*block, dictionary);
      } catch (...) {
        failed = std::current_exception();
      }
    }
    spare = std::move(block->input);
    block->input = std::string();
    guard.lock();
    if (failed && !failure_) failure_ = failed;
    block->done = true;
    done_.notify_all();
  }
}

}  // namespace brisek
