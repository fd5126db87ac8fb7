/*
 * Forwards each updater call to the standard interface; on two prompts `wrap` can swap the reply
 * for a closure that decides, once the user answers, whether to reply at once or hand the reply to
 * `installWhenReady` as a step.
 */
#include "BrisekApp/Updates/UpdateUserDriver.h"

#include <utility>

namespace brisek {

UpdateUserDriver::UpdateUserDriver(std::shared_ptr<UpdateUserInterface> standard)
    : standard_(std::move(standard)) {}

std::function<void(UpdateChoice)> UpdateUserDriver::wrap(std::function<void(UpdateChoice)> reply,
                                                         bool route) {
  if (!route) return reply;
  // Weak, since the standard interface may keep the closure while this driver holds that
  // interface: a shared pointer could close an ownership cycle.
  std::weak_ptr<UpdateUserDriver> weak = weak_from_this();
  return [weak, reply = std::move(reply)](UpdateChoice choice) {
    std::shared_ptr<UpdateUserDriver> self = weak.lock();
    // The hook is read at answer time, so one set after the prompt appeared still counts.
    if (choice == UpdateChoice::install && self && self->installWhenReady) {
      // The step copies `reply` and holds no driver, so it can run after the driver is gone.
      self->installWhenReady([reply] { reply(UpdateChoice::install); });
      return;
    }
    reply(choice);
  };
}

void UpdateUserDriver::showCheckingForUpdates(std::function<void()> cancel) {
  standard_->showCheckingForUpdates(std::move(cancel));
}

void UpdateUserDriver::showUpdateFound(const UpdateItem& item, UpdateStage stage,
                                       std::function<void(UpdateChoice)> reply) {
  // For `notDownloaded` and `downloaded`, `route` is false and `wrap` returns the reply unchanged.
  standard_->showUpdateFound(item, stage, wrap(std::move(reply), stage == UpdateStage::installing));
}

void UpdateUserDriver::showUpdateNotFound() { standard_->showUpdateNotFound(); }

void UpdateUserDriver::showDownloadStarted(std::function<void()> cancel) {
  standard_->showDownloadStarted(std::move(cancel));
}

void UpdateUserDriver::showDownloadProgress(std::uint64_t received, std::uint64_t expected) {
  standard_->showDownloadProgress(received, expected);
}

void UpdateUserDriver::showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) {
  standard_->showReadyToInstallAndRelaunch(wrap(std::move(reply), true));
}

void UpdateUserDriver::showInstalling() { standard_->showInstalling(); }

void UpdateUserDriver::showUpdaterError(const UpdaterError& error) {
  standard_->showUpdaterError(error);
}

void UpdateUserDriver::dismissUpdateInstallation() { standard_->dismissUpdateInstallation(); }

}  // namespace brisek
