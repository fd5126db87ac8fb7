#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/Uuid.h"
#include "BrisekCore/Volumes/Snapshot.h"

namespace brisek {

/// Loaded snapshots kept in memory for the main thread: least recently used first out, bounded by
/// a count (`maximum`) and by an estimate of bytes (`budget`, (entries + 1) x 1024 per snapshot).
/// A key may also be known to have no snapshot (a resident without one, charged 0 bytes).
/// Concurrent requests for one key share a single load; a load that was invalidated while it ran
/// never reaches the cache, though its waiters still get its outcome.
///
/// Threads: every member is called on the main thread; there is no lock. Loads run on detached
/// background threads and touch no cache state; their outcomes come back through `post`, which
/// must run the closure it is given on the main thread (any thread may call it). Freshness is
/// the caller's business: when what a key stands for changes, it invalidates the key.
template <class Key, class Hash = std::hash<Key>>
class SnapshotCache {
 public:
  /// Produces the snapshot of a key on a background thread, or null when none is stored; throws
  /// for anything else. It should give up with `CancellationError` when `stop` is triggered.
  using Load = std::function<SharedSnapshot(std::stop_token stop)>;
  /// Receives the outcome of `get` on the main thread: the snapshot (null: none) or an error.
  using Done = std::function<void(SharedSnapshot snapshot, std::exception_ptr error)>;
  using Post = std::function<void(std::function<void()>)>;

  SnapshotCache(std::int64_t budget, std::int64_t maximum, Post post)
      : budget_(std::max<std::int64_t>(budget, 0)),
        maximum_(std::max<std::int64_t>(maximum, 1)),
        post_(std::move(post)),
        alive_(std::make_shared<char>()) {}
  SnapshotCache(const SnapshotCache&) = delete;
  SnapshotCache& operator=(const SnapshotCache&) = delete;

  std::int64_t budget() const { return budget_; }
  std::int64_t maximum() const { return maximum_; }
  std::int64_t occupied() const { return occupied_; }
  std::size_t residentCount() const { return residents_.size(); }
  bool isResident(const Key& key) const { return residents_.count(key) != 0; }
  bool isLoading(const Key& key) const { return loads_.count(key) != 0; }

  /// The resident snapshot of `key` (marking it most recently used), or null; never loads.
  SharedSnapshot ready(const Key& key) {
    auto it = residents_.find(key);
    if (it == residents_.end()) return nullptr;
    touch(key);
    return it->second.snapshot;
  }

  /// The resident value at once (through `done`, before returning), or the outcome of the key's
  /// single shared load, delivered on the main thread.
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
    std::weak_ptr<char> alive = alive_;
    std::thread([this, key, flight, load = std::move(load), alive, post = post_] {
      SharedSnapshot value;
      std::exception_ptr error;
      std::stop_token stop = flight->stop.get_token();
      try {
        checkCancellation(stop);
        value = load(stop);
        // A result that arrives after an invalidation is thrown away.
        checkCancellation(stop);
      } catch (...) {
        value = nullptr;
        error = std::current_exception();
      }
      post([this, key, flight, value, error, alive] {
        if (alive.expired()) return;
        finish(key, flight, value, error);
      });
    }).detach();
  }

  /// Makes `snapshot` (null: known to have none) the key's resident, most recently used, then
  /// evicts down to the bounds. The newest resident is never evicted by its own insertion.
  void insert(SharedSnapshot snapshot, const Key& key) {
    evict(key);
    std::int64_t bytes =
        snapshot ? (static_cast<std::int64_t>(snapshot->storedEntryCount()) + 1) * 1024 : 0;
    residents_.emplace(key, Resident{std::move(snapshot), bytes});
    occupied_ += bytes;
    touch(key);
    while (!recent_.empty()) {
      auto count = static_cast<std::int64_t>(residents_.size());
      if (count > maximum_ || (occupied_ > budget_ && count >= 2)) {
        evict(Key(recent_.front()));
      } else {
        break;
      }
    }
  }

  /// Cancels and forgets the loads of matching keys, then evicts matching residents.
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

  /// Evicts least recently used residents until at most `count` remain; never cancels loads.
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
    residents_.erase(it);
    recent_.remove(key);
  }

  std::unordered_map<Key, Resident, Hash> residents_;
  std::list<Key> recent_;
  std::unordered_map<Key, std::shared_ptr<Flight>, Hash> loads_;
  std::int64_t occupied_ = 0;
  std::int64_t budget_;
  std::int64_t maximum_;
  Post post_;
  std::shared_ptr<char> alive_;
};

}  // namespace brisek
