// Disk scans driven through the controller with folders presented as volumes, the real scanner
// and the real event journal: the first scan of a registered disk, the unchanged, incremental and
// full roads, the rule that keeps a complete snapshot, cancellation and volume changes at the
// moment a scan hands over, and the cards brought up to date after a publish.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "App/ControllerFixture.h"
#include "App/HeldVolumes.h"
#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Volumes/SnapshotReader.h"
#include "Volumes/SnapshotTestTree.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;
using test::ControllerTest;
using test::HeldVolumes;

const std::string skippedText =
    "Не удалось прочитать содержимое: Пропущено элементов: 3. Сохранён предыдущий полный слепок.";
const std::string disconnectedText = "Том отключён или был переподключён. Выберите его снова.";
const std::string goneText(Controller::volumeGoneError);
const std::string cancelledText(Controller::scanCancelledError);

void writeFile(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

json::Value changes(const char* mode, int added, int modified, int removed) {
  return json::Value{
      {"mode", mode}, {"added", added}, {"modified", modified}, {"removed", removed}};
}

/// One registered disk, a folder with films, music and notes, presented as a mounted volume
/// whose listing the test can hold; the controller knows the volume but has not checked it.
class ScanTest : public ControllerTest {
 protected:
  ScanTest() {
    controller.reset();
    controller = std::make_unique<Controller>(
        *runtime, Services{panels, shell, workspace, defaults, machine, held});
    attach();
    store = openNewLibrary();
    writeFile(root() / "Films" / "a.txt", 100);
    writeFile(root() / "Films" / "b.txt", 200);
    writeFile(root() / "Films" / "Old" / "x.txt", 10);
    writeFile(root() / "Music" / "Album" / "1.txt", 11);
    writeFile(root() / "Music" / "Album" / "2.txt", 12);
    writeFile(root() / "notes.txt", 5);
    volume = mountFolder("aaaa-0001", "disk");
    disk = store->update([&](Library& library) { return library.registerVolume(volume); });
    controller->volumes = volumes->mounted();
  }
  ~ScanTest() override { held->release(); }

  fs::path root() const { return temp.path() / "disk"; }
  std::string id() const { return "\"id\":\"" + disk.id.text() + "\""; }
  json::Value diskState() { return value(R"({"command":"state"})")["disks"][0]; }

  /// Asks for a scan and waits until it has ended.
  json::Value scan(const std::string& extra = "") {
    EXPECT_EQ(value(R"({"command":"scan",)" + id() + extra + "}"), true);
    settle();
    EXPECT_TRUE(controller->jobs.empty());
    return diskState();
  }
  /// Asks for a scan and waits until it lists the volumes again before handing over.
  void scanUntilHandOver() {
    int before = held->listings();
    held->hold();
    EXPECT_EQ(value(R"({"command":"scan",)" + id() + "}"), true);
    ASSERT_TRUE(runtime->runUntil([&] { return held->listings() > before; }));
  }

  std::vector<fs::path> stagedFiles() const {
    std::vector<fs::path> found;
    for (const auto& item : fs::directory_iterator(store->snapshots())) {
      if (item.path().filename().native().starts_with(".pending-")) found.push_back(item.path());
    }
    return found;
  }
  fs::path snapshotFile() const { return SnapshotStore::fileFor(disk.id, store->snapshots()); }
  std::string fileBytes() const { return files::readBounded(snapshotFile(), 1 << 24); }
  SharedSnapshot cached() {
    return controller->snapshotCache.ready(controller->snapshotKey(disk.id));
  }

  std::shared_ptr<HeldVolumes> held = std::make_shared<HeldVolumes>(volumes);
  std::shared_ptr<LibraryStore> store;
  MountedVolume volume;
  Disk disk;
};

TEST_F(ScanTest, ARegisteredDiskIsScannedAndPublishedByItsFirstCheck) {
  writeFile(temp.path() / "fresh" / "Docs" / "report.pdf", 1000);
  writeFile(temp.path() / "fresh" / "readme.txt", 10);
  mountFolder("bbbb-0002", "fresh");
  controller->refreshVolumes();
  settle();
  json::Value id = value(R"({"command":"register","identity":"bbbb-0002"})");
  settle();
  Uuid fresh = *Uuid::parse(id.get<std::string>());
  json::Value state = value(R"({"command":"state"})")["disks"][1];
  EXPECT_EQ(state["disk"]["id"], id);
  EXPECT_EQ(state["scanning"], false);
  EXPECT_EQ(state["changes"], changes("full", 3, 0, 0)) << "Docs, its file and readme.txt";
  EXPECT_EQ(state["revision"], controller->snapshotRevision[fresh].text());
  EXPECT_FALSE(state.contains("error"));

  // The file holds what the cache holds under the new revision, and nothing staged is left.
  auto saved = SnapshotStore::load(fresh, store->snapshots());
  ASSERT_TRUE(saved);
  SharedSnapshot resident = controller->snapshotCache.ready(controller->snapshotKey(fresh));
  ASSERT_TRUE(resident);
  EXPECT_EQ(*saved, *resident);
  EXPECT_EQ(resident->root.stats.files, 2);
  EXPECT_EQ(resident->root.stats.bytes, 1010);
  EXPECT_TRUE(stagedFiles().empty());
  EXPECT_EQ(value(R"({"command":"scanProgress"})"), json::parse(R"({"disks":[]})"));
  // The other disk, already registered, was checked too and scanned as well.
  EXPECT_TRUE(SnapshotStore::exists(disk.id, store->snapshots()));
}

TEST_F(ScanTest, PublishingDropsTheDisksCatalogueIndexAndItsFailure) {
  scan();
  json::Value found = value(R"({"command":"filesSearch","query":{"text":"a.txt","order":"path"}})");
  EXPECT_EQ(found["page"]["total"], 1);
  ASSERT_TRUE(controller->fileIndex.contains(disk.id));
  controller->failedFileIndexes[disk.id] = controller->snapshotKey(disk.id);
  writeFile(root() / "Films" / "c.txt", 300);
  scan(R"(,"full":true)");
  EXPECT_FALSE(controller->fileIndex.contains(disk.id));
  EXPECT_FALSE(controller->failedFileIndexes.contains(disk.id));
  found = value(R"({"command":"filesSearch","query":{"text":"c.txt","order":"path"}})");
  EXPECT_EQ(found["page"]["total"], 1);
}

TEST_F(ScanTest, RescansTakeTheUnchangedIncrementalOrFullRoad) {
  EXPECT_EQ(scan()["changes"]["mode"], "full");
  std::string firstFile = fileBytes();
  struct stat before {};
  ASSERT_EQ(::stat(snapshotFile().c_str(), &before), 0);
  Uuid revision = controller->snapshotRevision[disk.id];

  // Nothing changed: no file written, the revision stays.
  json::Value unchanged = scan();
  EXPECT_EQ(unchanged["changes"], changes("incremental", 0, 0, 0));
  EXPECT_EQ(unchanged["revision"], revision.text());
  struct stat after {};
  ASSERT_EQ(::stat(snapshotFile().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(fileBytes(), firstFile);

  // Two folders changed: only they are rescanned and merged; the result is what a fresh scan of
  // the whole volume finds.
  SharedSnapshot previous = cached();
  ASSERT_TRUE(previous);
  writeFile(root() / "Films" / "c.txt", 300);
  writeFile(root() / "Films" / "a.txt", 150);
  fs::remove_all(root() / "Films" / "Old");
  fs::remove(root() / "Music" / "Album" / "1.txt");
  json::Value incremental = scan();
  EXPECT_EQ(incremental["changes"]["mode"], "incremental");
  EXPECT_NE(incremental["revision"], revision.text());
  SharedSnapshot merged = cached();
  ASSERT_TRUE(merged);
  Snapshot fresh =
      SnapshotReader::scan(volume, "", previous.get(), 4, SnapshotReader::measureDuration);
  auto counted = fresh.comparing(previous.get(), SnapshotChanges::Mode::full).changes;
  EXPECT_EQ(incremental["changes"],
            changes("incremental", static_cast<int>(counted->added),
                    static_cast<int>(counted->modified), static_cast<int>(counted->removed)));
  EXPECT_EQ(counted->added, 1);
  EXPECT_EQ(counted->removed, 3);
  Snapshot comparable = *merged;
  comparable.date = fresh.date;
  comparable.changes.reset();
  EXPECT_EQ(comparable, fresh) << "merged: " << merged->toJson() << "\nfresh: " << fresh.toJson();
  EXPECT_EQ(*SnapshotStore::load(disk.id, store->snapshots()), *merged);

  // "full" set: the whole volume, though the journal could tell; the text "true" is not set.
  EXPECT_EQ(scan(R"(,"full":"true")")["changes"], changes("incremental", 0, 0, 0));
  EXPECT_EQ(scan(R"(,"full":true)")["changes"], changes("full", 0, 0, 0));

  // A journal that lost events asks for the whole volume.
  writeFile(root() / "notes.txt", 6);
  controller->watchers.at(disk.id)->injectKernelEventForTesting(IN_Q_OVERFLOW);
  EXPECT_EQ(scan()["changes"], changes("full", 0, 1, 0)) << "notes.txt";
  EXPECT_TRUE(stagedFiles().empty());
}

// A disk large enough for its file to be written in many pieces: the rescan's file may take
// the pieces that did not change from the file before it, and is still exactly the file of the
// merged snapshot.
TEST_F(ScanTest, AnIncrementalRescanCopiesTheUnchangedPartsOfTheFile) {
  for (int folder = 0; folder < 30; ++folder) {
    for (int file = 0; file < 150; ++file) {
      writeFile(root() / "Series" / ("Season " + std::to_string(folder)) /
                    ("Episode " + std::to_string(file) + ".txt"),
                static_cast<std::size_t>(file));
    }
  }
  EXPECT_EQ(scan()["changes"]["mode"], "full");
  ASSERT_TRUE(controller->packedFiles.count(disk.id));
  EXPECT_EQ(controller->packedFiles[disk.id].snapshot.lock(), cached());

  writeFile(root() / "Series" / "Season 0" / "Episode 0.txt", 1000);
  writeFile(root() / "Series" / "Season 29" / "extra.txt", 1);
  EXPECT_EQ(scan()["changes"]["mode"], "incremental");
  SharedSnapshot merged = cached();
  ASSERT_TRUE(merged);
  std::string file = fileBytes();
  ASSERT_TRUE(file.starts_with(SnapshotStore::magic));
  EXPECT_EQ(SnapshotStore::inflated(std::string_view(file).substr(8), 1 << 26).view(),
            merged->toJson());
  EXPECT_EQ(*SnapshotStore::load(disk.id, store->snapshots()), *merged);
  // Every piece of the new file is known for the next rescan. (On a tree this small the changed
  // folders and the ancestors' statistics touch most pieces; the store's tests count copies.)
  const auto& layout = controller->packedFiles[disk.id].layout;
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->blocks.size(), merged->jsonPieceCount());
  EXPECT_EQ(controller->packedFiles[disk.id].snapshot.lock(), merged);
}

TEST_F(ScanTest, ASnapshotThatSkippedEntriesNeverReplacesACompleteOne) {
  EXPECT_EQ(scan()["changes"]["mode"], "full");
  std::string complete = fileBytes();
  Uuid revision = controller->snapshotRevision[disk.id];

  // Three names that are not UTF-8 in a changed folder: the folder's part skipped them and
  // cannot be merged, the whole volume is scanned instead, and the old file is kept.
  for (const char* name : {"bad\xff 1.txt", "bad\xff 2.txt", "bad\xfe 3.txt"}) {
    writeFile(root() / "Films" / name, 1);
  }
  json::Value kept = scan();
  EXPECT_EQ(kept["error"], skippedText);
  EXPECT_EQ(kept["revision"], revision.text());
  EXPECT_EQ(fileBytes(), complete);
  EXPECT_TRUE(stagedFiles().empty());

  // Without them the next scan is clean again and clears the error.
  for (const auto& item : fs::directory_iterator(root() / "Films")) {
    if (item.path().filename().native().starts_with("bad")) fs::remove(item.path());
  }
  json::Value clean = scan();
  EXPECT_FALSE(clean.contains("error"));
  EXPECT_EQ(clean["changes"]["mode"], "incremental") << "the journal still knew the folder";
}

TEST_F(ScanTest, APreviousSnapshotDecidesWhetherSkippedEntriesAreAccepted) {
  writeFile(root() / "Films" / "bad\xff.txt", 1);
  Snapshot clean = test::exampleTree();
  Snapshot skipped = test::exampleTree();
  skipped.root.stats.skipped = 2;
  struct Case {
    const char* previous;
    std::function<void()> make;
    bool accepted;
  };
  const Case cases[] = {
      {"none", [] {}, true},
      {"damaged", [&] { std::ofstream(snapshotFile()) << SnapshotStore::magic << "garbage"; },
       true},
      {"skipped entries too", [&] { test::saveSnapshot(*store, disk.id, skipped); }, true},
      {"complete", [&] { test::saveSnapshot(*store, disk.id, clean); }, false},
      // A file that is there but cannot be read now may well be complete: it is kept.
      {"unreadable", [&] { fs::create_directories(snapshotFile() / "unreadable"); }, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(snapshotFile());
    controller->snapshotRevision.erase(disk.id);
    controller->snapshotCache.invalidate([](const Controller::SnapshotKey&) { return true; });
    c.make();
    json::Value state = scan();
    if (c.accepted) {
      EXPECT_FALSE(state.contains("error")) << c.previous << ": " << state.dump();
      EXPECT_EQ(state["changes"]["mode"], "full") << c.previous;
      ASSERT_TRUE(cached()) << c.previous;
      EXPECT_EQ(cached()->root.stats.skipped, 1) << c.previous;
    } else {
      EXPECT_EQ(state["error"],
                "Не удалось прочитать содержимое: Пропущено элементов: 1. Сохранён предыдущий "
                "полный слепок.")
          << c.previous;
      EXPECT_FALSE(state.contains("revision")) << c.previous;
    }
  }
  EXPECT_TRUE(fs::is_directory(snapshotFile() / "unreadable"));
  fs::remove_all(snapshotFile());
  EXPECT_TRUE(stagedFiles().empty());
}

TEST_F(ScanTest, CancellingAtTheHandOverLeavesNothingStaged) {
  scanUntilHandOver();
  json::Value progress = value(R"({"command":"scanProgress"})")["disks"];
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["update"]["phase"], "saving");
  EXPECT_EQ(progress[0]["update"]["files"], 6);
  EXPECT_EQ(stagedFiles().size(), 1u);
  // A second "scan" of a disk that is being scanned changes nothing.
  Uuid token = controller->jobs.at(disk.id).token;
  EXPECT_EQ(value(R"({"command":"scan",)" + id() + "}"), true);
  EXPECT_EQ(controller->jobs.at(disk.id).token, token);

  page->scripts.clear();
  EXPECT_EQ(value(R"({"command":"cancelScan",)" + id() + "}"), true);
  EXPECT_EQ(page->scripts.size(), 1u);
  json::Value state = diskState();
  EXPECT_EQ(state["scanning"], false);
  EXPECT_EQ(state["error"], cancelledText);
  held->release();
  settle();
  EXPECT_TRUE(stagedFiles().empty());
  EXPECT_FALSE(fs::exists(snapshotFile()));
  EXPECT_EQ(diskState()["error"], cancelledText);
  EXPECT_FALSE(diskState().contains("revision"));

  // Nothing to cancel, and ids that are no disk: answered true, and the page hears nothing.
  page->scripts.clear();
  for (const Uuid& other : {disk.id, Uuid::random()}) {
    EXPECT_EQ(value(R"({"command":"cancelScan","id":")" + other.text() + "\"}"), true);
  }
  EXPECT_TRUE(page->scripts.empty());
}

TEST_F(ScanTest, ACancelledScanThatHandsOverLateNeverPublishesOverItsSuccessor) {
  // The first scan is cancelled while it lists the volumes; a second one starts and waits there
  // too. Both go on at once: only the second publishes.
  scanUntilHandOver();
  EXPECT_EQ(value(R"({"command":"cancelScan",)" + id() + "}"), true);
  int before = held->listings();
  EXPECT_EQ(value(R"({"command":"scan",)" + id() + "}"), true);
  ASSERT_TRUE(runtime->runUntil([&] { return held->listings() > before; }));
  EXPECT_EQ(stagedFiles().size(), 2u);
  held->release();
  settle();
  json::Value state = diskState();
  EXPECT_FALSE(state.contains("error")) << state.dump();
  EXPECT_EQ(state["changes"]["mode"], "full");
  EXPECT_TRUE(stagedFiles().empty());
  EXPECT_EQ(*SnapshotStore::load(disk.id, store->snapshots()), *cached());
}

TEST_F(ScanTest, AFailedPublishKeepsWhatWasThereAndLeavesNothingStaged) {
  // Something that is not a snapshot file stands at the disk's file name: it cannot be read
  // (so it is kept) and cannot be replaced.
  fs::create_directories(snapshotFile() / "kept");
  json::Value state = scan();
  EXPECT_EQ(state["error"], std::generic_category().message(EISDIR));
  EXPECT_FALSE(state.contains("revision"));
  EXPECT_FALSE(state.contains("changes"));
  EXPECT_TRUE(fs::is_directory(snapshotFile() / "kept"));
  EXPECT_TRUE(stagedFiles().empty());
  fs::remove_all(snapshotFile());
}

TEST_F(ScanTest, AVolumeMountedAgainDuringAScanLeavesTheSavedSnapshot) {
  scan();
  std::string saved = fileBytes();
  Uuid revision = controller->snapshotRevision[disk.id];
  writeFile(root() / "Films" / "c.txt", 1);
  scanUntilHandOver();
  volumes->unmount("aaaa-0001");
  volumes->mount({"aaaa-0001", root(), "", true, std::nullopt, "again"});
  controller->updateVolumes(volumes->mounted());
  EXPECT_TRUE(controller->jobs.empty());
  EXPECT_EQ(diskState()["error"], goneText);
  held->release();
  settle();
  // The late result is dropped: its first check found the file, and no new scan started.
  EXPECT_EQ(diskState()["error"], goneText);
  EXPECT_EQ(controller->snapshotRevision[disk.id], revision);
  EXPECT_EQ(fileBytes(), saved);
  EXPECT_TRUE(stagedFiles().empty());
}

TEST_F(ScanTest, AVolumeThatChangedBeforeTheHandOverFailsTheScan) {
  scanUntilHandOver();
  // Mounted anew, and the controller has not heard of it yet: the scan's own look finds it.
  volumes->unmount("aaaa-0001");
  volumes->mount({"aaaa-0001", root(), "", true, std::nullopt, "again"});
  held->release();
  settle();
  json::Value state = diskState();
  EXPECT_EQ(state["error"], disconnectedText);
  EXPECT_FALSE(state.contains("revision"));
  EXPECT_FALSE(fs::exists(snapshotFile()));
  EXPECT_TRUE(stagedFiles().empty());
}

TEST_F(ScanTest, PublishingBringsTheCardsUpToDateAndKeepsTheSnapshotWhenTheyCannotBeWritten) {
  Uuid films, gone;
  store->update([&](Library& library) {
    Media a(disk.id, "Films", "Фильмы", "", Topic("Кино", ""), "", std::nullopt, MediaStats(),
            EntryKind::folder);
    Media b(disk.id, "Gone", "Пропавшее", "", Topic("Кино", ""), "", std::nullopt, MediaStats(),
            EntryKind::folder);
    films = a.id;
    gone = b.id;
    library.save(a);
    library.save(b);
  });
  int writes = 0;
  bool failing = false;
  store->setDocumentWriter([&](const fs::path& file, std::string_view bytes) {
    ++writes;
    if (failing) throw std::system_error(ENOSPC, std::generic_category(), "write");
    files::writeAtomically(file, bytes);
  });
  EXPECT_FALSE(scan().contains("error"));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(store->library().findMedia(films)->stats.bytes, 310);
  EXPECT_EQ(store->library().findMedia(gone)->sourceMissing, true);
  EXPECT_EQ(LibraryStore::open(store->folder())->library().findMedia(films)->stats.files, 3);

  // A scan that changes no card writes nothing.
  writeFile(root() / "Music" / "3.txt", 1);
  EXPECT_FALSE(scan().contains("error"));
  EXPECT_EQ(writes, 1);

  // The cards cannot be written: the new snapshot stays published under its new revision.
  failing = true;
  writeFile(root() / "Films" / "c.txt", 1);
  Uuid revision = controller->snapshotRevision[disk.id];
  json::Value state = scan();
  EXPECT_EQ(state["error"], std::string(Controller::cardsNotUpdatedError) +
                                std::generic_category().message(ENOSPC));
  EXPECT_NE(state["revision"], revision.text());
  ASSERT_TRUE(cached());
  EXPECT_TRUE(cached()->entry("Films/c.txt"));
  EXPECT_EQ(*SnapshotStore::load(disk.id, store->snapshots()), *cached());
  EXPECT_EQ(store->library().findMedia(films)->stats.bytes, 310);
  EXPECT_TRUE(stagedFiles().empty());
}

TEST_F(ScanTest, AScanStartsOnlyOnAMountedRegisteredDisk) {
  EXPECT_EQ(error(R"({"command":"scan","id":")" + Uuid::random().text() + "\"}"),
            "Элемент больше не доступен.");
  EXPECT_EQ(error(R"({"command":"scan"})"), "Элемент больше не доступен.");
  // Not mounted, or mounted twice: no job, and the disk's error text stays as it was.
  controller->errors[disk.id] = "прежний текст";
  for (bool twice : {false, true}) {
    if (twice) mountFolder("aaaa-0001", "clone");
    controller->volumes = twice ? volumes->mounted() : std::vector<MountedVolume>{};
    EXPECT_EQ(error(R"({"command":"scan",)" + id() + "}"), disconnectedText) << twice;
    EXPECT_TRUE(controller->jobs.empty());
    EXPECT_EQ(controller->errors[disk.id], "прежний текст");
  }
}

}  // namespace
}  // namespace brisek
