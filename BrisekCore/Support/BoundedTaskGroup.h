#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "BrisekCore/Support/Cancellation.h"

namespace brisek {

/// Runs jobs on worker threads, at most `maxConcurrent` at once, and hands their results back in
/// the order they finish.
///
/// The owner (one thread) adds jobs and takes results with `next()`. Each job receives the
/// group's stop token; `cancelAll()`, a stop of the parent token given at construction, or the
/// destructor request a stop. A job's exception is rethrown by the `next()` that takes it.
/// The destructor requests a stop and waits for running jobs to return; jobs not yet started are
/// dropped. T must be movable.
template <class T>
class BoundedTaskGroup {
 public:
  using Job = std::function<T(std::stop_token)>;

  explicit BoundedTaskGroup(std::size_t maxConcurrent, std::stop_token parent = {})
      : maxWorkers_(maxConcurrent == 0 ? 1 : maxConcurrent),
        parentLink_(parent, [this] { stop_.request_stop(); }) {}

  BoundedTaskGroup(const BoundedTaskGroup&) = delete;
  BoundedTaskGroup& operator=(const BoundedTaskGroup&) = delete;

  ~BoundedTaskGroup() {
    stop_.request_stop();
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  /// Queues a job; it starts as soon as fewer than `maxConcurrent` jobs run.
  void add(Job job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
      ++outstanding_;
      if (workers_.size() < maxWorkers_ && queue_.size() > idle_) {
        workers_.emplace_back([this] { work(); });
      }
    }
    wake_.notify_one();
  }

  /// The result of the next job to finish, waiting for it; nothing when every job added so far
  /// has been taken. Rethrows the exception of a job that failed.
  std::optional<T> next() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return !results_.empty() || outstanding_ == 0; });
    if (results_.empty()) return std::nullopt;
    Outcome outcome = std::move(results_.front());
    results_.pop_front();
    lock.unlock();
    if (outcome.error) std::rethrow_exception(outcome.error);
    return std::move(outcome.value);
  }

  /// Requests a stop of every running and later job.
  void cancelAll() { stop_.request_stop(); }
  std::stop_token token() const { return stop_.get_token(); }
  bool isCancelled() const { return stop_.stop_requested(); }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      --idle_;
      if (closing_) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      Outcome outcome;
      try {
        if (stop_.stop_requested()) throw CancellationError();
        outcome.value.emplace(job(stop_.get_token()));
      } catch (...) {
        outcome.error = std::current_exception();
      }
      lock.lock();
      results_.push_back(std::move(outcome));
      --outstanding_;
      done_.notify_all();
    }
  }

  struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
  };

  const std::size_t maxWorkers_;
  std::stop_source stop_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job> queue_;                                      // guarded by mutex_
  std::deque<Outcome> results_;                                // guarded by mutex_
  std::size_t outstanding_ = 0;                                // added but not finished
  std::size_t idle_ = 0;                                       // workers waiting for a job
  bool closing_ = false;
  std::vector<std::thread> workers_;
  std::stop_callback<std::function<void()>> parentLink_;
};

}  // namespace brisek
