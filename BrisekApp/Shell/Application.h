#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Shell/AboutWindow.h"
#include "BrisekApp/Shell/EntryFile.h"
#include "BrisekApp/Updates/FeedUpdater.h"

namespace brisek {

class BrisekWindow;
class GtkPanels;
class GtkShell;
class GtkUpdateInterface;
class UpdateController;
class WebViewHost;
class WindowList;

/// Settings of the application: what the program fixes and tests may change.
struct ApplicationSettings {
  /// The application's id on the session bus (one running instance per id and session), which
  /// also names its desktop entry and icon.
  std::string applicationId = "app.brisek.Brisek";
  /// Where the page's entry file is looked for.
  EntryLocations entry;
  ControllerSettings controller = ControllerSettings::standard();
  /// Where updates come from; the default value has no update host, as tests want it.
  UpdateSettings updates;
  /// The version and the site the About window shows.
  AboutInfo about = AboutInfo::standard();

  /// The program's settings.
  static ApplicationSettings standard();
};

/// The application: one per process, from the program's start to its end. It owns the one
/// `Controller`, builds the main window around the web view once, routes the desktop's launch,
/// reopen, open and termination events, and keeps the page told of the window's mode.
///
/// It is a single-instance GTK application: a second launch in the same session hands its
/// request (show the window, or open a library folder) to the running instance and ends. The
/// main window is made on first showing and kept: closing it only hides it, and showing it again
/// shows the same page without loading it again.
///
/// Launch, in this order: the stored theme is applied to GTK, the application icon is set, the
/// update controller is made (its updater started), the menu is built (`ApplicationMenu`), the
/// main window is shown (made with the web view, which
/// loads the page), and the controller starts. Without an entry file an alert says that the resources are missing and the program
/// ends once it is closed; no window is made. At the end of the program the controller stops.
///
/// Main thread of `runtime`, which must be the thread that runs the default GLib main context.
/// The object must outlive `run`.
class Application {
 public:
  /// Makes the controller (memory state only) with `services`; absent panels, shell and
  /// workspace get the window's forms (GTK file choosers as sheets, GTK alerts and theme, GIO's
  /// default applications started on the window's display).
  Application(Runtime& runtime, Services services, ApplicationSettings settings);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  /// The text of the alert shown when no entry file exists.
  static constexpr const char* missingResourcesText = "Ресурсы «Бризека» недоступны";

  /// Runs the application with the program's arguments (library folders to open; only the
  /// first counts) until it ends; answers the program's exit status.
  int run(int argc, char** argv);
  /// Ends the application: its windows close and `run` returns.
  void quit();

  /// Shows the main window, making it on first use; when it exists already it is raised and the
  /// page is told the window's mode, without loading the page again.
  void showWindow();
  /// Shows the window, then opens the first of `folders` as the library (in the background);
  /// one that does not open as a library becomes a notice to the page, and the open library
  /// stays.
  void open(const std::vector<std::filesystem::path>& folders);
  /// Tells the page whether the main window is in full screen ("window.brisekWindowMode?.(...)").
  void publishWindowMode();

  // The menu's own actions.
  /// Show the create or the open panel as a sheet and make the chosen library current; an error
  /// becomes a notice to the page.
  void createLibrary();
  void openLibrary();
  /// Asks the page to show its metadata settings ("window.brisekShowMetadataSettings?.()");
  /// nothing without a page.
  void showMetadataSettings();
  /// Shows the About window, making it on first use, and gives it the focus.
  void showAbout();
  /// The page hook of `showMetadataSettings`.
  static constexpr const char* metadataSettingsHook = "window.brisekShowMetadataSettings?.()";

  Controller& controller() { return *controller_; }
  BrisekWindow* window() const { return window_.get(); }
  WebViewHost* webView() const { return webView_.get(); }
  /// The About window once made.
  AboutWindow* aboutWindow() const { return aboutWindow_.get(); }
  const std::optional<std::filesystem::path>& entryPoint() const { return entryPoint_; }
  GtkApplication* gtkApplication() const { return application_; }
  /// The launch has finished: the window exists and the controller has started.
  bool launched() const { return launched_; }
  /// The controller's background work ended within its bound when the application ended; when
  /// not, jobs may still run on worker threads and the program must end without running static
  /// destructors.
  bool stoppedInTime() const { return stoppedInTime_; }
  /// The update controller, from the launch on.
  UpdateController* updater() const { return updater_.get(); }
  /// The program to start in place of this one once `run` has returned: set when an update was
  /// installed and the application ended to relaunch.
  const std::optional<std::filesystem::path>& relaunchProgram() const { return relaunch_; }

 private:
  static void onStartup(GApplication* application, gpointer self);
  static void onActivate(GApplication* application, gpointer self);
  static void onOpen(GApplication* application, GFile** files, int count, const char* hint,
                     gpointer self);
  static void onShutdown(GApplication* application, gpointer self);
  static gboolean onTerminationSignal(gpointer self);

  /// Steps of the launch that come before the window.
  void startUp();
  /// Makes the update controller with the updater and its GTK dialogs.
  void makeUpdater();
  /// Adds the menu's actions to the application and installs the menu.
  void buildMenu();
  /// Gives the two update items the enabled state, tick and title the update controller finds.
  void refreshUpdateItems();
  /// The window the menu's window and editing items act on: the active one of the application.
  GtkWindow* activeWindow() const;
  /// Runs an editing command ("Undo", "Redo", "Cut", "Copy", "Paste", "SelectAll") in the
  /// focused widget of the active window: the page's editing field, or a GTK text widget.
  void edit(const char* command);
  /// The main window's events, as the window-mode hook and the own buttons answer them.
  void followWindow();
  /// Shows the window and, the first time it is made, starts the controller.
  void showWindowAndFinishLaunching();
  void shutDown();
  void applyIcon();
  void openLibraryFolder(std::filesystem::path folder);

  Runtime& runtime_;
  ApplicationSettings settings_;
  std::shared_ptr<GtkShell> shell_;
  std::shared_ptr<GtkPanels> panels_;
  std::unique_ptr<Controller> controller_;
  GtkApplication* application_;
  std::shared_ptr<WebViewHost> webView_;
  std::shared_ptr<BrisekWindow> window_;
  std::optional<std::filesystem::path> entryPoint_;
  std::unique_ptr<WindowList> windowList_;
  std::shared_ptr<GtkUpdateInterface> updateInterface_;
  std::unique_ptr<UpdateController> updater_;
  std::optional<std::filesystem::path> relaunch_;
  std::unique_ptr<AboutWindow> aboutWindow_;
  bool launched_ = false;
  bool ending_ = false;
  bool stoppedInTime_ = true;
  /// The latest library opening handed to the application; an earlier one that finishes later
  /// is dropped.
  std::uint64_t openRequest_ = 0;
  unsigned signalSources_[2] = {0, 0};
};

}  // namespace brisek
