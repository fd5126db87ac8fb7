// Stored snapshots read for the page: "snapshot" and its choice between a disk's and a card
// source's own snapshot, the listing commands with their page sizes and defaults, the cache
// behind them (one load per version, a reload when a publish changes the key during a load), and
// "compactSnapshots".

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "App/ControllerFixture.h"
#include "App/UtilityHold.h"
#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekCore/Support/FileIO.h"
#include "Volumes/SnapshotTestTree.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;
using test::ControllerTest;
using test::treeEntry;
using test::UtilityHold;

const std::string missingItemText = "Элемент больше не доступен.";
const std::string invalidPathText = "Путь выходит за пределы выбранного тома.";
const std::string invalidLibraryText = "Не удалось открыть библиотеку «Бризека».";

std::string body(const std::string& command, const std::string& rest) {
  return R"({"command":")" + command + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}

std::vector<std::string> rowPaths(const json::Value& page) {
  std::vector<std::string> paths;
  for (const auto& row : page["rows"]) paths.push_back(row["path"].get<std::string>());
  return paths;
}

/// A library with one disk whose snapshot is the example tree, a second disk without a file,
/// and cards: one on a folder of the disk, one marked missing with a snapshot of its own, one
/// linked after the disk's snapshot was taken, and one with a further source on the second disk.
class SnapshotAccessTest : public ControllerTest {
 protected:
  SnapshotAccessTest() {
    store = openNewLibrary();
    MountedVolume one = mountFolder("aaaa-0001", "one");
    MountedVolume two = mountFolder("bbbb-0002", "two");
    store->update([&](Library& library) {
      disk = library.registerVolume(one);
      bare = library.registerVolume(two);
      Media folder(disk.id, "A/B", "Папка", "", Topic("Кино", ""), "", std::nullopt, MediaStats(),
                   EntryKind::folder);
      Media missing(disk.id, "A/x.mkv", "Пропавший", "", Topic("Кино", ""), "", std::nullopt,
                    MediaStats(), EntryKind::video);
      missing.sourceMissing = true;
      Media late(disk.id, "z.mkv", "Поздний", "", Topic("Кино", ""), "", std::nullopt, MediaStats(),
                 EntryKind::video);
      late.sourceLinkedAt = Date{2001};
      Media elsewhere(bare.id, "Фото", "Фото", "", Topic("Фото", ""), "", std::nullopt,
                      MediaStats(), EntryKind::folder);
      MediaSource further;
      further.id = Uuid::random();
      further.diskID = disk.id;
      further.path = "A";
      further.kind = EntryKind::folder;
      further.snapshotID = further.id;
      elsewhere.additionalSources = std::vector<MediaSource>{further};
      folderCard = folder.id;
      missingCard = missing.id;
      lateCard = late.id;
      elsewhereCard = elsewhere.id;
      furtherSource = further.id;
      for (Media* card : {&folder, &missing, &late, &elsewhere}) library.save(*card);
    });
    Snapshot tree = test::exampleTree();
    tree.changes = SnapshotChanges(SnapshotChanges::Mode::full, 7, 0, 0);
    test::saveSnapshot(*store, disk.id, tree);
    Snapshot own(Date{3000}, treeEntry("A/x.mkv", EntryKind::video, 77));
    test::saveSnapshot(*store, missingCard, own);
  }

  std::shared_ptr<LibraryStore> store;
  Disk disk, bare;
  Uuid folderCard, missingCard, lateCard, elsewhereCard, furtherSource;
};

TEST_F(SnapshotAccessTest, SnapshotShowsTheDiskOrTheSourcesOwnSnapshot) {
  std::string id = "\"id\":\"" + disk.id.text() + "\"";
  json::Value view = value(body("snapshot", id));
  EXPECT_EQ(test::keys(view), (std::vector<std::string>{"date", "root", "scoped", "changes"}));
  EXPECT_DOUBLE_EQ(view["date"].get<double>(), Date{2000}.unixMilliseconds());
  EXPECT_EQ(view["root"]["stats"]["files"], 5);
  EXPECT_EQ(view["scoped"], false);
  EXPECT_EQ(view["changes"], json::parse(R"({"mode":"full","added":7,"modified":0,"removed":0})"));

  struct Case {
    std::string media;
    bool scoped;
    std::string rootPath;
  };
  const Case cases[] = {
      {folderCard.text(), false, ""},         // the disk's snapshot holds the card's folder
      {missingCard.text(), true, "A/x.mkv"},  // marked missing: its own snapshot
      {lateCard.text(), false, ""},  // linked after the disk's snapshot, has none of its own
      {"not a uuid", false, ""},     // a malformed "media" is no "media"
  };
  for (const auto& c : cases) {
    json::Value shown = value(body("snapshot", id + ",\"media\":\"" + c.media + "\""));
    EXPECT_EQ(shown["scoped"], c.scoped) << c.media;
    EXPECT_EQ(shown["root"]["path"], c.rootPath) << c.media;
    EXPECT_EQ(shown.contains("changes"), !c.scoped) << c.media;
  }
  // A source on another disk, and an unknown source, are missing items.
  for (const Uuid& media : {elsewhereCard, Uuid::random()}) {
    EXPECT_EQ(error(body("snapshot", id + ",\"media\":\"" + media.text() + "\"")), missingItemText);
  }
  EXPECT_EQ(error(body("snapshot", "\"id\":\"" + Uuid::random().text() + "\"")), missingItemText);
  EXPECT_EQ(error(body("snapshot", "")), missingItemText);
  EXPECT_EQ(value(body("snapshot", "\"id\":\"" + bare.id.text() + "\"")), nullptr)
      << "a disk without a file";
}

TEST_F(SnapshotAccessTest, ALinkDateDecidesWhetherTheDiskSnapshotStillShowsASource) {
  // The disk's snapshot is dated 2000: a source linked one second later is shown from its own
  // snapshot, one linked at that very date from the disk's.
  std::string id = "\"id\":\"" + disk.id.text() + "\"";
  Snapshot own(Date{4000}, treeEntry("z.mkv", EntryKind::video, 5));
  test::saveSnapshot(*store, lateCard, own);
  for (double linked : {2001.0, 2000.0}) {
    store->update([&](Library& library) {
      Media card = *library.findMedia(lateCard);
      card.sourceLinkedAt = Date{linked};
      library.save(card);
    });
    json::Value shown = value(body("snapshot", id + ",\"media\":\"" + lateCard.text() + "\""));
    EXPECT_EQ(shown["scoped"], linked > 2000) << linked;
  }
}

TEST_F(SnapshotAccessTest, ListingCommandsPageRevealSearchAndReadEntries) {
  std::string id = "\"id\":\"" + disk.id.text() + "\"";
  json::Value page = value(body("snapshotPage", id + R"(,"path":"A")"));
  EXPECT_EQ(rowPaths(page), (std::vector<std::string>{"A/B", "A/.DS_Store", "A/x.mkv"}));
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["nextOffset"], 3);
  EXPECT_EQ(rowPaths(value(body("snapshotPage", id + R"(,"path":"A","offset":2)"))),
            std::vector<std::string>{"A/x.mkv"});
  EXPECT_EQ(rowPaths(value(body("snapshotPage", id + R"(,"path":"A","offset":"2")"))).size(), 3u)
      << "an offset of another kind counts as absent";
  EXPECT_EQ(rowPaths(value(body("snapshotPage", id + R"(,"path":"A","hideService":true)"))),
            (std::vector<std::string>{"A/B", "A/x.mkv"}));
  // The card on A/B covers that folder: hidden only when asked.
  EXPECT_EQ(rowPaths(value(body("snapshotPage", id + R"(,"path":"A","hideCardFolders":true)"))),
            (std::vector<std::string>{"A/.DS_Store", "A/x.mkv"}));
  EXPECT_EQ(rowPaths(value(body("snapshotPage",
                                id + R"(,"path":"A","hideCardFolders":true,"including":"A/B")"))),
            (std::vector<std::string>{"A/B", "A/.DS_Store", "A/x.mkv"}));
  // A card's id reads the card's own stored snapshot.
  EXPECT_EQ(value(body("snapshotEntry", "\"id\":\"" + missingCard.text() +
                                            R"(","path":"A/x.mkv")"))["stats"]["bytes"],
            77);

  json::Value reveal = value(body("snapshotReveal", id + R"(,"path":"A/B/2.mkv")"));
  EXPECT_EQ(reveal["entry"]["path"], "A/B/2.mkv");
  ASSERT_EQ(reveal["branches"].size(), 3u);
  EXPECT_EQ(reveal["branches"][0]["child"], "A");
  // "revealHidden" defaults to true, also for a value of another kind.
  for (std::string flag : {"", R"(,"revealHidden":"no")", R"(,"revealHidden":true)"}) {
    json::Value hidden =
        value(body("snapshotReveal", id + R"(,"path":"A/.DS_Store","hideService":true)" + flag));
    EXPECT_EQ(hidden["entry"]["path"], "A/.DS_Store") << flag;
  }
  EXPECT_EQ(
      value(body(
          "snapshotReveal",
          id +
              R"(,"path":"A/.DS_Store","hideService":true,"revealHidden":false)"))["entry"]["path"],
      "A");

  EXPECT_EQ(rowPaths(value(body("snapshotSearch", id + R"(,"query":"  b  mkv ")"))),
            (std::vector<std::string>{"A/B/1.mkv", "A/B/2.mkv"}));
  json::Value blank = value(body("snapshotSearch", id + R"(,"query":" \n ")"));
  EXPECT_EQ(blank, value(body("snapshotSearch", id + R"(,"query":"")")))
      << "blanks search as the empty text";
  EXPECT_EQ(blank["total"], 0);

  EXPECT_EQ(value(body("snapshotEntry", id + R"(,"path":"A/x.mkv")"))["kind"], "video");
  EXPECT_EQ(value(body("snapshotEntry", id + R"(,"path":"")"))["stats"]["files"], 5);
  EXPECT_EQ(value(body("snapshotEntry", id + R"(,"path":"A/none")")), nullptr);

  // Neither a disk nor a card source, or no file: null, for every listing command.
  for (const Uuid& other : {Uuid::random(), bare.id}) {
    std::string otherID = "\"id\":\"" + other.text() + "\",\"path\":\"\"";
    for (const char* command :
         {"snapshotPage", "snapshotReveal", "snapshotSearch", "snapshotEntry"}) {
      EXPECT_EQ(value(body(command, otherID)), nullptr) << command;
    }
  }
  // The readers fail first.
  for (const char* command : {"snapshotPage", "snapshotReveal", "snapshotEntry"}) {
    EXPECT_EQ(error(body(command, R"("path":"A")")), missingItemText) << command;
    EXPECT_EQ(error(body(command, id + R"(,"path":"/A")")), invalidPathText) << command;
    EXPECT_EQ(error(body(command, id)), invalidPathText) << command;
  }
}

TEST_F(SnapshotAccessTest, ASearchTextIsCutTo180UserPerceivedCharacters) {
  // Letters written with a combining mark: 180 of them are 360 code points. Cut right, a text
  // of 181 such letters and a "c" finds only the name of 179 letters and a "b"; cut any shorter,
  // it finds the second name too; not cut, it finds neither.
  std::string letter = "и\xcc\x86";  // и + combining breve
  std::string run179;
  for (int i = 0; i < 179; ++i) run179 += letter;
  Snapshot tree(Date{5000}, treeEntry("", EntryKind::folder));
  tree.setEntry(treeEntry(run179 + "b", EntryKind::file));
  tree.setEntry(treeEntry(run179.substr(0, 100 * letter.size()) + "x", EntryKind::file));
  tree.setChildren(
      "", std::vector<std::string>{run179 + "b", run179.substr(0, 100 * letter.size()) + "x"});
  test::saveSnapshot(*store, bare.id, tree);
  json::Value query = run179 + "bc";
  json::Value found =
      value(body("snapshotSearch", "\"id\":\"" + bare.id.text() + "\",\"query\":" + query.dump()));
  EXPECT_EQ(rowPaths(found), std::vector<std::string>{run179 + "b"});
}

TEST_F(SnapshotAccessTest, AVersionIsReadOnceAndADamagedFileFailsEveryReader) {
  std::string id = "\"id\":\"" + disk.id.text() + "\"";
  value(body("snapshotEntry", id + R"(,"path":"A")"));
  EXPECT_TRUE(controller->snapshotCache.isResident(controller->snapshotKey(disk.id)));
  // Served from memory: the file is not read again, so its loss goes unseen.
  fs::remove(SnapshotStore::fileFor(disk.id, store->snapshots()));
  EXPECT_EQ(value(body("snapshotEntry", id + R"(,"path":"A")"))["path"], "A");
  // A missing file is an answer that is kept too.
  std::string bareID = "\"id\":\"" + bare.id.text() + "\"";
  EXPECT_EQ(value(body("snapshot", bareID)), nullptr);
  test::saveSnapshot(*store, bare.id, test::exampleTree());
  EXPECT_EQ(value(body("snapshot", bareID)), nullptr);

  // A damaged file under a key not seen before fails every command that reads it.
  controller->snapshotRevision[disk.id] = Uuid::random();
  {
    std::ofstream out(SnapshotStore::fileFor(disk.id, store->snapshots()), std::ios::binary);
    out << SnapshotStore::magic << "not deflate at all";
  }
  for (const char* command :
       {"snapshot", "snapshotPage", "snapshotReveal", "snapshotSearch", "snapshotEntry"}) {
    EXPECT_FALSE(error(body(command, id + R"(,"path":"")")).empty()) << command;
  }
  EXPECT_FALSE(controller->snapshotCache.isResident(controller->snapshotKey(disk.id)));
}

TEST_F(SnapshotAccessTest, APublishDuringALoadMakesTheRequestLoadTheNewVersion) {
  controller->volumes = volumes->mounted();
  std::optional<PageReply> reply;
  PageBridge bridge(controller->executor());
  {
    UtilityHold hold(*runtime);
    bridge.receiveText(body("snapshotEntry", "\"id\":\"" + disk.id.text() + R"(","path":"new")"),
                       true, [&](PageReply answer) { reply = std::move(answer); });
    ASSERT_TRUE(runtime->runUntil(
        [&] { return controller->snapshotCache.isLoading(controller->snapshotKey(disk.id)); }));

    // A scan of the disk publishes a new version while the load waits.
    Snapshot next = test::exampleTree();
    next.setEntry(treeEntry("new", EntryKind::file, 3));
    next.setChildren("", std::vector<std::string>{"A", "z.mkv", "new"});
    Uuid token = Uuid::random();
    controller->jobs[disk.id] = ScanJob{token, controller->volumes[0], Task<void>(),
                                        std::make_shared<ScanProgressBuffer>()};
    fs::path staged = SnapshotStore::stage(next, store->snapshots());
    Task<void> publishing = controller->publish(std::make_shared<const Snapshot>(std::move(next)),
                                                staged, disk.id, token, std::nullopt);
    // The cards follow on a worker of the other priority; the load is still held.
    ASSERT_TRUE(runtime->runUntil([&] { return publishing.isDone(); }));
    publishing.result();
    EXPECT_TRUE(controller->jobs.empty());
    runtime->drain();
    EXPECT_FALSE(reply) << "still waiting for the first load";
  }
  ASSERT_TRUE(runtime->runUntil([&] { return reply.has_value(); }));
  ASSERT_TRUE(reply->value) << reply->error.value_or("");
  EXPECT_EQ(json::parse(reply->value->json)["stats"]["bytes"], 3);
}

TEST_F(SnapshotAccessTest, AnotherLibraryOpenedDuringALoadAnswersNull) {
  std::optional<PageReply> reply;
  PageBridge bridge(controller->executor());
  {
    UtilityHold hold(*runtime);
    bridge.receiveText(body("snapshotPage", "\"id\":\"" + disk.id.text() + R"(","path":"")"), true,
                       [&](PageReply answer) { reply = std::move(answer); });
    ASSERT_TRUE(runtime->runUntil(
        [&] { return controller->snapshotCache.isLoading(controller->snapshotKey(disk.id)); }));
    controller->setLibrary(LibraryStore::open(store->folder()));
  }
  ASSERT_TRUE(runtime->runUntil([&] { return reply.has_value(); }));
  EXPECT_EQ(reply->value, PageValue::null());
}

TEST_F(SnapshotAccessTest, CompactionCountsAsALibraryWriteWhileItRuns) {
  // A snapshot file of an older version, in plain JSON.
  files::writeAtomically(SnapshotStore::fileFor(bare.id, store->snapshots()),
                         test::exampleTree().toJson());
  std::optional<PageReply> reply;
  PageBridge bridge(controller->executor());
  {
    UtilityHold hold(*runtime);
    bridge.receiveText(body("compactSnapshots", ""), true,
                       [&](PageReply answer) { reply = std::move(answer); });
    ASSERT_TRUE(runtime->runUntil([&] { return controller->libraryWritesInProgress == 1; }));
    EXPECT_EQ(controller->updateBlockers(),
              std::vector<std::string>{std::string(Controller::libraryWorkBlocker)});
  }
  ASSERT_TRUE(runtime->runUntil([&] { return reply.has_value(); }));
  ASSERT_TRUE(reply->value) << reply->error.value_or("");
  json::Value compaction = json::parse(reply->value->json);
  EXPECT_EQ(test::keys(compaction), (std::vector<std::string>{"files", "savedBytes", "skipped"}));
  EXPECT_EQ(compaction["files"], 1);
  EXPECT_GT(compaction["savedBytes"].get<std::int64_t>(), 0);
  EXPECT_EQ(controller->libraryWritesInProgress, 0);

  // A folder that cannot be listed fails the command, and the count is lowered all the same.
  fs::remove_all(store->snapshots());
  std::ofstream(store->snapshots()) << "not a folder";
  EXPECT_FALSE(error(body("compactSnapshots", "")).empty());
  EXPECT_EQ(controller->libraryWritesInProgress, 0);
}

TEST_F(ControllerTest, SnapshotCommandsWithoutALibrary) {
  std::string id = "\"id\":\"" + Uuid::random().text() + "\",\"path\":\"\"";
  EXPECT_EQ(error(body("compactSnapshots", "")), invalidLibraryText);
  for (const char* command :
       {"snapshot", "snapshotPage", "snapshotReveal", "snapshotSearch", "snapshotEntry"}) {
    EXPECT_EQ(error(body(command, id)), invalidLibraryText) << command;
  }
}

}  // namespace
}  // namespace brisek
