// Start-up and shut-down of the controller: reopening the last library, following mounts and
// unmounts, the refresh timer, memory pressure, and stopping with work in flight.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "App/ControllerFixture.h"
#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Services/SystemVolumes.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "BrisekCore/Volumes/VolumeDiscovery.h"
#include "Volumes/MountFixture.h"
#include "Volumes/SnapshotTestTree.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;
using test::ControllerTest;

const std::string changeHook(Controller::changeHook);
const std::string previousError(Controller::previousLibraryError);

// Whether any file in `folder` (recursively) has a name beginning ".pending-".
bool holdsStagedFile(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().native().rfind(".pending-", 0) == 0) return true;
  }
  return false;
}

TEST_F(ControllerTest, StartReopensTheLastLibraryOrShowsWhyNot) {
  fs::path good = temp.path() / "Последняя.brisek";
  LibraryStore::create(good);
  fs::create_directories(temp.path() / "Битая.brisek");
  std::ofstream(temp.path() / "Битая.brisek" / "library.json") << "[]";
  struct Case {
    const char* name;
    std::optional<fs::path> stored;
    std::optional<std::string> library;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, std::nullopt},
      {"the last library", good, "Последняя", std::nullopt},
      {"its library.json", good / "library.json", "Последняя", std::nullopt},
      {"a folder that is gone", temp.path() / "Пропала.brisek", std::nullopt, previousError},
      {"a damaged library", temp.path() / "Битая.brisek", std::nullopt, previousError},
  };
  for (const auto& c : cases) {
    auto stored = std::make_shared<MemoryDefaults>();
    if (c.stored) stored->setString(Controller::previousLibraryKey, c.stored->native());
    auto started = std::make_unique<Controller>(
        *runtime, Services{panels, shell, workspace, stored, machine, volumes});
    page->scripts.clear();
    started->attachWindow(window, page);
    started->start();
    settle();
    PageBridge bridge(started->executor());
    std::optional<PageReply> reply;
    bridge.receiveText(R"({"command":"state"})", true, [&](PageReply r) { reply = std::move(r); });
    ASSERT_TRUE(runtime->runUntil([&] { return reply.has_value(); }));
    json::Value view = json::parse(reply->value->json);
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!view.contains(key)) return std::nullopt;
      return view[key].get<std::string>();
    };
    EXPECT_EQ(text("library"), c.library) << c.name;
    EXPECT_EQ(text("libraryError"), c.error) << c.name;
    // The stored path names the folder once reopened, and stays as it was when that failed.
    std::optional<std::string> kept;
    if (c.stored) kept = c.library ? good.native() : c.stored->native();
    EXPECT_EQ(stored->string(Controller::previousLibraryKey), kept) << c.name;
    // The page hears of the outcome when there is one.
    EXPECT_EQ(page->scripts.empty(), !c.stored) << c.name;
    EXPECT_TRUE(started->stop()) << c.name;
  }
}

TEST_F(ControllerTest, ALibraryMadeCurrentDuringTheReopeningWins) {
  fs::path last = temp.path() / "Прошлая.brisek";
  LibraryStore::create(last);
  for (bool missing : {false, true}) {
    defaults->setString(Controller::previousLibraryKey,
                        missing ? (temp.path() / "Нет").native() : last.native());
    auto started = std::make_unique<Controller>(
        *runtime, Services{panels, shell, workspace, defaults, machine, volumes});
    started->start();
    // The library handed to the program before the last one has been read again.
    started->setLibrary(LibraryStore::create(temp.path() / (missing ? "Б" : "А")));
    settle();
    EXPECT_EQ(started->store->library().name, missing ? "Б" : "А");
    EXPECT_FALSE(started->libraryError) << missing;
    EXPECT_TRUE(started->stop());
  }
}

TEST_F(ControllerTest, MountsUnmountsAndTheTimerKeepTheVolumesCurrent) {
  controller->start();
  settle();
  EXPECT_EQ(machine->intervals, std::vector<std::chrono::milliseconds>{std::chrono::seconds(3)});
  EXPECT_TRUE(controller->volumes.empty());
  EXPECT_TRUE(page->scripts.empty()) << "no volumes, no change";

  // A mount is followed by a discovery.
  auto volume = mountFolder("aaaa-0001", "disk");
  settle();
  ASSERT_EQ(controller->volumes.size(), 1u);
  EXPECT_EQ(page->scripts, std::vector<std::string>{changeHook});

  // An unmount takes the volume away at once, before the discovery it asks for.
  page->scripts.clear();
  volumes->unmount("aaaa-0001");
  EXPECT_TRUE(controller->volumes.empty());
  EXPECT_EQ(page->scripts, std::vector<std::string>{changeHook});
  EXPECT_TRUE(controller->discovery.valid());
  settle();
  EXPECT_EQ(page->scripts.size(), 1u);

  // Each tick asks for a discovery and purges provider data once it is due.
  auto store = openNewLibrary();
  Date purgeDue = controller->providerCleanup;
  EXPECT_FALSE(controller->discovery.valid());
  EXPECT_EQ(machine->tick(), 1u);
  EXPECT_TRUE(controller->discovery.valid());
  EXPECT_EQ(controller->providerCleanup, purgeDue) << "not due yet";
  settle();
  machine->clock = machine->clock.adding(61);
  machine->tick();
  EXPECT_GT(controller->providerCleanup, purgeDue);
  EXPECT_TRUE(controller->stop());
  (void)volume;
  (void)store;
}

TEST_F(ControllerTest, MemoryPressureTrimsTheSnapshotCache) {
  controller->start();
  auto snapshot = std::make_shared<const Snapshot>(test::exampleTree());
  auto fill = [&] {
    std::vector<Controller::SnapshotKey> keys;
    for (int i = 0; i < 3; ++i) {
      keys.push_back(controller->snapshotKey(Uuid::random()));
      controller->snapshotCache.insert(snapshot, keys.back());
    }
    return keys;
  };
  auto keys = fill();
  controller->snapshotCache.ready(keys[0]);  // now the most recently used
  EXPECT_EQ(machine->pressure(MemoryPressure::warning), 1u);
  EXPECT_EQ(controller->snapshotCache.residentCount(), 1u);
  EXPECT_TRUE(controller->snapshotCache.isResident(keys[0]));
  EXPECT_EQ(controller->snapshotCache.budget(), Controller::snapshotCacheBudget(machine->memory));
  EXPECT_EQ(controller->snapshotCache.maximum(), Controller::snapshotCacheMaximum);

  fill();
  EXPECT_EQ(controller->snapshotCache.residentCount(), 4u);
  machine->pressure(MemoryPressure::critical);
  EXPECT_EQ(controller->snapshotCache.residentCount(), 0u);
  EXPECT_TRUE(controller->stop());
}

TEST_F(ControllerTest, StopEndsEverythingAndWaitsForCancelledWorkToCleanUp) {
  openNewLibrary();
  auto volume = mountFolder("aaaa-0001", "disk");
  controller->start();
  settle();
  // The library of the last run, opened again.
  std::shared_ptr<LibraryStore> store = controller->store;
  Disk disk = store->update([&](Library& library) { return library.registerVolume(volume); });

  // A job standing in for a scan: it stages its snapshot file, is still at work when the
  // program stops, and removes the staged file on its way out (on the main thread, after the
  // hop back), as a scan does.
  fs::path folder = store->snapshots();
  auto staging = [folder](std::stop_token stop) {
    fs::path staged = SnapshotStore::stage(test::exampleTree(), folder);
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return staged;
  };
  bool cleanedUp = false;
  Task<void> scan = spawn([staging, &cleanedUp]() -> Task<void> {
    fs::path staged = co_await runInBackground(WorkPriority::utility, staging);
    fs::remove(staged);
    cleanedUp = true;
    checkTaskCancellation();
  });
  controller->jobs[disk.id] =
      ScanJob{Uuid::random(), controller->volumes[0], scan, std::make_shared<ScanProgressBuffer>()};
  ASSERT_TRUE(runtime->runUntil([&] { return holdsStagedFile(folder); }));

  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(controller->stop(std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_TRUE(cleanedUp);
  EXPECT_TRUE(scan.isDone());
  EXPECT_FALSE(holdsStagedFile(store->folder()));
  EXPECT_TRUE(controller->jobs.empty());

  // The timer, the memory-pressure and volume subscriptions have ended; the library stays open
  // and nothing new starts.
  EXPECT_EQ(machine->tick(), 0u);
  EXPECT_EQ(machine->pressure(MemoryPressure::critical), 0u);
  EXPECT_EQ(controller->store, store);
  volumes->unmount("aaaa-0001");
  EXPECT_EQ(controller->volumes.size(), 1u);
}

TEST_F(ControllerTest, StopWithoutALibraryCancelsARunningDiscovery) {
  controller->start();
  ASSERT_TRUE(controller->discovery.valid());
  EXPECT_TRUE(controller->stop());
  // The cancelled discovery applied nothing and stays set, so that none starts afterwards.
  EXPECT_TRUE(controller->discovery.valid());
  mountFolder("aaaa-0001", "disk");
  controller->refreshVolumes();
  settle();
  EXPECT_TRUE(controller->volumes.empty());
  EXPECT_FALSE(controller->store);
}

TEST_F(ControllerTest, StopAnswersFalseWhenWorkOutlastsItsBound) {
  std::atomic<bool> release = false;
  auto stubborn = [&release] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  Task<void> work = spawn(
      [stubborn]() -> Task<void> { co_await runInBackground(WorkPriority::utility, stubborn); });
  runtime->drain();
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(controller->stop(std::chrono::milliseconds(100)));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  release = true;
  ASSERT_TRUE(runtime->runUntil([&] { return work.isDone(); }));
}

// The real mount table: a disk image mounted at a path with a blank, registered, unmounted and
// mounted again. Needs the right to mount loop devices; skips where the machine refuses.
TEST_F(ControllerTest, ARealDiskIsFollowedThroughUnmountAndRemount) {
  auto system = std::make_shared<SystemVolumes>();
  auto followed = std::make_unique<Controller>(
      *runtime, Services{panels, shell, workspace, defaults, machine, system});
  followed->attachWindow(window, page);
  fs::path image = temp.path() / "disk.img";
  fs::path point = temp.path() / "Внешний диск";
  // A new identity each run: other runs of the suite may mount their images at the same time,
  // and two mounted volumes with one identity would be ambiguous.
  std::string identity = Uuid::random().text();
  for (char& c : identity) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto first = std::make_unique<test::Mount>();
  if (auto why =
          first->mountImage({"mkfs.ext4", "-q", "-U", identity, "-L", "Архив"}, image, point);
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  followed->start();
  followed->setLibrary(LibraryStore::create(temp.path() / "Библиотека.brisek"));
  auto mounted = [&] { return VolumeDiscovery::uniqueMatch(identity, followed->volumes); };
  ASSERT_TRUE(runtime->runUntil([&] { return mounted().has_value(); }));
  Task<Uuid> registering = followed->registerVolume(identity);
  ASSERT_TRUE(runtime->runUntil([&] { return registering.isDone(); }));
  Uuid disk = registering.result();
  // Its first check scans it (the disk has no snapshot file yet).
  auto idle = [&] { return followed->initialChecks.empty() && followed->jobs.empty(); };
  ASSERT_TRUE(runtime->runUntil(idle));
  ASSERT_EQ(followed->snapshotRevision.count(disk), 1u);
  Uuid scanned = followed->snapshotRevision[disk];
  fs::remove(SnapshotStore::fileFor(disk, followed->store->snapshots()));

  // The unmount report names the decoded mount point, which takes the volume away at once.
  ASSERT_EQ(::umount2(point.c_str(), 0), 0);
  ASSERT_TRUE(runtime->runUntil([&] { return !mounted(); }));

  // Mounted again: a new first check. A mount reported while the unmount's discovery still runs
  // is picked up by the next tick of the timer.
  test::Mount second;
  ASSERT_EQ(second.mount({"-o", "loop", image.string()}, point), "");
  ASSERT_TRUE(runtime->runUntil([&] {
    machine->tick();
    return mounted().has_value();
  }));
  ASSERT_TRUE(runtime->runUntil([&] { return followed->snapshotRevision[disk] != scanned; }))
      << "checked and scanned again";
  ASSERT_TRUE(runtime->runUntil(idle));
  EXPECT_TRUE(followed->stop());
}

}  // namespace
}  // namespace brisek
