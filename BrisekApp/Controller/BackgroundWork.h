#pragma once

// Heavy work off the main thread.
//
// `WorkerPool` (WorkerPool.h) runs detached jobs on worker threads at two priorities.
// `runInBackground` moves one synchronous function into such a job on the workers of the
// caller's runtime, lets the calling task wait for it without blocking the main thread, forwards
// the task's cancellation to it and hands its value or its error back on the main thread. `catalogWork` is that runner at user-initiated priority, for the catalogue,
// duplicate and card work that a user waits for.

#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "BrisekApp/Controller/Runtime.h"
#include "BrisekApp/Controller/Task.h"
#include "BrisekApp/Controller/WorkerPool.h"

namespace brisek {

namespace detail {

template <class R>
struct BackgroundOutcome {
  std::mutex mutex;
  std::optional<R> value;
  std::exception_ptr error;
  void set(R&& result) { value.emplace(std::move(result)); }
  R take() { return std::move(*value); }
};
template <>
struct BackgroundOutcome<void> {
  std::mutex mutex;
  std::exception_ptr error;
  void take() {}
};

/// Requests a stop of the work when the caller's task is cancelled.
struct ForwardStop {
  std::stop_source work;
  void operator()() const { work.request_stop(); }
};

}  // namespace detail

/// The awaitable of one background job; made by `runInBackground`, awaited once, in a task.
template <class R>
class BackgroundWork {
 public:
  BackgroundWork(WorkPriority priority, std::function<R(std::stop_token)> work)
      : priority_(priority),
        work_(std::move(work)),
        caller_(currentStopToken()),
        runtime_(&Runtime::current()) {}

  bool await_ready() const noexcept { return false; }

  void await_suspend(std::coroutine_handle<> handle) {
    // The job shares only the outcome block and the stop source with this awaiter.
    auto outcome = outcome_;
    std::stop_token token = stop_.get_token();
    runtime_->workers().submit(
        priority_, [outcome, token, handle, runtime = runtime_, work = std::move(work_)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              work(token);
            } else {
              R value = work(token);
              std::lock_guard lock(outcome->mutex);
              outcome->set(std::move(value));
            }
          } catch (...) {
            std::lock_guard lock(outcome->mutex);
            outcome->error = std::current_exception();
          }
          // The work and what it captured end here, on the worker, before the hop back. The
          // outcome is let go before the hop too, so that the awaiter is its last owner: a value
          // or error left in it (and an exception's payload, whose count lives in the C++
          // runtime) is destroyed on the main thread, never on the worker while the main thread
          // still reads it.
          work = nullptr;
          outcome.reset();
          runtime->post([handle] { handle.resume(); });
        });
    // Installed after the job exists; runs at once when the caller is cancelled already.
    forward_ = std::make_unique<std::stop_callback<detail::ForwardStop>>(
        caller_, detail::ForwardStop{stop_});
  }

  R await_resume() {
    forward_.reset();
    std::lock_guard lock(outcome_->mutex);
    if (outcome_->error) std::rethrow_exception(outcome_->error);
    return outcome_->take();
  }

 private:
  WorkPriority priority_;
  std::function<R(std::stop_token)> work_;
  std::stop_token caller_;
  Runtime* runtime_;  // the caller's: the job runs on its workers and resumes on its main thread
  std::stop_source stop_;
  std::shared_ptr<detail::BackgroundOutcome<R>> outcome_ =
      std::make_shared<detail::BackgroundOutcome<R>>();
  std::unique_ptr<std::stop_callback<detail::ForwardStop>> forward_;
};

namespace detail {

template <class F>
struct WorkResult;

template <class F>
  requires std::is_invocable_v<F&, std::stop_token>
struct WorkResult<F> {
  using type = std::invoke_result_t<F&, std::stop_token>;
};

template <class F>
  requires(!std::is_invocable_v<F&, std::stop_token> && std::is_invocable_v<F&>)
struct WorkResult<F> {
  using type = std::invoke_result_t<F&>;
};

}  // namespace detail

/// Runs `work` once in a detached job of `priority` and, awaited in a task, gives its value or
/// throws its error unchanged, on the main thread.
///
/// `work` takes a `std::stop_token` (or nothing, for work that never stops early). The token is
/// the job's own; cancelling the calling task requests a stop on it for the length of the wait,
/// at once when the task was cancelled before. The runner adds no check of its own: work that
/// returns before it looks at the token gives its value even when the caller was cancelled, and
/// callers that must drop such a late value compare their request ids afterwards.
///
/// `work` runs on a worker thread while the main thread goes on: it must capture values
/// (snapshots, indexes, arguments), never controller state. It is destroyed on the worker.
/// Call it from task code on the main thread and await the result at once.
template <class F>
auto runInBackground(WorkPriority priority, F work)
    -> BackgroundWork<typename detail::WorkResult<F>::type> {
  using R = typename detail::WorkResult<F>::type;
  if constexpr (std::is_invocable_v<F&, std::stop_token>) {
    return BackgroundWork<R>(priority, std::function<R(std::stop_token)>(std::move(work)));
  } else {
    return BackgroundWork<R>(priority, [work = std::move(work)](std::stop_token) mutable -> R {
      return work();
    });
  }
}

/// The runner of catalogue, duplicate and card work: `runInBackground` at user-initiated priority.
template <class F>
auto catalogWork(F work) {
  return runInBackground(WorkPriority::userInitiated, std::move(work));
}

}  // namespace brisek
