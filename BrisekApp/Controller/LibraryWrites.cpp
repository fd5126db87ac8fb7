// Library writes: one at a time, in the order asked, encoded and written on a worker.
//
// Encoding a library of thousands of cards and syncing "library.json" takes far longer than the
// main thread may stall, so the store's operation runs on a worker in the store's deferred mode
// and only the commit (a swap of documents) happens on the main thread. The turn keeps writes
// from overlapping: the store allows one operation at a time, and a command's main-thread steps
// (a snapshot renamed just before the write) must follow the write before them.

#include <exception>
#include <utility>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Cancellation.h"

namespace brisek {

void Controller::LibraryTurnQueue::release() {
  if (waiting.empty()) {
    held = false;
    return;
  }
  // The turn passes straight to the next waiter, so that nobody who asks meanwhile overtakes it.
  std::coroutine_handle<> next = waiting.front();
  waiting.pop_front();
  MainContext::post([next] { next.resume(); });
}

bool Controller::LibraryTurnWait::await_ready() {
  if (queue_->held) return false;
  queue_->held = true;
  return true;
}

void Controller::LibraryTurnWait::await_suspend(std::coroutine_handle<> handle) {
  suspended_ = true;
  queue_->waiting.push_back(handle);
}

Controller::LibraryTurn Controller::LibraryTurnWait::await_resume() {
  LibraryTurn turn(queue_);
  // What the caller read before it waited belongs to the library open then.
  if (suspended_ && (life_.expired() || controller_->generation != startGeneration_)) {
    throw CancellationError();
  }
  return turn;
}

Task<void> Controller::writeLibrary(const LibraryTurn&,
                                    std::function<void(LibraryStore&)> operation,
                                    std::function<void()> onFailure) {
  if (!store) throw BrisekError::invalidLibrary();
  std::shared_ptr<LibraryStore> target = store;
  const Uuid writeGeneration = generation;
  std::weak_ptr<char> life = lifetime_;

  // An update must not restart the program while a write is on its way.
  ++libraryWritesInProgress;
  target->beginDeferred();
  // The operation ignores the stop token: a cancelled command still waits for its write to end.
  auto work = [target, operation = std::move(operation)] { operation(*target); };
  std::exception_ptr failure;
  try {
    co_await runInBackground(WorkPriority::userInitiated, std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  // Committed also when the operation failed after its write: the file is what counts.
  std::optional<Library> replaced = target->finishDeferred();
  if (replaced) {
    auto doomed = std::make_shared<Library>(std::move(*replaced));
    Runtime::current().workers().submit(WorkPriority::utility,
                                        [doomed]() mutable { doomed.reset(); });
  }
  if (!life.expired()) --libraryWritesInProgress;

  if (failure) {
    if (onFailure) onFailure();
    std::rethrow_exception(failure);
  }
  if (life.expired() || generation != writeGeneration) throw CancellationError();
}

// ---- The provider purge -------------------------------------------------------------------------

void Controller::purgeProviderCacheIfDue() {
  Date now = services.machine->now();
  if (providerCleanup > now) return;
  providerCleanup = now.adding(60);
  if (!store) return;
  // Only provider data expires: a library without any needs no turn and no worker.
  bool anyProviderData = false;
  for (const Media& card : store->library().media) {
    if (card.external) {
      anyProviderData = true;
      break;
    }
  }
  if (!anyProviderData) return;
  spawn([this, now, life = std::weak_ptr<char>(lifetime_)]() -> Task<void> {
    if (life.expired()) co_return;
    try {
      co_await purgeProviderCache(std::nullopt, now);
    } catch (...) {
      // The next attempt comes a minute later at the earliest.
    }
  });
}

Task<void> Controller::purgeProviderCache(std::optional<MetadataProvider> provider, Date now) {
  LibraryTurn turn = co_await libraryTurn();
  auto purge = [provider, now](LibraryStore& target) { target.purgeProviderCache(provider, now); };
  co_await writeLibrary(turn, std::move(purge));
}

}  // namespace brisek
