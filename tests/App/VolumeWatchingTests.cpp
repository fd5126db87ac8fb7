// Following the mounted volumes: discovery, applying lists, registering disks and the first
// check of every disk whose volume is seen mounted, with folders presented as volumes.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "App/ControllerFixture.h"
#include "App/HeldVolumes.h"
#include "App/UtilityHold.h"
#include "Volumes/SnapshotTestTree.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;
using test::ControllerTest;
using test::HeldVolumes;

const std::string disconnectedText = "Том отключён или был переподключён. Выберите его снова.";
const std::string invalidLibraryText = "Не удалось открыть библиотеку «Бризека».";
const std::string goneText(Controller::volumeGoneError);
const std::string changeHook(Controller::changeHook);

class VolumeWatchingTest : public ControllerTest {
 protected:
  VolumeWatchingTest() {
    // The fixture's controller, made again over held volumes.
    controller.reset();
    controller = std::make_unique<Controller>(
        *runtime, Services{panels, shell, workspace, defaults, machine, held});
    attach();
  }
  ~VolumeWatchingTest() override { held->release(); }

  /// Runs one discovery to its end.
  void discover() {
    controller->refreshVolumes();
    settle();
  }
  ScanJob fakeJob(const MountedVolume& volume) {
    return ScanJob{Uuid::random(), volume, spawn([]() -> Task<void> { co_return; }),
                   std::make_shared<ScanProgressBuffer>()};
  }
  json::Value diskState(std::size_t index) {
    return value(R"({"command":"state"})")["disks"][index];
  }

  std::shared_ptr<HeldVolumes> held = std::make_shared<HeldVolumes>(volumes);
};

TEST_F(VolumeWatchingTest, DiscoveryAppliesNewListsOnlyAndRunsOneAtATime) {
  mountFolder("aaaa-0001", "one");
  held->hold();
  EXPECT_EQ(value(R"({"command":"volumes"})"), true) << "answered while the discovery runs";
  controller->refreshVolumes();
  EXPECT_EQ(value(R"({"command":"volumes"})"), true);
  held->release();
  settle();
  EXPECT_EQ(held->listings(), 1) << "requests during a discovery are dropped";
  ASSERT_EQ(controller->volumes.size(), 1u);
  EXPECT_FALSE(controller->discovery.valid());
  EXPECT_EQ(page->scripts, std::vector<std::string>{changeHook});

  // The same list again changes nothing and tells nobody.
  page->scripts.clear();
  discover();
  EXPECT_EQ(held->listings(), 2);
  EXPECT_TRUE(page->scripts.empty());

  // A new volume is applied in listing order, and so is an empty list.
  mountFolder("bbbb-0002", "two", false);
  discover();
  ASSERT_EQ(controller->volumes.size(), 2u);
  EXPECT_EQ(controller->volumes[1].identity, "bbbb-0002");
  volumes->unmount("aaaa-0001");
  volumes->unmount("bbbb-0002");
  discover();
  EXPECT_TRUE(controller->volumes.empty());
  EXPECT_EQ(page->scripts, (std::vector<std::string>{changeHook, changeHook}));
}

TEST_F(VolumeWatchingTest, RegisterTurnsAMountedVolumeIntoADisk) {
  EXPECT_EQ(error(R"({"command":"register","identity":"aaaa-0001"})"), disconnectedText);
  auto volume = mountFolder("aaaa-0001", "Фильмы");
  discover();
  EXPECT_EQ(error(R"({"command":"register","identity":"aaaa-0001"})"), invalidLibraryText)
      << "no library";

  auto store = openNewLibrary();
  // The first check reads on a utility worker: held, it is still running when "state" answers.
  std::optional<test::UtilityHold> hold(std::in_place, *runtime);
  json::Value id = value(R"({"command":"register","identity":" aaaa-0001\n"})");
  ASSERT_EQ(store->library().disks.size(), 1u);
  Disk disk = store->library().disks[0];
  EXPECT_EQ(id, disk.id.text());
  EXPECT_EQ(disk.volumeID, "aaaa-0001");
  EXPECT_EQ(disk.name, "Фильмы");
  EXPECT_TRUE(disk.internalDisk);
  EXPECT_EQ(LibraryStore::open(store->folder())->library().disks.size(), 1u);
  // Its first check runs, finds no snapshot file and scans the disk.
  EXPECT_TRUE(diskState(0)["checking"].get<bool>());
  hold.reset();
  settle();
  EXPECT_EQ(diskState(0)["changes"]["mode"], "full");
  EXPECT_TRUE(SnapshotStore::exists(disk.id, store->snapshots()));
  EXPECT_FALSE(diskState(0)["checking"].get<bool>());

  // Registering it again gives the same disk, keeps its stored name and still writes.
  volumes->unmount("aaaa-0001");
  volumes->mount({"aaaa-0001", temp.path() / "Фильмы", "Новое имя", true, std::nullopt, ""});
  discover();
  auto modified = fs::last_write_time(store->folder() / "library.json");
  fs::last_write_time(store->folder() / "library.json", modified - std::chrono::hours(1));
  EXPECT_EQ(value(R"({"command":"register","identity":"aaaa-0001"})"), disk.id.text());
  EXPECT_EQ(store->library().disks.size(), 1u);
  EXPECT_EQ(store->library().disks[0].name, "Фильмы");
  EXPECT_GT(fs::last_write_time(store->folder() / "library.json"),
            modified - std::chrono::hours(1));

  // An identity that two mounted volumes carry cannot be registered; unknown ones neither.
  mountFolder("cccc-0003", "clone1");
  mountFolder("cccc-0003", "clone2");
  discover();
  for (const char* body :
       {R"({"command":"register","identity":"cccc-0003"})",
        R"({"command":"register","identity":"AAAA-0001"})",
        R"({"command":"register","identity":42})", R"({"command":"register"})"}) {
    EXPECT_EQ(error(body), disconnectedText) << body;
  }
  EXPECT_EQ(store->library().disks.size(), 1u);
  settle();
  (void)volume;
}

TEST_F(VolumeWatchingTest, AFailedRegistrationWriteChangesNothing) {
  auto store = openNewLibrary();
  mountFolder("aaaa-0001", "disk");
  discover();
  page->scripts.clear();
  store->setDocumentWriter([](const fs::path&, std::string_view) {
    throw std::system_error(ENOSPC, std::generic_category(), "write");
  });
  EXPECT_FALSE(error(R"({"command":"register","identity":"aaaa-0001"})").empty());
  EXPECT_TRUE(store->library().disks.empty());
  EXPECT_TRUE(controller->initialChecks.empty());
  EXPECT_TRUE(page->scripts.empty());
}

TEST_F(VolumeWatchingTest, AFirstCheckScansOnlyADiskWithoutASnapshotFile) {
  auto store = openNewLibrary();
  auto withFile = mountFolder("aaaa-0001", "with");
  auto without = mountFolder("bbbb-0002", "without");
  Disk saved, bare;
  store->update([&](Library& library) {
    saved = library.registerVolume(withFile);
    bare = library.registerVolume(without);
  });
  test::saveSnapshot(*store, saved.id, test::exampleTree());
  controller->refreshVolumes();
  ASSERT_TRUE(runtime->runUntil([&] { return !controller->initialChecks.empty(); }));
  EXPECT_EQ(controller->initialChecks.size(), 2u);
  EXPECT_TRUE(diskState(0)["checking"].get<bool>());
  settle();
  EXPECT_EQ(controller->snapshotRevision.count(saved.id), 0u);
  ASSERT_EQ(controller->snapshotRevision.count(bare.id), 1u) << "scanned and published";
  Uuid scanned = controller->snapshotRevision[bare.id];
  EXPECT_TRUE(controller->initialChecks.empty());
  EXPECT_EQ(controller->checkedInitially.size(), 2u);
  EXPECT_FALSE(diskState(0)["checking"].get<bool>());
  EXPECT_TRUE(controller->errors.empty());

  // Checked once per mount: more discoveries start nothing more until a volume comes back.
  fs::remove(SnapshotStore::fileFor(bare.id, store->snapshots()));
  discover();
  controller->beginInitialScans();
  settle();
  EXPECT_EQ(controller->snapshotRevision[bare.id], scanned);

  // Unmounted and mounted again: checked again, and still scanned only without its file.
  volumes->unmount("aaaa-0001");
  volumes->unmount("bbbb-0002");
  discover();
  EXPECT_TRUE(controller->checkedInitially.count(saved.id) != 0) << "kept while unmounted";
  volumes->mount({"aaaa-0001", temp.path() / "with", "", true, std::nullopt, ""});
  volumes->mount({"bbbb-0002", temp.path() / "without", "", true, std::nullopt, ""});
  discover();
  EXPECT_EQ(controller->snapshotRevision.count(saved.id), 0u);
  EXPECT_NE(controller->snapshotRevision[bare.id], scanned) << "scanned again";
}

TEST_F(VolumeWatchingTest, AVanishedAmbiguousOrRemountedVolumeStopsItsDisksWork) {
  auto store = openNewLibrary();
  auto a = mountFolder("aaaa-0001", "a");
  auto b = mountFolder("bbbb-0002", "b");
  auto c = mountFolder("cccc-0003", "c");
  std::vector<Disk> disks;
  store->update([&](Library& library) {
    for (const auto& volume : {a, b, c}) disks.push_back(library.registerVolume(volume));
  });
  for (const auto& disk : disks) test::saveSnapshot(*store, disk.id, test::exampleTree());
  discover();
  std::vector<ScanJob> running;
  for (std::size_t i = 0; i < disks.size(); ++i) {
    MountedVolume volume = controller->volumes[i];
    running.push_back(fakeJob(volume));
    controller->jobs[disks[i].id] = running.back();
    controller->watchers[disks[i].id] = VolumeEvents::start(volume);
  }

  // Only a's name and capacity change: the list is applied, but a keeps its scan, watcher and
  // check mark. b goes away; c is mounted anew.
  volumes->unmount("aaaa-0001");
  volumes->mount({"aaaa-0001", temp.path() / "a", "Новое имя", true, 1000, a.mountInstance});
  volumes->unmount("bbbb-0002");
  volumes->unmount("cccc-0003");
  volumes->mount({"cccc-0003", temp.path() / "c", "", true, std::nullopt, "another"});
  page->scripts.clear();
  discover();
  EXPECT_EQ(controller->volumes[0].name, "Новое имя");
  EXPECT_EQ(controller->jobs.count(disks[0].id), 1u);
  EXPECT_EQ(controller->watchers.count(disks[0].id), 1u);
  EXPECT_FALSE(running[0].task.isCancelled());
  EXPECT_EQ(controller->errors.count(disks[0].id), 0u);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(controller->jobs.count(disks[i].id), 0u) << i;
    EXPECT_TRUE(running[i].task.isCancelled()) << i;
    EXPECT_EQ(controller->watchers.count(disks[i].id), 0u) << i;
    EXPECT_EQ(controller->errors[disks[i].id], goneText) << i;
  }
  // c was checked again (it has its file: no scan); b waits for its volume.
  EXPECT_EQ(controller->checkedInitially.count(disks[1].id), 1u);
  EXPECT_TRUE(controller->snapshotRevision.empty());
  EXPECT_FALSE(page->scripts.empty());

  // A clone of a mounted beside it: a counts as not mounted.
  mountFolder("aaaa-0001", "clone");
  discover();
  EXPECT_EQ(controller->jobs.count(disks[0].id), 0u);
  EXPECT_TRUE(running[0].task.isCancelled());
  EXPECT_EQ(controller->watchers.count(disks[0].id), 0u);
  EXPECT_EQ(controller->errors[disks[0].id], goneText);
  EXPECT_FALSE(diskState(0)["online"].get<bool>());
  EXPECT_EQ(error(R"({"command":"register","identity":"aaaa-0001"})"), disconnectedText);
}

TEST_F(VolumeWatchingTest, AnUnmountDuringAFirstCheckDropsItsOutcome) {
  auto store = openNewLibrary();
  auto volume = mountFolder("aaaa-0001", "disk");
  Disk disk = store->update([&](Library& library) { return library.registerVolume(volume); });
  controller->refreshVolumes();
  ASSERT_TRUE(runtime->runUntil([&] { return !controller->initialChecks.empty(); }));
  volumes->unmount("aaaa-0001");
  controller->updateVolumes({});
  EXPECT_EQ(controller->initialChecks.count(disk.id), 1u);
  settle();
  // The scan it would start throws "disconnected", which is dropped: the disk is not mounted.
  EXPECT_TRUE(controller->jobs.empty());
  EXPECT_TRUE(controller->snapshotRevision.empty());
  EXPECT_TRUE(controller->errors.empty());
  EXPECT_TRUE(controller->initialChecks.empty());
}

TEST_F(VolumeWatchingTest, AFirstCheckOfAnEarlierGenerationTakesNothingFromTheNext) {
  auto volume = mountFolder("aaaa-0001", "disk");
  auto store = openNewLibrary();
  Disk disk = store->update([&](Library& library) { return library.registerVolume(volume); });
  discover();
  ASSERT_EQ(controller->snapshotRevision.count(disk.id), 1u) << "the first scan";
  fs::remove(SnapshotStore::fileFor(disk.id, store->snapshots()));
  volumes->unmount("aaaa-0001");
  discover();
  volumes->mount({"aaaa-0001", temp.path() / "disk", "", true, std::nullopt, ""});

  // The same library opened twice while the first generation's check is on its way: that check
  // starts no scan and leaves the marks of the second alone.
  controller->refreshVolumes();
  ASSERT_TRUE(runtime->runUntil([&] { return !controller->initialChecks.empty(); }));
  controller->setLibrary(LibraryStore::open(store->folder()));
  EXPECT_EQ(controller->initialChecks.count(disk.id), 1u) << "the new generation's own check";
  settle();
  EXPECT_EQ(controller->snapshotRevision.count(disk.id), 1u) << "scanned in the new generation";
  EXPECT_TRUE(controller->errors.empty());
  EXPECT_TRUE(controller->initialChecks.empty());
  EXPECT_EQ(controller->checkedInitially.count(disk.id), 1u);
}

TEST_F(VolumeWatchingTest, RemoveMountComparesTheDecodedMountPoint) {
  auto store = openNewLibrary();
  auto spaced = mountFolder("aaaa-0001", "Мой диск\\040 2");
  auto other = mountFolder("bbbb-0002", "другой");
  store->update([&](Library& library) { library.registerVolume(spaced); });
  discover();
  page->scripts.clear();
  // A path that names no volume changes nothing.
  controller->removeMount(temp.path() / "Мой диск 2");
  EXPECT_EQ(controller->volumes.size(), 2u);
  EXPECT_TRUE(page->scripts.empty());
  controller->removeMount(spaced.root.native() + "/");
  ASSERT_EQ(controller->volumes.size(), 1u);
  EXPECT_EQ(controller->volumes[0].identity, "bbbb-0002");
  EXPECT_EQ(page->scripts, std::vector<std::string>{changeHook});
  EXPECT_FALSE(diskState(0)["online"].get<bool>());
  (void)other;
}

}  // namespace
}  // namespace brisek
