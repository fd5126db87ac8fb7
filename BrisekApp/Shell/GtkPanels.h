#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "BrisekApp/Services/Services.h"

namespace brisek {

class BrisekWindow;

/// Open and save panels as GTK file choosers shown as sheets: modal dialogs attached to the main
/// window, one at a time.
///
/// A panel that cannot be shown, because the main window is gone or a sheet is attached to it
/// already, counts as cancelled. Panels that let the user choose files and folders alike (GTK's
/// chooser takes one or the other) choose files, with a button that takes the selected folder,
/// or the folder shown when nothing is selected. Content types become a filter of the files
/// offered; folder types ("app.brisek.library") filter nothing.
///
/// Main thread only, once GTK is initialised.
class GtkPanels : public PanelRunner {
 public:
  /// The label of the button that chooses a folder where files can be chosen too.
  static constexpr const char* chooseFolderLabel = "Выбрать папку";

  /// `window` gives the main window, or null when there is none.
  explicit GtkPanels(std::function<BrisekWindow*()> window) : window_(std::move(window)) {}

  void run(const PanelRequest& request,
           std::function<void(std::optional<std::filesystem::path>)> done) override;

 private:
  std::function<BrisekWindow*()> window_;
};

}  // namespace brisek
