#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "BrisekApp/Controller/Runtime.h"

namespace brisek::test {

/// Occupies every utility slot of the runtime's workers until released, so that the utility
/// jobs submitted meanwhile (the cache's snapshot loads, the compaction) wait in the queue.
class UtilityHold {
 public:
  explicit UtilityHold(Runtime& runtime) {
    std::size_t slots = runtime.workers().utilityLimit();
    for (std::size_t i = 0; i < slots; ++i) {
      runtime.workers().submit(WorkPriority::utility, [state = state_] {
        std::unique_lock lock(state->mutex);
        ++state->started;
        state->changed.notify_all();
        state->changed.wait(lock, [&] { return state->released; });
      });
    }
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->started == slots; });
  }
  ~UtilityHold() { release(); }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  // Shared with the jobs, which may still wake after the hold is gone.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t started = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace brisek::test
