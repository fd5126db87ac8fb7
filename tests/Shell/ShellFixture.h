#pragma once

// Window tests: the real web view and window under the virtual X server of `display-session`,
// with the test page of tests/fixtures/shell.
//
// `PageTest` shows a web view of its own (a `WebViewHost` on a controller with test services) in
// a plain GTK window; `ApplicationTest` runs the whole application. Both run the default GLib
// main context on the test's thread, the standard runtime's main thread, and read the page with
// scripts whose results come back as JSON.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/FakeServices.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/Runtime.h"
#include "BrisekApp/Services/FolderVolumes.h"
#include "BrisekApp/Services/MemoryDefaults.h"
#include "BrisekApp/Services/ScriptedPanels.h"
#include "BrisekApp/Shell/Application.h"
#include "BrisekApp/Shell/WebViewHost.h"
#include "BrisekCore/Support/Json.h"
#include "TempDir.h"

namespace brisek::test {

/// The folder that holds the test page ("Web/index.html").
inline std::filesystem::path testResources() {
  return std::filesystem::path(BRISEK_TEST_FIXTURES) / "shell";
}
inline std::filesystem::path testEntryFile() {
  return (testResources() / "Web" / "index.html").lexically_normal();
}

/// Runs the main context until `done` holds, for at most `timeout`.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return Runtime::standard().runUntil(done, timeout);
}
/// Runs the main context for `time`.
inline void pumpFor(std::chrono::milliseconds time) {
  Runtime::standard().runUntil([] { return false; }, time);
}

/// Runs `body` as an async JavaScript function in the main frame of `view` ("return ..."; it
/// may await) and answers its result as JSON; a thrown error fails the test.
json::Value runScript(WebKitWebView* view, const std::string& body);

/// Waits until the view's main frame has finished its current load.
void waitForLoad(WebKitWebView* view);

/// The toplevel windows of one GTK type that are shown.
std::vector<GtkWindow*> shownWindows(GType type);

/// The session's real pointer and keyboard, through the X server's test extension: what they do
/// reaches the window manager and the windows as a user's input does. Each call runs the main
/// context a little afterwards, so that the events are handled.
namespace input {
void moveTo(int rootX, int rootY);
/// Presses (down) or releases the left button where the pointer is.
void leftButton(bool down);
/// Clicks the left button `times` times in quick succession at that root position.
void click(int rootX, int rootY, int times = 1);
/// Presses the keys in order and releases them in reverse (a shortcut: modifiers first).
void keys(std::initializer_list<unsigned> keysyms);
}  // namespace input

/// The root position of a point of `widget`, given from its top-left corner.
std::pair<int, int> rootPoint(GtkWidget* widget, double x, double y);
/// Waits until a window manager manages the session's display.
bool waitForWindowManager();

class PageTest : public ::testing::Test {
 protected:
  PageTest();
  ~PageTest() override;

  /// Makes the web view for the test page (with the stored theme as its initial theme), shows it
  /// and waits until the page has loaded; a web view shown before goes away.
  void showPage();
  void closePage();
  /// Sends a request from the page and answers {"value": ...} or {"error": "..."}.
  json::Value send(const std::string& body);
  json::Value run(const std::string& body) { return runScript(host->view(), body); }

  TempDir temp;
  std::shared_ptr<FakePage> hooks = std::make_shared<FakePage>();
  std::shared_ptr<FakeWindow> mainWindow = std::make_shared<FakeWindow>();
  std::shared_ptr<MemoryDefaults> defaults = std::make_shared<MemoryDefaults>();
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<ScriptedPanels> panels = std::make_shared<ScriptedPanels>();
  std::unique_ptr<Controller> controller;
  std::shared_ptr<WebViewHost> host;
  GtkWidget* window = nullptr;
};

class ApplicationTest : public ::testing::Test {
 protected:
  ApplicationTest();
  ~ApplicationTest() override;

  /// Makes the application with the test page, or with no page at all.
  void makeApplication(bool withPage = true);
  /// Runs the application with `arguments` (after the program's name) and, once it has been
  /// activated or has opened its arguments, `body`; the application then ends (unless `endAfter`
  /// is false: then the body must end it; after a minute the test fails and ends it). Answers
  /// `run`'s exit status.
  int runApplication(const std::function<void()>& body, std::vector<std::string> arguments = {},
                     bool endAfter = true);
  /// Runs the program `brisek` with `arguments` while the main context keeps running, and
  /// answers its exit status (as `g_spawn_check_wait_status` reads it: 0 for success).
  int launchProgram(const std::vector<std::string>& arguments);
  json::Value run(const std::string& body);

  TempDir temp;
  std::shared_ptr<MemoryDefaults> defaults = std::make_shared<MemoryDefaults>();
  std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
  std::unique_ptr<Application> application;
};

}  // namespace brisek::test
