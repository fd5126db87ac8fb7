#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <unordered_map>
#include <utility>
#include <vector>

#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/Uuid.h"
#include "BrisekCore/Volumes/Snapshot.h"

namespace brisek {

/// Loaded snapshots kept in memory for the main thread: least recently used first out, bounded by
/// a count (`maximum`) and by an estimate of bytes (`budget`, (entries + 1) x 1024 per snapshot,
/// fixed when it is inserted). A key may also be known to have no snapshot (a resident without
/// one, charged 0 bytes but counted against `maximum`). Concurrent requests for one key share a
/// single load; a load that was invalidated or superseded while it ran never reaches the cache,
/// though its waiters still get its outcome. The cache never looks inside a key: keys are hashed
/// and compared, nothing more. Freshness is the caller's business: when what a key stands for
/// changes, the caller invalidates the key.
///
/// Threads: every member is called on the main thread; there is no lock. The engine keeps no
/// threads for it: loads run through the caller's `Executors::background` (a worker thread) and
/// touch no cache state; their outcomes come back through `Executors::main`, which must run its
/// closure later on the main thread (never inside the call). A cache destroyed while loads run
/// ignores their outcomes; the loads themselves run to their end. An evicted snapshot is let go
/// on a worker thread too.
template <class Key, class Hash = std::hash<Key>>
class SnapshotCache {
 public:
  /// Produces the snapshot of a key on a worker thread, or null when none is stored (a missing
  /// file); throws for anything else. It should give up with `CancellationError` when `stop` is
  /// triggered (an invalidation of the key).
  using Load = std::function<SharedSnapshot(std::stop_token stop)>;
  /// Receives the outcome of `get` on the main thread: the snapshot (null: none) or an error.
  using Done = std::function<void(SharedSnapshot snapshot, std::exception_ptr error)>;
  using Job = std::function<void()>;

  /// Where the cache's work runs. Any thread may call either function.
  struct Executors {
    /// Runs a job on a worker thread (utility priority in the application). Jobs never throw.
    std::function<void(Job)> background;
    /// Runs a closure later on the main thread, in the order of posting.
    std::function<void(Job)> main;
  };

  /// `budget` below 0 counts as 0, `maximum` below 1 as 1.
  SnapshotCache(std::int64_t budget, std::int64_t maximum, Executors executors)
      : budget_(std::max<std::int64_t>(budget, 0)),
        maximum_(std::max<std::int64_t>(maximum, 1)),
        executors_(std::move(executors)),
        alive_(std::make_shared<char>()) {}
  SnapshotCache(const SnapshotCache&) = delete;
  SnapshotCache& operator=(const SnapshotCache&) = delete;

  std::int64_t budget() const { return budget_; }
  std::int64_t maximum() const { return maximum_; }
  /// The sum of the residents' estimates.
  std::int64_t occupied() const { return occupied_; }
  std::size_t residentCount() const { return residents_.size(); }
  bool isResident(const Key& key) const { return residents_.count(key) != 0; }
  bool isLoading(const Key& key) const { return loads_.count(key) != 0; }

  /// The resident snapshot of `key` (marking it most recently used), or null when the key is not
  /// resident or known to have none; never loads.
  SharedSnapshot ready(const Key& key) {
    auto it = residents_.find(key);
    if (it == residents_.end()) return nullptr;
    touch(key);
    return it->second.snapshot;
  }

  /// Answers through `done`: at once (before returning) with the resident value, or later, on the
  /// main thread, with the outcome of the key's single shared load, started here when none runs.
  /// Every request that arrives while a load runs waits for that load. The first outcome to come
  /// back for the key's current load is inserted; a failure inserts nothing, so the next `get`
  /// loads again.
  void get(const Key& key, Load load, Done done) {
    if (auto it = residents_.find(key); it != residents_.end()) {
      touch(key);
      done(it->second.snapshot, nullptr);
      return;
    }
    if (auto it = loads_.find(key); it != loads_.end()) {
      it->second->waiters.push_back(std::move(done));
      return;
    }
    auto flight = std::make_shared<Flight>();
    flight->ticket = Uuid::random();
    flight->waiters.push_back(std::move(done));
    loads_.emplace(key, flight);
    // The job shares with the cache only the flight's stop source (thread-safe) and its ticket;
    // the waiters are read on the main thread only.
    std::weak_ptr<char> alive = alive_;
    std::stop_token stop = flight->stop.get_token();
    executors_.background([this, key, flight, stop, alive, load = std::move(load),
                           main = executors_.main]() mutable {
      SharedSnapshot value;
      std::exception_ptr error;
      try {
        checkCancellation(stop);
        value = load(stop);
        // A value that arrives after an invalidation is thrown away.
        checkCancellation(stop);
      } catch (...) {
        value = nullptr;
        error = std::current_exception();
      }
      load = nullptr;
      main([this, key, flight, value, error, alive] {
        if (alive.expired()) return;
        finish(key, flight, value, error);
      });
    });
  }

  /// Makes `snapshot` (null: known to have none) the key's resident, most recently used, then
  /// evicts least recently used residents down to the bounds. The newest resident is never
  /// evicted by its own insertion: a snapshot larger than the whole budget stays resident alone.
  void insert(SharedSnapshot snapshot, const Key& key) {
    evict(key);
    std::int64_t bytes =
        snapshot ? (static_cast<std::int64_t>(snapshot->storedEntryCount()) + 1) * 1024 : 0;
    residents_.emplace(key, Resident{std::move(snapshot), bytes});
    occupied_ += bytes;
    touch(key);
    for (;;) {
      auto count = static_cast<std::int64_t>(residents_.size());
      if (count > maximum_ || (occupied_ > budget_ && count >= 2)) {
        evict(Key(recent_.front()));
      } else {
        break;
      }
    }
  }

  /// Cancels and forgets the loads of matching keys (their waiters get `CancellationError`
  /// unless the value was already on its way), then evicts matching residents.
  void invalidate(const std::function<bool(const Key&)>& matches) {
    for (auto it = loads_.begin(); it != loads_.end();) {
      if (matches(it->first)) {
        it->second->stop.request_stop();
        it = loads_.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<Key> doomed;
    for (const auto& key : recent_) {
      if (matches(key)) doomed.push_back(key);
    }
    for (const auto& key : doomed) evict(key);
  }

  /// Evicts least recently used residents until at most `count` remain (a negative count acts as
  /// 0); never cancels loads.
  void trim(std::int64_t count) {
    count = std::max<std::int64_t>(count, 0);
    while (static_cast<std::int64_t>(residents_.size()) > count) evict(Key(recent_.front()));
  }

 private:
  struct Resident {
    SharedSnapshot snapshot;
    std::int64_t bytes = 0;
  };
  struct Flight {
    Uuid ticket;
    std::stop_source stop;
    std::vector<Done> waiters;
  };

  void finish(const Key& key, const std::shared_ptr<Flight>& flight, const SharedSnapshot& value,
              const std::exception_ptr& error) {
    auto it = loads_.find(key);
    if (it != loads_.end() && it->second->ticket == flight->ticket) {
      loads_.erase(it);
      if (!error) insert(value, key);
    }
    auto waiters = std::move(flight->waiters);
    flight->waiters.clear();
    for (auto& done : waiters) done(value, error);
  }

  void touch(const Key& key) {
    recent_.remove(key);
    recent_.push_back(key);
  }

  void evict(const Key& key) {
    auto it = residents_.find(key);
    if (it == residents_.end()) return;
    occupied_ -= it->second.bytes;
    // Freeing a snapshot of a whole disk (millions of entries) takes tens of milliseconds: the
    // cache's reference is let go on a worker, so that where it was the last one the main
    // thread does not wait for it.
    if (it->second.snapshot) {
      executors_.background(
          [doomed = std::move(it->second.snapshot)]() mutable { doomed.reset(); });
    }
    residents_.erase(it);
    recent_.remove(key);
  }

  std::unordered_map<Key, Resident, Hash> residents_;
  /// Resident keys, least recently used first; short (the controller keeps at most a few).
  std::list<Key> recent_;
  std::unordered_map<Key, std::shared_ptr<Flight>, Hash> loads_;
  std::int64_t occupied_ = 0;
  std::int64_t budget_;
  std::int64_t maximum_;
  Executors executors_;
  /// Expires with the cache, so that outcomes posted after its end are dropped.
  std::shared_ptr<char> alive_;
};

}  // namespace brisek
