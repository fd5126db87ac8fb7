#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Runtime.h"
#include "BrisekApp/Controller/Task.h"

namespace brisek {
namespace {

using namespace std::chrono_literals;

/// A runtime of the test's own on a fresh GLib context, torn down at the end of each test.
class OwnRuntimeTest : public ::testing::Test {
 protected:
  OwnRuntimeTest() : context_(g_main_context_new()) {}
  ~OwnRuntimeTest() override { g_main_context_unref(context_); }

  GMainContext* context_;
};

TEST_F(OwnRuntimeTest, TasksAndBackgroundWorkRunOnTheOwnRuntimeAndItsWorkers) {
  Runtime& before = Runtime::current();
  {
    Runtime runtime(context_);
    EXPECT_EQ(&Runtime::current(), &runtime);
    EXPECT_NE(&runtime, &Runtime::standard());
    EXPECT_EQ(g_main_context_get_thread_default(), context_);

    Runtime* seenByWorker = nullptr;
    bool workerFlag = false;
    auto task = spawn([&]() -> Task<int> {
      int value = co_await runInBackground(WorkPriority::utility, [&] {
        seenByWorker = &Runtime::current();
        workerFlag = WorkerPool::isWorkerThread();
        return 42;
      });
      EXPECT_TRUE(runtime.isMainThread());
      co_return value;
    });
    ASSERT_TRUE(runtime.runUntil([&] { return task.isDone(); }));
    EXPECT_EQ(task.result(), 42);
    EXPECT_EQ(seenByWorker, &runtime);
    EXPECT_TRUE(workerFlag);
    // The standard runtime's context saw none of it.
    EXPECT_FALSE(g_main_context_pending(g_main_context_default()));
  }
  EXPECT_EQ(&Runtime::current(), &before);
  EXPECT_NE(g_main_context_get_thread_default(), context_);
}

TEST_F(OwnRuntimeTest, IdleOnlyWhenNothingIsPostedQueuedOrRunning) {
  Runtime runtime(context_);
  EXPECT_TRUE(runtime.idle());
  runtime.post([] {});
  EXPECT_FALSE(runtime.idle()) << "posted";
  runtime.drain();
  EXPECT_TRUE(runtime.idle());

  // A job that ended has left its hand-back behind: not idle until the main thread took it.
  std::atomic<bool> release = false;
  auto task = spawn([&]() -> Task<void> {
    co_await runInBackground(WorkPriority::utility, [&] {
      while (!release) std::this_thread::sleep_for(1ms);
    });
  });
  runtime.drain();
  EXPECT_FALSE(runtime.idle()) << "running";
  release = true;
  while (!runtime.workers().idle()) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(runtime.idle()) << "handed back";
  ASSERT_TRUE(runtime.runUntil([&] { return runtime.idle(); }));
  EXPECT_TRUE(task.isDone());
}

TEST_F(OwnRuntimeTest, EndingTheRuntimeFinishesQueuedJobsAndJoinsItsThreads) {
  std::atomic<int> finished = 0;
  {
    Runtime runtime(context_);
    for (int i = 0; i < 6; ++i) {
      runtime.workers().submit(WorkPriority::utility, [&finished] {
        std::this_thread::sleep_for(20ms);
        ++finished;
      });
    }
  }
  // Every job ran to its end before the runtime was gone; none was cut short or left behind.
  EXPECT_EQ(finished.load(), 6);
}

TEST_F(OwnRuntimeTest, PostsFromOtherThreadsRunInOrderOnTheMainThread) {
  Runtime runtime(context_);
  std::vector<int> order;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) runtime.post([&order, i] { order.push_back(i); });
  });
  poster.join();
  EXPECT_TRUE(order.empty()) << "never inside post";
  ASSERT_TRUE(runtime.runUntil([&] { return order.size() == 100; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(OwnRuntimeTest, HeartbeatReportsTheLongestStallOfTheMainThread) {
  Runtime runtime(context_);
  MainContextHeartbeat heartbeat(runtime);
  // An idle loop ticks about every millisecond; on a loaded machine a tick can come late, so
  // the test waits for the ticks rather than counting them in a fixed time.
  EXPECT_TRUE(runtime.runUntil([&] { return heartbeat.ticks() > 5u; }));

  heartbeat.reset();
  bool stalled = false;
  runtime.post([&] {
    std::this_thread::sleep_for(40ms);
    stalled = true;
  });
  runtime.runUntil([&] { return stalled && heartbeat.ticks() > 2; });
  EXPECT_GE(heartbeat.longestGap(), 40ms);
  EXPECT_LT(heartbeat.longestGap(), 2s);
}

}  // namespace
}  // namespace brisek
