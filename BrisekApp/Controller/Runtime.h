#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "BrisekApp/Controller/WorkerPool.h"

typedef struct _GMainContext GMainContext;

namespace brisek {

/// The application's runtime: one main thread that runs a GLib main context, the queue through
/// which other threads reach it, and the worker threads of background work. The controller, the
/// page bridge, tasks and background work all run on one runtime.
///
/// The program has one runtime for the whole process, `standard()`, never freed: it runs the
/// default GLib context on the thread that called `adoptCurrentThread()`, and its workers may
/// still be busy while the process exits. A test or a tool may make a runtime of its own: the
/// constructing thread becomes its main thread and, while it lives, `current()` on that thread
/// and on its workers is this runtime, so that `MainContext`, tasks and `runInBackground` made
/// there use it. Destroying it waits for its background jobs to end and joins its threads; the
/// owner pumps the context until the tasks it started have ended before that, since a task
/// whose resumption is still queued is dropped unrun.
///
/// `post` is the one way for other threads to reach the main thread: the function runs later on
/// the main context, in the order of posting, never inside the call to `post`. The hand-over is
/// guarded by a lock, so what a worker writes before posting is visible to the posted function.
/// Any thread may call `post`, `isMainThread` and `workers()`; the rest is for the main thread.
class Runtime {
 public:
  /// A runtime whose main thread is the calling thread. `context` is the GLib context that the
  /// thread runs (null: the default context). Another context than the default is made the
  /// thread's default context while the runtime lives, so that GIO sources made on this thread
  /// attach to it.
  explicit Runtime(GMainContext* context = nullptr);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// The process's runtime on the default GLib context.
  static Runtime& standard();
  /// The runtime of the calling thread (its main thread or one of its workers), else
  /// `standard()`.
  static Runtime& current();

  /// Makes the calling thread the main thread. For `standard()`, whose main thread is named by
  /// the program's `main` (and each test) before the first task.
  void adoptCurrentThread();
  bool isMainThread() const;
  /// Aborts with a message when called off the main thread: a broken threading contract is a
  /// programming error, not a condition to recover from.
  void assertMainThread(const char* where) const;

  /// Runs `work` later on the main context. Any thread may call it.
  void post(std::function<void()> work);

  /// The GLib context that the main thread runs.
  GMainContext* context() const { return context_; }
  /// The worker threads of background work.
  WorkerPool& workers() { return *workers_; }

  /// Main thread only, for tests and tools: dispatches main-context events until `done` holds or
  /// `timeout` passes; answers whether `done` held.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Main thread only: dispatches what is ready now without waiting.
  void drain();
  /// True when no posted work waits for the main thread and no background job is queued or
  /// running. Any thread; the answer may be stale at once.
  bool idle() const;

 private:
  struct StandardTag {};
  explicit Runtime(StandardTag);

  struct Queue;

  GMainContext* context_;
  bool pushedContext_ = false;
  std::atomic<std::thread::id> mainThread_{};
  std::shared_ptr<Queue> queue_;
  std::unique_ptr<WorkerPool> workers_;
  Runtime* outer_ = nullptr;  // the thread's runtime before this one
};

/// Measures how long the main context goes without serving its sources: a timer of `interval`
/// on the runtime's context notes each tick, and the longest gap between two ticks is how long
/// the main thread was busy at worst (plus the interval itself). Benchmarks run it beside heavy
/// commands to show that the main thread never stalls. It sees only what happens while the
/// context is being run (by the program's loop or `Runtime::runUntil`).
///
/// Made, read and destroyed on the runtime's main thread.
class MainContextHeartbeat {
 public:
  explicit MainContextHeartbeat(Runtime& runtime = Runtime::current(),
                                std::chrono::milliseconds interval = std::chrono::milliseconds(1));
  ~MainContextHeartbeat();
  MainContextHeartbeat(const MainContextHeartbeat&) = delete;
  MainContextHeartbeat& operator=(const MainContextHeartbeat&) = delete;

  /// Forgets the gaps so far; the next gap is measured from now.
  void reset();
  /// The longest time between two ticks (or from `reset` to the first tick) so far.
  std::chrono::nanoseconds longestGap() const;
  /// The ticks since the last reset.
  std::size_t ticks() const { return ticks_; }

 private:
  static int tick(void* self);

  Runtime& runtime_;
  void* source_ = nullptr;  // GSource*
  std::chrono::steady_clock::time_point last_;
  std::chrono::nanoseconds longest_{0};
  std::size_t ticks_ = 0;
};

}  // namespace brisek
