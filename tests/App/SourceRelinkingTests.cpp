// Relinking and adding card sources through the dispatcher ("relinkMedia", "addMediaSource",
// "cancelRelink") with scripted panels, and further sources from stored snapshots
// ("addSnapshotSource", "sourceSnapshotDisks").

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "App/CardWorkflowsFixture.h"
#include "App/HeldVolumes.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;
using namespace test;

class RelinkTest : public CardTest {
 protected:
  RelinkTest() {
    // A controller whose volume listing the test can hold (a capture lists the volumes first),
    // on the same library.
    settle();
    controller = std::make_unique<Controller>(
        *runtime, Services{panels, shell, workspace, defaults, machine, held});
    attach();
    controller->setLibrary(store);
    controller->volumes = {volume};
    page->scripts.clear();
    bridge = std::make_unique<PageBridge>(controller->executor());
    writeFile("Old/01.txt", 100);
    writeFile("Other/02.txt", 200);
    writeFile("film.txt", 300);
    folderCard = makeCard("Old", "Папка");
    fileCard = makeCard("film.txt", "Файл");
  }
  ~RelinkTest() override { held->release(); }

  std::string relink(const Uuid& id, const std::string& rest = "",
                     const std::string& command = "relinkMedia") {
    return R"({"command":")" + command + R"(","id":)" + quoted(id) + rest + "}";
  }
  /// Starts a request and answers the reply later through `reply`.
  void start(const std::string& body, std::optional<PageReply>& reply) {
    bridge->receiveText(body, true, [&reply](PageReply answer) { reply = std::move(answer); });
  }

  /// Holds the capture of a relink at its first step, on its worker; answers once it waits.
  void holdCapture() {
    int listed = held->listings();
    held->hold();
    ASSERT_TRUE(runtime->runUntil([&] { return held->listings() > listed; }));
  }

  std::shared_ptr<HeldVolumes> held = std::make_shared<HeldVolumes>(volumes);
  std::unique_ptr<PageBridge> bridge;
  Media folderCard, fileCard;
};

TEST_F(RelinkTest, RelinksTheSourceToAMovedFolder) {
  fs::rename(onDisk("Old"), onDisk("New"));
  panels->answer(onDisk("New"));
  EXPECT_EQ(value(relink(folderCard.id)), true);

  ASSERT_EQ(panels->shown().size(), 1u);
  const PanelRequest& panel = panels->shown()[0];
  EXPECT_EQ(panel.title, "Выбрать новое расположение папки");
  EXPECT_EQ(panel.prompt, "Привязать");
  EXPECT_TRUE(panel.chooseFolders);
  EXPECT_FALSE(panel.chooseFiles);
  EXPECT_EQ(panel.directory, volume.root);

  MediaSource moved = card(folderCard.id).sources()[0];
  EXPECT_EQ(moved.id, folderCard.id);
  EXPECT_EQ(moved.path, "New");
  EXPECT_NE(moved.snapshotID, folderCard.id);
  // The new file replaced the old one; nothing is left staged.
  EXPECT_TRUE(SnapshotStore::exists(moved.snapshotID, store->snapshots()));
  EXPECT_FALSE(SnapshotStore::exists(folderCard.id, store->snapshots()));
  EXPECT_EQ(stagingFiles(), 0u);
  // The captured snapshot is cached under the source's new revision.
  SharedSnapshot cached = controller->snapshotCache.ready(controller->snapshotKey(folderCard.id));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->root.path, "New");
  EXPECT_TRUE(controller->snapshotRevision.contains(folderCard.id));
  EXPECT_FALSE(controller->relinkRequest);
  EXPECT_EQ(controller->libraryWritesInProgress, 0);
  ASSERT_FALSE(page->scripts.empty());
  EXPECT_EQ(page->scripts.front(), "window.brisekDidChange?.()");

  // The same place again is no duplicate of itself: a new snapshot, the previous one removed.
  panels->answer(onDisk("New"));
  EXPECT_EQ(value(relink(folderCard.id, R"(,"source":)" + quoted(folderCard.id))), true);
  MediaSource again = card(folderCard.id).sources()[0];
  EXPECT_NE(again.snapshotID, moved.snapshotID);
  EXPECT_FALSE(SnapshotStore::exists(moved.snapshotID, store->snapshots()));
}

TEST_F(RelinkTest, PanelsFollowTheCommandAndTheCardsKind) {
  struct Case {
    std::string command;
    Uuid card;
    std::string title;
    std::string prompt;
    bool folders;
  };
  const std::vector<Case> cases = {
      {"addMediaSource", folderCard.id, "Добавить источник", "Добавить", true},
      {"addMediaSource", fileCard.id, "Добавить источник", "Добавить", false},
      {"relinkMedia", fileCard.id, "Выбрать новое расположение файла", "Привязать", false},
  };
  for (const Case& c : cases) {
    // No answer queued: the panel counts as cancelled.
    EXPECT_EQ(value(relink(c.card, "", c.command)), false) << c.command;
    const PanelRequest& panel = panels->shown().back();
    EXPECT_EQ(panel.title, c.title);
    EXPECT_EQ(panel.prompt, c.prompt);
    EXPECT_EQ(panel.chooseFolders, c.folders);
    EXPECT_EQ(panel.chooseFiles, !c.folders);
  }
  // Without the disk's volume the panel opens where it likes.
  controller->volumes.clear();
  EXPECT_EQ(value(relink(folderCard.id)), false);
  EXPECT_FALSE(panels->shown().back().directory);
  EXPECT_EQ(controller->libraryWritesInProgress, 0);
  EXPECT_FALSE(controller->relinkRequest);
  EXPECT_TRUE(page->scripts.empty());

  EXPECT_EQ(error(relink(folderCard.id, R"(,"source":)" + quoted(Uuid::random()))),
            missingItemText);
  EXPECT_EQ(error(relink(Uuid::random())), missingItemText);
}

TEST_F(RelinkTest, RefusedPicksLeaveNoFiles) {
  Media otherCard = makeCard("Other", "Другая папка");
  std::vector<std::string> before = snapshotFiles();
  struct Case {
    std::string command;
    Uuid card;
    fs::path picked;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"relinkMedia", folderCard.id, onDisk("film.txt"), kindMismatchText},
      {"relinkMedia", fileCard.id, onDisk("Other"), kindMismatchText},
      // Already a source: of another card when relinking, of this very card when adding.
      {"relinkMedia", folderCard.id, onDisk("Other"), duplicateText},
      {"addMediaSource", folderCard.id, onDisk("Old"), duplicateText},
      {"relinkMedia", folderCard.id, temp.path(),
       "У тома нет постоянного идентификатора. Бризек не сможет узнать его после "
       "переподключения."},
  };
  for (const Case& c : cases) {
    panels->answer(c.picked);
    EXPECT_EQ(error(relink(c.card, "", c.command)), c.text) << c.command << " " << c.picked;
    EXPECT_EQ(snapshotFiles(), before) << c.picked;
  }
  EXPECT_EQ(card(folderCard.id).sources().size(), 1u);
  EXPECT_EQ(card(folderCard.id).path, "Old");
  EXPECT_EQ(card(otherCard.id).path, "Other");
  EXPECT_EQ(controller->libraryWritesInProgress, 0);
  EXPECT_FALSE(controller->relinkRequest);
}

TEST_F(RelinkTest, AddsASourceOnANewDiskAndRegistersIt) {
  MountedVolume second = mountFolder("bbbb-0002", "second");
  fs::create_directories(second.root / "Сезон 2");
  std::ofstream(second.root / "Сезон 2" / "01.txt") << "x";
  controller->volumes = {volume, second};
  panels->answer(second.root / "Сезон 2");
  EXPECT_EQ(value(relink(folderCard.id, "", "addMediaSource")), true);

  std::vector<MediaSource> sources = card(folderCard.id).sources();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[1].path, "Сезон 2");
  EXPECT_EQ(sources[1].id, sources[1].snapshotID);
  ASSERT_EQ(store->library().disks.size(), 2u);
  EXPECT_EQ(store->library().disks[1].volumeID, "bbbb-0002");
  EXPECT_EQ(sources[1].diskID, store->library().disks[1].id);
  EXPECT_TRUE(SnapshotStore::exists(sources[1].snapshotID, store->snapshots()));
  EXPECT_TRUE(SnapshotStore::exists(folderCard.id, store->snapshots())) << "the first source's";
  EXPECT_TRUE(controller->snapshotCache.ready(controller->snapshotKey(sources[1].id)));
  // The new disk gets its first scan.
  settle();
  EXPECT_TRUE(SnapshotStore::exists(store->library().disks[1].id, store->snapshots()));
}

TEST_F(RelinkTest, CancelRelinkDuringTheCaptureLeavesNothing) {
  fs::rename(onDisk("Old"), onDisk("New"));
  std::vector<std::string> before = snapshotFiles();
  panels->answer(onDisk("New"));
  std::optional<PageReply> first, second, cancelled;
  start(relink(folderCard.id), first);
  holdCapture();
  EXPECT_TRUE(controller->relinkCapture.valid());
  EXPECT_EQ(controller->updateBlockers().size(), 1u) << "a library write runs";

  // One relink at a time.
  start(relink(fileCard.id, "", "addMediaSource"), second);
  ASSERT_TRUE(runtime->runUntil([&] { return second.has_value(); }));
  EXPECT_EQ(second->value, PageValue::boolean(false));

  start(R"({"command":"cancelRelink"})", cancelled);
  ASSERT_TRUE(runtime->runUntil([&] { return cancelled.has_value(); }));
  EXPECT_EQ(cancelled->value, PageValue::boolean(true));
  EXPECT_FALSE(controller->relinkRequest);
  EXPECT_FALSE(controller->relinkCapture.valid());
  held->release();
  ASSERT_TRUE(runtime->runUntil([&] { return first.has_value(); }));
  EXPECT_EQ(first->value, PageValue::null());
  EXPECT_FALSE(first->error);
  settle();
  EXPECT_EQ(snapshotFiles(), before);
  EXPECT_EQ(card(folderCard.id).path, "Old");
  EXPECT_EQ(controller->libraryWritesInProgress, 0);
}

TEST_F(RelinkTest, AnotherLibraryDuringTheCaptureEndsTheRelink) {
  writeFile("Other/more.txt");
  panels->answer(onDisk("Other"));
  std::optional<PageReply> reply;
  start(relink(folderCard.id), reply);
  holdCapture();
  std::vector<std::string> before = snapshotFiles();
  std::shared_ptr<LibraryStore> first = store;
  store = openNewLibrary("Другая");
  held->release();
  ASSERT_TRUE(runtime->runUntil([&] { return reply.has_value(); }));
  EXPECT_EQ(reply->value, PageValue::null());
  settle();
  EXPECT_EQ(first->library().findMedia(folderCard.id)->path, "Old");
  store = first;
  EXPECT_EQ(snapshotFiles(), before);
}

// ---- Sources from stored snapshots
// ---------------------------------------------------------------

class SnapshotSourceTest : public CardTest {
 protected:
  SnapshotSourceTest() {
    writeFile("Season 1/01.txt", 100);
    writeFile("Season 2/02.txt", 200);
    writeFile("Season 2/03.txt", 300);
    writeFile("film.txt", 40);
    season = makeCard("Season 1", "Сериал");
    film = makeCard("film.txt", "Фильм");
    saveSnapshot(*store, disk.id, SnapshotReader::capture(volume, "", nullptr));
  }
  std::string add(const Uuid& id, const std::string& path, const std::string& rest = "") {
    return R"({"command":"addSnapshotSource","id":)" + quoted(id) + R"(,"disk":)" +
           quoted(disk.id) + R"(,"path":")" + path + "\"" + rest + "}";
  }
  Media season, film;
};

TEST_F(SnapshotSourceTest, AddsAPartOfTheDisksSnapshot) {
  // The disk need not be connected.
  controller->volumes.clear();
  EXPECT_EQ(value(add(season.id, "Season 2")), true);
  std::vector<MediaSource> sources = card(season.id).sources();
  ASSERT_EQ(sources.size(), 2u);
  const MediaSource& added = sources[1];
  EXPECT_EQ(added.path, "Season 2");
  EXPECT_EQ(added.id, added.snapshotID);
  EXPECT_EQ(added.stats.bytes, 500);
  EXPECT_EQ(added.linkedAt.has_value(), true);
  std::optional<Snapshot> saved = SnapshotStore::load(added.snapshotID, store->snapshots());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->root.path, "Season 2");
  EXPECT_TRUE(saved->entry("Season 2/03.txt"));
  EXPECT_FALSE(saved->entry("Season 1/01.txt"));
  EXPECT_TRUE(controller->snapshotCache.ready(controller->snapshotKey(added.id)));
  EXPECT_EQ(stagingFiles(), 0u);
  EXPECT_EQ(page->scripts, std::vector<std::string>{"window.brisekDidChange?.()"});
  // A file of the snapshot suits a file card.
  EXPECT_EQ(value(add(film.id, "Season 1/01.txt")), true);
}

TEST_F(SnapshotSourceTest, RefusesBadArgumentsAndPlaces) {
  std::vector<std::string> before = snapshotFiles();
  struct Case {
    std::string body;
    std::string text;
  };
  const std::string other = quoted(Uuid::random());
  const std::vector<Case> cases = {
      {add(season.id, ""), invalidPathText},
      {add(season.id, "../x"), invalidPathText},
      {R"({"command":"addSnapshotSource","id":)" + quoted(season.id) +
           R"(,"disk":"disk","path":"Season 2"})",
       invalidPathText},
      {R"({"command":"addSnapshotSource","id":)" + quoted(season.id) + R"(,"path":"Season 2"})",
       invalidPathText},
      {R"({"command":"addSnapshotSource","id":)" + quoted(season.id) + R"(,"disk":)" + other +
           R"(,"path":"Season 2"})",
       missingItemText},
      {add(Uuid::random(), "Season 2"), missingItemText},
      {add(season.id, "Season 3"), missingItemText},
      {add(season.id, "film.txt"), kindMismatchText},
      {add(film.id, "Season 2"), kindMismatchText},
      {add(season.id, "Season 1"), duplicateText},
      {add(film.id, "film.txt"), duplicateText},
  };
  for (const Case& c : cases) EXPECT_EQ(error(c.body), c.text) << c.body;
  EXPECT_EQ(snapshotFiles(), before);
  EXPECT_EQ(card(season.id).sources().size(), 1u);
  EXPECT_EQ(controller->libraryWritesInProgress, 0);
}

TEST_F(SnapshotSourceTest, TheRevisionMustBeTheDisksCurrentOne) {
  // Before any scan of the disk was published, no revision is the current one.
  EXPECT_EQ(error(add(season.id, "Season 2", R"(,"revision":)" + quoted(Uuid::random()))),
            changedText);
  EXPECT_EQ(value(add(season.id, "Season 2", R"(,"revision":"not one")")), true);

  // A published scan gives the disk a revision, which the page must name from then on.
  Uuid revision = Uuid::random();
  controller->snapshotRevision[disk.id] = revision;
  EXPECT_EQ(error(add(film.id, "Season 2/02.txt")), changedText);
  EXPECT_EQ(error(add(film.id, "Season 2/02.txt", R"(,"revision":)" + quoted(Uuid::random()))),
            changedText);
  EXPECT_EQ(value(add(film.id, "Season 2/02.txt", R"(,"revision":)" + quoted(revision))), true);

  // Without a stored snapshot of the disk there is nothing to take.
  SnapshotStore::discard(disk.id, store->snapshots());
  controller->snapshotRevision[disk.id] = revision = Uuid::random();
  EXPECT_EQ(error(add(film.id, "Season 2/03.txt", R"(,"revision":)" + quoted(revision))),
            changedText);
}

TEST_F(SnapshotSourceTest, AScanPublishedDuringTheStagingEndsTheCommand) {
  std::vector<std::string> before = snapshotFiles();
  json::Value body = json::parse(add(season.id, "Season 2"));
  Task<PageValue> adding = controller->execute("addSnapshotSource", body);
  // The count goes up right before the staging starts; a scan is published while it runs.
  ASSERT_TRUE(runtime->runUntil([&] { return controller->libraryWritesInProgress == 1; }));
  controller->snapshotRevision[disk.id] = Uuid::random();
  ASSERT_TRUE(runtime->runUntil([&] { return adding.isDone(); }));
  EXPECT_THROW(adding.result(), BrisekError);
  settle();
  EXPECT_EQ(snapshotFiles(), before);
  EXPECT_EQ(card(season.id).sources().size(), 1u);
}

TEST_F(SnapshotSourceTest, ListsTheDisksWithAStoredSnapshot) {
  MountedVolume second = mountFolder("bbbb-0002", "second");
  store->update([&](Library& library) { library.registerVolume(second); });
  EXPECT_EQ(value(R"({"command":"sourceSnapshotDisks"})"),
            json::parse("[" + quoted(disk.id) + "]"));
  SnapshotStore::discard(disk.id, store->snapshots());
  EXPECT_EQ(value(R"({"command":"sourceSnapshotDisks"})"), json::parse("[]"));
  openNewLibrary("Пустая");
  EXPECT_EQ(value(R"({"command":"sourceSnapshotDisks"})"), json::parse("[]"));
}

// ---- The folder of a new-card draft as a further source
// -------------------------------------------

class DraftSourceTest : public SnapshotSourceTest {
 protected:
  /// Opens a draft and answers its id.
  std::string openDraft(const std::string& arguments) {
    json::Value view = value(R"({"command":"draft")" + arguments + "}");
    return view.is_object() ? view["id"].get<std::string>() : "";
  }
  std::string fromSnapshot(const std::string& path) {
    return openDraft(R"(,"disk":)" + quoted(disk.id) + R"(,"path":")" + path + "\"");
  }
  static std::string add(const std::string& draft, const std::string& target) {
    return R"({"command":"addDraftSource","id":")" + draft + R"(","target":)" + target + "}";
  }
};

TEST_F(DraftSourceTest, AFolderDraftFromAStoredSnapshotJoinsAFolderCard) {
  EXPECT_EQ(error(add(Uuid::random().text(), quoted(season.id))), missingItemText) << "no draft";
  std::string draft = fromSnapshot("Season 2");
  struct Case {
    std::string id;
    std::string target;
    std::string text;
  };
  const std::vector<Case> refused = {
      {Uuid::random().text(), quoted(season.id), missingItemText},
      {draft, R"("x")", missingItemText},
      {draft, quoted(Uuid::random()), missingItemText},
      {draft, quoted(film.id), kindMismatchText},
  };
  for (const Case& c : refused) EXPECT_EQ(error(add(c.id, c.target)), c.text) << c.target;
  ASSERT_TRUE(controller->draft) << "a refused draft stays open";

  EXPECT_EQ(value(add(draft, "\" " + season.id.text() + " \"")), season.id.text());
  EXPECT_FALSE(controller->draft);
  std::vector<MediaSource> sources = card(season.id).sources();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[1].path, "Season 2");
  EXPECT_TRUE(SnapshotStore::exists(sources[1].snapshotID, store->snapshots()));
  EXPECT_EQ(stagingFiles(), 0u);
}

TEST_F(DraftSourceTest, OnlyANewFolderDraftCanJoin) {
  std::string file = fromSnapshot("Season 2/02.txt");
  EXPECT_EQ(error(add(file, quoted(season.id))), missingItemText);
  EXPECT_TRUE(controller->draft);
  std::string ofCard = openDraft(R"(,"id":)" + quoted(season.id));
  EXPECT_EQ(error(add(ofCard, quoted(season.id))), missingItemText);
  EXPECT_TRUE(controller->draft);
  EXPECT_EQ(card(season.id).sources().size(), 1u);
}

TEST_F(DraftSourceTest, APickedFolderOnANewVolumeRegistersItsDisk) {
  MountedVolume second = mountFolder("bbbb-0002", "second");
  fs::create_directories(second.root / "Бонус");
  std::ofstream(second.root / "Бонус" / "05.txt") << "x";
  controller->volumes = {volume, second};
  panels->answer(second.root / "Бонус");
  std::string draft = openDraft("");
  ASSERT_FALSE(draft.empty());
  EXPECT_EQ(value(add(draft, quoted(season.id))), season.id.text());
  EXPECT_FALSE(controller->draft);
  ASSERT_EQ(store->library().disks.size(), 2u);
  const Disk& registered = store->library().disks[1];
  EXPECT_EQ(registered.volumeID, "bbbb-0002");
  EXPECT_EQ(card(season.id).sources()[1].diskID, registered.id);
  settle();
  EXPECT_TRUE(SnapshotStore::exists(registered.id, store->snapshots())) << "its first scan ran";
}

TEST_F(DraftSourceTest, AScanPublishedMeanwhileEndsTheCommand) {
  std::string draft = fromSnapshot("Season 2");
  std::vector<std::string> before = snapshotFiles();
  PageBridge bridge(controller->executor());
  std::optional<PageReply> reply;
  bridge.receiveText(add(draft, quoted(season.id)), true,
                     [&](PageReply answer) { reply = std::move(answer); });
  // A scan of the disk is published while the draft's folder is being staged.
  ASSERT_TRUE(runtime->runUntil([&] { return controller->libraryWritesInProgress == 1; }));
  controller->snapshotRevision[disk.id] = Uuid::random();
  ASSERT_TRUE(runtime->runUntil([&] { return reply.has_value(); }));
  EXPECT_EQ(reply->error, changedText);
  settle();
  EXPECT_EQ(snapshotFiles(), before);
  EXPECT_TRUE(controller->draft);
  EXPECT_EQ(card(season.id).sources().size(), 1u);
}

}  // namespace
}  // namespace brisek
