#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "BrisekCore/Volumes/SnapshotCache.h"

namespace brisek {
namespace {

/// The main thread of the tests: closures posted from any thread run when the test pumps.
struct Pump {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> queue;

  void post(std::function<void()> work) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(work));
    changed.notify_all();
  }
  /// Runs posted closures until `done` holds (at most five seconds).
  template <class Done>
  void until(Done done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex);
        if (!changed.wait_until(lock, deadline, [&] { return !queue.empty(); })) {
          FAIL() << "nothing was posted in time";
        }
        work = std::move(queue.front());
        queue.pop_front();
      }
      work();
    }
  }
};

using Cache = SnapshotCache<std::string>;

SharedSnapshot snapshotWith(std::size_t entries) {
  auto snapshot = std::make_shared<Snapshot>();
  for (std::size_t i = 0; i < entries; ++i) {
    Entry entry;
    entry.path = "f" + std::to_string(i);
    snapshot->setEntry(entry);
  }
  return snapshot;
}

struct Fixture {
  Pump pump;
  Cache cache;
  explicit Fixture(std::int64_t budget = 1 << 30, std::int64_t maximum = 4)
      : cache(budget, maximum, [this](std::function<void()> work) { pump.post(std::move(work)); }) {}
};

TEST(SnapshotCache, BoundsAndRecency) {
  Pump pump;
  Cache clamped(-5, 0, [](std::function<void()>) {});
  EXPECT_EQ(clamped.budget(), 0);
  EXPECT_EQ(clamped.maximum(), 1);

  Fixture zero(0, 4);
  zero.cache.insert(snapshotWith(1), "a");
  zero.cache.insert(snapshotWith(1), "b");
  EXPECT_FALSE(zero.cache.isResident("a"));
  EXPECT_TRUE(zero.cache.isResident("b"));

  Fixture two(1 << 30, 2);
  two.cache.insert(snapshotWith(999), "k1");
  EXPECT_EQ(two.cache.occupied(), 1'024'000);
  two.cache.insert(nullptr, "k2");
  EXPECT_EQ(two.cache.occupied(), 1'024'000);
  EXPECT_EQ(two.cache.ready("k2"), nullptr);
  EXPECT_TRUE(two.cache.ready("k1"));
  two.cache.insert(snapshotWith(1), "k3");
  EXPECT_FALSE(two.cache.isResident("k2"));
  EXPECT_TRUE(two.cache.isResident("k1"));
  two.cache.insert(snapshotWith(3), "k1");  // replaces, gives back the old bytes
  EXPECT_EQ(two.cache.occupied(), 4 * 1024 + 2 * 1024);

  Fixture three;
  for (const char* key : {"a", "b", "c"}) three.cache.insert(snapshotWith(1), key);
  three.cache.trim(1);
  EXPECT_TRUE(three.cache.isResident("c"));
  EXPECT_EQ(three.cache.residentCount(), 1u);
  three.cache.trim(-1);
  EXPECT_EQ(three.cache.residentCount(), 0u);
  EXPECT_EQ(three.cache.occupied(), 0);
}

TEST(SnapshotCache, SingleFlightLoads) {
  Fixture f;
  std::atomic<int> loads = 0;
  auto snapshot = snapshotWith(2);
  Cache::Load load = [&](std::stop_token) {
    ++loads;
    return snapshot;
  };
  std::vector<SharedSnapshot> got;
  auto done = [&](SharedSnapshot s, std::exception_ptr e) {
    EXPECT_FALSE(e);
    got.push_back(s);
  };
  f.cache.get("k", load, done);
  f.cache.get("k", load, done);
  f.pump.until([&] { return got.size() == 2; });
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(got[0], snapshot);
  EXPECT_EQ(got[1], snapshot);
  EXPECT_TRUE(f.cache.isResident("k"));
  f.cache.get("k", load, done);  // resident: at once
  EXPECT_EQ(got.size(), 3u);

  // Known to have none: answered without loading.
  f.cache.insert(nullptr, "none");
  f.cache.get("none", load, done);
  EXPECT_EQ(got.back(), nullptr);
  EXPECT_EQ(loads, 1);
}

TEST(SnapshotCache, FailuresAreNotCachedAndInvalidationDropsLateResults) {
  Fixture f;
  std::exception_ptr failure;
  bool finished = false;
  f.cache.get("k", [](std::stop_token) -> SharedSnapshot { throw std::runtime_error("broken"); },
              [&](SharedSnapshot, std::exception_ptr e) { failure = e, finished = true; });
  f.pump.until([&] { return finished; });
  EXPECT_TRUE(failure);
  EXPECT_FALSE(f.cache.isResident("k"));
  EXPECT_FALSE(f.cache.isLoading("k"));

  // A load held until the test releases it, then invalidated while it runs.
  std::mutex gate;
  gate.lock();
  auto old = snapshotWith(1);
  std::exception_ptr oldError;
  bool oldDone = false;
  f.cache.get("k",
              [&](std::stop_token) {
                std::lock_guard wait(gate);
                return old;
              },
              [&](SharedSnapshot, std::exception_ptr e) { oldError = e, oldDone = true; });
  f.cache.invalidate([](const std::string& key) { return key == "k"; });
  EXPECT_FALSE(f.cache.isLoading("k"));
  auto fresh = snapshotWith(2);
  SharedSnapshot newValue;
  f.cache.get("k", [&](std::stop_token) { return fresh; },
              [&](SharedSnapshot s, std::exception_ptr) { newValue = s; });
  f.pump.until([&] { return newValue != nullptr; });
  gate.unlock();
  f.pump.until([&] { return oldDone; });
  EXPECT_TRUE(oldError);  // cancelled
  try {
    std::rethrow_exception(oldError);
  } catch (const CancellationError&) {
  } catch (...) {
    ADD_FAILURE() << "not a cancellation";
  }
  EXPECT_EQ(f.cache.ready("k"), fresh);
}

}  // namespace
}  // namespace brisek
