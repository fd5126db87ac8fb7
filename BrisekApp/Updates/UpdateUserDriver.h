#pragma once

#include <functional>
#include <memory>

#include "BrisekApp/Updates/Updater.h"

namespace brisek {

/// The user interface the updater is given: the standard interface, with the user's install
/// choices routed through `installWhenReady`, so that the program can hold an installation back
/// while work is open. Everything else passes straight through, skip and dismiss included.
///
/// Main thread only. Made by `UpdateController`, which owns it through the updater; the
/// standard interface is shared.
class UpdateUserDriver : public UpdateUserInterface,
                         public std::enable_shared_from_this<UpdateUserDriver> {
 public:
  explicit UpdateUserDriver(std::shared_ptr<UpdateUserInterface> standard);

  /// Receives the step that gives the install reply, when the user chose to install; while it
  /// is empty the reply is given at once.
  std::function<void(std::function<void()> step)> installWhenReady;

  void showCheckingForUpdates(std::function<void()> cancel) override;
  /// Wrapped: an install choice for an update that is already being installed waits for
  /// `installWhenReady`; every other reply is given at once.
  void showUpdateFound(const UpdateItem& item, UpdateStage stage,
                       std::function<void(UpdateChoice)> reply) override;
  void showUpdateNotFound() override;
  void showDownloadStarted(std::function<void()> cancel) override;
  void showDownloadProgress(std::uint64_t received, std::uint64_t expected) override;
  /// Wrapped: an install choice waits for `installWhenReady`; skip and dismiss are given at once.
  void showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) override;
  void showInstalling() override;
  void showUpdaterError(const UpdaterError& error) override;
  void dismissUpdateInstallation() override;

 private:
  /// `reply`, with an install choice routed through `installWhenReady` when `route` holds.
  std::function<void(UpdateChoice)> wrap(std::function<void(UpdateChoice)> reply, bool route);

  std::shared_ptr<UpdateUserInterface> standard_;
};

}  // namespace brisek
