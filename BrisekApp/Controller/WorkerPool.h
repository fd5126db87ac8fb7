#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace brisek {

class Runtime;

enum class WorkPriority {
  userInitiated,  ///< work a user waits for: catalogue and duplicate work, captures, book reading
  utility,        ///< long housekeeping: volume discovery, scans, snapshot loads, compaction
};

/// The worker threads of one runtime.
///
/// User-initiated jobs are taken before utility jobs. At most `utilityLimit()` utility jobs run
/// at once, so long scans never hold every thread; a user-initiated job that finds no idle thread
/// gets a new one (up to a high cap) instead of waiting behind them. A job submitted from a worker
/// thread (work that starts more work and waits for it) is never held back by the utility limit,
/// so nested work cannot deadlock the pool. Threads above the number of processors retire after a
/// while without work.
///
/// Jobs must not throw. Any thread may submit. Destroying the pool runs the jobs still queued,
/// waits for them to end and joins every thread; the process's own pool is never destroyed.
class WorkerPool {
 public:
  /// A pool whose threads count as threads of `owner` (`Runtime::current()` there).
  explicit WorkerPool(Runtime* owner);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// The pool of the standard runtime.
  static WorkerPool& shared();

  void submit(WorkPriority priority, std::function<void()> job);

  std::size_t utilityLimit() const;
  /// True when no job is queued or running. Any thread; the answer may be stale at once.
  bool idle() const;
  /// True on a thread of any pool.
  static bool isWorkerThread();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brisek
