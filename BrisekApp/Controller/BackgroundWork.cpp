/*
 * Runs jobs on detached threads that are started on demand and share one locked state. Submitted
 * jobs go into an urgent or a utility queue; workers empty the urgent one first and run only a
 * limited number of utility jobs at once, so long background work leaves threads for requests. A
 * thread that stays idle too long ends if enough others remain.
 */
#include "BrisekApp/Controller/BackgroundWork.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

namespace brisek {

namespace {

thread_local bool onWorker = false;

// Enough threads for any realistic number of user requests in flight; beyond it jobs queue.
constexpr std::size_t threadCap = 128;
constexpr auto retireAfter = std::chrono::seconds(20);

}  // namespace

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> urgent;   // user-initiated and nested jobs
  std::deque<std::function<void()>> utility;  // utility jobs from outside the pool
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t runningUtility = 0;
  std::size_t keepThreads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  std::size_t utilityLimit = std::max<std::size_t>(2, std::thread::hardware_concurrency() / 2);

  // Jobs that an idle thread may take now. Caller holds the lock.
  std::size_t ready() const {
    // Utility jobs count only up to the free slots: with a limit of 4, 3 running and 5 queued, one
    // is ready.
    std::size_t freeUtility = utilityLimit > runningUtility ? utilityLimit - runningUtility : 0;
    return urgent.size() + std::min(utility.size(), freeUtility);
  }

  void startThread() {
    ++threads;
    std::thread([this] { work(); }).detach();
  }

  void work() {
    onWorker = true;
    std::unique_lock lock(mutex);
    while (true) {
      std::function<void()> job;
      bool isUtility = false;
      if (!urgent.empty()) {
        job = std::move(urgent.front());
        urgent.pop_front();
      } else if (!utility.empty() && runningUtility < utilityLimit) {
        job = std::move(utility.front());
        utility.pop_front();
        isUtility = true;
        ++runningUtility;
      } else {
        ++idle;
        bool woken = wake.wait_for(lock, retireAfter, [this] { return ready() > 0; });
        --idle;
        if (!woken && threads > keepThreads) {
          --threads;
          return;
        }
        continue;
      }
      lock.unlock();
      job();
      // Destroys the job's captures while the lock is released, so a slow or submitting destructor
      // can't block the pool.
      job = nullptr;
      lock.lock();
      if (isUtility) {
        --runningUtility;
        if (!utility.empty()) wake.notify_one();
      }
    }
  }
};

WorkerPool::WorkerPool() : state_(new State()) {}

WorkerPool& WorkerPool::shared() {
  // Never deleted, because detached threads may use the state until the process ends.
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

bool WorkerPool::isWorkerThread() { return onWorker; }

std::size_t WorkerPool::utilityLimit() const { return state_->utilityLimit; }

void WorkerPool::submit(WorkPriority priority, std::function<void()> job) {
  State& state = *state_;
  std::lock_guard lock(state.mutex);
  if (priority == WorkPriority::userInitiated || onWorker) {
    state.urgent.push_back(std::move(job));
  } else {
    state.utility.push_back(std::move(job));
  }
  // With one idle thread, a second ready job starts another thread.
  if (state.ready() > state.idle && state.threads < threadCap) state.startThread();
  state.wake.notify_one();
}

}  // namespace brisek
