#include "BrisekApp/Controller/WorkerPool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "BrisekApp/Controller/Runtime.h"

namespace brisek {

namespace detail {
void setCurrentRuntime(Runtime* runtime);
}

namespace {

thread_local bool onWorker = false;

// Enough threads for any realistic number of user requests in flight; beyond it jobs queue.
constexpr std::size_t threadCap = 128;
constexpr auto retireAfter = std::chrono::seconds(20);

}  // namespace

struct WorkerPool::State {
  Runtime* owner;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> urgent;   // user-initiated and nested jobs
  std::deque<std::function<void()>> utility;  // utility jobs from outside the pool
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t runningUtility = 0;
  std::size_t running = 0;  // jobs taken and not yet ended
  std::size_t keepThreads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  std::size_t utilityLimit = std::max<std::size_t>(2, std::thread::hardware_concurrency() / 2);
  bool stopping = false;
  // Every thread's handle, so that the pool can be joined; a thread that retires moves its own
  // handle to `retired`, which the next submission (or the end of the pool) joins.
  std::list<std::thread> live;
  std::vector<std::thread> retired;

  explicit State(Runtime* owner) : owner(owner) {}

  // Jobs that an idle thread may take now. Caller holds the lock.
  std::size_t ready() const {
    std::size_t freeUtility = utilityLimit > runningUtility ? utilityLimit - runningUtility : 0;
    return urgent.size() + std::min(utility.size(), freeUtility);
  }

  // Caller holds the lock.
  void startThread() {
    ++threads;
    live.emplace_back();
    auto self = std::prev(live.end());
    // The handle is stored before the thread can look for it: the thread takes the lock first.
    *self = std::thread([this, self] { work(self); });
  }

  void work(std::list<std::thread>::iterator self) {
    onWorker = true;
    detail::setCurrentRuntime(owner);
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
      } else if (stopping) {
        if (utility.empty()) break;
        wake.wait(lock);
        continue;
      } else {
        ++idle;
        bool woken =
            wake.wait_for(lock, retireAfter, [this] { return ready() > 0 || stopping; });
        --idle;
        if (!woken && threads > keepThreads) break;
        continue;
      }
      ++running;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      --running;
      if (isUtility) {
        --runningUtility;
        if (!utility.empty()) wake.notify_one();
      }
    }
    --threads;
    retired.push_back(std::move(*self));
    live.erase(self);
    wake.notify_all();
  }

  // Joins the threads that have retired; called without the lock.
  void joinRetired() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mutex);
      done.swap(retired);
    }
    for (auto& thread : done) thread.join();
  }
};

WorkerPool::WorkerPool(Runtime* owner) : state_(std::make_unique<State>(owner)) {}

WorkerPool::~WorkerPool() {
  State& state = *state_;
  {
    std::unique_lock lock(state.mutex);
    state.stopping = true;
    state.wake.notify_all();
    state.wake.wait(lock, [&] { return state.threads == 0; });
  }
  state.joinRetired();
}

WorkerPool& WorkerPool::shared() { return Runtime::standard().workers(); }

bool WorkerPool::isWorkerThread() { return onWorker; }

std::size_t WorkerPool::utilityLimit() const { return state_->utilityLimit; }

bool WorkerPool::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->running == 0 && state_->urgent.empty() && state_->utility.empty();
}

void WorkerPool::submit(WorkPriority priority, std::function<void()> job) {
  State& state = *state_;
  bool joinable = false;
  {
    std::lock_guard lock(state.mutex);
    if (priority == WorkPriority::userInitiated || onWorker) {
      state.urgent.push_back(std::move(job));
    } else {
      state.utility.push_back(std::move(job));
    }
    if (state.ready() > state.idle && state.threads < threadCap) state.startThread();
    state.wake.notify_one();
    joinable = !state.retired.empty();
  }
  if (joinable) state.joinRetired();
}

}  // namespace brisek
