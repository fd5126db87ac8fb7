#pragma once

// The one coroutine type of the application: `Task<T>`.
//
// Everything that waits on the main thread (background work, panels, network) is written as a
// coroutine returning `Task<T>`. A task's code runs only on the main thread (the GLib main context,
// see MainContext.h) and is interleaved with other main-thread work only at its `co_await`s; after
// every `co_await` the state it saw before may have changed.
//
// Two ways to make a task:
//   - Calling a coroutine function starts it at once, inline, like a plain call, until its first
//     suspension. It belongs to the task that called it: it shares that task's cancellation
//     (`TaskContext`), just as an awaited helper shares its caller's fate.
//   - `spawn(f)` makes a new, independent task: it has a cancellation of its own, starts on a later
//     turn of the main context (never inside `spawn`), and keeps `f` alive until it ends, so `f`
//     may be a lambda with captures.
//
// A task runs to its end whether or not anybody keeps its handle. Any number of tasks may
// `co_await` the same `Task<T>`; each gets a copy of the value or the same exception, and each is
// resumed on a later turn of the main context. Awaiting a task does not forward the awaiter's
// cancellation to it (it may have other awaiters); `cancel()` does.
//
// Cancellation: `cancel()` requests a stop on the task's `TaskContext`. Code inside a task reads
// it with `currentStopToken()` or `checkTaskCancellation()`; `runInBackground` (BackgroundWork.h)
// forwards it to the work it runs. `CancellationError` is the one error that means "cancelled".
//
// Compiler caveat (g++ 12): a temporary made by aggregate initialisation (a lambda that captures
// by copy, a braced record) inside the operand of `co_await` is destroyed twice. Bind such a
// value to a named variable first and move it in:
//
//   auto work = [snapshot, query](std::stop_token stop) { ... };   // not inside co_await
//   auto results = co_await catalogWork(std::move(work));
//
// Lambdas that capture only by reference, and temporaries made by a constructor
// (std::string("x"), a copy of a named value), are not affected.
//
// Threads: tasks are made, awaited, cancelled and read on the main thread only; making one
// elsewhere aborts. The main context must be run until the tasks a program started have ended:
// a task suspended forever keeps its frame.

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "BrisekApp/Controller/MainContext.h"
#include "BrisekCore/Support/Cancellation.h"

namespace brisek {

/// The cancellation shared by a task and every coroutine it calls inline.
class TaskContext : public std::enable_shared_from_this<TaskContext> {
 public:
  std::stop_token stopToken() const { return stop_.get_token(); }
  void cancel() { stop_.request_stop(); }
  bool isCancelled() const { return stop_.stop_requested(); }

  /// The context of the task whose code runs now on this thread, or null outside any task.
  static TaskContext* current();

 private:
  std::stop_source stop_;
};

/// The stop token of the running task; outside a task, a token that never stops.
std::stop_token currentStopToken();
/// Throws `CancellationError` when the running task was cancelled.
void checkTaskCancellation();

template <class T = void>
class Task;

namespace detail {

/// Makes `context` the running task's context on this thread; answers the previous one.
TaskContext* exchangeCurrentTask(TaskContext* context);

template <class T>
struct TaskValue {
  std::optional<T> value;
  const T& get() const { return *value; }
};
template <>
struct TaskValue<void> {
  void get() const {}
};

/// What a task's handles and its frame share: the outcome and who waits for it.
template <class T>
struct TaskState : TaskValue<T> {
  std::shared_ptr<TaskContext> context;
  std::exception_ptr error;
  bool done = false;
  std::vector<std::function<void()>> waiters;

  void finish() {
    done = true;
    auto pending = std::move(waiters);
    waiters.clear();
    for (auto& waiter : pending) MainContext::post(std::move(waiter));
  }

  decltype(auto) outcome() const {
    if (error) std::rethrow_exception(error);
    if constexpr (std::is_void_v<T>) {
      return;
    } else {
      return T(this->get());
    }
  }
};

template <class A>
decltype(auto) awaiterOf(A&& awaitable) {
  if constexpr (requires { std::forward<A>(awaitable).operator co_await(); }) {
    return std::forward<A>(awaitable).operator co_await();
  } else {
    return std::forward<A>(awaitable);
  }
}

struct PromiseBase {
  std::shared_ptr<TaskContext> context;
  TaskContext* outer = nullptr;  // the context that was current when this stretch of code began

  PromiseBase() {
    MainContext::assertMainThread("a task");
    TaskContext* running = TaskContext::current();
    context = running != nullptr ? sharedContext(running) : std::make_shared<TaskContext>();
  }

  static std::shared_ptr<TaskContext> sharedContext(TaskContext* running);

  struct Enter {
    PromiseBase& promise;
    bool await_ready() noexcept {
      promise.outer = exchangeCurrentTask(promise.context.get());
      return true;
    }
    void await_suspend(std::coroutine_handle<>) noexcept {}
    void await_resume() noexcept {}
  };
  Enter initial_suspend() noexcept { return {*this}; }

  /// Keeps `TaskContext::current()` right across a suspension: the task's context while its code
  /// runs, the outer one while it is suspended.
  template <class Inner>
  struct Await {
    Inner inner;
    PromiseBase* promise;
    bool suspended = false;

    bool await_ready() { return inner.await_ready(); }
    template <class Handle>
    bool await_suspend(Handle handle) {
      suspended = true;
      exchangeCurrentTask(promise->outer);
      using Result = decltype(inner.await_suspend(handle));
      if constexpr (std::is_void_v<Result>) {
        inner.await_suspend(handle);
        return true;
      } else {
        static_assert(std::is_same_v<Result, bool>, "awaiters here suspend with void or bool");
        if (inner.await_suspend(handle)) return true;
        suspended = false;
        promise->outer = exchangeCurrentTask(promise->context.get());
        return false;
      }
    }
    decltype(auto) await_resume() {
      if (suspended) promise->outer = exchangeCurrentTask(promise->context.get());
      return inner.await_resume();
    }
  };

  template <class A>
  auto await_transform(A&& awaitable) {
    using Inner = std::remove_cvref_t<decltype(awaiterOf(std::forward<A>(awaitable)))>;
    return Await<Inner>{awaiterOf(std::forward<A>(awaitable)), this};
  }
};

template <class T>
struct PromiseStorage : PromiseBase {
  std::shared_ptr<TaskState<T>> state = makeState();

  std::shared_ptr<TaskState<T>> makeState() {
    auto made = std::make_shared<TaskState<T>>();
    made->context = context;
    return made;
  }

  struct Leave {
    PromiseStorage& promise;
    bool await_ready() noexcept {
      exchangeCurrentTask(promise.outer);
      promise.state->finish();
      return true;  // the frame goes away now; the state lives on in the handles
    }
    void await_suspend(std::coroutine_handle<>) noexcept {}
    void await_resume() noexcept {}
  };
  Leave final_suspend() noexcept { return {*this}; }
  void unhandled_exception() { state->error = std::current_exception(); }
  Task<T> get_return_object();
};

template <class T>
struct Promise : PromiseStorage<T> {
  template <class U>
  void return_value(U&& value) {
    this->state->value.emplace(std::forward<U>(value));
  }
};

template <>
struct Promise<void> : PromiseStorage<void> {
  void return_void() {}
};

/// Suspends and resumes on a later turn of the main context.
struct NextTurn {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) const {
    MainContext::post([handle] { handle.resume(); });
  }
  void await_resume() const noexcept {}
};

}  // namespace detail

template <class T>
class Task {
 public:
  using promise_type = detail::Promise<T>;
  using value_type = T;

  /// An empty handle: no task. Only assignment and `valid()` may be used on it.
  Task() = default;

  bool valid() const { return state_ != nullptr; }
  /// True once the task has returned or thrown.
  bool isDone() const { return state_->done; }
  /// Requests a stop of the task and of everything it calls inline.
  void cancel() const { state_->context->cancel(); }
  bool isCancelled() const { return state_->context->isCancelled(); }
  std::stop_token stopToken() const { return state_->context->stopToken(); }

  /// The value, or the task's exception rethrown. Only once `isDone()`.
  T result() const { return state_->outcome(); }

  /// Runs `callback` on a later turn of the main context once the task is done (at once posted
  /// when it is done already).
  void onCompletion(std::function<void()> callback) const {
    if (state_->done) {
      MainContext::post(std::move(callback));
    } else {
      state_->waiters.push_back(std::move(callback));
    }
  }

  struct Awaiter {
    std::shared_ptr<detail::TaskState<T>> state;
    bool await_ready() const { return state->done; }
    void await_suspend(std::coroutine_handle<> handle) const {
      state->waiters.push_back([handle] { handle.resume(); });
    }
    T await_resume() const { return state->outcome(); }
  };
  Awaiter operator co_await() const { return Awaiter{state_}; }

 private:
  friend struct detail::PromiseStorage<T>;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState<T>> state_;
};

template <class T>
Task<T> detail::PromiseStorage<T>::get_return_object() {
  return Task<T>(state);
}

/// Suspends the running task until a later turn of the main context, letting other work run.
inline detail::NextTurn nextTurn() { return {}; }

namespace detail {

template <class F>
auto holdAndRun(F function) -> std::invoke_result_t<F&> {
  co_await nextTurn();
  co_return co_await function();
}

}  // namespace detail

/// Starts `function()` (which returns a `Task`) as a new task with its own cancellation, on a
/// later turn of the main context; `function` is kept alive until the task ends. Main thread only.
template <class F>
auto spawn(F function) -> std::invoke_result_t<F&> {
  MainContext::assertMainThread("spawn");
  TaskContext* outer = detail::exchangeCurrentTask(nullptr);
  auto task = detail::holdAndRun(std::move(function));
  detail::exchangeCurrentTask(outer);
  return task;
}

}  // namespace brisek
