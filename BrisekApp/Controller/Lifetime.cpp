// Start-up and shut-down of the controller: reopening the last library, following the mounted
// volumes, the refresh timer, memory pressure, and ending all of it again.

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"

namespace brisek {

void Controller::start() {
  runtime.assertMainThread("Controller::start");
  std::weak_ptr<char> life = lifetime_;
  if (std::optional<std::string> previous = services.defaults->string(previousLibraryKey)) {
    reopening = spawn(
        [this, life, folder = std::filesystem::path(*previous), startGeneration = generation] {
          return reopenPreviousLibrary(folder, startGeneration, life);
        });
  }

  // The services call back on the main thread, each call a job of its own, and the
  // subscriptions end with the controller, so the callbacks may work on it directly.
  Volumes::Observer observer;
  observer.mounted = [this] { refreshVolumes(); };
  observer.unmounted = [this](std::optional<std::filesystem::path> root) {
    if (root) removeMount(*root);
    refreshVolumes();
  };
  volumeObserver = services.volumes->observe(std::move(observer));
  timer = services.machine->repeat(refreshInterval, [this] {
    refreshVolumes();
    purgeProviderCacheIfDue();
  });
  memoryPressure = services.machine->observeMemoryPressure([this](MemoryPressure pressure) {
    snapshotCache.trim(pressure == MemoryPressure::critical ? 0 : 1);
    // The storage kept for the next large answer is given back too; the answer then costs a
    // fresh allocation.
    PageValue::releaseKeptStorage();
  });
  refreshVolumes();
}

Task<void> Controller::reopenPreviousLibrary(std::filesystem::path folder, Uuid startGeneration,
                                             std::weak_ptr<char> life) {
  // Reading a large "library.json" takes a while, so it is read off the main thread; a library
  // that is made current meanwhile wins over the one of the last run.
  std::shared_ptr<LibraryStore> opened;
  try {
    auto work = [folder] { return std::shared_ptr<LibraryStore>(LibraryStore::open(folder)); };
    opened = co_await runInBackground(WorkPriority::userInitiated, std::move(work));
  } catch (...) {
    opened = nullptr;
  }
  if (life.expired() || currentStopToken().stop_requested()) co_return;
  if (generation != startGeneration) co_return;
  if (opened) {
    setLibrary(std::move(opened));
  } else {
    // The stored path stays, so that the next start tries it again.
    libraryError = std::string(previousLibraryError);
    sendChange();
  }
}

bool Controller::stop(std::chrono::milliseconds limit) {
  runtime.assertMainThread("Controller::stop");
  timer.reset();
  memoryPressure.reset();
  volumeObserver.reset();
  if (discovery.valid()) discovery.cancel();
  if (reopening.valid()) reopening.cancel();
  cancelLibraryWork();
  // Cancelled work ends at its next check and then cleans up after itself (a staged file is
  // removed, a cancelled load dropped), partly on the main thread: the context is run until
  // every job has ended and nothing waits for the main thread any more. Worker threads that are
  // still running when the process exits would meet its static objects already destroyed.
  return runtime.runUntil([this] { return runtime.idle(); }, limit);
}

}  // namespace brisek
