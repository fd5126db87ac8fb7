#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "BrisekApp/Updates/Updater.h"

namespace brisek {

/// The updater's standard interface with GTK: each step of an update cycle as a dialog above
/// the main window. One step dialog (checking, an offer, the download with its progress, the
/// installation) is shown at a time, each replacing the one before; the end of the cycle closes
/// it. Errors and "no update" are alerts of their own, which stay until the user closes them.
///
/// Main thread only, once GTK is initialised.
class GtkUpdateInterface : public UpdateUserInterface {
 public:
  /// `parent` gives the window the dialogs belong to (the main window), or null.
  explicit GtkUpdateInterface(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}
  ~GtkUpdateInterface() override;

  void showCheckingForUpdates(std::function<void()> cancel) override;
  void showUpdateFound(const UpdateItem& item, UpdateStage stage,
                       std::function<void(UpdateChoice)> reply) override;
  void showUpdateNotFound() override;
  void showDownloadStarted(std::function<void()> cancel) override;
  void showDownloadProgress(std::uint64_t received, std::uint64_t expected) override;
  void showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) override;
  void showInstalling() override;
  void showUpdaterError(const UpdaterError& error) override;
  void dismissUpdateInstallation() override;

  /// The step dialog shown now, or null.
  GtkWidget* stepDialog() const { return step_; }

 private:
  struct Button {
    std::string title;
    int response;
  };
  /// A message dialog; `responded` gets the response id (GTK's for a closed window).
  GtkWidget* dialog(GtkMessageType type, const std::string& message, const std::string& secondary,
                    const std::vector<Button>& buttons, std::function<void(int)> responded);
  /// A step dialog with a cancel button.
  GtkWidget* cancellable(const char* message, std::function<void()> cancel);
  /// A step dialog whose buttons answer `reply`.
  GtkWidget* prompt(const char* message, const std::string& secondary,
                    const std::vector<Button>& buttons, std::function<void(UpdateChoice)> reply);
  /// An alert of its own, in place of the step dialog, closed by its button.
  void notice(GtkMessageType type, const std::string& message, const std::string& secondary);
  /// Makes `dialog` the step dialog, closing the one before.
  void showStep(GtkWidget* dialog);
  void closeStep();

  std::function<GtkWindow*()> parent_;
  GtkWidget* step_ = nullptr;
  GtkProgressBar* progress_ = nullptr;
};

}  // namespace brisek
