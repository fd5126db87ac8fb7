#pragma once

// The read pipeline of the duplicate finder's content mode: candidates digested on worker
// threads ahead of the caller, their reports and outcomes handed back in candidate order.
// Not for other callers.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "BrisekCore/Catalog/DuplicateFinder.h"
#include "BrisekCore/Catalog/DuplicateFinderParts.h"
#include "BrisekCore/Catalog/FileCatalogIndex.h"
#include "BrisekCore/Support/Sha256Lanes.h"

namespace brisek::duplicates {

/// Digests the candidates of content mode on worker threads, at most `ringSize` candidates
/// ahead of the caller, and hands each one's byte reports and outcome back in candidate order.
/// Each candidate in flight has a slot of a fixed ring; nothing is allocated per file. A
/// candidate's byte reports are 0, then each whole chunk, then its size, except where a file
/// ends early: those few reports are kept aside.
class ContentReader {
 public:
  struct Input {
    const FileCatalog::Index* index = nullptr;
    FileCatalog::Index::Position row = 0;
    std::int64_t bytes = 0;
    /// Null when the candidate's disk is not connected: it is not read.
    const DuplicateFinder::VolumeReader* volume = nullptr;
  };
  enum Outcome : std::uint32_t { pending = 0, digested = 1, failed = 2, cancelled = 3 };

  /// Reads the candidates 0 ..< `count`, described by `input(i)`.
  ContentReader(std::size_t count, std::function<Input(std::size_t)> input, std::stop_token stop);
  ~ContentReader() {
    stop_.request_stop();
    consumed_.store(std::numeric_limits<std::uint32_t>::max() / 2, std::memory_order_seq_cst);
    consumed_.notify_all();
    for (auto& worker : workers_) worker.join();
  }
  ContentReader(const ContentReader&) = delete;
  ContentReader& operator=(const ContentReader&) = delete;

  /// Waits for candidate `i` (taken in order, each once), passing each byte report to `deliver`
  /// as it is made; returns the outcome, with the digest in `digest`.
  template <class Deliver>
  Outcome take(std::size_t i, std::int64_t bytes, Digest& digest, Deliver&& deliver) {
    Slot& slot = ring_[i % ringSize];
    std::uint32_t delivered = 0;
    Outcome outcome;
    while (true) {
      std::uint32_t state = slot.state.load(std::memory_order_acquire);
      for (std::uint32_t made = state >> 2; delivered < made; ++delivered) {
        deliver(reportValue(slot, i, delivered, bytes));
      }
      outcome = static_cast<Outcome>(state & 3);
      if (outcome != pending) break;
      // Sleep until a worker changes the slot; it wakes the caller only when told it waits. A
      // candidate not begun yet is waited for through one some way ahead, until that one is
      // done: candidates finish in about the order they are taken, so one sleep covers many.
      std::size_t target = i;
      if (state >> 2 == 0) {
        for (std::size_t t = std::min(i + wakeAhead, count_ - 1); t > i; --t) {
          if (input_(t).volume != nullptr) {
            target = t;
            break;
          }
        }
      }
      Slot& watched = ring_[target % ringSize];
      std::uint32_t seen = target == i ? state : watched.state.load(std::memory_order_seq_cst);
      if (target != i && (seen & 3) != pending) continue;
      // A file of a few chunks is read in moments: its reports are passed on when it is done,
      // with one wake-up instead of one per chunk.
      bool wholeOnly = target != i || bytes <= quietSize;
      waitingFor_.store(wholeOnly ? target | doneOnly : i, std::memory_order_seq_cst);
      if (watched.state.load(std::memory_order_seq_cst) == seen &&
          slot.state.load(std::memory_order_seq_cst) == state) {
        watched.state.wait(seen, std::memory_order_seq_cst);
      }
      waitingFor_.store(notWaiting, std::memory_order_relaxed);
    }
    digest = slot.digest;
    if (slot.irregular.load(std::memory_order_acquire)) {
      std::lock_guard lock(irregularMutex_);
      std::erase_if(irregular_, [&](const auto& entry) { return entry.first.first == i; });
      slot.irregular.store(false, std::memory_order_relaxed);
    }
    slot.state.store(0, std::memory_order_relaxed);
    advance(i);
    return outcome;
  }

  /// Marks candidate `i`, which is not read, as taken.
  void skip(std::size_t i) { advance(i); }

 private:
  static constexpr std::size_t ringSize = 1024;
  /// Workers waiting for room are woken once per this many candidates taken.
  static constexpr std::size_t wakeEvery = 64;
  /// How far ahead the caller looks for a candidate to sleep on.
  static constexpr std::size_t wakeAhead = 16;
  /// Files of at most this size wake the caller only when they are done.
  static constexpr std::int64_t quietSize = 4 * chunkSize;
  static constexpr std::uint64_t notWaiting = std::numeric_limits<std::uint64_t>::max();
  /// Marks a candidate in `waitingFor_` whose worker wakes the caller only when it is done.
  static constexpr std::uint64_t doneOnly = std::uint64_t{1} << 62;

  void advance(std::size_t i) {
    consumed_.store(static_cast<std::uint32_t>(i + 1), std::memory_order_seq_cst);
    if ((i + 1) % wakeEvery == 0 && roomWaiters_.load(std::memory_order_seq_cst) > 0) {
      consumed_.notify_all();
    }
  }

  struct alignas(64) Slot {
    /// Reports made so far, shifted left by 2, and the outcome in the low 2 bits.
    std::atomic<std::uint32_t> state{0};
    /// Some report of this candidate is kept aside in `irregular_`.
    std::atomic<bool> irregular{false};
    Digest digest{};
  };

  /// Makes the slot's new state visible and wakes the caller if it sleeps on this candidate.
  void publish(Slot& slot, std::size_t i, std::uint32_t state) {
    slot.state.store(state, std::memory_order_seq_cst);
    std::uint64_t waiting = waitingFor_.load(std::memory_order_seq_cst);
    if (waiting == i || (waiting == (i | doneOnly) && (state & 3) != pending)) {
      slot.state.notify_one();
    }
  }

  /// The `k`th byte report of a file of `bytes` as a whole read makes it.
  static std::int64_t regularReport(std::uint32_t k, std::int64_t bytes) {
    if (k == 0) return 0;
    if (static_cast<std::int64_t>(k) > bytes / chunkSize) return bytes;
    return static_cast<std::int64_t>(k) * chunkSize;
  }

  std::int64_t reportValue(Slot& slot, std::size_t i, std::uint32_t k, std::int64_t bytes) {
    if (slot.irregular.load(std::memory_order_acquire)) {
      std::lock_guard lock(irregularMutex_);
      if (auto it = irregular_.find({i, k}); it != irregular_.end()) return it->second;
    }
    return regularReport(k, bytes);
  }

  /// Candidates one worker takes at a time and reads side by side, their chunks hashed in one
  /// loop: as many as the processor hashes best at once (see `Sha256Lanes`).
  static constexpr std::size_t maxBatch = Sha256Lanes::maxLanes;
  const std::size_t batchSize = Sha256Lanes::preferredLanes();

  struct Reporter {
    ContentReader* reader;
    Slot* slot;
    std::size_t i;
    std::int64_t bytes;
    std::uint32_t made;
    void operator()(std::int64_t read) {
      if (read != regularReport(made, bytes)) {
        std::lock_guard lock(reader->irregularMutex_);
        reader->irregular_[{i, made}] = read;
        slot->irregular.store(true, std::memory_order_release);
      }
      ++made;
      reader->publish(*slot, i, made << 2 | pending);
    }
  };

  void work();

  const std::size_t count_;
  const std::function<Input(std::size_t)> input_;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> stopLink_;
  std::array<Slot, ringSize> ring_;
  std::atomic<std::size_t> next_{0};
  std::size_t threads_ = 1;
  /// Sizes of the candidates from each one to the last, summed (held at the largest value).
  std::vector<std::uint64_t> bytesFrom_;
  /// Candidates the caller has taken; workers stay fewer than `ringSize` ahead of it.
  std::atomic<std::uint32_t> consumed_{0};
  /// Workers asleep until the caller takes more candidates.
  std::atomic<std::uint32_t> roomWaiters_{0};
  /// The candidate the caller sleeps on (with `doneOnly` when it waits for its end), or
  /// `notWaiting`.
  std::atomic<std::uint64_t> waitingFor_{notWaiting};
  std::mutex irregularMutex_;
  std::map<std::pair<std::size_t, std::uint32_t>, std::int64_t> irregular_;  // by irregularMutex_
  std::vector<std::thread> workers_;
};

}  // namespace brisek::duplicates
