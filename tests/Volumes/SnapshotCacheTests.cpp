#include "BrisekCore/Volumes/SnapshotCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brisek {
namespace {

using Cache = SnapshotCache<std::string>;

/// A manual main thread: closures posted from any thread run only when the test pumps, and
/// background jobs run on threads that are joined when the fixture ends.
class Loop {
 public:
  ~Loop() {
    for (auto& thread : threads_) thread.join();
  }

  Cache::Executors executors() {
    return {[this](Cache::Job job) {
              if (inlineJobs) {
                job();
              } else {
                threads_.emplace_back(std::move(job));
              }
            },
            [this](Cache::Job job) {
              std::lock_guard lock(mutex_);
              queue_.push_back(std::move(job));
              changed_.notify_all();
            }};
  }

  /// Background jobs run inside the call that starts them (their outcome is posted at once).
  bool inlineJobs = false;

  /// Runs posted closures until `done` holds; false after five seconds without it.
  template <class Done>
  bool pumpUntil(Done done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      Cache::Job job;
      {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return false;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Cache::Job> queue_;
  std::vector<std::thread> threads_;
};

SharedSnapshot snapshotWith(std::size_t entries) {
  auto snapshot = std::make_shared<Snapshot>();
  for (std::size_t i = 0; i < entries; ++i) {
    Entry entry;
    entry.path = "f" + std::to_string(i);
    snapshot->setEntry(entry);
  }
  return snapshot;
}

/// A load that blocks until the test opens it, counting how often it ran.
struct GatedLoad {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> runs = 0;

  Cache::Load returning(SharedSnapshot value) {
    return [this, value](std::stop_token) {
      ++runs;
      opened.wait();
      return value;
    };
  }
};

/// What one `get` received.
struct Outcome {
  bool arrived = false;
  SharedSnapshot snapshot;
  std::exception_ptr error;

  Cache::Done receiver() {
    return [this](SharedSnapshot value, std::exception_ptr failure) {
      arrived = true;
      snapshot = std::move(value);
      error = std::move(failure);
    };
  }
  bool cancelled() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const CancellationError&) {
      return true;
    } catch (...) {
    }
    return false;
  }
};

TEST(SnapshotCache, BoundsByCountAndBytesWithRecency) {
  Loop loop;
  Cache clamped(-5, 0, loop.executors());
  EXPECT_EQ(clamped.budget(), 0);
  EXPECT_EQ(clamped.maximum(), 1);

  // Budget 0: each insertion evicts the older snapshot, and the last one always stays.
  Cache zero(0, 4, loop.executors());
  zero.insert(snapshotWith(1), "a");
  zero.insert(snapshotWith(1), "b");
  EXPECT_FALSE(zero.isResident("a"));
  EXPECT_TRUE(zero.isResident("b"));
  EXPECT_EQ(zero.occupied(), 2 * 1024);

  // Bytes: two snapshots fit, a third pushes out the least recently used (a, after b was read).
  Cache bytes(3 * 1024 + 2 * 1024, 4, loop.executors());
  bytes.insert(snapshotWith(2), "a");
  bytes.insert(snapshotWith(1), "b");
  EXPECT_TRUE(bytes.ready("a"));
  bytes.insert(snapshotWith(0), "c");
  EXPECT_EQ(bytes.residentCount(), 2u);
  EXPECT_FALSE(bytes.isResident("b"));
  EXPECT_EQ(bytes.occupied(), 3 * 1024 + 1024);

  // Count: with maximum 2, reading k1 makes k2 the one evicted by k3. A key known to have no
  // snapshot costs no bytes but takes a place.
  Cache two(1 << 30, 2, loop.executors());
  two.insert(snapshotWith(999), "k1");
  EXPECT_EQ(two.occupied(), 1'024'000);
  two.insert(nullptr, "k2");
  EXPECT_EQ(two.occupied(), 1'024'000);
  EXPECT_EQ(two.ready("k2"), nullptr);
  EXPECT_TRUE(two.ready("k1"));
  two.insert(snapshotWith(1), "k3");
  EXPECT_FALSE(two.isResident("k2"));
  EXPECT_TRUE(two.isResident("k1"));
  // Inserting again replaces the resident, gives back its bytes and makes it the most recent.
  two.insert(snapshotWith(3), "k1");
  EXPECT_EQ(two.occupied(), 4 * 1024 + 2 * 1024);
  two.insert(snapshotWith(0), "k4");
  EXPECT_TRUE(two.isResident("k1"));
  EXPECT_FALSE(two.isResident("k3"));

  Cache three(1 << 30, 4, loop.executors());
  for (const char* key : {"a", "b", "c"}) three.insert(snapshotWith(1), key);
  three.ready("a");
  three.trim(1);
  EXPECT_TRUE(three.isResident("a"));
  EXPECT_EQ(three.residentCount(), 1u);
  three.trim(-1);
  EXPECT_EQ(three.residentCount(), 0u);
  EXPECT_EQ(three.occupied(), 0);
}

TEST(SnapshotCache, RequestsForALoadingKeyShareOneLoad) {
  Loop loop;
  Cache cache(1 << 30, 4, loop.executors());
  GatedLoad gate;
  auto snapshot = snapshotWith(2);
  Outcome first, second, third;
  cache.get("k", gate.returning(snapshot), first.receiver());
  cache.get("k", gate.returning(snapshotWith(9)), second.receiver());
  EXPECT_TRUE(cache.isLoading("k"));
  EXPECT_FALSE(cache.isResident("k"));
  gate.open.set_value();
  ASSERT_TRUE(loop.pumpUntil([&] { return first.arrived && second.arrived; }));
  EXPECT_EQ(gate.runs, 1);
  EXPECT_EQ(first.snapshot, snapshot);
  EXPECT_EQ(second.snapshot, snapshot);
  EXPECT_FALSE(first.error || second.error);
  EXPECT_FALSE(cache.isLoading("k"));
  EXPECT_EQ(cache.occupied(), 3 * 1024);  // stored once

  // Resident now, and a key known to have none: both answered at once, without a load.
  cache.insert(nullptr, "none");
  Outcome none;
  cache.get("k", gate.returning(nullptr), third.receiver());
  cache.get("none", gate.returning(snapshot), none.receiver());
  EXPECT_TRUE(third.arrived && none.arrived);
  EXPECT_EQ(third.snapshot, snapshot);
  EXPECT_EQ(none.snapshot, nullptr);
  EXPECT_EQ(gate.runs, 1);
}

TEST(SnapshotCache, FailedLoadIsNotKeptAndTheNextRequestLoadsAgain) {
  Loop loop;
  Cache cache(1 << 30, 4, loop.executors());
  Outcome failed;
  cache.get("k", [](std::stop_token) -> SharedSnapshot { throw std::runtime_error("damaged"); },
            failed.receiver());
  ASSERT_TRUE(loop.pumpUntil([&] { return failed.arrived; }));
  EXPECT_TRUE(failed.error);
  EXPECT_FALSE(failed.cancelled());
  EXPECT_FALSE(cache.isResident("k") || cache.isLoading("k"));

  Outcome missing;
  cache.get("k", [](std::stop_token) { return SharedSnapshot(); }, missing.receiver());
  ASSERT_TRUE(loop.pumpUntil([&] { return missing.arrived; }));
  EXPECT_FALSE(missing.error);
  EXPECT_TRUE(cache.isResident("k"));  // known to have no snapshot
  EXPECT_EQ(cache.occupied(), 0);
}

TEST(SnapshotCache, InvalidatedLoadNeverReachesTheCache) {
  Loop loop;
  Cache cache(1 << 30, 4, loop.executors());

  // Invalidated while it runs: its waiter is cancelled, a new request starts a new load, and the
  // old load's late end does not disturb the new resident.
  GatedLoad old;
  Outcome stale, other;
  cache.get("k", old.returning(snapshotWith(1)), stale.receiver());
  cache.get("other", old.returning(snapshotWith(1)), other.receiver());
  cache.invalidate([](const std::string& key) { return key == "k"; });
  EXPECT_FALSE(cache.isLoading("k"));
  EXPECT_TRUE(cache.isLoading("other"));
  auto fresh = snapshotWith(2);
  Outcome current;
  cache.get("k", [&](std::stop_token) { return fresh; }, current.receiver());
  ASSERT_TRUE(loop.pumpUntil([&] { return current.arrived; }));
  EXPECT_EQ(cache.ready("k"), fresh);
  old.open.set_value();
  ASSERT_TRUE(loop.pumpUntil([&] { return stale.arrived && other.arrived; }));
  EXPECT_TRUE(stale.cancelled());
  EXPECT_EQ(cache.ready("k"), fresh);

  // Invalidated after its value was on its way to the main thread: the waiter still gets the
  // value, and nothing is stored.
  Outcome late;
  auto value = snapshotWith(3);
  loop.inlineJobs = true;
  cache.get("late", [&](std::stop_token) { return value; }, late.receiver());
  loop.inlineJobs = false;
  EXPECT_FALSE(late.arrived);
  cache.invalidate([](const std::string& key) { return key == "late"; });
  ASSERT_TRUE(loop.pumpUntil([&] { return late.arrived; }));
  EXPECT_EQ(late.snapshot, value);
  EXPECT_FALSE(late.error);
  EXPECT_FALSE(cache.isResident("late"));

  // Invalidation also evicts matching residents; trimming never cancels a load.
  GatedLoad slow;
  Outcome survived;
  cache.get("slow", slow.returning(snapshotWith(1)), survived.receiver());
  cache.invalidate([](const std::string& key) { return key == "k"; });
  EXPECT_FALSE(cache.isResident("k"));
  cache.trim(0);
  EXPECT_TRUE(cache.isLoading("slow"));
  slow.open.set_value();
  ASSERT_TRUE(loop.pumpUntil([&] { return survived.arrived; }));
  EXPECT_TRUE(cache.isResident("slow"));
}

TEST(SnapshotCache, OutcomeAfterTheCacheEndedIsDropped) {
  Loop loop;
  Outcome outcome;
  auto cache = std::make_unique<Cache>(1 << 30, 4, loop.executors());
  loop.inlineJobs = true;
  cache->get("k", [](std::stop_token) { return snapshotWith(1); }, outcome.receiver());
  cache.reset();
  // The posted outcome runs against a cache that is gone: it must do nothing.
  bool ran = false;
  loop.executors().main([&] { ran = true; });
  ASSERT_TRUE(loop.pumpUntil([&] { return ran; }));
  EXPECT_FALSE(outcome.arrived);
}

}  // namespace
}  // namespace brisek
