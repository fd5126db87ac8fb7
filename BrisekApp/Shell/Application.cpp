#include "BrisekApp/Shell/Application.h"

#include <glib-unix.h>

#include <csignal>
#include <exception>
#include <utility>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Services/GioWorkspace.h"
#include "BrisekApp/Shell/ApplicationMenu.h"
#include "BrisekApp/Shell/BrisekWindow.h"
#include "BrisekApp/Shell/GtkPanels.h"
#include "BrisekApp/Shell/GtkShell.h"
#include "BrisekApp/Shell/Updates/GtkUpdateInterface.h"
#include "BrisekApp/Updates/UpdateController.h"
#include "BrisekApp/Shell/WebViewHost.h"
#include "BrisekApp/Shell/WindowList.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Library/LibraryStore.h"

namespace brisek {

ApplicationSettings ApplicationSettings::standard() {
  ApplicationSettings settings;
  settings.entry = EntryLocations::standard();
  settings.updates = UpdateSettings::standard();
  return settings;
}

namespace {

Services withWindowForms(Services services, const std::shared_ptr<GtkShell>& shell,
                         const std::shared_ptr<GtkPanels>& panels) {
  if (!services.shell) services.shell = shell;
  if (!services.panels) services.panels = panels;
  if (!services.workspace) {
    // Applications start on the window's display, with startup notification.
    services.workspace = std::make_shared<GioWorkspace>([]() -> GAppLaunchContext* {
      GdkDisplay* display = gdk_display_get_default();
      if (display == nullptr) return nullptr;
      return G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
    });
  }
  return services;
}

}  // namespace

Application::Application(Runtime& runtime, Services services, ApplicationSettings settings)
    : runtime_(runtime),
      settings_(std::move(settings)),
      shell_(std::make_shared<GtkShell>(
          [this]() -> GtkWindow* { return window_ ? window_->gtkWindow() : nullptr; })),
      panels_(std::make_shared<GtkPanels>([this] { return window_.get(); })),
      controller_(std::make_unique<Controller>(
          runtime, withWindowForms(std::move(services), shell_, panels_), settings_.controller)),
      application_(
          gtk_application_new(settings_.applicationId.c_str(), G_APPLICATION_HANDLES_OPEN)) {
  runtime_.assertMainThread("Application");
  g_signal_connect(application_, "startup", G_CALLBACK(onStartup), this);
  g_signal_connect(application_, "activate", G_CALLBACK(onActivate), this);
  g_signal_connect(application_, "open", G_CALLBACK(onOpen), this);
  g_signal_connect(application_, "shutdown", G_CALLBACK(onShutdown), this);
}

Application::~Application() {
  // The updater first, whose work may still call back; then the window, with the web view in
  // it; the controller last, as the page's requests and hooks reach it through them.
  updater_.reset();
  updateInterface_.reset();
  windowList_.reset();
  aboutWindow_.reset();
  window_.reset();
  webView_.reset();
  g_signal_handlers_disconnect_by_data(application_, this);
  g_object_unref(application_);
  controller_.reset();
}

int Application::run(int argc, char** argv) {
  return g_application_run(G_APPLICATION(application_), argc, argv);
}

void Application::quit() { g_application_quit(G_APPLICATION(application_)); }

// ---- Launch and end ----------------------------------------------------------------------------

void Application::onStartup(GApplication*, gpointer self) {
  static_cast<Application*>(self)->startUp();
}

void Application::onActivate(GApplication*, gpointer self) {
  static_cast<Application*>(self)->showWindowAndFinishLaunching();
}

void Application::onOpen(GApplication*, GFile** files, int count, const char*, gpointer self) {
  std::vector<std::filesystem::path> folders;
  for (int i = 0; i < count; ++i) {
    // A location that is no local path (a remote URI) is handed on as written, so that it fails
    // to open as a library the same way a missing folder does.
    char* path = g_file_get_path(files[i]);
    char* uri = path == nullptr ? g_file_get_uri(files[i]) : nullptr;
    folders.emplace_back(path != nullptr ? path : uri);
    g_free(path);
    g_free(uri);
  }
  static_cast<Application*>(self)->open(folders);
}

void Application::onShutdown(GApplication*, gpointer self) {
  static_cast<Application*>(self)->shutDown();
}

gboolean Application::onTerminationSignal(gpointer self) {
  // The end of the session or an interrupt ends the program the ordinary way, so that the
  // controller stops its work.
  static_cast<Application*>(self)->quit();
  return G_SOURCE_CONTINUE;
}

void Application::startUp() {
  activateTheme(currentTheme(*controller_->services.defaults), false,
                *controller_->services.defaults, *controller_->services.shell);
  applyIcon();
  // The update controller comes before the menu, whose update items act on it.
  makeUpdater();
  buildMenu();
  signalSources_[0] = g_unix_signal_add(SIGTERM, onTerminationSignal, this);
  signalSources_[1] = g_unix_signal_add(SIGINT, onTerminationSignal, this);
}

void Application::applyIcon() {
  // The icon installed with the program, in the icon theme under the application's id; without
  // it the icon is left alone.
  GtkIconTheme* icons = gtk_icon_theme_get_default();
  if (icons != nullptr && gtk_icon_theme_has_icon(icons, settings_.applicationId.c_str())) {
    gtk_window_set_default_icon_name(settings_.applicationId.c_str());
  }
}

void Application::showWindowAndFinishLaunching() {
  showWindow();
  if (launched_ || !window_) return;
  launched_ = true;
  // The previous library is reopened and the volumes followed only now that the window and
  // the web view exist.
  controller_->start();
}

void Application::shutDown() {
  for (unsigned& source : signalSources_) {
    if (source != 0) g_source_remove(source);
    source = 0;
  }
  if (window_) window_->saveFrame();
  windowList_.reset();
  if (launched_) stoppedInTime_ = controller_->stop();
}

void Application::makeUpdater() {
  updateInterface_ = std::make_shared<GtkUpdateInterface>(
      [this]() -> GtkWindow* { return window_ ? window_->gtkWindow() : nullptr; });
  UpdaterFramework framework;
  framework.standardInterface = updateInterface_;
  framework.makeUpdater = [this](std::shared_ptr<UpdateUserInterface> interface,
                                 UpdaterDelegate& delegate) -> std::unique_ptr<Updater> {
    // The new program starts once this one has ended the ordinary way (its work stopped, its
    // settings written), in its place.
    auto relaunch = [this](const std::filesystem::path& program) {
      relaunch_ = program;
      quit();
    };
    return std::make_unique<FeedUpdater>(settings_.updates, std::move(interface), delegate,
                                         *controller_->services.defaults, std::move(relaunch));
  };
  // The controller lives as long as the update controller, which goes first.
  updater_ = std::make_unique<UpdateController>([this] { return controller_->updateBlockers(); },
                                                settings_.updates.updateHost,
                                                *controller_->services.shell, std::move(framework));
}

// ---- The main window ---------------------------------------------------------------------------

void Application::showWindow() {
  if (window_) {
    window_->present();
    publishWindowMode();
    return;
  }
  if (ending_) return;
  std::optional<std::filesystem::path> entry = settings_.entry.find();
  if (!entry) {
    // Nothing to show: the program ends once the user has read why.
    ending_ = true;
    shell_->showAlert(Alert{missingResourcesText, "", {}}, application_, [this] { quit(); });
    return;
  }
  AppTheme theme = currentTheme(*controller_->services.defaults);
  webView_ = std::make_shared<WebViewHost>(*controller_, *entry, theme);
  webView_->onNavigationFinished([this] { publishWindowMode(); });
  // The page's process starts with the load, so the load is asked for before the window is
  // built around the view.
  webView_->load();
  window_ = std::make_shared<BrisekWindow>(application_, webView_->widget(),
                                           *controller_->services.defaults);
  entryPoint_ = entry;
  controller_->attachWindow(window_, webView_);
  followWindow();
  window_->present();
}

void Application::followWindow() {
  BrisekWindow& window = *window_;
  auto integrate = [this] {
    window_->controls().setIntegrated(true);
    window_->placeControls();
  };
  BrisekWindow::Delegate delegate;
  // The own buttons give way to the desktop's full screen (which shows no title bar) while the
  // transition runs; the page hears of full screen once it has been entered.
  delegate.willEnterFullScreen = [this] {
    window_->controls().setIntegrated(false);
    window_->placeControls();
  };
  delegate.didEnterFullScreen = [this] { publishWindowMode(); };
  delegate.didExitFullScreen = [this, integrate] {
    integrate();
    publishWindowMode();
  };
  delegate.failedToEnterFullScreen = delegate.didExitFullScreen;
  delegate.becameKey = [this, integrate] {
    if (!window_->isFullScreen()) integrate();
    window_->controls().redraw();
    publishWindowMode();
  };
  delegate.resignedKey = [this] { window_->controls().redraw(); };
  window.setDelegate(std::move(delegate));
}

void Application::publishWindowMode() {
  if (!webView_) return;
  bool fullScreen = window_ && window_->isFullScreen();
  webView_->evaluate(fullScreen ? "window.brisekWindowMode?.(true)"
                                : "window.brisekWindowMode?.(false)");
}

// ---- Opening libraries handed over by the desktop ----------------------------------------------

void Application::open(const std::vector<std::filesystem::path>& folders) {
  showWindowAndFinishLaunching();
  // Without a window the program is ending: there is nothing to open a library for.
  if (window_ && !folders.empty()) openLibraryFolder(folders.front());
}

void Application::openLibraryFolder(std::filesystem::path folder) {
  std::uint64_t request = ++openRequest_;
  spawn([this, request, folder = std::move(folder)]() -> Task<void> {
    // Reading the library file is disk work: it runs on a worker.
    auto read = [folder] { return std::shared_ptr<LibraryStore>(LibraryStore::open(folder)); };
    std::shared_ptr<LibraryStore> store;
    std::exception_ptr failure;
    try {
      store = co_await runInBackground(WorkPriority::userInitiated, std::move(read));
    } catch (...) {
      failure = std::current_exception();
    }
    if (request != openRequest_) co_return;
    if (failure) {
      controller_->showNotice(PageBridge::errorText(failure));
    } else {
      controller_->setLibrary(std::move(store));
    }
  });
}

// ---- The menu ----------------------------------------------------------------------------------

namespace {

/// One action of the menu: its name and what it does.
struct MenuAction {
  const char* name;
  void (*run)(Application&);
};

using BoundAction = std::pair<Application*, MenuAction>;

void activateAction(GSimpleAction*, GVariant*, gpointer data) {
  auto* bound = static_cast<BoundAction*>(data);
  bound->second.run(*bound->first);
}

void addAction(GtkApplication* application, Application* self, const MenuAction& entry) {
  GSimpleAction* action = g_simple_action_new(entry.name, nullptr);
  g_signal_connect_data(
      action, "activate", G_CALLBACK(activateAction), new BoundAction(self, entry),
      [](gpointer data, GClosure*) { delete static_cast<BoundAction*>(data); }, GConnectFlags(0));
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
  g_object_unref(action);
}

}  // namespace

void Application::buildMenu() {
  static const MenuAction actions[] = {
      {"about", [](Application& a) { a.showAbout(); }},
      {"metadata-settings", [](Application& a) { a.showMetadataSettings(); }},
      {"hide",
       [](Application& a) {
         // The desktop has no hiding of a whole application: its windows are minimised.
         for (GList* at = gtk_application_get_windows(a.application_); at != nullptr;
              at = at->next) {
           if (gtk_widget_get_visible(GTK_WIDGET(at->data)))
             gtk_window_iconify(GTK_WINDOW(at->data));
         }
       }},
      {"quit", [](Application& a) { a.quit(); }},
      {"create-library", [](Application& a) { a.createLibrary(); }},
      {"open-library", [](Application& a) { a.openLibrary(); }},
      {"close-window",
       [](Application& a) {
         if (GtkWindow* window = a.activeWindow()) gtk_window_close(window);
       }},
      {"undo", [](Application& a) { a.edit("Undo"); }},
      {"redo", [](Application& a) { a.edit("Redo"); }},
      {"cut", [](Application& a) { a.edit("Cut"); }},
      {"copy", [](Application& a) { a.edit("Copy"); }},
      {"paste", [](Application& a) { a.edit("Paste"); }},
      {"select-all", [](Application& a) { a.edit("SelectAll"); }},
      {"minimize",
       [](Application& a) {
         if (GtkWindow* window = a.activeWindow()) gtk_window_iconify(window);
       }},
      {"zoom",
       [](Application& a) {
         GtkWindow* window = a.activeWindow();
         if (window == nullptr || !gtk_window_get_resizable(window)) return;
         if (gtk_window_is_maximized(window)) {
           gtk_window_unmaximize(window);
         } else {
           gtk_window_maximize(window);
         }
       }},
      {"toggle-full-screen",
       [](Application& a) {
         // Only the main window has a full screen.
         if (a.window_ && a.activeWindow() == a.window_->gtkWindow()) a.window_->toggleFullScreen();
       }},
  };
  for (const MenuAction& action : actions) addAction(application_, this, action);
  // The update items act on the update controller; the second one carries a tick.
  addAction(application_, this,
            {"check-for-updates", [](Application& a) { a.updater_->check(); }});
  GSimpleAction* automatic = g_simple_action_new_stateful("automatic-update-checks", nullptr,
                                                          g_variant_new_boolean(FALSE));
  g_signal_connect(automatic, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                     static_cast<Application*>(self)->updater_->toggleAutomaticChecks();
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(automatic));
  g_object_unref(automatic);

  g_set_application_name(BrisekWindow::title);
  GMenu* windows =
      ApplicationMenu::install(application_, ApplicationMenu::table(BrisekWindow::title));
  windowList_ = std::make_unique<WindowList>(application_, windows);
  updater_->observeMenu([this] { refreshUpdateItems(); });
  refreshUpdateItems();
}

void Application::refreshUpdateItems() {
  using Item = UpdateController::MenuItem;
  Item check;
  check.action = Item::Action::check;
  updater_->validateMenuItem(check);
  Item automatic;
  automatic.action = Item::Action::toggleAutomaticChecks;
  updater_->validateMenuItem(automatic);
  auto action = [this](const char* name) {
    return G_SIMPLE_ACTION(g_action_map_lookup_action(G_ACTION_MAP(application_), name));
  };
  g_simple_action_set_enabled(action("check-for-updates"), check.enabled);
  if (ApplicationMenu::title(application_, "check-for-updates") != check.title) {
    ApplicationMenu::retitle(application_, "check-for-updates", check.title);
  }
  g_simple_action_set_enabled(action("automatic-update-checks"), automatic.enabled);
  g_simple_action_set_state(action("automatic-update-checks"),
                            g_variant_new_boolean(automatic.on));
}

GtkWindow* Application::activeWindow() const {
  return gtk_application_get_active_window(application_);
}

void Application::createLibrary() { controller_->showLibraryPanel(true); }

void Application::openLibrary() { controller_->showLibraryPanel(false); }

void Application::showAbout() {
  if (!aboutWindow_) {
    aboutWindow_ = std::make_unique<AboutWindow>(settings_.about, [this](const std::string& url) {
      controller_->services.workspace->openURL(url);
    });
  }
  aboutWindow_->present();
}

void Application::showMetadataSettings() { controller_->evaluateHook(metadataSettingsHook); }

void Application::edit(const char* command) {
  GtkWindow* window = activeWindow();
  if (window == nullptr) return;
  GtkWidget* focus = gtk_window_get_focus(window);
  // The main window's only content is the page: it edits even before it took the focus.
  if (focus == nullptr && window_ && window == window_->gtkWindow()) focus = webView_->widget();
  if (focus == nullptr) return;
  if (WEBKIT_IS_WEB_VIEW(focus)) {
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command);
    return;
  }
  // GTK's text widgets: their own clipboard and selection bindings. They keep no undo history.
  std::string_view name = command;
  const char* signal = name == "Cut"     ? "cut-clipboard"
                       : name == "Copy"  ? "copy-clipboard"
                       : name == "Paste" ? "paste-clipboard"
                                         : nullptr;
  if (signal != nullptr && g_signal_lookup(signal, G_OBJECT_TYPE(focus)) != 0) {
    g_signal_emit_by_name(focus, signal);
  } else if (name == "SelectAll") {
    if (GTK_IS_EDITABLE(focus)) gtk_editable_select_region(GTK_EDITABLE(focus), 0, -1);
    if (GTK_IS_TEXT_VIEW(focus)) g_signal_emit_by_name(focus, "select-all", TRUE);
    if (GTK_IS_LABEL(focus)) gtk_label_select_region(GTK_LABEL(focus), 0, -1);
  }
}

}  // namespace brisek
