/*
 * Shows a GTK file chooser as a sheet on the main window and hands the user's answer to a
 * callback. `run` configures the dialog and returns while it is still open; the callback waits in
 * a heap record owned by the dialog's signal connection. `onResponse` then reads the chosen path,
 * ends the sheet and destroys the dialog, in that order, before it passes the answer on. Refused
 * and answered requests both go through `answerLater`, so `done` is never called directly from
 * either function.
 */
#include "BrisekApp/Shell/GtkPanels.h"

#include <memory>
#include <string>

#include "BrisekApp/Controller/MainContext.h"
#include "BrisekApp/Shell/BrisekWindow.h"

namespace brisek {

namespace {

/// The response of the button that chooses a folder.
constexpr int chooseFolderResponse = 1;

using Done = std::function<void(std::optional<std::filesystem::path>)>;

/// What one shown panel keeps until it is answered.
struct OpenPanel {
  // Empty once an answer has been taken, which is how `onResponse` recognises a panel already
  // answered.
  Done done;
  // Asked again when the answer comes, because the window may have gone since the panel opened. It
  // is a copy, so the record does not depend on the `GtkPanels` object.
  std::function<BrisekWindow*()> window;
};

void answerLater(Done done, std::optional<std::filesystem::path> location) {
  MainContext::post([done = std::move(done), location = std::move(location)] { done(location); });
}

std::optional<std::filesystem::path> takeFilename(GtkFileChooser* chooser) {
  char* name = gtk_file_chooser_get_filename(chooser);
  if (name == nullptr) return std::nullopt;
  std::filesystem::path path(name);
  // GTK hands over a newly allocated string; the path has its own copy by now.
  g_free(name);
  return path;
}

/// The selected folder, or the one shown when no folder is selected.
std::optional<std::filesystem::path> takeFolder(GtkFileChooser* chooser) {
  if (auto selected = takeFilename(chooser)) {
    // With files on offer the selection may be a file. If /a/b.jpg is selected in /a, this test
    // fails and the folder shown, /a, is returned instead.
    if (g_file_test(selected->c_str(), G_FILE_TEST_IS_DIR)) return selected;
  }
  char* shown = gtk_file_chooser_get_current_folder(chooser);
  if (shown == nullptr) return std::nullopt;
  std::filesystem::path path(shown);
  g_free(shown);
  return path;
}

/// A filter of the files that the content types name, or null when they name none.
GtkFileFilter* filterFor(const std::vector<std::string>& types) {
  GtkFileFilter* filter = nullptr;
  auto add = [&filter](const char* mimeType, const char* pattern) {
    // Created with the first known type only: a filter without rules accepts no file at all, so a
    // list of unknown types must give null. For "public.json" and "app.brisek.library" the filter
    // holds just the JSON rules.
    if (filter == nullptr) filter = gtk_file_filter_new();
    // The rules of one filter are alternatives, so a file passes by its MIME type or by its name.
    gtk_file_filter_add_mime_type(filter, mimeType);
    if (pattern != nullptr) gtk_file_filter_add_pattern(filter, pattern);
  };
  for (const std::string& type : types) {
    if (type == "public.json") add("application/json", "*.json");
    if (type == "public.image") add("image/*", nullptr);
  }
  return filter;
}

void onResponse(GtkDialog* dialog, int response, gpointer data) {
  auto* panel = static_cast<OpenPanel*>(data);
  if (!panel->done) return;
  // Taken out of the record first, since destroying the dialog frees the record.
  Done done = std::move(panel->done);
  panel->done = nullptr;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Stays empty for the cancel button and for a closed window, which both count as cancelled.
  std::optional<std::filesystem::path> location;
  // The chooser can be asked only while the dialog exists, so the path is read before the dialog
  // is destroyed.
  if (response == GTK_RESPONSE_ACCEPT) location = takeFilename(chooser);
  if (response == chooseFolderResponse) location = takeFolder(chooser);
  if (BrisekWindow* window = panel->window()) window->endSheet();
  // Frees `panel` too.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  answerLater(std::move(done), std::move(location));
}

}  // namespace

void GtkPanels::run(const PanelRequest& request, Done done) {
  BrisekWindow* window = window_();
  if (window == nullptr || window->hasAttachedSheet()) {
    return answerLater(std::move(done), std::nullopt);
  }
  bool save = request.kind == PanelRequest::Kind::save;
  // Folders alone give the folder chooser. Folders and files together give the open chooser plus
  // the extra button added below. A save panel ignores both flags.
  bool onlyFolders = !save && request.chooseFolders && !request.chooseFiles;
  GtkFileChooserAction action = save          ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : onlyFolders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string prompt =
      request.prompt.empty() ? std::string(g_dgettext("gtk30", "_Open")) : request.prompt;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.c_str(), window->gtkWindow(),
                                                  action, g_dgettext("gtk30", "_Cancel"),
                                                  GTK_RESPONSE_CANCEL, nullptr, nullptr);
  if (!save && request.chooseFolders && request.chooseFiles) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), chooseFolderLabel, chooseFolderResponse);
  }
  gtk_dialog_add_button(GTK_DIALOG(dialog), prompt.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // The answer is a filesystem path, so places without one are not offered.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (save) {
    // An existing name is the controller's to refuse, with its own text.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
    gtk_file_chooser_set_create_folders(chooser, request.createFolders);
    gtk_file_chooser_set_current_name(chooser, request.proposedName.c_str());
  }
  if (request.directory) {
    gtk_file_chooser_set_current_folder(chooser, request.directory->c_str());
  }
  if (GtkFileFilter* filter = filterFor(request.contentTypes)) {
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    gtk_file_chooser_set_filter(chooser, filter);
  }
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // Paired with `endSheet` in `onResponse`; until then `hasAttachedSheet` makes further requests
  // end as cancelled.
  window->beginSheet(GTK_WINDOW(dialog));
  // The panel's record goes with the dialog; a dialog destroyed unanswered (with its window, at
  // the end of the program) answers nothing.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(onResponse), new OpenPanel{std::move(done), window_},
      [](gpointer data, GClosure*) { delete static_cast<OpenPanel*>(data); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

}  // namespace brisek
