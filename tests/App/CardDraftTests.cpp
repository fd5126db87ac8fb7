// Card drafts: the records, the folder covers of imports, and what ends a draft.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "App/ControllerFixture.h"
#include "App/DraftFixtures.h"
#include "App/UtilityHold.h"
#include "BrisekApp/CardWorkflows/FolderCover.h"
#include "BrisekApp/Records/CardDrafts.h"
#include "BrisekCore/Imaging/PosterImage.h"
#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Volumes/SnapshotReader.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "BrisekCore/Volumes/VolumeDiscovery.h"

namespace brisek::test {
namespace {

namespace fs = std::filesystem;

using CardDraftTest = ControllerTest;

// The staging object knows its folder's path from construction but makes the folder with the first
// staged cover, so an import without covers leaves nothing on disk.
TEST_F(CardDraftTest, FolderCoversAreStagedInTheImportFolderMadeOnFirstUse) {
  MountedVolume volume = mountFolder("vol-1", "disk");
  fs::path root = temp.path() / "disk";
  fs::create_directories(root / "Film" / "cover.jpg");  // a folder is no cover
  writeBytes(root / "Film" / "Cover.PNG.txt", "not a picture");
  // Taken as the cover whatever the case of its name. The folder and the .txt file beside it must
  // be passed over, or staging would fail or pick the wrong entry.
  writeBytes(root / "Film" / "COVER.JPG", jpegImage(1200, 600));
  fs::create_directories(root / "Bare");
  writeBytes(root / "Bare" / "cover", jpegImage(10, 10));  // no extension: no cover

  fs::path snapshots = temp.path() / "Snapshots";
  ImportStaging staging(snapshots);
  EXPECT_EQ(staging.folder().parent_path(), snapshots);
  EXPECT_TRUE(staging.folder().filename().native().starts_with(".pending-import-"));

  // Bare has a picture without an extension and Missing does not exist. Both answer empty instead
  // of failing, so a caller need not check the folder first.
  EXPECT_FALSE(stageFolderCover(volume, "Bare", staging, "a.jpg"));
  EXPECT_FALSE(stageFolderCover(volume, "Missing", staging, "a.jpg"));
  EXPECT_FALSE(fs::exists(staging.folder())) << "nothing staged, no folder made";

  std::optional<fs::path> staged = stageFolderCover(volume, "Film", staging, "b.jpg");
  ASSERT_TRUE(staged);
  EXPECT_EQ(*staged, staging.folder() / "b.jpg");
  // The staged file is decoded again to show that it is a scaled picture, not a copy: 1200 by 600
  // shrinks by 800/1200 to 800 by 400.
  auto source = PosterImage::Source::fromFile(*staged);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->width(), 800);
  EXPECT_EQ(source->height(), 400);

  // Removal takes the staging folder with the cover in it and leaves the parent, where saved
  // snapshots live.
  staging.remove();
  EXPECT_FALSE(fs::exists(staging.folder()));
  EXPECT_TRUE(fs::exists(snapshots));
}

// The key lists are compared in order, so adding, dropping or moving an encoded field fails here.
TEST_F(CardDraftTest, RecordsEncodeTheirFieldsInOrder) {
  // The last value is an empty string, not an absent one. That keeps "has a cover" apart from "the
  // cover has bytes", which is what hasCover must report.
  BookFileMetadata book{"", "Автор", "Текст", {"9780306406157", ""}, std::string()};
  BookFields fields(book);
  EXPECT_TRUE(fields.hasCover) << "empty cover data is still a cover";
  json::Value encoded = json::parse(encode(fields).json);
  EXPECT_EQ(keys(encoded),
            (std::vector<std::string>{"title", "author", "description", "reference", "hasCover"}));
  EXPECT_EQ(encoded["title"], "");

  // The kind is left out on purpose; the draft has to settle on one, because the view always sends
  // it.
  Media card(Uuid::random(), "Фильмы/Сталкер", "Сталкер", "", Topic("", ""), "", 7, MediaStats{},
             std::nullopt);
  Disk disk;
  // The disk must be the card's own, since the draft takes its disk name and diskID from this
  // record.
  disk.id = card.diskID;
  disk.name = "Архив";
  Draft draft = Draft::ofCard(card, disk);
  // A draft has an id of its own. Later commands address the draft by that id, while the card's id
  // travels inside the view's "item".
  EXPECT_NE(draft.id, card.id);
  EXPECT_EQ(draft.kind, EntryKind::folder) << "a card without a kind is a folder";
  json::Value view = json::parse(encode(DraftView(draft, false)).json);
  // There is no "book" key, because this draft holds no book fields; the key is left out, not sent
  // as null.
  EXPECT_EQ(keys(view), (std::vector<std::string>{"id", "disk", "diskID", "path", "name", "item",
                                                  "stats", "kind", "hasFolderCover"}));
  EXPECT_EQ(view["disk"], "Архив");
  EXPECT_EQ(view["name"], "Сталкер");
  EXPECT_EQ(view["item"]["id"], card.id.text());
}

// The controller's fields are set by hand here, so each state can be checked without running a
// picker or a capture.
TEST_F(CardDraftTest, AnOpenDraftOrDraftRequestBlocksUpdatesUntilTheDraftEnds) {
  openNewLibrary();
  EXPECT_TRUE(controller->updateBlockers().empty());
  // A request alone blocks, before any draft exists: the user may still be choosing a file or
  // waiting for the capture.
  controller->draftRequest = Uuid::random();
  EXPECT_EQ(controller->updateBlockers(),
            (std::vector<std::string>{std::string(Controller::editingBlocker)}));
  controller->draftRequest.reset();
  Disk disk;
  controller->draft = Draft::ofEntry(disk, "a", Entry{}, std::nullopt);
  // Progress is added to an open draft to show two things: the blocker is still listed once, and
  // the scan statuses carry the disk's name under "draft".
  controller->draftProgress =
      Controller::DraftProgress{Uuid::random(), "Том", std::make_shared<ScanProgressBuffer>()};
  EXPECT_EQ(controller->updateBlockers().size(), 1u);
  EXPECT_EQ(json::parse(controller->scanStatuses().json)["draft"]["disk"], "Том");

  // Cancelling must clear both the draft and its progress, or updates would stay blocked with no
  // editor open.
  EXPECT_EQ(value(R"({"command":"cancelDraft"})"), json::Value(true));
  EXPECT_FALSE(controller->draft);
  EXPECT_FALSE(controller->draftProgress);
  EXPECT_TRUE(controller->updateBlockers().empty());
}

// These texts are compared whole with the replies, so a change of wording in the app has to be
// made here too. This one serves unknown cards, disks, entries and draft ids alike.
const std::string missingItemText = "Элемент больше не доступен.";
const std::string invalidPathText = "Путь выходит за пределы выбранного тома.";
const std::string duplicateText = "Для этого файла или папки уже существует карточка.";
const std::string disconnectedText = "Том отключён или был переподключён. Выберите его снова.";
const std::string invalidDescriptionText = "Не удалось сохранить форматирование описания.";
const std::string invalidRatingText = "Оценка должна быть числом от 1 до 10.";
const std::string missingTitleText = "Укажите название.";

// Builds a request by pasting text: body("draft") gives {"command":"draft"}, and a non-empty rest
// follows after a comma. The rest must be ready JSON members without a leading comma, since
// nothing is escaped here.
std::string body(const std::string& command, const std::string& rest = "") {
  return R"({"command":")" + command + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}
// Gives the id as a JSON string for use in body(). Ids taken from a view with dump() already have
// their quotes and must not pass through here.
std::string quoted(const Uuid& id) { return "\"" + id.text() + "\""; }

/// A library with one registered disk ("vol-1", folder "disk") holding films, books and a folder
/// with a cover, its saved snapshot, and a second volume ("vol-2", folder "new") that is no
/// library disk yet.
class DraftCommandTest : public ControllerTest {
 protected:
  // For cards known to be stored, since the found pointer is dereferenced at once. The lookup runs
  // on the current library, so call it again after an update.
  const Media& item(const Uuid& id) { return *store->library().findMedia(id); }

  // The files are written before the capture, so the saved snapshot lists them all. A file a test
  // adds later is missing from it until the test captures again.
  DraftCommandTest() {
    fs::path root = temp.path() / "disk";
    fs::create_directories(root / "Кино" / "Сталкер");
    writeBytes(root / "Кино" / "Сталкер" / "film.mkv", std::string(100, 'x'));
    writeBytes(root / "Кино" / "Сталкер" / "cover.JPG", jpegImage(640, 480));
    fs::create_directories(root / "Книги");
    writeEpub(root / "Книги" / "Пикник.epub", "Пикник на обочине", "Стругацкие", 300, 450);
    // The upper-case double ending is deliberate: the book tests rely on it being recognised as a
    // zipped book.
    writeZippedFb2(root / "Книги" / "Улитка.FB2.ZIP", "Улитка на склоне");
    writeBytes(root / "Книги" / "notes.txt", "x");
    fs::create_directories(temp.path() / "new" / "Музыка");
    writeBytes(temp.path() / "new" / "Музыка" / "a.mp3", std::string(10, 'a'));

    store = openNewLibrary();
    MountedVolume one = mountFolder("vol-1", "disk");
    mountFolder("vol-2", "new");
    // Mounting in the fixture does not reach the controller by itself; it works from the list
    // handed over here. Tests that unmount have to repeat this call.
    controller->updateVolumes(volumes->mounted());
    // The record is copied out, so disk.id stays usable after later library updates.
    store->update([&](Library& library) { disk = library.registerVolume(one); });
    // Filed under the disk's id with an empty path, which makes it the snapshot of the whole disk,
    // the one drafts read when no scope applies.
    saveSnapshot(*store, disk.id, SnapshotReader::capture(one, "", nullptr));
    settle();
    // Drops the scripts sent during setup, so a test that looks at page->scripts sees its own
    // effects alone.
    page->scripts.clear();
  }

  /// Adds a card on the registered disk.
  Media addCard(const std::string& path, std::optional<EntryKind> kind = std::nullopt) {
    // The title differs from the last part of the path, so a test can tell a name taken from the
    // card from one taken from the entry.
    Media card(disk.id, path, "Карточка " + path, "", Topic("Кино", ""), "", std::nullopt,
               MediaStats{}, kind);
    store->saveMedia(card, PosterEdit::keep(), std::nullopt, std::nullopt);
    return card;
  }
  /// Opens a draft of the saved snapshot's entry at `path`; answers the view.
  json::Value draftOf(const std::string& path) {
    // The path is pasted in unescaped, so it must hold no quote or backslash. The call also
    // replaces the controller's open draft, which tests then inspect directly.
    return value(body("draft", "\"disk\":" + quoted(disk.id) + ",\"path\":\"" + path + "\""));
  }
  // Disk and card snapshots share one folder and are told apart by id, so this works for either.
  fs::path snapshotFile(const Uuid& id) const {
    return SnapshotStore::fileFor(id, store->snapshots());
  }
  // Directory order is unspecified, so the names are sorted to let two listings be compared as
  // equal.
  std::vector<std::string> snapshotNames() const {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(store->snapshots())) {
      names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::shared_ptr<LibraryStore> store;
  Disk disk;
};

// The folder does hold a cover.JPG, yet the draft reports none and keeps the card's poster:
// everything comes from the stored card. Naming the card by id also avoids the duplicate check
// that its path would fail.
TEST_F(DraftCommandTest, DraftFromACardNeverReadsTheDiskAndIsNoDuplicate) {
  Media card = addCard("Кино/Сталкер");
  json::Value view = value(body("draft", "\"id\":" + quoted(card.id)));
  EXPECT_EQ(view["item"]["id"], card.id.text());
  EXPECT_EQ(view["name"], card.title);
  EXPECT_EQ(view["kind"], "folder");
  EXPECT_EQ(view["diskID"], disk.id.text());
  EXPECT_EQ(view["hasFolderCover"], false) << "a card's draft looks for no cover";
  EXPECT_FALSE(view.contains("book"));
  ASSERT_TRUE(controller->draft);
  EXPECT_EQ(controller->draft->poster.kind, PosterEdit::Kind::keep);
  EXPECT_TRUE(controller->draft->volume) << "the disk's mounted volume is kept";

  EXPECT_EQ(error(body("draft", "\"id\":" + quoted(Uuid::random()))), missingItemText);
  EXPECT_FALSE(controller->draft) << "the open draft ended when the new request began";
}

// The kind and name come from the snapshot, while covers and book fields are read from the mounted
// disk as the draft opens. The unmounted case at the end separates the two sources.
TEST_F(DraftCommandTest, DraftFromASavedSnapshotEntry) {
  json::Value folder = draftOf("Кино/Сталкер");
  EXPECT_EQ(folder["kind"], "folder");
  EXPECT_EQ(folder["name"], "Сталкер");
  EXPECT_EQ(folder["hasFolderCover"], true);
  EXPECT_EQ(controller->draft->snapshotID, disk.id);
  // The folder's cover is already set as the new poster when the draft opens; the page needs no
  // further command for it.
  EXPECT_EQ(controller->draft->poster.kind, PosterEdit::Kind::replace);

  json::Value book = draftOf("Книги/Пикник.epub");
  // The name is the file name without its ending, while the title inside "book" comes from the
  // book's own metadata, so the two may differ.
  EXPECT_EQ(book["name"], "Пикник");
  EXPECT_EQ(book["book"]["title"], "Пикник на обочине");
  EXPECT_EQ(book["book"]["hasCover"], true);
  EXPECT_EQ(book["hasFolderCover"], false);
  // Here the new poster is the cover inside the book, so a poster edit can exist while
  // hasFolderCover is false.
  EXPECT_EQ(controller->draft->poster.kind, PosterEdit::Kind::replace);

  json::Value text = draftOf("Книги/notes.txt");
  EXPECT_FALSE(text.contains("book"));

  // An "id" that is no UUID is passed over; a bad path, an unknown disk or entry are refused.
  EXPECT_EQ(value(body("draft",
                       "\"id\":\"x\",\"disk\":" + quoted(disk.id) + ",\"path\":\"Книги\""))["kind"],
            "folder");
  EXPECT_EQ(error(body("draft", "\"disk\":" + quoted(disk.id) + ",\"path\":\"../x\"")),
            invalidPathText);
  EXPECT_EQ(error(body("draft", "\"disk\":" + quoted(Uuid::random()) + ",\"path\":\"\"")),
            missingItemText);
  EXPECT_EQ(error(body("draft", "\"disk\":" + quoted(disk.id) + ",\"path\":\"Нет\"")),
            missingItemText);

  // A card on the location makes a new draft there a duplicate, also through a further source.
  Media card = addCard("Кино");
  EXPECT_EQ(error(body("draft", "\"disk\":" + quoted(disk.id) + ",\"path\":\"Кино\"")),
            duplicateText);
  EXPECT_FALSE(controller->draft);

  // A disconnected disk: the draft is made from the saved snapshot alone.
  volumes->unmount("vol-1");
  controller->updateVolumes(volumes->mounted());
  // The card added on the parent folder does not make this a duplicate: the check concerns the
  // exact location, not what lies below it.
  EXPECT_EQ(draftOf("Кино/Сталкер")["hasFolderCover"], false);
  EXPECT_FALSE(controller->draft->volume);
  // The entry is still found, but without a volume the book cannot be opened, so "book" is absent
  // and the poster is left as it was.
  EXPECT_FALSE(draftOf("Книги/Пикник.epub").contains("book"));
  EXPECT_EQ(controller->draft->poster.kind, PosterEdit::Kind::keep);
}

// A scope names a card whose own snapshot should be read instead of the disk's. The two snapshots
// are made to differ by one file, so the answer shows which one was used.
TEST_F(DraftCommandTest, ScopeReadsASourcesOwnSnapshotOnlyOnTheSameDisk) {
  Media card = addCard("Кино/Сталкер");
  // The card's own snapshot holds only what was there when it was linked.
  fs::path root = temp.path() / "disk" / "Кино" / "Сталкер";
  MountedVolume one = *VolumeDiscovery::uniqueMatch("vol-1", volumes->mounted());
  Snapshot own = SnapshotReader::capture(one, "Кино/Сталкер", nullptr);
  // The card's snapshot id is asked of the controller, so the capture lands where a scoped draft
  // will look for it.
  saveSnapshot(*store, controller->storedMediaSource(card.id)->snapshotID, own);
  // Written between the two captures: the card's snapshot lacks later.mkv and the disk's new one
  // has it.
  writeBytes(root / "later.mkv", "y");
  saveSnapshot(*store, disk.id, SnapshotReader::capture(one, "", nullptr));

  std::string later = "\"disk\":" + quoted(disk.id) + ",\"path\":\"Кино/Сталкер/later.mkv\"";
  // With the scope in force the entry is missing, and there is no falling back to the disk's
  // snapshot. The same request without a scope succeeds.
  EXPECT_EQ(error(body("draft", later + ",\"scope\":" + quoted(card.id))), missingItemText);
  EXPECT_EQ(value(body("draft", later))["kind"], "video");
  EXPECT_EQ(controller->draft->snapshotID, disk.id);

  // A scope on another disk is ignored: the disk's own snapshot is read.
  Disk other;
  store->update([&](Library& library) {
    other = library.registerVolume(*VolumeDiscovery::uniqueMatch("vol-2", volumes->mounted()));
  });
  // A card on the second disk, used as a scope for a path on the first. Reading its snapshot would
  // find no such entry.
  Media elsewhere(other.id, "Музыка", "Музыка", "", Topic("", ""), "", std::nullopt, MediaStats{},
                  EntryKind::folder);
  store->saveMedia(elsewhere, PosterEdit::keep(), std::nullopt, std::nullopt);
  EXPECT_EQ(value(body("draft", later + ",\"scope\":" + quoted(elsewhere.id)))["kind"], "video");
  EXPECT_EQ(controller->draft->snapshotID, disk.id);

  // film.mkv is in both snapshots, so success alone proves nothing; the draft's snapshotID shows
  // that the card's own was read.
  std::string film = "\"disk\":" + quoted(disk.id) + ",\"path\":\"Кино/Сталкер/film.mkv\"";
  value(body("draft", film + ",\"scope\":" + quoted(card.id)));
  EXPECT_EQ(controller->draft->snapshotID, card.id);
}

TEST_F(DraftCommandTest, PickedFolderIsCapturedWithItsProgressShown) {
  // Enough entries that the capture is still running when the test looks.
  fs::path big = temp.path() / "new" / "Архив";
  // 40 folders of 100 empty files make the 4000 files counted in the finished draft's stats.
  for (int folder = 0; folder < 40; ++folder) {
    fs::create_directories(big / std::to_string(folder));
    for (int file = 0; file < 100; ++file) {
      writeBytes(big / std::to_string(folder) / (std::to_string(file) + ".txt"), "");
    }
  }
  // The answer is queued before the request, because the picker takes it as soon as it opens.
  panels->answer(big);
  PageBridge bridge(controller->executor());
  std::optional<PageReply> first;
  // Sent through a bridge, not the waiting helper, so that the test can act while the capture runs
  // and collect the reply later.
  bridge.receiveText(body("draft"), true, [&](PageReply reply) { first = std::move(reply); });
  ASSERT_TRUE(runtime->runUntil([&] { return controller->draftProgress.has_value(); }));
  ASSERT_EQ(panels->shown().size(), 1u);
  EXPECT_EQ(panels->shown()[0].title, "Выбрать файл или папку");
  EXPECT_TRUE(panels->shown()[0].chooseFiles);
  json::Value progress = json::parse(controller->scanStatuses().json);
  // The progress carries the id of the running request; no draft exists yet to lend its own.
  EXPECT_EQ(progress["draft"]["id"], controller->draftRequest->text());
  EXPECT_EQ(progress["draft"]["disk"], volumes->mounted()[1].name);

  // A second request while the capture runs ends the first one (null) and its progress.
  panels->answer(std::nullopt);
  Task<PageValue> second = controller->execute("draft", json::parse(body("draft")));
  // Checked before the runtime runs again: the old progress is gone by the time execute returns,
  // not when the abandoned capture winds down.
  EXPECT_FALSE(controller->draftProgress);
  ASSERT_TRUE(runtime->runUntil([&] { return first.has_value() && second.isDone(); }));
  // A superseded request answers null, not an error, so the page has nothing to report.
  EXPECT_EQ(first->value, PageValue::null());
  EXPECT_EQ(second.result(), PageValue::null()) << "the second picker was cancelled";
  EXPECT_FALSE(controller->draft);
  EXPECT_FALSE(controller->draftRequest);

  // Captured to its end: a new disk's record, the capture kept as the scope.
  panels->answer(big);
  json::Value view = value(body("draft"));
  EXPECT_EQ(view["path"], "Архив");
  EXPECT_EQ(view["stats"]["files"], 4000);
  EXPECT_EQ(view["disk"], volumes->mounted()[1].name);
  // The view already names an id for the new disk, but the library does not know it. Registration
  // waits for the save, so a cancelled draft leaves no disk behind.
  EXPECT_EQ(store->library().findDisk(Uuid::parse(view["diskID"].get<std::string>()).value()),
            nullptr);
  ASSERT_TRUE(controller->draft && controller->draft->scope);
  EXPECT_EQ(controller->draft->scope->root.path, "Архив");
  EXPECT_FALSE(controller->draftProgress);
  EXPECT_FALSE(json::parse(controller->scanStatuses().json).contains("draft"));
}

TEST_F(DraftCommandTest, ReadDraftBook) {
  // An upper-case ending counts: the book is read when the draft opens, and again on request.
  EXPECT_EQ(draftOf("Книги/Улитка.FB2.ZIP")["book"]["title"], "Улитка на склоне");
  Uuid id = controller->draft->id;
  json::Value fields = value(body("readDraftBook", "\"id\":" + quoted(id)));
  EXPECT_EQ(fields["title"], "Улитка на склоне");
  EXPECT_EQ(fields["hasCover"], false);

  draftOf("Книги/Пикник.epub");
  id = controller->draft->id;
  // Removing the poster first makes the next check meaningful: reading the book again has to bring
  // its cover back over the removal.
  EXPECT_EQ(value(body("removePoster", "\"id\":" + quoted(id))), json::Value(true));
  fields = value(body("readDraftBook", "\"id\":" + quoted(id)));
  EXPECT_EQ(fields["author"], "Стругацкие");
  EXPECT_EQ(fields["reference"]["year"], "1972");
  EXPECT_EQ(controller->draft->poster.kind, PosterEdit::Kind::replace) << "the cover again";

  // A file that is no book answers null; a folder draft, another id: refused.
  draftOf("Книги/notes.txt");
  id = controller->draft->id;
  EXPECT_EQ(value(body("readDraftBook", "\"id\":" + quoted(id))), json::Value());
  EXPECT_EQ(error(body("readDraftBook", "\"id\":" + quoted(Uuid::random()))), missingItemText);
  draftOf("Книги");
  EXPECT_EQ(error(body("readDraftBook", "\"id\":" + quoted(controller->draft->id))),
            missingItemText);

  // A picked file keeps the volume it was picked on, through which it is read when the disk is
  // no longer listed as mounted.
  panels->answer(temp.path() / "disk" / "Книги" / "Пикник.epub");
  // dump() keeps the quotes, so the id goes into the next request as it stands.
  std::string picked = value(body("draft"))["id"].dump();
  // Empties the controller's list while the files stay reachable, so the read can succeed only
  // through the volume the draft kept.
  controller->updateVolumes({});
  EXPECT_EQ(value(body("readDraftBook", "\"id\":" + picked))["title"], "Пикник на обочине");
  controller->updateVolumes(volumes->mounted());

  // A disconnected disk: the draft kept no volume of its own.
  draftOf("Книги/Пикник.epub");
  id = controller->draft->id;
  // A draft opened on a mounted disk keeps its volume, so it is dropped by hand to send the
  // command to the mounted list, where the disk is now missing.
  controller->draft->volume.reset();
  volumes->unmount("vol-1");
  controller->updateVolumes(volumes->mounted());
  EXPECT_EQ(error(body("readDraftBook", "\"id\":" + quoted(id))), disconnectedText);
}

TEST_F(DraftCommandTest, SavingAPickedFolderRegistersItsDiskAndKeepsTheCapture) {
  panels->answer(temp.path() / "new" / "Музыка");
  json::Value view = value(body("draft"));
  Uuid newDisk = Uuid::parse(view["diskID"].get<std::string>()).value();
  std::string id = view["id"].get<std::string>();

  // The title holds a leading space and an escaped line break and the author has spaces at both
  // ends; all are trimmed before storing. The rating 7.0 is a whole number and is stored as 7.
  json::Value saved = value(body("saveMedia", "\"id\":\"" + id +
                                                  "\",\"title\":\" Музыка\\n\",\"author\":\" Я \","
                                                  "\"rubric\":\"Аудио\",\"category\":\"Рок\","
                                                  "\"rating\":7.0"));
  Uuid cardID = Uuid::parse(saved.get<std::string>()).value();
  const Media* card = store->library().findMedia(cardID);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->title, "Музыка");
  EXPECT_EQ(card->author, "Я");
  EXPECT_EQ(card->topic, Topic("Аудио", "Рок"));
  EXPECT_EQ(card->rating, 7);
  // The disk is registered under the id the view announced, so whatever the page remembered stays
  // valid.
  EXPECT_EQ(card->diskID, newDisk);
  EXPECT_EQ(card->stats.files, 1);
  ASSERT_NE(store->library().findDisk(newDisk), nullptr) << "the new disk is registered";
  EXPECT_EQ(store->library().findDisk(newDisk)->volumeID, "vol-2");
  // The capture made for the draft becomes the card's snapshot and is already in the cache, so the
  // folder need not be read again to show the card.
  EXPECT_TRUE(fs::exists(snapshotFile(cardID)));
  EXPECT_TRUE(controller->snapshotCache.ready(controller->snapshotKey(cardID)));
  EXPECT_FALSE(controller->draft);
  ASSERT_FALSE(page->scripts.empty());
  EXPECT_EQ(page->scripts.front(), Controller::changeHook) << "the first scan tells the page too";

  // The new disk gets its first scan.
  settle();
  EXPECT_TRUE(fs::exists(snapshotFile(newDisk)));
  // Staged files must have been moved or removed by now; a leftover would keep its pending name.
  for (const std::string& name : snapshotNames()) EXPECT_FALSE(name.starts_with(".pending-"));

  // The first save ended the draft, so sending the same form twice cannot make a second card.
  EXPECT_EQ(error(body("saveMedia", "\"id\":\"" + id + "\",\"title\":\"x\"")), missingItemText);
}

// One draft goes through two failures and then succeeds with the very same request, which shows
// that a failed save uses up nothing.
TEST_F(DraftCommandTest, FailedSavesLeaveTheDraftOpenAndNoSnapshotFile) {
  panels->answer(temp.path() / "disk" / "Кино");
  std::string id = value(body("draft"))["id"].get<std::string>();
  std::string save = body("saveMedia", "\"id\":\"" + id + "\",\"title\":\"Кино\"");
  // Listed before the failures. addCard writes no snapshot, so the list must stay identical until
  // a save succeeds.
  std::vector<std::string> before = snapshotNames();

  Media taken = addCard("Кино");  // another card took the location meanwhile
  EXPECT_EQ(error(save), duplicateText);
  EXPECT_EQ(snapshotNames(), before);
  ASSERT_TRUE(controller->draft);
  // Frees the location again, so that the next failure comes from the document writer and not from
  // the duplicate check.
  store->update([&](Library& library) {
    std::erase_if(library.media, [&](const Media& card) { return card.id == taken.id; });
  });

  // Makes writing the library document fail, after which the card's snapshot must not remain
  // without its card.
  store->setDocumentWriter([](const fs::path&, std::string_view) {
    throw std::system_error(std::make_error_code(std::errc::io_error));
  });
  // The wording depends on the system error, so the test asks merely for some text.
  EXPECT_FALSE(error(save).empty());
  EXPECT_EQ(snapshotNames(), before);
  ASSERT_TRUE(controller->draft);
  // The page must not be told of a change that was not stored.
  EXPECT_TRUE(page->scripts.empty());

  store->setDocumentWriter(
      [](const fs::path& file, std::string_view bytes) { files::writeAtomically(file, bytes); });
  Uuid cardID = Uuid::parse(value(save).get<std::string>()).value();
  EXPECT_TRUE(fs::exists(snapshotFile(cardID)));
  EXPECT_EQ(store->library().disks.size(), 1u) << "the registered disk is used";
}

TEST_F(DraftCommandTest, SaveFormFields) {
  // An error stands for the exact refusal; without one the save must succeed and the stored rating
  // must equal the given one, where nullopt means no rating.
  struct Case {
    std::string fields;
    std::optional<std::string> error;
    std::optional<std::int64_t> rating = std::nullopt;
  };
  std::string units9998(9998, 'a');
  // Whole numbers outside 1 to 10 are refused, while null, strings, fractions and huge values
  // count as no rating. For lengths, 9998 letters plus an emoji of two units make exactly 10,000
  // and pass; one more letter makes 10,001 and fails. An empty format list is accepted with an
  // empty description but refused with text.
  const Case cases[] = {
      {R"("rating":7)", std::nullopt, 7},
      {R"("rating":7.0)", std::nullopt, 7},
      {R"("rating":0)", invalidRatingText},
      {R"("rating":11)", invalidRatingText},
      {R"("rating":null)", std::nullopt},
      {R"("rating":"7")", std::nullopt},
      {R"("rating":7.5)", std::nullopt},
      {R"("rating":1e300)", std::nullopt},
      // 10,000 UTF-16 units after trimming, a character beyond the basic plane counting two.
      {R"("description":"  )" + units9998 + R"(😀\n")", std::nullopt},
      {R"("description":")" + units9998 + R"(a😀")", invalidDescriptionText},
      {R"("description":"","descriptionFormat":[])", std::nullopt},
      {R"("description":"текст","descriptionFormat":[])", invalidDescriptionText},
      {R"("description":"текст","descriptionFormat":null)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    // A new draft for every case, since a successful save ends the draft and a refused one leaves
    // it open, to be replaced here.
    draftOf("Книги/notes.txt");
    std::string id = controller->draft->id.text();
    std::string save = body("saveMedia", "\"id\":\"" + id + "\",\"title\":\"T\"," + c.fields);
    if (c.error) {
      EXPECT_EQ(error(save), *c.error);
      continue;
    }
    Uuid cardID = Uuid::parse(value(save).get<std::string>()).value();
    EXPECT_EQ(item(cardID).rating, c.rating);
    // Without this the next draft of the same file would be refused as a duplicate.
    store->update([&](Library& library) {
      std::erase_if(library.media, [&](const Media& card) { return card.id == cardID; });
    });
  }
  draftOf("Книги/notes.txt");
  // A space and a tab trim to nothing, so the title counts as missing.
  EXPECT_EQ(
      error(body("saveMedia", "\"id\":" + quoted(controller->draft->id) + ",\"title\":\" \\t\"")),
      missingTitleText);
  EXPECT_EQ(error(body("saveMedia", "\"id\":" + quoted(Uuid::random()) + ",\"title\":\"T\"")),
            missingItemText);
}

// Saving merges into the card as it is now, not as it was when the editor opened, so changes made
// elsewhere in the meantime survive.
TEST_F(DraftCommandTest, EditsApplyOnlyWhatTheFormChanged) {
  Media card(disk.id, "Книги/Пикник.epub", "Пикник", "", Topic("Книги", ""), "", 5, MediaStats{},
             EntryKind::file);
  card.book = BookReference{"123", ""};
  store->saveMedia(card, PosterEdit::keep(), std::nullopt, std::nullopt);
  value(body("draft", "\"id\":" + quoted(card.id)));
  // Stands in for fields read from the book file. The first part of the reference is empty and the
  // second filled, the reverse of the stored card.
  controller->draft->bookFields = BookFields();
  controller->draft->bookFields->reference = {"", "1972"};
  // Another command rates the card while the editor is open.
  store->update([&](Library& library) { library.findMedia(card.id)->rating = 9; });

  // The rating 5 equals the one the draft began with, so it counts as untouched and the stored 9
  // stays. The title differs and is applied.
  value(body("saveMedia", "\"id\":" + quoted(controller->draft->id) +
                              R"(,"title":"Пикник на обочине","rubric":"Книги","rating":5)"));
  const Media& stored = item(card.id);
  EXPECT_EQ(stored.title, "Пикник на обочине");
  EXPECT_EQ(stored.rating, 9) << "the form sent the rating the draft started with";
  // The reference is merged part by part: the empty part does not erase "123", and "1972" fills
  // the gap.
  EXPECT_EQ(stored.book, (BookReference{"123", "1972"}));
  EXPECT_EQ(store->library().media.size(), 1u);
}

TEST_F(DraftCommandTest, PickAndRemovePoster) {
  writeBytes(temp.path() / "big.jpg", jpegImage(6000, 4000));
  writeBytes(temp.path() / "bad.jpg", "not a picture");
  draftOf("Кино/Сталкер/film.mkv");
  std::string id = quoted(controller->draft->id);
  // Gives the draft provider data, so the test can see that a picked picture turns the provider's
  // cover off.
  controller->draft->enrichment = ProviderAttachment();

  EXPECT_EQ(error(body("pickPoster", "\"id\":" + quoted(Uuid::random()))), missingItemText);
  EXPECT_TRUE(panels->shown().empty()) << "no panel for another draft";
  // No answer is queued, which the picker treats as cancelling. That answers false rather than an
  // error and leaves the draft open.
  EXPECT_EQ(value(body("pickPoster", "\"id\":" + id)), json::Value(false)) << "cancelled";
  EXPECT_EQ(panels->shown().back().title, "Выбрать обложку");
  EXPECT_EQ(panels->shown().back().contentTypes, (std::vector<std::string>{"public.image"}));
  EXPECT_FALSE(panels->shown().back().chooseFolders);

  panels->answer(temp.path() / "big.jpg");
  EXPECT_EQ(value(body("pickPoster", "\"id\":" + id)), json::Value(true));
  ASSERT_EQ(controller->draft->poster.kind, PosterEdit::Kind::replace);
  auto poster = PosterImage::Source::fromBytes(controller->draft->poster.image);
  ASSERT_TRUE(poster);
  // Scaled by 800/6000, the height 4000 becomes 533.3 and is stored as 533.
  EXPECT_EQ(poster->width(), 800);
  EXPECT_EQ(poster->height(), 533);
  EXPECT_FALSE(controller->draft->enrichment->showCover);

  panels->answer(temp.path() / "bad.jpg");
  EXPECT_EQ(error(body("pickPoster", "\"id\":" + id)), "Не удалось прочитать изображение обложки.");
  // The unreadable file is refused before the draft is touched, so the poster picked earlier
  // stays.
  EXPECT_EQ(controller->draft->poster.kind, PosterEdit::Kind::replace);

  EXPECT_EQ(value(body("removePoster", "\"id\":" + id)), json::Value(true));
  // Remove is a state apart from keep: saving has to delete an existing poster, not leave it
  // alone.
  EXPECT_EQ(controller->draft->poster.kind, PosterEdit::Kind::remove);
  EXPECT_EQ(error(body("removePoster", "\"id\":" + quoted(Uuid::random()))), missingItemText);

  // The draft ends while the picture is prepared: the late result is dropped.
  panels->answer(temp.path() / "big.jpg");
  PageBridge bridge(controller->executor());
  std::optional<PageReply> late;
  bridge.receiveText(body("pickPoster", "\"id\":" + id), true,
                     [&](PageReply reply) { late = std::move(reply); });
  // Once the answer is taken the panel is done and the picture is being prepared, the moment at
  // which the draft is cancelled.
  ASSERT_TRUE(runtime->runUntil([&] { return panels->waitingAnswers() == 0; }));
  controller->cancelDraft();
  ASSERT_TRUE(runtime->runUntil([&] { return late.has_value(); }));
  // After waiting, the command has to look for its draft again; finding none, it answers as for an
  // unknown id.
  EXPECT_EQ(late->error, missingItemText);
}

TEST_F(DraftCommandTest, AVolumeRegisteredMeanwhileIsTheCardsDisk) {
  panels->answer(temp.path() / "new" / "Музыка");
  json::Value view = value(body("draft"));
  // Registering the volume while the draft is open gives it another id than the one the draft
  // announced. The save must go by the volume, or the library would hold two disks for it.
  Uuid registered = finish(controller->registerVolume("vol-2"));
  EXPECT_NE(view["diskID"], registered.text());
  Uuid cardID =
      Uuid::parse(value(body("saveMedia", "\"id\":" + view["id"].dump() + ",\"title\":\"Музыка\""))
                      .get<std::string>())
          .value();
  EXPECT_EQ(item(cardID).diskID, registered);
  // The two are the fixture's own disk and the one registered above.
  EXPECT_EQ(store->library().disks.size(), 2u) << "no second disk for the volume";
}

TEST_F(DraftCommandTest, AnotherLibraryOpenedDuringTheStagingEndsTheSave) {
  panels->answer(temp.path() / "new" / "Музыка");
  std::string id = value(body("draft"))["id"].dump();
  // Kept from the first library, because the leftovers to look for would lie in its folder, not in
  // the new one's.
  fs::path snapshots = store->snapshots();
  // Declared outside the block, since the answer may come after the bridge and the hold are gone.
  std::optional<PageReply> reply;
  {
    // The staging waits for a utility slot while the other library is opened.
    UtilityHold hold(*runtime);
    PageBridge bridge(controller->executor());
    bridge.receiveText(body("saveMedia", "\"id\":" + id + ",\"title\":\"Музыка\""), true,
                       [&](PageReply answer) { reply = std::move(answer); });
    // The condition is never true, so this simply lets 50 milliseconds pass, enough for the save
    // to reach the held slot. The missing reply then confirms that it waits there.
    runtime->runUntil([] { return false; }, std::chrono::milliseconds(50));
    ASSERT_FALSE(reply);
    controller->setLibrary(LibraryStore::create(temp.path() / "Other.brisek"));
  }
  ASSERT_TRUE(runtime->runUntil([&] { return reply.has_value(); }));
  EXPECT_EQ(reply->value, PageValue::null());
  settle();
  // The fixture's store is still the first library and controller->store the second. The card must
  // be in neither: the first is no longer open, and the draft never belonged to the second.
  EXPECT_TRUE(store->library().media.empty());
  EXPECT_TRUE(controller->store->library().media.empty());
  for (const auto& file : fs::directory_iterator(snapshots)) {
    EXPECT_FALSE(file.path().filename().native().starts_with(".pending-")) << file.path();
  }
}

}  // namespace
}  // namespace brisek::test
