#pragma once

// The controller of the page-bridge and poster-scheme targets: made once per process on a main
// context of its own, with the test suites' stand-ins for the desktop, one folder presented as a
// mounted volume and a new library open in the scratch folder. Main thread only.

#include <glib.h>

#include <chrono>
#include <memory>

#include "App/FakeServices.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageBridge.h"
#include "BrisekApp/Controller/Runtime.h"
#include "BrisekApp/Services/FolderVolumes.h"
#include "BrisekApp/Services/MemoryDefaults.h"
#include "BrisekApp/Services/ScriptedPanels.h"
#include "BrisekCore/Library/LibraryStore.h"
#include "BrisekCore/Support/FileIO.h"
#include "FuzzSupport.h"

namespace brisek::fuzz {

struct ControllerHost {
  GMainContext* context = g_main_context_new();
  std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(context);
  std::shared_ptr<test::FakePage> page = std::make_shared<test::FakePage>();
  std::shared_ptr<test::FakeWindow> window = std::make_shared<test::FakeWindow>();
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
  std::shared_ptr<test::FakeWorkspace> workspace = std::make_shared<test::FakeWorkspace>();
  std::shared_ptr<test::FakeMachine> machine = std::make_shared<test::FakeMachine>();
  std::shared_ptr<MemoryDefaults> defaults = std::make_shared<MemoryDefaults>();
  std::shared_ptr<FolderVolumes> volumes = std::make_shared<FolderVolumes>();
  std::shared_ptr<ScriptedPanels> panels = std::make_shared<ScriptedPanels>();
  std::unique_ptr<Controller> controller = std::make_unique<Controller>(
      *runtime, Services{panels, shell, workspace, defaults, machine, volumes});
  std::shared_ptr<LibraryStore> store;

  ControllerHost() {
    controller->attachWindow(window, page);
    std::filesystem::path disk = scratchFolder() / "Disk";
    std::filesystem::create_directories(disk / "Films" / "Series");
    files::writeAtomically(disk / "Films" / "film.mkv", "film");
    files::writeAtomically(disk / "book.epub", "book");
    volumes->mount({"FUZZ-DISK", disk, "Disk", true, std::nullopt, ""});
    store = LibraryStore::create(scratchFolder() / "Fuzz.brisek");
    controller->setLibrary(store);
    settle();
  }

  /// Runs the main context until nothing is ready on it, nothing waits for it and no background
  /// job runs; a controller that never settles is a finding.
  void settle() {
    bool settled = runtime->runUntil(
        [&] {
          runtime->drain();
          return runtime->idle();
        },
        std::chrono::seconds(20));
    require(settled, "the controller's work ends");
    // What the stand-ins record would grow over millions of runs.
    page->scripts.clear();
    workspace->urls.clear();
    workspace->files.clear();
    shell->alerts.clear();
    shell->themes.clear();
    window->chrome.clear();
  }

  static ControllerHost& shared() {
    static ControllerHost* host = new ControllerHost();
    return *host;
  }
};

}  // namespace brisek::fuzz
