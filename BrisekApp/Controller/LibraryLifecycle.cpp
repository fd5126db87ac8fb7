// Making a library the open one, and cancelling what belonged to the previous one.

#include <filesystem>
#include <system_error>

#include "BrisekApp/Controller/Controller.h"

namespace brisek {

void Controller::setLibrary(std::shared_ptr<LibraryStore> newStore) {
  cancelLibraryWork();
  if (descriptionPanel) {
    descriptionPanel->close();
    descriptionPanel.reset();
  }
  store = std::move(newStore);
  providerCleanup = MetadataService::distantPast;
  purgeProviderCacheIfDue();
  generation = Uuid::random();
  libraryError.reset();
  std::error_code failed;
  std::filesystem::path folder = std::filesystem::absolute(store->folder(), failed);
  services.defaults->setString(previousLibraryKey, (failed ? store->folder() : folder).native());
  sendChange();
}

void Controller::cancelLibraryWork() {
  for (auto& [disk, job] : jobs) {
    if (job.task.valid()) job.task.cancel();
  }
  jobs.clear();
  completedScans.clear();
  snapshotCache.invalidate([](const SnapshotKey&) { return true; });
  snapshotRevision.clear();
  initialChecks.clear();
  errors.clear();
}

}  // namespace brisek
