#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "BrisekApp/Services/Services.h"

namespace brisek {

/// The shell's side of the desktop with GTK: alerts as message dialogs above the main window,
/// the light or dark theme as GTK's dark-variant preference, and description panels.
///
/// Main thread only, once GTK is initialised.
class GtkShell : public Shell {
 public:
  /// `parent` gives the window that alerts belong to (the main window), or null.
  explicit GtkShell(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  /// Shows the alert without waiting; the user closes it with one of its buttons.
  void showAlert(const Alert& alert) override;
  /// Shows the alert and calls `closed` once the user has closed it. The dialog belongs to
  /// `application`, when given, which keeps running while it is shown.
  void showAlert(const Alert& alert, GtkApplication* application, std::function<void()> closed);
  void applyTheme(AppTheme theme) override;
  /// A `GtkDescriptionPanel` over the main window.
  std::unique_ptr<DescriptionPanel> makeDescriptionPanel(
      const DescriptionContent& content) override;

 private:
  std::function<GtkWindow*()> parent_;
};

}  // namespace brisek
