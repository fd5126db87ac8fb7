#include "BrisekCore/Catalog/DuplicateReadPipeline.h"

#include <sched.h>

#include <algorithm>

#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/ParallelRanges.h"

namespace brisek::duplicates {

namespace {

/// Threads for reading: one per processor that this process may run on (at most 16).
unsigned readerCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return std::min<unsigned>(static_cast<unsigned>(CPU_COUNT(&set)), workerCount());
  }
  return workerCount();
}

}  // namespace

ContentReader::ContentReader(std::size_t count, std::function<Input(std::size_t)> input,
                             std::stop_token stop)
    : count_(count), input_(std::move(input)), stopLink_(stop, [this] { stop_.request_stop(); }) {
  std::size_t threads = std::min<std::size_t>(readerCount(), count);
  threads_ = std::max<std::size_t>(threads, 1);
  // Bytes from each candidate to the end, for the share of one batch.
  bytesFrom_.assign(count + 1, 0);
  for (std::size_t i = count; i-- > 0;) {
    auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(input_(i).bytes, 0));
    bytesFrom_[i] = bytesFrom_[i + 1] > std::numeric_limits<std::uint64_t>::max() - bytes
                        ? std::numeric_limits<std::uint64_t>::max()
                        : bytesFrom_[i + 1] + bytes;
  }
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

void ContentReader::work() {
  using Task = DuplicateFinder::VolumeReader::Task;
  std::array<Task, maxBatch> tasks;
  std::array<Reporter, maxBatch> reporters;
  for (std::size_t k = 0; k < maxBatch; ++k) {
    tasks[k].report = [reporter = &reporters[k]](std::int64_t read) { (*reporter)(read); };
  }
  // Every candidate taken ends with an outcome, cancelled ones too: the caller may sleep on
  // any of them.
  while (true) {
    // The next candidates, at most a batch of them and no more bytes than an equal share of
    // what is left per reader (at least one candidate): a few large files are spread over the
    // readers instead of being hashed side by side on one, and the last batches shrink.
    std::size_t first = next_.load(std::memory_order_relaxed);
    std::size_t end;
    do {
      if (first >= count_) return;
      std::uint64_t share = bytesFrom_[first] / threads_;
      end = first + 1;
      std::size_t last = std::min(first + batchSize, count_);
      while (end < last && bytesFrom_[first] - bytesFrom_[end + 1] <= share) ++end;
    } while (!next_.compare_exchange_weak(first, end, std::memory_order_relaxed));
    std::uint32_t consumed = consumed_.load(std::memory_order_acquire);
    while (end - 1 >= consumed + ringSize) {
      // The caller wakes sleepers every `wakeEvery` candidates and when it stops.
      roomWaiters_.fetch_add(1, std::memory_order_seq_cst);
      consumed_.wait(consumed, std::memory_order_seq_cst);
      roomWaiters_.fetch_sub(1, std::memory_order_seq_cst);
      consumed = consumed_.load(std::memory_order_acquire);
    }
    std::size_t taken = 0;
    for (std::size_t i = first; i < end; ++i) {
      Input input = input_(i);
      if (input.volume == nullptr) continue;
      Task& task = tasks[taken];
      task.reader = input.volume;
      task.path.clear();
      input.index->appendPath(input.row, task.path);
      task.bytes = input.bytes;
      reporters[taken] = Reporter{this, &ring_[i % ringSize], i, input.bytes, 0};
      ++taken;
    }
    bool cancelledBefore = stop_.stop_requested();
    if (!cancelledBefore) {
      DuplicateFinder::VolumeReader::digestTogether(std::span(tasks.data(), taken),
                                                    stop_.get_token());
    }
    for (std::size_t k = 0; k < taken; ++k) {
      Reporter& reporter = reporters[k];
      Outcome outcome = cancelled;
      if (!cancelledBefore) {
        if (!tasks[k].error) {
          reporter.slot->digest = tasks[k].digest;
          outcome = digested;
        } else {
          try {
            std::rethrow_exception(tasks[k].error);
          } catch (const CancellationError&) {
            outcome = cancelled;
          } catch (...) {
            // Counted as unavailable; the reason reaches no one.
            outcome = failed;
          }
          tasks[k].error = nullptr;
        }
      }
      publish(*reporter.slot, reporter.i, reporter.made << 2 | outcome);
    }
  }
}

}  // namespace brisek::duplicates
