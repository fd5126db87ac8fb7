// Importing a catalogue selection through the dispatcher. Planning ("filesPreviewImport"): the
// counts over a table of selections with their invariant, two names that differ only in Unicode
// normalisation, the examples, "all" over kept results, failures that keep the previous plan, and
// a rescan or another library while planning. The import ("importCatalogFiles"): the kept plan
// and a fresh one, titles, topic and covers, the staging folder gone, changes since the preview,
// and one import at a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "App/ControllerFixture.h"
#include "App/UtilityHold.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "Metadata/BookFixtures.h"
#include "Volumes/SnapshotTestTree.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;
using test::ControllerTest;
using test::treeEntry;

const std::string missingItemText = "Элемент больше не доступен.";
const std::string invalidPathText = "Путь выходит за пределы выбранного тома.";
const std::string invalidLibraryText = "Не удалось открыть библиотеку «Бризека».";
const std::string changedText =
    "Слепки или выдача изменились. Обновите список файлов и повторите действие.";

// "Café.mkv" composed and decomposed: two names, two files on a Linux disk.
const std::string composedCafe = "Caf\xC3\xA9.mkv";
const std::string decomposedCafe = "Cafe\xCC\x81.mkv";

/// A snapshot holding `entries` (parents before children), with the children lists made from
/// their paths.
Snapshot treeOf(const std::vector<Entry>& entries) {
  Snapshot snapshot(Date{2000}, treeEntry("", EntryKind::folder));
  std::map<std::string, std::vector<std::string>> children;
  for (const Entry& entry : entries) {
    snapshot.setEntry(entry);
    auto slash = entry.path.rfind('/');
    children[slash == std::string::npos ? "" : entry.path.substr(0, slash)].push_back(entry.path);
  }
  for (const auto& [folder, list] : children) snapshot.setChildren(folder, list);
  snapshot.unreadablePaths = PathSet{};
  return snapshot;
}

/// Disk "Первый" is mounted and has a snapshot with films, series, a link, a device node, the
/// two "Café" names, a folder that is a card source, 13 files under "Many" and a folder named
/// with two spaces; disk "Второй" is registered without a snapshot.
class CatalogImportTest : public ControllerTest {
 protected:
  CatalogImportTest() {
    store = openNewLibrary();
    MountedVolume first = mountFolder("aaaa-0001", "first");
    MountedVolume second = mountFolder("bbbb-0002", "second");
    first.name = "Первый";
    second.name = "Второй";
    store->update([&](Library& library) {
      one = library.registerVolume(first);
      two = library.registerVolume(second);
    });
    controller->volumes = {first};
    std::vector<Entry> entries = {
        treeEntry("Films", EntryKind::folder),
        treeEntry("Films/Сталкер", EntryKind::folder),
        treeEntry("Films/Сталкер/Сталкер.mkv", EntryKind::video),
        treeEntry("Films/Солярис.mkv", EntryKind::video),
        treeEntry("Series", EntryKind::folder),
        treeEntry("Series/S1", EntryKind::folder),
        treeEntry("Series/S1/e1.mkv", EntryKind::video),
        treeEntry("link.mkv", EntryKind::link),
        treeEntry("device", EntryKind::other),
        treeEntry(composedCafe, EntryKind::video),
        treeEntry(decomposedCafe, EntryKind::video),
        treeEntry("Card", EntryKind::folder),
        treeEntry("Card/inner.mkv", EntryKind::video),
        treeEntry("Many", EntryKind::folder),
        treeEntry("  ", EntryKind::folder),
    };
    for (int i = 12; i >= 0; --i) {
      entries.push_back(treeEntry("Many/e" + std::to_string(100 + i) + ".mkv", EntryKind::video));
    }
    test::saveSnapshot(*store, one.id, treeOf(entries));
    store->saveMedia(Media(one.id, "Card", "Card", "", Topic(), "", std::nullopt, MediaStats{},
                           EntryKind::folder),
                     PosterEdit::keep(), std::nullopt, std::nullopt);
  }

  std::string at(const Disk& disk, const std::string& path) const { return at(disk.id, path); }
  static std::string at(const Uuid& disk, const std::string& path) {
    json::Value location = json::Value::object();
    location["diskID"] = disk.text();
    location["path"] = path;
    return location.dump();
  }
  static std::string list(const std::vector<std::string>& locations) {
    std::string text = "[";
    for (const std::string& location : locations) {
      text += (text.size() > 1 ? "," : "") + location;
    }
    return text + "]";
  }
  json::Value preview(const std::string& arguments) {
    return value(R"({"command":"filesPreviewImport")" + arguments + "}");
  }
  static std::int64_t sum(const json::Value& preview) {
    std::int64_t total = 0;
    for (const char* count : {"files", "folders", "alreadyAdded", "unavailable", "nested"}) {
      total += preview[count].get<std::int64_t>();
    }
    return total;
  }

  std::shared_ptr<LibraryStore> store;
  Disk one, two;
};

TEST_F(CatalogImportTest, PreviewCountsEverySelectionAndKeepsTheInvariant) {
  struct Case {
    const char* name;
    std::vector<std::string> include;
    std::size_t distinct;
    std::vector<std::int64_t> counts;  // files, folders, alreadyAdded, unavailable, nested
  };
  Uuid stranger = Uuid::random();
  std::vector<Case> cases = {
      {"empty", {}, 0, {0, 0, 0, 0, 0}},
      {"the root", {at(one, "")}, 1, {0, 0, 0, 1, 0}},
      {"invalid paths",
       {at(one, "Films/../Films"), at(one, "Films//Сталкер"), at(one, "./Films"),
        at(one, "/Films")},
       4,
       {0, 0, 0, 4, 0}},
      {"not in the snapshot", {at(one, "Films/Зеркало.mkv")}, 1, {0, 0, 0, 1, 0}},
      {"a link and a device", {at(one, "link.mkv"), at(one, "device")}, 2, {0, 0, 0, 2, 0}},
      {"a folder and a file two levels below",
       {at(one, "Films/Сталкер/Сталкер.mkv"), at(one, "Films")},
       2,
       {0, 1, 0, 0, 1}},
      {"a folder and its subfolder", {at(one, "Series/S1"), at(one, "Series")}, 2, {0, 1, 0, 0, 1}},
      {"a card's folder and a file in it",
       {at(one, "Card"), at(one, "Card/inner.mkv")},
       2,
       {1, 0, 1, 0, 0}},
      {"an unregistered disk", {at(stranger, "Films")}, 1, {0, 0, 0, 1, 0}},
      {"a disk without a snapshot", {at(two, "Films"), at(two, "x.mkv")}, 2, {0, 0, 0, 2, 0}},
      {"a location twice", {at(one, "Films"), at(one, "Films")}, 1, {0, 1, 0, 0, 0}},
      {"two normalisations of one name",
       {at(one, composedCafe), at(one, decomposedCafe)},
       2,
       {2, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value reply = preview(R"(,"include":)" + list(c.include));
    EXPECT_EQ(test::keys(reply), (std::vector<std::string>{"id", "files", "folders", "alreadyAdded",
                                                           "unavailable", "nested", "examples"}));
    std::vector<std::int64_t> counts;
    for (const char* count : {"files", "folders", "alreadyAdded", "unavailable", "nested"}) {
      counts.push_back(reply[count].get<std::int64_t>());
    }
    EXPECT_EQ(counts, c.counts);
    EXPECT_EQ(sum(reply), static_cast<std::int64_t>(c.distinct));
    EXPECT_EQ(reply["examples"].size(), static_cast<std::size_t>(counts[0] + counts[1]));
    ASSERT_TRUE(controller->filePlan);
    EXPECT_EQ(controller->filePlan->id.text(), reply["id"].get<std::string>());
  }

  // A disk without a snapshot is still a disk of the plan, with its key.
  preview(R"(,"include":)" + list({at(two, "x.mkv"), at(one, "Films")}));
  ASSERT_EQ(controller->filePlan->disks.size(), 2u);
  EXPECT_EQ(controller->filePlan->disks[0].id, one.id);
  EXPECT_EQ(controller->filePlan->revisions.size(), 2u);
  EXPECT_EQ(controller->filePlan->revisions[1], controller->snapshotKey(two.id));
  EXPECT_FALSE(controller->filePlan->entries.contains(two.id));
  // Absent "include" is empty.
  EXPECT_EQ(sum(preview("")), 0);
  EXPECT_TRUE(preview("")["examples"].empty());
}

TEST_F(CatalogImportTest, ExamplesAreTheFirstTwelveEntriesInDiskAndPathOrder) {
  std::vector<std::string> include;
  for (int i = 0; i <= 12; ++i)
    include.push_back(at(one, "Many/e" + std::to_string(100 + i) + ".mkv"));
  include.push_back(at(one, decomposedCafe));
  include.push_back(at(one, composedCafe));
  include.push_back(at(one, "Films"));
  json::Value reply = preview(R"(,"include":)" + list(include));
  EXPECT_EQ(reply["files"], 15);
  EXPECT_EQ(reply["folders"], 1);
  ASSERT_EQ(reply["examples"].size(), 12u);
  // The two "Café" names compose alike: their bytes decide, and "e" comes before "é".
  std::vector<std::string> expected = {decomposedCafe, composedCafe, "Films"};
  for (int i = 0; i < 9; ++i) expected.push_back("Many/e" + std::to_string(100 + i) + ".mkv");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(reply["examples"][i]["path"], expected[i]) << i;
    EXPECT_EQ(reply["examples"][i]["disk"], "Первый");
  }
  EXPECT_EQ(reply["examples"][2]["name"], "Films");
  EXPECT_EQ(test::keys(reply["examples"][0]), (std::vector<std::string>{"disk", "name", "path"}));
}

TEST_F(CatalogImportTest, AllSelectsTheKeptResultsLessTheExcluded) {
  json::Value found = value(R"({"command":"filesSearch","query":{"text":"","order":"path"}})");
  std::string id = found["page"]["id"].get<std::string>();
  // Every match but the card's folder, the link and the device node: 25 locations, "include"
  // ignored. "Card/inner.mkv" is no card itself and lies in no planned folder.
  json::Value all = preview(R"(,"all":true,"id":")" + id + R"(","include":[])");
  EXPECT_EQ(sum(all), 25);
  EXPECT_EQ(all["alreadyAdded"], 0);
  EXPECT_EQ(all["folders"], 4);
  EXPECT_EQ(all["files"], 3);
  EXPECT_EQ(all["nested"], 18);
  json::Value less = preview(R"(,"all":true,"id":")" + id + R"(","exclude":)" +
                             list({at(one, "Many"), at(one, decomposedCafe)}));
  EXPECT_EQ(sum(less), 23);
  EXPECT_EQ(less["files"].get<int>() - all["files"].get<int>(), 12);

  // Another search makes the id stale, though it finds the same files.
  value(R"({"command":"filesSearch","query":{"text":"","order":"name"}})");
  std::string before = controller->filePlan->id.text();
  EXPECT_EQ(error(R"({"command":"filesPreviewImport","all":true,"id":")" + id + "\"}"),
            changedText);
  EXPECT_EQ(error(R"({"command":"filesPreviewImport","all":true})"), missingItemText);
  EXPECT_EQ(controller->filePlan->id.text(), before) << "a failed preview keeps the plan";
}

TEST_F(CatalogImportTest, BadSelectionsFailAndKeepThePreviousPlan) {
  preview(R"(,"include":)" + list({at(one, "Films")}));
  std::string kept = controller->filePlan->id.text();
  EXPECT_EQ(
      error(R"({"command":"filesPreviewImport","all":true,"id":")" + Uuid::random().text() + "\"}"),
      changedText)
      << "no kept results";
  for (const char* bad : {R"("Films")", "3", "null", "true"}) {
    EXPECT_EQ(error(std::string(R"({"command":"filesPreviewImport","include":)") + bad + "}"),
              invalidPathText)
        << bad;
  }
  for (const char* bad : {"[1]", R"([{"diskID":"nope","path":""}])", R"({"diskID":1})"}) {
    std::string text =
        error(std::string(R"({"command":"filesPreviewImport","include":)") + bad + "}");
    EXPECT_FALSE(text.empty()) << bad;
    EXPECT_NE(text, invalidPathText) << bad;
  }
  EXPECT_EQ(controller->filePlan->id.text(), kept);
  controller->cancelLibraryWork();
  EXPECT_FALSE(controller->filePlan);
  controller->store.reset();
  EXPECT_EQ(error(R"({"command":"filesPreviewImport"})"), invalidLibraryText);
}

TEST_F(CatalogImportTest, ARescanOrAnotherLibraryWhilePlanningIsNoticed) {
  // The selection is read on a worker first; the planning then waits for the disk's snapshot.
  auto snapshotLoading = [&](const Uuid& disk) {
    return controller->snapshotCache.isLoading(controller->snapshotKey(disk));
  };
  std::string body =
      R"({"command":"filesPreviewImport","include":)" + list({at(one, "Films")}) + "}";
  {
    // The snapshot load waits; a scan publishes a new version of the disk meanwhile.
    PageBridge bridge(controller->executor());
    std::optional<PageReply> reply;
    test::UtilityHold hold(*runtime);
    bridge.receiveText(body, true, [&](PageReply answer) { reply = answer; });
    ASSERT_TRUE(runtime->runUntil([&] { return snapshotLoading(one.id); }));
    controller->snapshotRevision[one.id] = Uuid::random();
    hold.release();
    ASSERT_TRUE(runtime->runUntil([&] { return reply.has_value(); }));
    EXPECT_EQ(reply->error.value_or(""), changedText);
  }
  {
    // A new revision, so that the snapshot is not in the cache and its load waits.
    controller->snapshotRevision[one.id] = Uuid::random();
    PageBridge bridge(controller->executor());
    std::optional<PageReply> reply;
    test::UtilityHold hold(*runtime);
    bridge.receiveText(body, true, [&](PageReply answer) { reply = answer; });
    ASSERT_TRUE(runtime->runUntil([&] { return snapshotLoading(one.id); }));
    openNewLibrary("Other");
    hold.release();
    ASSERT_TRUE(runtime->runUntil([&] { return reply.has_value(); }));
    ASSERT_TRUE(reply->value);
    EXPECT_EQ(reply->value->json, "null");
  }
  EXPECT_FALSE(controller->filePlan);
}

TEST_F(CatalogImportTest, SelectionsLargeEnoughToShareOutPlanLikeSmallOnes) {
  // 240 folders of 160 files each: large enough that the look-ups, the nested test and the
  // reading of the locations run in several parts. Every file and every odd folder is selected,
  // in shuffled order, with ten card files and three bad paths: the files of odd folders are
  // nested, the others planned in path order.
  std::vector<Entry> entries;
  std::vector<std::string> include, expected;
  std::vector<std::string> cardPaths;
  auto folderName = [](int f) {
    std::string name = std::to_string(1000 + f);
    return "D" + name.substr(1);
  };
  for (int f = 0; f < 240; ++f) {
    std::string folder = folderName(f);
    entries.push_back(treeEntry(folder, EntryKind::folder));
    if (f % 2 == 1) {
      include.push_back(folder);
      expected.push_back(folder);
    }
    for (int i = 0; i < 160; ++i) {
      std::string file = folder + "/f" + std::to_string(1000 + i) + ".mkv";
      entries.push_back(treeEntry(file, EntryKind::video));
      include.push_back(file);
      if (f % 2 == 1) continue;
      if (f == 10 && i < 10) {
        cardPaths.push_back(file);
      } else {
        expected.push_back(file);
      }
    }
  }
  include.insert(include.end(), {"D000/../D001", "", "D999"});
  std::sort(expected.begin(), expected.end());
  std::mt19937 shuffle(7);
  std::shuffle(include.begin(), include.end(), shuffle);
  Snapshot big = treeOf(entries);

  Controller::DiskImportPlan plan = Controller::planDiskImport(include, big, cardPaths);
  std::vector<std::string> planned;
  for (const Entry& entry : plan.entries) planned.push_back(entry.path);
  EXPECT_EQ(planned, expected);
  EXPECT_EQ(plan.alreadyAdded, 10);
  EXPECT_EQ(plan.nested, 120 * 160);
  EXPECT_EQ(plan.usable, static_cast<std::int64_t>(include.size()) - 3);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(Controller::planDiskImport(include, big, cardPaths, stopped.get_token()),
               CancellationError);

  // Through the controller, "all" over a search of the disk plans what ticking every entry
  // plans.
  test::saveSnapshot(*store, two.id, big);
  std::vector<std::string> locations;
  for (const Entry& entry : entries) locations.push_back(at(two, entry.path));
  json::Value ticked = preview(R"(,"include":)" + list(locations));
  std::vector<Entry> fromTicks = controller->filePlan->entries.at(two.id);
  EXPECT_EQ(ticked["folders"], 240);
  EXPECT_EQ(ticked["nested"], 240 * 160);
  json::Value found = value(R"({"command":"filesSearch","query":{"text":"","order":"name"}})");
  preview(R"(,"all":true,"id":")" + found["page"]["id"].get<std::string>() + "\"");
  EXPECT_EQ(controller->filePlan->entries.at(two.id), fromTicks);

  // A bad element far down a long list fails with the array decoder's own error, the first
  // one's when there are several.
  locations[30'000] = R"({"diskID":1,"path":"x"})";
  locations[10'000] = R"({"diskID":"nope","path":"x"})";
  std::string bad = list(locations);
  std::string expectedError;
  try {
    Controller::decodeCatalogPayload<std::vector<FileCatalog::Location>>(json::parse(bad));
  } catch (const json::DecodingError& error) {
    expectedError = error.what();
  }
  ASSERT_FALSE(expectedError.empty());
  EXPECT_EQ(error(R"({"command":"filesPreviewImport","include":)" + bad + "}"), expectedError);
}

// ---- The import ---------------------------------------------------------------------------------

/// The import fixture adds real folders to the mounted disk's folder: covers in "Films" and
/// "Series", none in the folder named with two spaces.
class CatalogImportSaveTest : public CatalogImportTest {
 protected:
  CatalogImportSaveTest() {
    fs::path disk = temp.path() / "first";
    fs::create_directories(disk / "Films");
    fs::create_directories(disk / "Series");
    fs::create_directories(disk / "  ");
    std::ofstream(disk / "Films" / "cover.jpg", std::ios::binary) << test::jpegImage(40, 30);
    std::ofstream(disk / "Series" / "Cover.JPG", std::ios::binary) << test::jpegImage(30, 40);
    std::ofstream(disk / "  " / "readme.txt") << "no cover";
  }
  json::Value import(const std::string& arguments) {
    return value(R"({"command":"importCatalogFiles")" + arguments + "}");
  }
  const Media* cardAt(const std::string& path) const {
    for (const Media& card : store->library().media) {
      if (card.diskID == one.id && card.path == path) return &card;
    }
    return nullptr;
  }
  bool stagingLeft() const {
    for (const auto& item : fs::directory_iterator(store->snapshots())) {
      if (item.path().filename().native().starts_with(".pending-import-")) return true;
    }
    return false;
  }
  std::size_t changes() const {
    return static_cast<std::size_t>(
        std::count(page->scripts.begin(), page->scripts.end(), Controller::changeHook));
  }
};

TEST_F(CatalogImportSaveTest, ImportsTheKeptPlanWithTitlesTopicAndCovers) {
  json::Value planned = preview(
      R"(,"include":)" + list({at(one, "Films"), at(one, "Series"), at(one, "  "),
                               at(one, composedCafe), at(one, decomposedCafe),
                               at(one, "Films/Солярис.mkv"), at(one, "Card"), at(one, "device")}));
  EXPECT_EQ(sum(planned), 8);
  std::size_t before = store->library().media.size();
  json::Value report = import(R"(,"rubric":"  Кино ","category":"Драма","plan":")" +
                              planned["id"].get<std::string>() + "\"");
  EXPECT_EQ(test::keys(report),
            (std::vector<std::string>{"added", "alreadyAdded", "unavailable", "nested"}));
  EXPECT_EQ(report, json::parse(R"({"added":5,"alreadyAdded":1,"unavailable":1,"nested":1})"));
  EXPECT_EQ(store->library().media.size(), before + 5);
  EXPECT_EQ(changes(), 1u);

  struct Expected {
    std::string path;
    std::string title;
    bool poster;
  };
  for (const Expected& e : std::vector<Expected>{{"Films", "Films", true},
                                                 {"Series", "Series", true},
                                                 {"  ", "Без названия", false},
                                                 {composedCafe, "Caf\xC3\xA9", false},
                                                 {decomposedCafe, "Cafe\xCC\x81", false}}) {
    SCOPED_TRACE(e.path);
    const Media* card = cardAt(e.path);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->title, e.title);
    EXPECT_EQ(card->topic, Topic("Кино", "Драма"));
    EXPECT_EQ(card->poster.has_value(), e.poster);
  }
  EXPECT_NE(cardAt("Films")->poster, cardAt("Series")->poster);
  EXPECT_EQ(cardAt("Films")->sourceKind, EntryKind::folder);
  EXPECT_EQ(cardAt(composedCafe)->sourceKind, EntryKind::video);

  EXPECT_FALSE(stagingLeft());
  EXPECT_FALSE(controller->filePlan);
  EXPECT_EQ(controller->libraryWritesInProgress, 0);
  EXPECT_FALSE(controller->importingFiles);
  // The plan is used up.
  EXPECT_EQ(error(R"({"command":"importCatalogFiles","plan":")" + planned["id"].get<std::string>() +
                  "\"}"),
            changedText);
}

TEST_F(CatalogImportSaveTest, PlansAfreshWithoutAPlanAndNamesOnlyTheKeptOne) {
  json::Value kept = preview(R"(,"include":)" + list({at(one, "Films")}));
  for (const char* plan : {R"("nope")", "3", "null", R"("00000000-0000-4000-8000-000000000000")"}) {
    EXPECT_EQ(error(std::string(R"({"command":"importCatalogFiles","plan":)") + plan + "}"),
              changedText)
        << plan;
  }
  ASSERT_TRUE(controller->filePlan);
  // An empty selection saves nothing and tells nobody, and still ends the kept plan.
  EXPECT_EQ(import(""), json::parse(R"({"added":0,"alreadyAdded":0,"unavailable":0,"nested":0})"));
  EXPECT_EQ(changes(), 0u);
  EXPECT_FALSE(controller->filePlan);

  // A disconnected disk: the folder becomes a card without its cover.
  controller->volumes = {};
  json::Value report = import(R"(,"include":)" + list({at(one, "Films"), at(two, "x.mkv")}));
  EXPECT_EQ(report, json::parse(R"({"added":1,"alreadyAdded":0,"unavailable":1,"nested":0})"));
  ASSERT_NE(cardAt("Films"), nullptr);
  EXPECT_FALSE(cardAt("Films")->poster);
  EXPECT_EQ(cardAt("Films")->topic, Topic());
  EXPECT_FALSE(stagingLeft());
  controller->cancelLibraryWork();
  controller->store.reset();
  EXPECT_EQ(error(R"({"command":"importCatalogFiles"})"), invalidLibraryText);
}

TEST_F(CatalogImportSaveTest, ChangesBetweenPreviewAndImportAreNoticed) {
  // A file that became a card meanwhile counts as already added.
  json::Value planned =
      preview(R"(,"include":)" + list({at(one, "Films/Солярис.mkv"), at(one, "link.mkv")}));
  store->saveMedia(Media(one.id, "Films/Солярис.mkv", "Солярис", "", Topic(), "", std::nullopt,
                         MediaStats{}, EntryKind::video),
                   PosterEdit::keep(), std::nullopt, std::nullopt);
  std::size_t before = store->library().media.size();
  json::Value report = import(R"(,"plan":")" + planned["id"].get<std::string>() + "\"");
  EXPECT_EQ(report, json::parse(R"({"added":0,"alreadyAdded":1,"unavailable":1,"nested":0})"));
  EXPECT_EQ(store->library().media.size(), before);
  EXPECT_EQ(changes(), 0u);
  EXPECT_FALSE(controller->filePlan);

  // A rescan published after the preview: nothing is added, the staged covers go.
  planned = preview(R"(,"include":)" + list({at(one, "Films"), at(one, "Series")}));
  controller->snapshotRevision[one.id] = Uuid::random();
  EXPECT_EQ(error(R"({"command":"importCatalogFiles","plan":")" + planned["id"].get<std::string>() +
                  "\"}"),
            changedText);
  EXPECT_EQ(store->library().media.size(), before);
  EXPECT_FALSE(stagingLeft());
  EXPECT_TRUE(controller->filePlan) << "a failed import keeps the plan";
  EXPECT_EQ(controller->libraryWritesInProgress, 0);
  EXPECT_FALSE(controller->importingFiles);
}

TEST_F(CatalogImportSaveTest, ASecondImportWhileOneRunsIsAnsweredWithNull) {
  json::Value planned = preview(R"(,"include":)" + list({at(one, "Films"), at(one, "Series")}));
  std::string first =
      R"({"command":"importCatalogFiles","plan":")" + planned["id"].get<std::string>() + "\"}";
  PageBridge bridge(controller->executor());
  std::optional<PageReply> running, second;
  bridge.receiveText(first, true, [&](PageReply reply) { running = reply; });
  ASSERT_TRUE(runtime->runUntil([&] { return controller->importingFiles; }));
  EXPECT_EQ(controller->updateBlockers(),
            std::vector<std::string>{std::string(Controller::libraryWorkBlocker)});
  bridge.receiveText(first, true, [&](PageReply reply) { second = reply; });
  ASSERT_TRUE(runtime->runUntil([&] { return running && second; }));
  ASSERT_TRUE(second->value);
  EXPECT_EQ(second->value->json, "null");
  ASSERT_TRUE(running->value);
  EXPECT_EQ(json::parse(running->value->json)["added"], 2);
}

}  // namespace
}  // namespace brisek
