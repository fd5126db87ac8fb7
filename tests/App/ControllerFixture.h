#pragma once

// A controller on a runtime of the test's own, with fake desktop services, folder volumes and
// scripted panels, and requests sent through the page bridge as the page sends them.

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/FakeServices.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageBridge.h"
#include "BrisekApp/Controller/Runtime.h"
#include "BrisekApp/Services/FolderVolumes.h"
#include "BrisekApp/Services/MemoryDefaults.h"
#include "BrisekApp/Services/ScriptedPanels.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "TempDir.h"

namespace brisek::test {

/// Saves `snapshot` as the stored snapshot of `id` (a disk or a card source) in the library.
inline void saveSnapshot(const LibraryStore& store, const Uuid& id, const Snapshot& snapshot) {
  SnapshotStore::publish(SnapshotStore::stage(snapshot, store.snapshots()), id, store.snapshots());
}

/// The keys of a JSON object, in their order.
inline std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> names;
  for (const auto& item : object.items()) names.push_back(item.key());
  return names;
}

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() { attach(); }
  ~ControllerTest() override {
    // Tasks the controller started end first: a task whose resumption is dropped with the
    // runtime would leave its frame behind.
    settle();
    controller.reset();
  }

  /// Runs the main context until nothing is ready on it, nothing waits for it and no background
  /// job runs.
  void settle() {
    EXPECT_TRUE(runtime->runUntil([&] {
      runtime->drain();
      return runtime->idle();
    })) << "work did not end";
  }

  /// Runs the main context until `task` ends and answers its value (or throws its error).
  template <class T>
  T finish(const Task<T>& task) {
    EXPECT_TRUE(runtime->runUntil([&] { return task.isDone(); })) << "the task did not end";
    return task.result();
  }

  /// Attaches the fake window and page, as the shell does once it has made them.
  void attach() { controller->attachWindow(window, page); }

  /// Sends one request (a JSON text) through the page bridge and waits for its reply.
  PageReply request(const std::string& body) {
    PageBridge bridge(controller->executor());
    std::optional<PageReply> reply;
    bridge.receiveText(body, true, [&](PageReply answer) { reply = std::move(answer); });
    EXPECT_TRUE(runtime->runUntil([&] { return reply.has_value(); })) << body;
    return reply.value_or(PageReply{});
  }
  /// The reply's value parsed, failing the test on an error reply.
  json::Value value(const std::string& body) {
    PageReply reply = request(body);
    EXPECT_FALSE(reply.error) << body << " failed: " << reply.error.value_or("");
    return reply.value ? json::parse(reply.value->json) : json::Value();
  }
  /// The reply's error text, failing the test on a value.
  std::string error(const std::string& body) {
    PageReply reply = request(body);
    EXPECT_TRUE(reply.error) << body << " answered " << (reply.value ? reply.value->json : "");
    return reply.error.value_or("");
  }

  /// Makes a new library in the temporary folder and opens it in the controller.
  std::shared_ptr<LibraryStore> openNewLibrary(const std::string& name = "Test") {
    std::shared_ptr<LibraryStore> store = LibraryStore::create(temp.path() / (name + ".brisek"));
    controller->setLibrary(store);
    page->scripts.clear();
    return store;
  }

  /// A folder in the temporary folder presented as a mounted volume.
  MountedVolume mountFolder(const std::string& identity, const std::string& folder,
                            bool internalDisk = true) {
    std::filesystem::create_directories(temp.path() / folder);
    return volumes->mount({identity, temp.path() / folder, "", internalDisk, std::nullopt, ""});
  }

  struct OwnContext {
    GMainContext* context = g_main_context_new();
    ~OwnContext() { g_main_context_unref(context); }
  };

  TempDir temp;
  OwnContext context;
  std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(context.context);
  std::shared_ptr<FakePage> page = std::make_shared<FakePage>();
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
  std::shared_ptr<FakeMachine> machine = std::make_shared<FakeMachine>();
  std::shared_ptr<MemoryDefaults> defaults = std::make_shared<MemoryDefaults>();
  std::shared_ptr<FolderVolumes> volumes = std::make_shared<FolderVolumes>();
  std::shared_ptr<ScriptedPanels> panels = std::make_shared<ScriptedPanels>();
  std::unique_ptr<Controller> controller = std::make_unique<Controller>(
      *runtime, Services{panels, shell, workspace, defaults, machine, volumes});
};

}  // namespace brisek::test
