/*
 * Shows alerts as modal message dialogs, switches GTK's dark preference and makes description
 * panels. Both alert overloads end in the longer one, which returns at once and leaves its
 * callback with the dialog's signal connection until the user answers. The parent window is looked
 * up anew for each dialog, so it may be absent or change between calls.
 */
#include "BrisekApp/Shell/GtkShell.h"

#include <memory>
#include <string>

#include "BrisekApp/Shell/GtkDescriptionPanel.h"

namespace brisek {

void GtkShell::showAlert(const Alert& alert) { showAlert(alert, nullptr, nullptr); }

void GtkShell::showAlert(const Alert& alert, GtkApplication* application,
                         std::function<void()> closed) {
  GtkWindow* parent = parent_ ? parent_() : nullptr;
  // The text goes in through "%s" because GTK expects a printf format; a percent sign in the
  // message would otherwise be read as a directive.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, parent != nullptr ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0),
      GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", alert.message.c_str());
  if (!alert.informative.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             alert.informative.c_str());
  }
  // An alert without buttons would leave nothing to press, so it gets GTK's own OK with response
  // 0.
  if (alert.buttons.empty()) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), g_dgettext("gtk30", "_OK"), 0);
  }
  for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
    // The response id is the button's index: two buttons answer 0 and 1. The first is thus the
    // default set below.
    gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), static_cast<int>(i));
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  if (application != nullptr) gtk_window_set_application(GTK_WINDOW(dialog), application);

  auto* done = new std::function<void()>(std::move(closed));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, int, gpointer data) {
        // Any response ends here, a closed window included, and `closed` is not told which one it
        // was.
        auto* callback = static_cast<std::function<void()>*>(data);
        std::function<void()> closing = std::move(*callback);
        *callback = nullptr;
        gtk_widget_destroy(GTK_WIDGET(self));
        // Runs after the dialog is gone, so it may show another alert. It is empty when the caller
        // gave no callback.
        if (closing) closing();
      }),
      done, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

void GtkShell::applyTheme(AppTheme theme) {
  // Windows and the page's colour-scheme queries follow the preference at once.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               theme == AppTheme::dark ? TRUE : FALSE, nullptr);
}

std::unique_ptr<DescriptionPanel> GtkShell::makeDescriptionPanel(
    const DescriptionContent& content) {
  return std::make_unique<GtkDescriptionPanel>(content, parent_ ? parent_() : nullptr);
}

}  // namespace brisek
