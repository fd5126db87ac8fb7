/*
 * Presents an update cycle as a series of message dialogs and passes the user's answers back to
 * the updater. Step dialogs are built by `dialog`, usually through `cancellable` or `prompt`, and
 * become current in `showStep`, which closes the previous one. `step_` and `progress_` describe
 * that current dialog and are cleared together. Notices close the step but are not recorded in
 * `step_`, so later steps leave them open.
 */
#include "BrisekApp/Shell/Updates/GtkUpdateInterface.h"

namespace brisek {

namespace {

// These ids are positive because GTK's predefined responses are negative, so the two cannot
// collide.
constexpr int installResponse = 1;
constexpr int skipResponse = 2;
constexpr int laterResponse = 3;

UpdateChoice choiceOf(int response) {
  switch (response) {
    case installResponse:
      return UpdateChoice::install;
    case skipResponse:
      return UpdateChoice::skip;
    // Covers the "later" button and also a window closed without a button, for which GTK sends its
    // own negative id.
    default:
      return UpdateChoice::dismiss;
  }
}

}  // namespace

// Removes the step whose handlers hold `this`. A notice may outlive the object, as its handlers do
// not refer to it.
GtkUpdateInterface::~GtkUpdateInterface() { closeStep(); }

// Builds the dialog without showing it, so that a caller can still add widgets; `showStep` or
// `notice` shows it.
GtkWidget* GtkUpdateInterface::dialog(GtkMessageType type, const std::string& message,
                                      const std::string& secondary,
                                      const std::vector<Button>& buttons,
                                      std::function<void(int)> responded) {
  GtkWindow* parent = parent_ ? parent_() : nullptr;
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, parent != nullptr ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0), type,
      GTK_BUTTONS_NONE, "%s", message.c_str());
  if (!secondary.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
  }
  for (const Button& button : buttons) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), button.title.c_str(), button.response);
  }
  // The last button listed is the default, so callers put the main action at the end: skip, later,
  // install makes "install" the default.
  if (!buttons.empty())
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), buttons.back().response);
  auto* callback = new std::function<void(int)>(std::move(responded));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer data) {
        auto* callback = static_cast<std::function<void(int)>*>(data);
        // Once only: the dialog is destroyed by the answer.
        std::function<void(int)> answer = std::move(*callback);
        *callback = nullptr;
        // Called from a local copy, because the answer usually destroys the dialog and with it the
        // stored callback.
        if (answer) answer(response);
      }),
      callback,
      [](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); },
      GConnectFlags(0));
  return dialog;
}

void GtkUpdateInterface::showStep(GtkWidget* dialog) {
  closeStep();
  step_ = dialog;
  // Whoever destroys it (an answer, the parent going away), it is no longer the step.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
                     auto* interface = static_cast<GtkUpdateInterface*>(self);
                     // Clears the fields only if this dialog is still the current step, so a newer
                     // step is not forgotten by mistake.
                     if (interface->step_ == widget) {
                       interface->step_ = nullptr;
                       interface->progress_ = nullptr;
                     }
                   }),
                   this);
  gtk_widget_show_all(dialog);
}

void GtkUpdateInterface::closeStep() {
  if (step_ == nullptr) return;
  GtkWidget* dialog = step_;
  // The fields are cleared before the dialog is destroyed, so a nested call finds no step and
  // returns.
  step_ = nullptr;
  progress_ = nullptr;
  // Matches handlers by their data pointer: it drops the "destroy" handler, while the "response"
  // handler, which has its own data, stays.
  g_signal_handlers_disconnect_by_data(dialog, this);
  gtk_widget_destroy(dialog);
}

GtkWidget* GtkUpdateInterface::cancellable(const char* message, std::function<void()> cancel) {
  // The response id is ignored, so closing the window cancels just as the button does.
  return dialog(GTK_MESSAGE_INFO, message, "", {{"Отменить", GTK_RESPONSE_CANCEL}},
                [this, cancel = std::move(cancel)](int) {
                  closeStep();
                  cancel();
                });
}

GtkWidget* GtkUpdateInterface::prompt(const char* message, const std::string& secondary,
                                      const std::vector<Button>& buttons,
                                      std::function<void(UpdateChoice)> reply) {
  return dialog(GTK_MESSAGE_QUESTION, message, secondary, buttons,
                [this, reply = std::move(reply)](int response) {
                  // The step closes before the reply, which may show the next step at once; in the
                  // other order this call would close that new dialog.
                  closeStep();
                  reply(choiceOf(response));
                });
}

void GtkUpdateInterface::notice(GtkMessageType type, const std::string& message,
                                const std::string& secondary) {
  closeStep();
  GtkWidget* shown =
      dialog(type, message, secondary, {{g_dgettext("gtk30", "_OK"), GTK_RESPONSE_OK}}, [](int) {});
  // Connected after the handler made in `dialog`, so it runs second and destroys the dialog on any
  // response.
  g_signal_connect(shown, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(shown);
}

void GtkUpdateInterface::showCheckingForUpdates(std::function<void()> cancel) {
  showStep(cancellable("Проверка обновлений…", std::move(cancel)));
}

void GtkUpdateInterface::showUpdateFound(const UpdateItem& item, UpdateStage stage,
                                         std::function<void(UpdateChoice)> reply) {
  std::string secondary = "Версия " + item.version + ". ";
  secondary += stage == UpdateStage::notDownloaded ? "Загрузить и установить её?"
                                                   : "Она уже загружена. Установить её?";
  showStep(prompt("Вышла новая версия «Бризека»", secondary,
                  {{"Пропустить эту версию", skipResponse},
                   {"Напомнить позже", laterResponse},
                   {"Установить", installResponse}},
                  std::move(reply)));
}

void GtkUpdateInterface::showUpdateNotFound() {
  notice(GTK_MESSAGE_INFO, "Установлена последняя версия «Бризека»", "");
}

void GtkUpdateInterface::showDownloadStarted(std::function<void()> cancel) {
  GtkWidget* shown = cancellable("Загрузка обновления…", std::move(cancel));
  GtkWidget* bar = gtk_progress_bar_new();
  gtk_box_pack_start(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(shown))), bar,
                     FALSE, FALSE, 0);
  showStep(shown);
  // Set after `showStep`, whose call to `closeStep` would reset it to null if an earlier step was
  // open.
  progress_ = GTK_PROGRESS_BAR(bar);
}

void GtkUpdateInterface::showDownloadProgress(std::uint64_t received, std::uint64_t expected) {
  // There is no bar once the download step has closed, and an expected size of 0 allows no
  // fraction.
  if (progress_ == nullptr || expected == 0) return;
  // Divided as doubles: 25 of 100 bytes gives 0.25, where integer division would give 0.
  gtk_progress_bar_set_fraction(progress_,
                                static_cast<double>(received) / static_cast<double>(expected));
}

void GtkUpdateInterface::showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) {
  // Offers no skip, so the reply is install or dismiss; closing the window counts as dismiss.
  showStep(prompt("Обновление загружено", "«Бризек» установит его и откроется заново.",
                  {{"Позже", laterResponse}, {"Установить и перезапустить", installResponse}},
                  std::move(reply)));
}

void GtkUpdateInterface::showInstalling() {
  // Has no buttons and no callback to the updater, since this step asks nothing; the next step, a
  // notice or the end of the cycle closes it.
  GtkWidget* shown = dialog(GTK_MESSAGE_INFO, "Установка обновления…", "", {}, [](int) {});
  gtk_window_set_deletable(GTK_WINDOW(shown), FALSE);
  showStep(shown);
}

void GtkUpdateInterface::showUpdaterError(const UpdaterError& error) {
  // An empty suggestion leaves the alert with its main text alone.
  notice(GTK_MESSAGE_WARNING, error.what(), error.suggestion());
}

void GtkUpdateInterface::dismissUpdateInstallation() { closeStep(); }

}  // namespace brisek
