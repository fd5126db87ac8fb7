#pragma once

// Splitting a range of CPU-bound work into contiguous parts, one thread per part.

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <type_traits>
#include <vector>

namespace brisek {

/// Threads worth starting for CPU-bound work: the hardware's count, at least one, at most 16.
inline unsigned workerCount() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : std::min(n, 16u);
}

/// Threads worth starting for CPU-bound work on the processors this process may run on (its
/// affinity, so that `taskset` is respected): at least one, at most 16.
inline unsigned availableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return std::clamp(static_cast<unsigned>(CPU_COUNT(&set)), 1u, 16u);
  }
  return workerCount();
}

/// The number of parts `parallelRanges` splits `count` items into: one per worker, each of at
/// least `minimumPerThread` items, and at least one part.
inline std::size_t parallelParts(std::size_t count, std::size_t minimumPerThread) {
  std::size_t parts = std::min<std::size_t>(workerCount(), count / std::max<std::size_t>(minimumPerThread, 1));
  return std::max<std::size_t>(parts, 1);
}

/// Runs `job` over [0, count) split into `parallelParts(count, minimumPerThread)` contiguous
/// parts in ascending order, each on its own thread (one part runs on the calling thread).
/// `job` is called as `job(begin, end)` or, when it takes three arguments, as
/// `job(part, begin, end)`. Returns when every part has ended; then rethrows the exception of the
/// lowest part that threw, so the error does not depend on timing.
template <class Job>
void parallelRanges(std::size_t count, std::size_t minimumPerThread, Job&& job) {
  auto run = [&](std::size_t part, std::size_t begin, std::size_t end) {
    if constexpr (std::is_invocable_v<Job&, std::size_t, std::size_t, std::size_t>) {
      job(part, begin, end);
    } else {
      job(begin, end);
    }
  };
  const std::size_t parts = parallelParts(count, minimumPerThread);
  if (parts == 1) {
    run(0, 0, count);
    return;
  }
  std::vector<std::exception_ptr> errors(parts);
  auto guarded = [&](std::size_t part) {
    try {
      run(part, count * part / parts, count * (part + 1) / parts);
    } catch (...) {
      errors[part] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> workers;
    workers.reserve(parts - 1);
    for (std::size_t part = 1; part < parts; ++part) workers.emplace_back(guarded, part);
    guarded(0);
  }
  for (auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace brisek
