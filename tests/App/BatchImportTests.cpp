// Batch import: preparing a folder's entries, their pages, and importing the chosen rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/ControllerFixture.h"
#include "App/DraftFixtures.h"
#include "BrisekCore/Imaging/PosterImage.h"
#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Volumes/SnapshotReader.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "BrisekCore/Volumes/VolumeDiscovery.h"

namespace brisek::test {
namespace {

namespace fs = std::filesystem;

const std::string missingItemText = "Элемент больше не доступен.";
const std::string invalidPathText = "Путь выходит за пределы выбранного тома.";
const std::string missingTitleText = "Укажите название.";

std::string body(const std::string& command, const std::string& rest = "") {
  return R"({"command":")" + command + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}
std::string jsonText(const std::string& text) { return "\"" + text + "\""; }
std::string jsonText(const Uuid& id) { return jsonText(id.text()); }

/// A registered disk ("vol-1", folder "disk") with its saved snapshot, holding the folder
/// "Lib": two EPUBs (one without a title), a film, a dot-file, a service folder, a file whose
/// name is blank, a series folder with a cover and a nested season, and a folder of 151 films.
/// A second volume ("vol-2", folder "new") is no library disk; its folder "Pick" is picked.
class BatchTest : public ControllerTest {
 protected:
  BatchTest() {
    fs::path lib = temp.path() / "disk" / "Lib";
    fs::create_directories(lib / "Series" / "Season 1");
    writeEpub(lib / "a.epub", "Пикник на обочине", "Стругацкие", 300, 450);
    writeEpub(lib / "b.epub", "", "Лем");
    writeBytes(lib / "film.mkv", std::string(100, 'x'));
    writeBytes(lib / ".hidden.mkv", "x");
    writeBytes(lib / "   .mkv", "x");
    fs::create_directories(lib / "__MACOSX");
    writeBytes(lib / "Series" / "cover.jpg", jpegImage(640, 480));
    writeBytes(lib / "Series" / "Season 1" / "e1.mkv", "x");
    fs::create_directories(lib / "Many");
    for (int i = 0; i < 151; ++i) writeBytes(lib / "Many" / (std::to_string(i) + ".mkv"), "x");
    fs::create_directories(temp.path() / "new" / "Pick" / "Album");
    writeBytes(temp.path() / "new" / "Pick" / "Album" / "Cover.jpg", jpegImage(100, 100));
    writeBytes(temp.path() / "new" / "Pick" / "Album" / "a.mp3", "x");
    writeBytes(temp.path() / "new" / "Pick" / "b.mp3", "x");

    store = openNewLibrary();
    MountedVolume one = mountFolder("vol-1", "disk");
    mountFolder("vol-2", "new");
    controller->updateVolumes(volumes->mounted());
    store->update([&](Library& library) { disk = library.registerVolume(one); });
    saveSnapshot(*store, disk.id, SnapshotReader::capture(one, "", nullptr));
    store->setDocumentWriter([this](const fs::path& file, std::string_view bytes) {
      ++writes;
      files::writeAtomically(file, bytes);
    });
    settle();
    page->scripts.clear();
  }

  /// Prepares a batch of the saved snapshot's folder at `path`; answers the batch's id.
  std::string prepare(const std::string& path, const std::string& rest = "") {
    json::Value view =
        value(body("prepareBatch", "\"disk\":" + jsonText(disk.id) + ",\"path\":" + jsonText(path) +
                                       (rest.empty() ? "" : "," + rest)));
    return view["id"].get<std::string>();
  }
  json::Value rowsPage(const std::string& id, const std::string& rest = "") {
    return value(body("batchPage", "\"id\":" + jsonText(id) + (rest.empty() ? "" : "," + rest)));
  }
  std::vector<std::string> paths(const json::Value& batchPage) {
    std::vector<std::string> list;
    for (const json::Value& row : batchPage["rows"]) list.push_back(row["entry"]["path"]);
    std::sort(list.begin(), list.end());
    return list;
  }
  const Media* card(const std::string& path) {
    for (const Media& item : store->library().media) {
      if (item.path == path) return &item;
    }
    return nullptr;
  }
  std::vector<std::string> pendingImports() {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(store->snapshots())) {
      if (item.path().filename().string().starts_with(".pending-import-")) {
        names.push_back(item.path().filename());
      }
    }
    return names;
  }
  /// Starts an import, which runs at once up to its first wait; `finish` awaits its answer.
  Task<PageValue> start(const std::string& request) {
    return controller->execute("importBatch", json::parse(request));
  }
  /// The answer as JSON text: "null" for a cancelled request, as the page gets it.
  std::string finish(Task<PageValue>& task) {
    EXPECT_TRUE(runtime->runUntil([&] { return task.isDone(); }));
    try {
      return task.result().json;
    } catch (const CancellationError&) {
      return "null";
    }
  }

  std::shared_ptr<LibraryStore> store;
  Disk disk;
  int writes = 0;
};

TEST_F(BatchTest, PrepareReusesTheFolderDraftOrOpensANewOne) {
  std::string id = prepare("Lib");
  ASSERT_TRUE(controller->batch);
  EXPECT_EQ(controller->batch->id.text(), id);
  EXPECT_EQ(controller->draft->id.text(), id) << "the batch is named by its draft";
  EXPECT_FALSE(controller->batch->scope) << "listed from the disk's own snapshot";
  EXPECT_EQ(paths(rowsPage(id)),
            (std::vector<std::string>{"Lib/   .mkv", "Lib/.hidden.mkv", "Lib/Many", "Lib/Series",
                                      "Lib/__MACOSX", "Lib/a.epub", "Lib/b.epub", "Lib/film.mkv"}));

  // Named again (here with "hideService"): the same draft, its lists made anew.
  json::Value again =
      value(body("prepareBatch", "\"draft\":" + jsonText(id) + ",\"hideService\":true"));
  EXPECT_EQ(again["id"], id);
  EXPECT_FALSE(again.contains("item"));
  EXPECT_FALSE(again.contains("book"));
  EXPECT_EQ(again["hasFolderCover"], false);
  EXPECT_EQ(paths(rowsPage(id)),
            (std::vector<std::string>{"Lib/   .mkv", "Lib/Many", "Lib/Series", "Lib/a.epub",
                                      "Lib/b.epub", "Lib/film.mkv"}));
  json::Value nested = rowsPage(id, "\"recursive\":true");
  EXPECT_EQ(nested["total"], 6 + 151 + 3) << "the season folder, its film and the cover";
  // Nested: each folder before its contents.
  std::vector<std::string> order;
  for (const json::Value& row : nested["rows"]) order.push_back(row["entry"]["path"]);
  json::Value rest = rowsPage(id, "\"recursive\":true,\"offset\":150");
  for (const json::Value& row : rest["rows"]) {
    order.push_back(row["entry"]["path"]);
  }
  ASSERT_EQ(order.size(), 160u);
  auto at = [&](const std::string& path) { return std::find(order.begin(), order.end(), path); };
  EXPECT_LT(at("Lib/Series"), at("Lib/Series/Season 1"));
  EXPECT_LT(at("Lib/Series/Season 1"), at("Lib/Series/Season 1/e1.mkv"));

  // A stale draft id opens a new draft; a file draft is refused; the panel cancelled ends all.
  std::string other = prepare("Lib/Series", "\"draft\":" + jsonText(Uuid::random()));
  EXPECT_NE(other, id);
  EXPECT_EQ(error(body("batchPage", "\"id\":" + jsonText(id))), missingItemText);
  value(body("draft", "\"disk\":" + jsonText(disk.id) + ",\"path\":\"Lib/film.mkv\""));
  EXPECT_EQ(error(body("prepareBatch", "\"draft\":" + jsonText(controller->draft->id))),
            invalidPathText);
  panels->answer(std::nullopt);
  EXPECT_EQ(value(body("prepareBatch")), json::Value());
  EXPECT_FALSE(controller->draft);
  EXPECT_FALSE(controller->batch);
  EXPECT_EQ(panels->shown().back().title, "Выбрать папку для импорта");
  EXPECT_FALSE(panels->shown().back().chooseFiles);
  EXPECT_EQ(writes, 0);
  EXPECT_TRUE(page->scripts.empty()) << "preparing never fires the change hook";
}

TEST_F(BatchTest, PagesAndEligibleCounts) {
  std::string id = prepare("Lib/Many");
  struct Case {
    std::string args;
    std::size_t rows;
    std::int64_t offset;
  };
  for (const Case& c : std::vector<Case>{{"", 150, 150},
                                         {"\"offset\":150", 1, 151},
                                         {"\"offset\":-5", 150, 150},
                                         {"\"offset\":1000", 0, 151},
                                         {"\"offset\":\"150\"", 150, 150},
                                         {"\"offset\":150,\"recursive\":\"yes\"", 1, 151}}) {
    json::Value answer = rowsPage(id, c.args);
    EXPECT_EQ(answer["rows"].size(), c.rows) << c.args;
    EXPECT_EQ(answer["offset"], c.offset) << c.args;
    EXPECT_EQ(answer["total"], 151) << c.args;
    EXPECT_EQ(answer["eligible"], 151) << c.args;
  }

  // Marks follow the library on every page: exact paths only, on the batch's disk.
  Media onDisk(disk.id, "Lib/Many/7.mkv", "7", "", Topic("", ""), "", std::nullopt, MediaStats{},
               EntryKind::video);
  Media folder(disk.id, "Lib/Many", "Many", "", Topic("", ""), "", std::nullopt, MediaStats{},
               EntryKind::folder);
  store->saveMedia(onDisk, PosterEdit::keep(), std::nullopt, std::nullopt);
  store->saveMedia(folder, PosterEdit::keep(), std::nullopt, std::nullopt);
  json::Value marked = rowsPage(id);
  EXPECT_EQ(marked["eligible"], 150);
  int added = 0;
  for (const json::Value& row : marked["rows"]) {
    if (row["alreadyAdded"] == true) {
      ++added;
      EXPECT_EQ(row["entry"]["path"], "Lib/Many/7.mkv");
    }
  }
  EXPECT_EQ(added, 1);

  EXPECT_EQ(error(body("batchPage", "\"id\":" + jsonText(Uuid::random()))), missingItemText);
  EXPECT_EQ(error(body("batchPage", "\"id\":\"x\"")), missingItemText);

  // A batch on a volume that is no library disk: nothing is marked.
  panels->answer(temp.path() / "new" / "Pick");
  std::string picked = value(body("prepareBatch"))["id"];
  ASSERT_TRUE(controller->batch && controller->batch->scope) << "a capture is the batch's scope";
  json::Value fresh = rowsPage(picked, "\"recursive\":true");
  EXPECT_EQ(fresh["total"], 4);
  EXPECT_EQ(fresh["eligible"], 4);
}

TEST_F(BatchTest, SelectionsAndCategoryRules) {
  struct Case {
    std::string request;
    std::vector<std::pair<std::string, std::string>> cards;  // path, category
    std::int64_t added;
  };
  const std::string noBlank = R"("exclude":["Lib/   .mkv"])";
  std::vector<Case> cases = {
      // Every row but the excluded; the later of two matching rules wins; the common category
      // only where no rule matches.
      {R"("rubric":" Кино ","category":"Общее","all":true,"exclude":["Lib/   .mkv","Lib/Many"],)"
       R"("rules":[{"all":true,"exclude":["Lib/b.epub"],"category":"Все"},)"
       R"({"include":["Lib/film.mkv"],"category":" Фильм "}])",
       {{"Lib/.hidden.mkv", "Все"},
        {"Lib/Series", "Все"},
        {"Lib/__MACOSX", "Все"},
        {"Lib/a.epub", "Все"},
        {"Lib/b.epub", "Общее"},
        {"Lib/film.mkv", "Фильм"}},
       6},
      // An empty rubric empties every category.
      {R"("category":"X","include":["Lib/film.mkv"])", {{"Lib/film.mkv", ""}}, 1},
      // Nothing chosen: a rules value that is no list of objects counts as none.
      {R"("all":false,"rules":[{"all":true,"category":"A"},3])", {}, 0},
      {R"("include":["Lib/film.mkv",1],"all":"true")", {}, 0},
      // A path list of the nested rows.
      {R"("rubric":"R","recursive":true,"include":["Lib/Series/Season 1/e1.mkv"],)" + noBlank,
       {{"Lib/Series/Season 1/e1.mkv", ""}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    settle();  // the previous import's volume refresh
    store->update([](Library& library) { library.media.clear(); });
    std::string id = prepare("Lib");
    page->scripts.clear();
    writes = 0;
    EXPECT_EQ(value(body("importBatch", "\"id\":" + jsonText(id) + "," + c.request)), c.added);
    EXPECT_EQ(writes, 1) << "one write, also when nothing was added";
    ASSERT_FALSE(page->scripts.empty());
    EXPECT_EQ(page->scripts.front(), "window.brisekDidChange?.()");
    EXPECT_FALSE(controller->batch);
    EXPECT_FALSE(controller->draft);
    EXPECT_EQ(store->library().media.size(), c.cards.size());
    for (const auto& [path, category] : c.cards) {
      const Media* made = card(path);
      ASSERT_TRUE(made) << path;
      EXPECT_EQ(made->topic.category, category) << path;
    }
    EXPECT_EQ(error(body("batchPage", "\"id\":" + jsonText(id))), missingItemText);
  }
}

TEST_F(BatchTest, FailuresLeaveTheBatchAndTheLibrary) {
  std::string id = prepare("Lib");
  EXPECT_EQ(error(body("importBatch", "\"id\":" + jsonText(Uuid::random()) + ",\"all\":true")),
            missingItemText);
  EXPECT_EQ(error(body("importBatch", "\"all\":true")), missingItemText);
  // A blank name fails the whole import before anything is staged or counted.
  EXPECT_EQ(error(body("importBatch", "\"id\":" + jsonText(id) + ",\"all\":true")),
            missingTitleText);
  EXPECT_EQ(controller->libraryWritesInProgress, 0);
  EXPECT_TRUE(pendingImports().empty());

  // A failed write: no card, no snapshot or poster file, the batch kept for a retry.
  store->setDocumentWriter([](const fs::path&, std::string_view) {
    throw std::system_error(std::make_error_code(std::errc::no_space_on_device));
  });
  std::string choose = ",\"include\":[\"Lib/Series\",\"Lib/a.epub\"]";
  EXPECT_FALSE(error(body("importBatch", "\"id\":" + jsonText(id) + choose)).empty());
  EXPECT_TRUE(store->library().media.empty());
  EXPECT_TRUE(pendingImports().empty());
  EXPECT_TRUE(fs::is_empty(store->postersFolder()) || !fs::exists(store->postersFolder()));
  EXPECT_TRUE(controller->batch);
  EXPECT_EQ(controller->libraryWritesInProgress, 0);
  EXPECT_TRUE(controller->updateBlockers().size() == 1) << "only the open draft blocks";
}

TEST_F(BatchTest, BooksAreReadOnlyOnAConnectedDisk) {
  std::string id = prepare("Lib");
  EXPECT_EQ(value(body("importBatch",
                       "\"id\":" + jsonText(id) + ",\"include\":[\"Lib/a.epub\",\"Lib/b.epub\"]")),
            2);
  const Media* a = card("Lib/a.epub");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->title, "Пикник на обочине");
  EXPECT_EQ(a->author, "Стругацкие");
  ASSERT_TRUE(a->book);
  EXPECT_EQ(a->book->year, "1972");
  EXPECT_FALSE(a->book->isbn.empty());
  ASSERT_TRUE(a->poster);
  auto poster = PosterImage::Source::fromFile(store->postersFolder() / *a->poster);
  ASSERT_TRUE(poster);
  EXPECT_LE(std::max(poster->width(), poster->height()), 800);
  const Media* b = card("Lib/b.epub");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->title, "b") << "an empty book title keeps the file's";
  EXPECT_EQ(b->author, "Лем");
  EXPECT_FALSE(b->poster);

  // The disk unplugged before the batch was prepared: the file names stay, no poster.
  store->update([&](Library& library) { library.media.clear(); });
  settle();  // the import's volume refresh, which still saw the disk
  volumes->unmount("vol-1");
  controller->updateVolumes(volumes->mounted());
  settle();
  id = prepare("Lib");
  ASSERT_FALSE(controller->draft->volume);
  EXPECT_EQ(value(body("importBatch", "\"id\":" + jsonText(id) + ",\"include\":[\"Lib/a.epub\"]")),
            1);
  a = card("Lib/a.epub");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->title, "a");
  EXPECT_EQ(a->author, "");
  EXPECT_FALSE(a->poster);
}

TEST_F(BatchTest, FolderCoversAndScopeSnapshotsOfACapturedBatch) {
  // From the disk's saved snapshot: a folder cover, but no snapshot of the folder's own.
  std::string id = prepare("Lib");
  EXPECT_EQ(value(body("importBatch", "\"id\":" + jsonText(id) + ",\"include\":[\"Lib/Series\"]")),
            1);
  const Media* series = card("Lib/Series");
  ASSERT_TRUE(series);
  EXPECT_TRUE(series->poster);
  EXPECT_FALSE(fs::exists(SnapshotStore::fileFor(series->id, store->snapshots())));

  // From a captured folder on a new volume: each folder card gets its own snapshot file, and the
  // volume becomes a disk.
  panels->answer(temp.path() / "new" / "Pick");
  id = value(body("prepareBatch"))["id"];
  auto snapshotFiles = [&] {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(store->snapshots())) {
      names.push_back(item.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  // A failed write takes back the folder snapshots published for it.
  std::vector<std::string> before = snapshotFiles();
  store->setDocumentWriter([](const fs::path&, std::string_view) {
    throw std::system_error(std::make_error_code(std::errc::no_space_on_device));
  });
  EXPECT_FALSE(error(body("importBatch", "\"id\":" + jsonText(id) + ",\"all\":true")).empty());
  EXPECT_EQ(snapshotFiles(), before);
  store->setDocumentWriter(files::writeAtomically);
  EXPECT_EQ(value(body("importBatch", "\"id\":" + jsonText(id) + ",\"all\":true")), 2);
  const Media* album = card("Pick/Album");
  ASSERT_TRUE(album);
  EXPECT_TRUE(album->poster);
  EXPECT_TRUE(store->library().findDisk(album->diskID));
  fs::path own = SnapshotStore::fileFor(album->id, store->snapshots());
  ASSERT_TRUE(fs::exists(own));
  const Media* file = card("Pick/b.mp3");
  ASSERT_TRUE(file);
  EXPECT_FALSE(fs::exists(SnapshotStore::fileFor(file->id, store->snapshots())));
  EXPECT_TRUE(pendingImports().empty());
  settle();
}

TEST_F(BatchTest, OneImportAtATimeEndedOnlyByCancellingTheDraft) {
  std::string id = prepare("Lib/Many");
  const std::string all = body("importBatch", "\"id\":" + jsonText(id) + ",\"all\":true");

  // Cancelling the draft while the rows are prepared: null, nothing saved or left behind.
  Task<PageValue> first = start(all);
  EXPECT_TRUE(controller->batchPreparation.valid());
  EXPECT_EQ(controller->libraryWritesInProgress, 1);
  EXPECT_EQ(controller->updateBlockers().size(), 2u);
  Task<PageValue> overlapping = start(all);
  EXPECT_EQ(finish(overlapping), "null") << "a second import while one runs";
  EXPECT_EQ(value(body("cancelDraft")), json::Value(true));
  EXPECT_EQ(finish(first), "null");
  EXPECT_TRUE(store->library().media.empty());
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(controller->libraryWritesInProgress, 0);
  settle();
  EXPECT_TRUE(pendingImports().empty());

  // A row that a card took while the rows were prepared is left out; the rest is saved once.
  id = prepare("Lib/Many");
  const std::string again = body("importBatch", "\"id\":" + jsonText(id) + ",\"all\":true");
  Task<PageValue> second = start(again);
  Task<PageValue> third = start(again);
  Media taken(disk.id, "Lib/Many/3.mkv", "Taken", "", Topic("", ""), "", std::nullopt, MediaStats{},
              EntryKind::video);
  store->saveMedia(taken, PosterEdit::keep(), std::nullopt, std::nullopt);
  writes = 0;
  EXPECT_EQ(finish(third), "null");
  EXPECT_EQ(finish(second), "150");
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(card("Lib/Many/3.mkv")->title, "Taken");
  EXPECT_EQ(store->library().media.size(), 151u);
  EXPECT_FALSE(controller->batchPreparation.valid());
  EXPECT_EQ(controller->libraryWritesInProgress, 0);
}

TEST_F(BatchTest, ARepeatedRowLeavesNoSnapshotFileWithoutItsCard) {
  panels->answer(temp.path() / "new" / "Pick");
  std::string id = value(body("prepareBatch"))["id"];
  // The same folder twice in the list: the store adds it once, and the snapshot published for
  // the card it skipped is removed again.
  std::vector<Entry> twice = *controller->batch->direct;
  std::erase_if(twice, [](const Entry& entry) { return !entry.isFolder(); });
  ASSERT_EQ(twice.size(), 1u);
  twice.push_back(twice.front());
  controller->batch->direct = std::make_shared<const std::vector<Entry>>(twice);
  EXPECT_EQ(value(body("importBatch", "\"id\":" + jsonText(id) + ",\"all\":true")), 1);
  settle();
  ASSERT_EQ(store->library().media.size(), 1u);
  EXPECT_TRUE(fs::exists(SnapshotStore::fileFor(card("Pick/Album")->id, store->snapshots())));
  for (const auto& item : fs::directory_iterator(store->snapshots())) {
    std::optional<Uuid> named = Uuid::parse(item.path().stem().string());
    ASSERT_TRUE(named) << item.path();
    EXPECT_TRUE(store->library().findMedia(*named) || store->library().findDisk(*named))
        << item.path() << " belongs to no card or disk";
  }
}

}  // namespace
}  // namespace brisek::test
