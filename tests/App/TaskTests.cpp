#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "App/MainThreadFixture.h"
#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Task.h"
#include "BrisekCore/Support/BrisekError.h"

namespace brisek {
namespace {

using test::MainThreadTest;
using TaskTest = MainThreadTest;

Task<int> answerAfterTurn(int value) {
  co_await nextTurn();
  co_return value;
}

Task<int> failAfterTurn() {
  co_await nextTurn();
  throw BrisekError::missingTitle();
}

TEST_F(TaskTest, InlineCallRunsAtOnceAndSpawnOnALaterTurn) {
  std::vector<std::string> order;
  auto inlineTask = [&]() -> Task<void> {
    order.push_back("inline");
    co_return;
  }();
  order.push_back("after inline");
  auto spawned = spawn([&]() -> Task<void> {
    order.push_back("spawned");
    co_return;
  });
  order.push_back("after spawn");
  EXPECT_TRUE(inlineTask.isDone());
  EXPECT_FALSE(spawned.isDone());
  await(spawned);
  EXPECT_EQ(order, (std::vector<std::string>{"inline", "after inline", "after spawn", "spawned"}));
}

TEST_F(TaskTest, SeveralAwaitersShareOneOutcomeAndResumeOnTheMainThread) {
  auto shared = spawn([] { return answerAfterTurn(42); });
  auto failing = spawn([] { return failAfterTurn(); });
  std::vector<Task<int>> awaiters;
  for (int i = 0; i < 3; ++i) {
    awaiters.push_back(spawn([&, i]() -> Task<int> {
      int value = co_await shared;
      EXPECT_TRUE(onMainThread());
      try {
        co_await failing;
        ADD_FAILURE() << "the error did not reach awaiter " << i;
      } catch (const BrisekError& error) {
        EXPECT_EQ(error.code(), BrisekError::Code::missingTitle);
      }
      EXPECT_TRUE(onMainThread());
      co_return value + i;
    }));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(await(awaiters[i]), 42 + i);
  // Awaiting a finished task gives its outcome at once, again.
  auto late = spawn([&]() -> Task<int> { co_return co_await shared; });
  EXPECT_EQ(await(late), 42);
}

TEST_F(TaskTest, CancellationReachesInlineCallsButNotOtherTasks) {
  auto other = spawn([] { return answerAfterTurn(1); });
  std::atomic<bool> workStarted = false;
  auto session = spawn([&]() -> Task<int> {
    // The helper is called inline: it shares the session's cancellation, and so does its work.
    auto check = [&]() -> Task<int> {
      co_return co_await catalogWork([&](std::stop_token stop) {
        workStarted = true;
        while (!stop.stop_requested()) std::this_thread::yield();
        throw CancellationError();
        return 0;
      });
    };
    int fromOther = co_await other;
    co_return fromOther + co_await check();
  });
  pumpUntil([&] { return workStarted.load(); });
  session.cancel();
  pumpUntil([&] { return session.isDone(); });
  EXPECT_THROW(session.result(), CancellationError);
  EXPECT_FALSE(other.isCancelled());
  EXPECT_EQ(other.result(), 1);
}

TEST_F(TaskTest, CurrentStopTokenFollowsTheRunningTask) {
  EXPECT_EQ(TaskContext::current(), nullptr);
  auto first = spawn([&]() -> Task<bool> {
    co_await nextTurn();
    co_return currentStopToken().stop_requested();
  });
  first.cancel();
  auto second = spawn([&]() -> Task<bool> {
    co_await nextTurn();
    co_return currentStopToken().stop_requested();
  });
  EXPECT_TRUE(await(first));
  EXPECT_FALSE(await(second));
  EXPECT_EQ(TaskContext::current(), nullptr);
}

// ---- catalogWork ------------------------------------------------------------------------------

TEST_F(TaskTest, CatalogWorkReturnsTheValueOnTheMainThreadFromAWorker) {
  std::thread::id workThread;
  auto task = spawn([&]() -> Task<std::string> {
    std::string value = co_await catalogWork([&] {
      workThread = std::this_thread::get_id();
      return std::string("index");
    });
    EXPECT_TRUE(onMainThread());
    co_return value;
  });
  EXPECT_EQ(await(task), "index");
  EXPECT_NE(workThread, mainThread_);
}

TEST_F(TaskTest, CancellingTheCallerStopsACheckingWork) {
  std::atomic<bool> started = false;
  std::atomic<int> rounds = 0;
  auto task = spawn([&]() -> Task<int> {
    co_return co_await catalogWork([&](std::stop_token stop) {
      started = true;
      for (;;) {
        checkCancellation(stop);
        ++rounds;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      return 0;
    });
  });
  pumpUntil([&] { return started.load(); });
  task.cancel();
  pumpUntil([&] { return task.isDone(); });
  EXPECT_THROW(task.result(), CancellationError);
}

TEST_F(TaskTest, AnAlreadyCancelledCallerStillStartsTheWork) {
  struct Case {
    const char* name;
    bool checks;
  };
  for (Case c : {Case{"non-checking", false}, Case{"checking", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> ran = false;
    std::atomic<bool> sawStop = false;
    auto task = spawn([&, c]() -> Task<int> {
      co_return co_await catalogWork([&, c](std::stop_token stop) {
        ran = true;
        // The stop is requested at once after the job is made; wait for it to arrive.
        while (!stop.stop_requested()) std::this_thread::yield();
        sawStop = true;
        if (c.checks) checkCancellation(stop);
        return 7;
      });
    });
    task.cancel();
    pumpUntil([&] { return task.isDone(); });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(sawStop);
    if (c.checks) {
      EXPECT_THROW(task.result(), CancellationError);
    } else {
      EXPECT_EQ(task.result(), 7);
    }
  }
}

TEST_F(TaskTest, ErrorsOfTheWorkCrossUnchanged) {
  auto brisek = spawn([]() -> Task<int> {
    co_return co_await catalogWork([]() -> int { throw BrisekError::missingItem(); });
  });
  auto other = spawn([]() -> Task<void> {
    co_await catalogWork([] { throw std::system_error(ENOENT, std::generic_category()); });
  });
  pumpUntil([&] { return brisek.isDone() && other.isDone(); });
  try {
    brisek.result();
    FAIL();
  } catch (const BrisekError& error) {
    EXPECT_EQ(error.code(), BrisekError::Code::missingItem);
    EXPECT_EQ(error.errorDescription(), "Элемент больше не доступен.");
  }
  try {
    other.result();
    FAIL();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
}

TEST_F(TaskTest, TwoCallsRunIndependentWork) {
  std::atomic<bool> firstStarted = false;
  auto first = spawn([&]() -> Task<int> {
    co_return co_await catalogWork([&](std::stop_token stop) {
      firstStarted = true;
      while (!stop.stop_requested()) std::this_thread::yield();
      throw CancellationError();
      return 1;
    });
  });
  auto second = spawn([&]() -> Task<int> {
    co_return co_await catalogWork([](std::stop_token stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      checkCancellation(stop);
      return 2;
    });
  });
  pumpUntil([&] { return firstStarted.load(); });
  first.cancel();
  EXPECT_EQ(await(second), 2);
  pumpUntil([&] { return first.isDone(); });
  EXPECT_THROW(first.result(), CancellationError);
}

// ---- The worker pool ------------------------------------------------------------------------------

TEST_F(TaskTest, LongUtilityWorkDoesNotStarveUserWork) {
  std::atomic<bool> release = false;
  std::atomic<int> utilityRunning = 0;
  std::vector<Task<void>> scans;
  std::size_t scanCount = WorkerPool::shared().utilityLimit() + 4;
  for (std::size_t i = 0; i < scanCount; ++i) {
    scans.push_back(spawn([&]() -> Task<void> {
      co_await runInBackground(WorkPriority::utility, [&] {
        ++utilityRunning;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --utilityRunning;
      });
    }));
  }
  pumpUntil([&] { return utilityRunning.load() == int(WorkerPool::shared().utilityLimit()); });
  // Utility work is held at its limit while it runs long ...
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(utilityRunning.load(), int(WorkerPool::shared().utilityLimit()));
  // ... and user-initiated work, including work that starts nested utility work and waits for
  // it, still finishes.
  auto user = spawn([&]() -> Task<int> {
    co_return co_await catalogWork([] {
      std::mutex mutex;
      std::condition_variable done;
      bool finished = false;
      int nested = 0;
      WorkerPool::shared().submit(WorkPriority::utility, [&] {
        std::lock_guard lock(mutex);
        nested = 5;
        finished = true;
        done.notify_one();
      });
      std::unique_lock lock(mutex);
      done.wait(lock, [&] { return finished; });
      return nested;
    });
  });
  EXPECT_EQ(await(user), 5);
  release = true;
  pumpUntil([&] {
    for (auto& scan : scans) {
      if (!scan.isDone()) return false;
    }
    return true;
  });
}

}  // namespace
}  // namespace brisek
