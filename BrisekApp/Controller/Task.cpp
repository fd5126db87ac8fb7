/*
 * Holds a per-thread pointer to the running task's context, which coroutines swap around
 * suspensions and cancellation checks read.
 */
#include "BrisekApp/Controller/Task.h"

namespace brisek {

namespace {
thread_local TaskContext* runningTask = nullptr;
}

TaskContext* TaskContext::current() { return runningTask; }

std::stop_token currentStopToken() {
  TaskContext* context = TaskContext::current();
  return context != nullptr ? context->stopToken() : std::stop_token();
}

void checkTaskCancellation() { checkCancellation(currentStopToken()); }

TaskContext* detail::exchangeCurrentTask(TaskContext* context) {
  // The caller must keep the returned pointer to restore it later.
  return std::exchange(runningTask, context);
}

std::shared_ptr<TaskContext> detail::PromiseBase::sharedContext(TaskContext* running) {
  // Throws std::bad_weak_ptr unless a shared_ptr already owns the context.
  return running->shared_from_this();
}

}  // namespace brisek
