/*
 * Drives the real web view, windows and application from a single test thread by pumping the main
 * loop until an awaited result arrives or a time limit passes. Scripts go through runScript, which
 * turns an asynchronous reply into a plain JSON return value. Mouse and keyboard input is faked at
 * the X server, so it takes the same path as a user's. PageTest hosts a page in a bare window with
 * a controller on fake services, while ApplicationTest runs a whole Application and executes the
 * test body inside its main loop.
 */
#include "Shell/ShellFixture.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <sys/wait.h>

namespace brisek::test {

namespace {

// Filled by scriptFinished while runScript waits: json is set on success, error otherwise, and
// done last in both cases.
struct ScriptResult {
  bool done = false;
  std::optional<std::string> json;
  std::string error;
};

void scriptFinished(GObject* source, GAsyncResult* result, gpointer data) {
  auto* outcome = static_cast<ScriptResult*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value == nullptr) {
    outcome->error = error != nullptr ? error->message : "no value";
    if (error != nullptr) g_error_free(error);
  } else {
    char* text = jsc_value_to_json(value, 0);
    // A result without JSON text, such as undefined, becomes null, so a script that returns
    // nothing still counts as successful.
    outcome->json = text != nullptr ? text : "null";
    g_free(text);
    g_object_unref(value);
  }
  outcome->done = true;
}

/// One run of the application with a test body.
struct AppRun {
  const std::function<void()>* body;
  Application* application;
  // When false, the body returns with the application still running, and something else has to
  // quit it before the watchdog does.
  bool endAfter = true;
  bool started = false;
};

gboolean runBody(gpointer data) {
  auto* run = static_cast<AppRun*>(data);
  (*run->body)();
  if (run->endAfter) run->application->quit();
  return G_SOURCE_REMOVE;
}

gboolean endStuckApplication(gpointer data) {
  ADD_FAILURE() << "the application did not end";
  static_cast<AppRun*>(data)->application->quit();
  return G_SOURCE_REMOVE;
}

// Running the body from an idle source lets the signal emission finish first. The started flag
// keeps it to one run, even when a second launch activates or opens the application again.
void scheduleBody(AppRun* run) {
  if (run->started) return;
  run->started = true;
  g_idle_add(runBody, run);
}

void onActivated(GApplication*, gpointer run) { scheduleBody(static_cast<AppRun*>(run)); }

void onOpened(GApplication*, gpointer, int, char*, gpointer run) {
  scheduleBody(static_cast<AppRun*>(run));
}

// The defaults, shell and panels stay shared with the caller, so a test can inspect what the
// controller did to them; the other services are fresh fakes.
Services testServices(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<Shell> shell,
                      std::shared_ptr<PanelRunner> panels) {
  Services services;
  services.panels = std::move(panels);
  services.shell = std::move(shell);
  services.workspace = std::make_shared<FakeWorkspace>();
  services.defaults = std::move(defaults);
  services.machine = std::make_shared<FakeMachine>();
  services.volumes = std::make_shared<FolderVolumes>();
  return services;
}

}  // namespace

// The body is the inside of an async function, so it needs an explicit return and may use await:
// "return 1 + 1" gives the text 2, parsed to the number 2. A failed script records a test failure
// and returns a default value.
json::Value runScript(WebKitWebView* view, const std::string& body) {
  ScriptResult outcome;
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, scriptFinished, &outcome);
  EXPECT_TRUE(pumpUntil([&] { return outcome.done; })) << "no result of: " << body;
  EXPECT_TRUE(outcome.json) << body << " failed: " << outcome.error;
  return outcome.json ? json::parse(*outcome.json) : json::Value();
}

void waitForLoad(WebKitWebView* view) {
  EXPECT_TRUE(pumpUntil([view] {
    // A view that has not begun loading also reports that it is not loading, so the URI has to be
    // there too.
    return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr;
  })) << "the page did not load";
}

// Subclasses of the type match as well, and hidden windows are left out. The pointers are
// borrowed: only the list itself is freed here.
std::vector<GtkWindow*> shownWindows(GType type) {
  std::vector<GtkWindow*> found;
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at != nullptr; at = at->next) {
    auto* window = GTK_WINDOW(at->data);
    if (G_TYPE_CHECK_INSTANCE_TYPE(window, type) && gtk_widget_get_visible(GTK_WIDGET(window))) {
      found.push_back(window);
    }
  }
  g_list_free(windows);
  return found;
}

// ---- Input -------------------------------------------------------------------------------------

namespace {

Display* xDisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// Faked events sit in Xlib's buffer until flushed, then come back through the main loop, which
// needs time to dispatch them.
void settle() {
  XFlush(xDisplay());
  pumpFor(std::chrono::milliseconds(60));
}

}  // namespace

void input::moveTo(int rootX, int rootY) {
  XTestFakeMotionEvent(xDisplay(), -1, rootX, rootY, CurrentTime);
  settle();
}

// Press and release are separate calls, so a test can move the pointer between them to drag.
void input::leftButton(bool down) {
  XTestFakeButtonEvent(xDisplay(), 1, down ? True : False, CurrentTime);
  settle();
}

void input::click(int rootX, int rootY, int times) {
  moveTo(rootX, rootY);
  for (int i = 0; i < times; ++i) {
    XTestFakeButtonEvent(xDisplay(), 1, True, CurrentTime);
    XTestFakeButtonEvent(xDisplay(), 1, False, CurrentTime);
    XFlush(xDisplay());
    // The short pause keeps repeated clicks close together, so that two can register as a double
    // click.
    pumpFor(std::chrono::milliseconds(20));
  }
  settle();
}

// Keys go down in the given order and up in reverse, so a modifier listed first is held
// throughout: Control, A becomes Control down, A down, A up, Control up.
void input::keys(std::initializer_list<unsigned> keysyms) {
  Display* display = xDisplay();
  for (unsigned keysym : keysyms) {
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, keysym), True, CurrentTime);
  }
  for (auto it = std::rbegin(keysyms); it != std::rend(keysyms); ++it) {
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, *it), False, CurrentTime);
  }
  settle();
}

std::pair<int, int> rootPoint(GtkWidget* widget, double x, double y) {
  int originX = 0, originY = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &originX, &originY);
  // A widget without its own window reports its parent's, so its offset there is added: origin
  // 100,50 with allocation 20,30 and point 5,5 gives 125,85. The widget must already be realized.
  if (!gtk_widget_get_has_window(widget)) {
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    originX += allocation.x;
    originY += allocation.y;
  }
  return {originX + static_cast<int>(x), originY + static_cast<int>(y)};
}

// The hint is advertised by a running window manager, so its presence shows that one is up.
// Returns false after ten seconds without it.
bool waitForWindowManager() {
  GdkScreen* screen = gdk_screen_get_default();
  return pumpUntil(
      [screen] {
        return gdk_x11_screen_supports_net_wm_hint(
            screen, gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"));
      },
      std::chrono::seconds(10));
}

// ---- PageTest ----------------------------------------------------------------------------------

PageTest::PageTest() {
  Runtime::standard().adoptCurrentThread();
  gtk_init(nullptr, nullptr);
  controller =
      std::make_unique<Controller>(Runtime::standard(), testServices(defaults, shell, panels));
}

PageTest::~PageTest() {
  closePage();
  // Replies and loads still on their way end before the controller goes.
  pumpFor(std::chrono::milliseconds(50));
  // The host was built on a reference to the controller, so closePage has to come first.
  controller.reset();
}

void PageTest::closePage() {
  if (window != nullptr) gtk_widget_destroy(window);
  window = nullptr;
  host.reset();
}

// Each call replaces the previous page but keeps the controller. The initial theme is read from
// the defaults here, so they must be set beforehand.
void PageTest::showPage() {
  closePage();
  host = std::make_shared<WebViewHost>(*controller, testEntryFile(), currentTheme(*defaults));
  controller->attachWindow(mainWindow, host);
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), host->widget());
  gtk_widget_show_all(window);
  host->load();
  waitForLoad(host->view());
}

// The body is spliced in as JavaScript source, not as a string, so undefined or {command: 7} reach
// the page's own send function as those values.
json::Value PageTest::send(const std::string& body) {
  return run("return await send(" + body + ");");
}

// ---- ApplicationTest ---------------------------------------------------------------------------

ApplicationTest::ApplicationTest() { Runtime::standard().adoptCurrentThread(); }

ApplicationTest::~ApplicationTest() {
  pumpFor(std::chrono::milliseconds(50));
  application.reset();
}

void ApplicationTest::makeApplication(bool withPage) {
  ApplicationSettings settings;
  if (withPage) {
    settings.entry.resources = testResources();
  } else {
    // These paths lie in the test's temporary folder, so their content is up to the test.
    settings.entry.resources = temp.path() / "share" / "brisek";
    settings.entry.moduleFolders = {temp.path() / "share" / "brisek", temp.path() / "bin"};
  }
  Services services;
  services.defaults = defaults;
  services.machine = std::make_shared<FakeMachine>();
  services.volumes = std::make_shared<FolderVolumes>();
  services.workspace = workspace;
  application =
      std::make_unique<Application>(Runtime::standard(), std::move(services), std::move(settings));
}

// Blocks until the application quits and returns its exit status. An application is made with the
// default settings if the test has not made one.
int ApplicationTest::runApplication(const std::function<void()>& body,
                                    std::vector<std::string> arguments, bool endAfter) {
  if (!application) makeApplication();
  AppRun state{&body, application.get(), endAfter};
  guint watchdog = g_timeout_add_seconds(60, endStuckApplication, &state);
  // After the application's own handlers: the window exists (or the alert is up).
  GApplication* gtkApplication = G_APPLICATION(application->gtkApplication());
  gulong activated =
      g_signal_connect_after(gtkApplication, "activate", G_CALLBACK(onActivated), &state);
  gulong opened = g_signal_connect_after(gtkApplication, "open", G_CALLBACK(onOpened), &state);
  std::vector<std::string> argv{"brisek"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  // The pointers refer into argv's strings, so argv must not change from here on. The closing null
  // is not counted: two arguments give an argc of 3 and four pointers.
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  int status = application->run(static_cast<int>(argv.size()), pointers.data());
  g_source_remove(watchdog);
  // The handlers point at the local state, while the application outlives this call.
  g_signal_handler_disconnect(gtkApplication, activated);
  g_signal_handler_disconnect(gtkApplication, opened);
  EXPECT_TRUE(state.started) << "the application was neither activated nor asked to open";
  return status;
}

// Returns the program's exit code, or -1 if it did not start, did not end within 60 seconds or was
// ended by a signal.
int ApplicationTest::launchProgram(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{BRISEK_PROGRAM};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  GPid child = 0;
  GError* error = nullptr;
  // Not waited for in place: the running instance answers the second launch on this thread.
  bool started = g_spawn_async(nullptr, pointers.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                               nullptr, nullptr, &child, &error);
  EXPECT_TRUE(started) << (error != nullptr ? error->message : "");
  if (!started) {
    g_error_free(error);
    return -1;
  }
  std::optional<int> status;
  g_child_watch_add(
      child,
      [](GPid pid, int waitStatus, gpointer data) {
        *static_cast<std::optional<int>*>(data) = waitStatus;
        g_spawn_close_pid(pid);
      },
      &status);
  EXPECT_TRUE(pumpUntil([&] { return status.has_value(); }, std::chrono::seconds(60)))
      << "the second launch did not end";
  if (!status) return -1;
  // The raw wait status is not the exit code: an exit with 3 arrives as 768 on Linux, and
  // WEXITSTATUS turns it back into 3.
  return g_spawn_check_wait_status(*status, nullptr)
             ? 0
             : (WIFEXITED(*status) ? WEXITSTATUS(*status) : -1);
}

json::Value ApplicationTest::run(const std::string& body) {
  return runScript(application->webView()->view(), body);
}

}  // namespace brisek::test
