// The catalogue and duplicate sessions through the dispatcher: the per-disk index cache (one
// build per snapshot state, shared; failures remembered until the state changes; a publish
// during a build), "filesSearch" with its pages, branches and folder levels, and
// "duplicatesSearch" with its progress, pages, members, category filter and cancellation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "App/ControllerFixture.h"
#include "App/UtilityHold.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "Catalog/CatalogFixture.h"
#include "Volumes/SnapshotTestTree.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;
using test::ControllerTest;
using test::treeEntry;
using test::UtilityHold;

// These four texts are compared whole with the replies, so a change of wording in the program
// breaks the tests. As asserted below, this one answers an id that cannot be read, a disk without
// an index, an unknown duplicate mode and a group index past the end.
const std::string missingItemText = "Элемент больше не доступен.";
// Covers malformed input as well as paths that climb out: the tests expect it for "../x", for a
// number as `location` and for a string as `query`.
const std::string invalidPathText = "Путь выходит за пределы выбранного тома.";
const std::string invalidLibraryText = "Не удалось открыть библиотеку «Бризека».";
const std::string changedText =
    "Слепки или выдача изменились. Обновите список файлов и повторите действие.";

/// A snapshot whose root holds `names` as files of `bytes` each, and a folder "Many" with `many`
/// files.
Snapshot flatTree(const std::vector<std::string>& names, int many = 0, std::int64_t bytes = 10) {
  // Entries and child lists are set separately: `setEntry` stores an entry, and `setChildren`
  // names it under its parent. A name added here has to go into both.
  Snapshot snapshot(Date{2000}, treeEntry("", EntryKind::folder));
  std::vector<std::string> top;
  for (const std::string& name : names) {
    snapshot.setEntry(treeEntry(name, EntryKind::video, bytes));
    top.push_back(name);
  }
  if (many > 0) {
    snapshot.setEntry(treeEntry("Many", EntryKind::folder));
    top.push_back("Many");
    std::vector<std::string> children;
    for (int i = 0; i < many; ++i) {
      char name[32];
      // Zero padding keeps text order equal to number order: i = 7 gives "Many/f007.txt" of 1007
      // bytes. No two names or sizes repeat, so these files add no duplicate group.
      std::snprintf(name, sizeof name, "Many/f%03d.txt", i);
      snapshot.setEntry(treeEntry(name, EntryKind::file, 1000 + i));
      children.push_back(name);
    }
    snapshot.setChildren("Many", children);
  }
  // The root's list is set last, since "Many" joins `top` only when `many` is above zero.
  snapshot.setChildren("", top);
  snapshot.unreadablePaths = PathSet{};
  return snapshot;
}

/// Three registered disks: "one" mounted, with 300 files under "Many" and two films; "two" not
/// connected, with a film of the same name and size as one of disk one's and names with
/// diacritics; "three" with a damaged snapshot file.
class CatalogTest : public ControllerTest {
 protected:
  // All three folders are mounted so that they can be registered, and the controller's volume list
  // is then narrowed to the first. The tests count on these contents: 303 rows on disk one (two
  // films, the folder "Many" and its 300 files), 3 on disk two, and none that can be read on disk
  // three.
  CatalogTest() {
    store = openNewLibrary();
    MountedVolume first = mountFolder("aaaa-0001", "one");
    MountedVolume second = mountFolder("bbbb-0002", "two");
    MountedVolume third = mountFolder("cccc-0003", "three");
    store->update([&](Library& library) {
      one = library.registerVolume(first);
      two = library.registerVolume(second);
      three = library.registerVolume(third);
    });
    // Only disk one is connected.
    controller->volumes = {first};
    test::saveSnapshot(*store, one.id, flatTree({"Film.mkv", "Other.mkv"}, 300));
    test::saveSnapshot(*store, two.id, flatTree({"Film.mkv", "Ёжик в тумане.mkv", "Café.MKV"}));
    // Written past the snapshot helper on purpose: the text is not valid JSON, so loading disk
    // three fails and it is counted as "unreadable".
    std::ofstream(SnapshotStore::fileFor(three.id, store->snapshots())) << "{damaged";
  }

  static std::string search(const std::string& text, const std::string& extra = "") {
    // `text` is pasted in without escaping, so it must hold no quotes or backslashes. `extra`
    // lands outside the query object and needs its own leading comma, as in `,"retry":true`.
    return R"({"command":"filesSearch","query":{"text":")" + text + R"(","order":"path"})" + extra +
           "}";
  }
  /// Sends several requests at once and waits for all their replies, in request order.
  std::vector<PageReply> together(const std::vector<std::string>& bodies) {
    PageBridge bridge(controller->executor());
    std::vector<std::optional<PageReply>> replies(bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      // Each callback captures `i` by value and fills its own slot, so replies may arrive in any
      // order. The vector has its full size beforehand and is never resized, which keeps the
      // captured reference to its slots usable.
      bridge.receiveText(bodies[i], true, [&, i](PageReply reply) { replies[i] = reply; });
    }
    EXPECT_TRUE(runtime->runUntil([&] {
      for (const auto& reply : replies) {
        if (!reply) return false;
      }
      return true;
    }));
    std::vector<PageReply> done;
    // If the wait above has failed, a missing reply becomes an empty one, and the caller's check
    // of `value` fails instead of reading an empty optional.
    for (auto& reply : replies) done.push_back(reply.value_or(PageReply{}));
    return done;
  }
  std::string idOf(const json::Value& value) { return value["id"].get<std::string>(); }

  std::shared_ptr<LibraryStore> store;
  Disk one, two, three;
};

TEST_F(CatalogTest, SearchesEveryDiskAndPagesTheKeptResults) {
  // An empty text matches every row, folders included.
  json::Value first = value(search(""));
  EXPECT_EQ(test::keys(first),
            (std::vector<std::string>{"page", "roots", "snapshots", "unreadable"}));
  EXPECT_EQ(first["snapshots"], 2);
  EXPECT_EQ(first["unreadable"], 1);
  json::Value page = first["page"];
  EXPECT_EQ(page["offset"], 0);
  // 303 rows of disk one and 3 of disk two; the folder "Many" counts as a row too.
  EXPECT_EQ(page["total"], 306);
  EXPECT_EQ(page["rows"].size(), 150u);
  EXPECT_EQ(first["roots"].size(), 2u);
  std::string id = idOf(page);

  // Disk two is not connected and is searched all the same.
  json::Value films = value(search("film"))["page"];
  ASSERT_EQ(films["total"], 2);
  // Both films have the same path, so ordering by path alone cannot separate them; disk two's is
  // expected second.
  EXPECT_EQ(films["rows"][1]["diskID"], two.id.text());
  std::string filmsID = idOf(films);

  // Letter case and diacritics are folded.
  for (const char* text : {"ежик", "ЁЖИК", "cafe", "CAFÉ"}) {
    EXPECT_EQ(value(search(text))["page"]["total"], 1) << text;
  }
  // Older results fail; the current ones page, an offset beyond the end giving the last page.
  std::string current = idOf(value(search(""))["page"]);
  EXPECT_EQ(error(R"({"command":"filesPage","id":")" + filmsID + "\"}"), changedText);
  EXPECT_NE(id, current);
  // Pages hold 150 rows, so 306 rows start pages at 0, 150 and 300, and offset 1000 falls back to
  // 300 with the 6 rows left.
  json::Value last = value(R"({"command":"filesPage","offset":1000,"id":")" + current + "\"}");
  EXPECT_EQ(last["offset"], 300);
  EXPECT_EQ(last["rows"].size(), 6u);
  // This text is not an id at all and gets a different error from a well-formed id that is merely
  // outdated.
  EXPECT_EQ(error(R"({"command":"filesPage","id":"nope"})"), missingItemText);

  // The fragment ends with two braces: one closes `location`, the other the whole request.
  std::string location = R"(,"location":{"diskID":")" + one.id.text() + R"(","path":"Many"}})";
  json::Value branch = value(R"({"command":"filesBranch","id":")" + current + "\"" + location);
  EXPECT_EQ(branch["total"], 300);
  // A branch has its own page size, 120 rows, while `total` still gives all 300.
  EXPECT_EQ(branch["rows"].size(), 120u);
  json::Value level = value(R"({"command":"filesFolderLevel","id":")" + current +
                            R"(","location":{"diskID":")" + one.id.text() + R"(","path":""}})");
  // A folder level lists folders only: the root also holds two films, and just "Many" comes back.
  ASSERT_EQ(level.size(), 1u);
  EXPECT_EQ(level[0]["path"], "Many");
  EXPECT_EQ(error(R"({"command":"filesBranch","id":")" + current + R"(","location":{"diskID":")" +
                  one.id.text() + R"(","path":"../x"}})"),
            invalidPathText);
  EXPECT_EQ(error(R"({"command":"filesBranch","id":")" + current + R"(","location":[1]})").empty(),
            false);
  EXPECT_EQ(error(R"({"command":"filesBranch","id":")" + current + R"(","location":3})"),
            invalidPathText);
  // Disk three is registered, but its snapshot could not be read, so there is no index to take a
  // branch from.
  EXPECT_EQ(error(R"({"command":"filesBranch","id":")" + current + R"(","location":{"diskID":")" +
                  three.id.text() + R"(","path":""}})"),
            missingItemText);
}

TEST_F(CatalogTest, BadQueriesAndNoLibraryFail) {
  // A request without `query` must fail with an error that mentions the field "text"; the rest of
  // the wording is left open.
  EXPECT_NE(error(R"({"command":"filesSearch"})").find("text"), std::string::npos);
  EXPECT_EQ(error(R"({"command":"filesSearch","query":"x"})"), invalidPathText);
  EXPECT_FALSE(error(R"({"command":"filesSearch","query":{"text":"","order":"size?"}})").empty());
  // Running work is cancelled before the store is dropped. Both searches must then report the
  // absent library rather than an empty result.
  controller->cancelLibraryWork();
  controller->store.reset();
  EXPECT_EQ(error(search("")), invalidLibraryText);
  EXPECT_EQ(error(R"({"command":"duplicatesSearch","mode":"name"})"), invalidLibraryText);
}

// Both requests are sent before either is answered. The later one supersedes the earlier, which
// gets a successful "null" and not an error, and only the later result is kept in the controller.
TEST_F(CatalogTest, SearchesInARowShareOneBuildAndOnlyTheLastIsAnswered) {
  std::vector<PageReply> replies = together({search("film"), search("other")});
  ASSERT_TRUE(replies[0].value);
  EXPECT_EQ(replies[0].value->json, "null");
  ASSERT_TRUE(replies[1].value);
  json::Value second = json::parse(replies[1].value->json);
  EXPECT_EQ(second["page"]["total"], 1);
  EXPECT_EQ(controller->fileResults->id.text(), idOf(second["page"]));
  // One build per disk, the damaged one included; the next search builds nothing.
  EXPECT_EQ(controller->fileIndexBuilds, 3u);
  // Disk three is still reported as unreadable although the build count stays at 3: the failure
  // comes from memory, not from another attempt to load.
  EXPECT_EQ(value(search("film"))["unreadable"], 1);
  EXPECT_EQ(controller->fileIndexBuilds, 3u);
  EXPECT_TRUE(controller->fileIndexTasks.empty());

  // "retry" forgets the failure; a repaired file is indexed then.
  test::saveSnapshot(*store, three.id, flatTree({"Film.mkv"}));
  // Rewriting the file is not enough, as the remembered failure still stands for this disk.
  EXPECT_EQ(value(search("film"))["unreadable"], 1);
  json::Value retried = value(search("film", R"(,"retry":true)"));
  EXPECT_EQ(retried["unreadable"], 0);
  EXPECT_EQ(retried["page"]["total"], 3);
  // Only disk three is built again, taking the count from 3 to 4; the good indexes of the other
  // two are reused. The total of 3 above is one "Film.mkv" per disk.
  EXPECT_EQ(controller->fileIndexBuilds, 4u);
}

// The search must not be answered from an index whose snapshot was replaced while it was being
// built. No first snapshot has a name with "newer" in it, so a total of 1 can only come from the
// published one.
TEST_F(CatalogTest, ANewSnapshotPublishedDuringABuildReachesItsWaiters) {
  PageBridge bridge(controller->executor());
  std::optional<PageReply> reply;
  {
    UtilityHold hold(*runtime);  // the snapshot loads wait
    bridge.receiveText(search("newer"), true, [&](PageReply answer) { reply = answer; });
    // The publish has to wait until a build is registered; earlier, the search would simply start
    // with the new state and the case would not be tested.
    ASSERT_TRUE(runtime->runUntil([&] { return !controller->fileIndexTasks.empty(); }));
    test::saveSnapshot(*store, one.id, flatTree({"Newer.mkv"}));
    // A new revision changes the disk's snapshot key, which marks the build under way as outdated.
    // The hold ends with this block, before the wait for the reply, because the loads cannot run
    // until then.
    controller->snapshotRevision[one.id] = Uuid::random();
  }
  ASSERT_TRUE(runtime->runUntil([&] { return reply.has_value(); }));
  ASSERT_TRUE(reply->value);
  EXPECT_EQ(json::parse(reply->value->json)["page"]["total"], 1);
  // The cached index must carry the key that is current now, not the one its first build started
  // with.
  EXPECT_TRUE(controller->fileIndex.at(one.id).key == controller->snapshotKey(one.id));
  EXPECT_TRUE(controller->fileIndexTasks.empty());
}

// Opening a library has to drop the builds of the former one at once, while they are still held,
// and answer the waiting search with "null".
TEST_F(CatalogTest, AnotherLibraryCancelsTheSearchAndItsBuilds) {
  PageBridge bridge(controller->executor());
  std::optional<PageReply> reply;
  {
    UtilityHold hold(*runtime);
    bridge.receiveText(search(""), true, [&](PageReply answer) { reply = answer; });
    ASSERT_TRUE(runtime->runUntil([&] { return !controller->fileIndexTasks.empty(); }));
    openNewLibrary("Other");
    EXPECT_TRUE(controller->fileIndexTasks.empty());
  }
  ASSERT_TRUE(runtime->runUntil([&] { return reply.has_value(); }));
  ASSERT_TRUE(reply->value);
  EXPECT_EQ(reply->value->json, "null");
  // Lets the released work run out before the caches are checked, so that a late build writing
  // into the new library's state would be noticed.
  settle();
  EXPECT_TRUE(controller->fileIndex.empty());
  EXPECT_TRUE(controller->failedFileIndexes.empty());
  EXPECT_FALSE(controller->fileResults);
}

TEST_F(CatalogTest, DuplicatesByNameAndSizeWithProgressPagesAndMembers) {
  EXPECT_EQ(value(R"({"command":"duplicatesProgress"})"), json::Value());
  // An unknown mode is refused before any search starts.
  EXPECT_EQ(error(R"({"command":"duplicatesSearch","mode":"size"})"), missingItemText);
  PageBridge bridge(controller->executor());
  std::optional<PageReply> reply;
  {
    UtilityHold hold(*runtime);
    bridge.receiveText(R"({"command":"duplicatesSearch","mode":"name"})", true,
                       [&](PageReply answer) { reply = answer; });
    ASSERT_TRUE(runtime->runUntil([&] { return controller->duplicateProgress != nullptr; }));
    // All three disks count towards the total, the damaged one included, and none is processed
    // while the loads are held. The progress request itself is answered despite the hold.
    EXPECT_EQ(value(R"({"command":"duplicatesProgress"})"),
              json::parse(R"({"phase":"snapshots","processed":0,"total":3})"));
  }
  ASSERT_TRUE(runtime->runUntil([&] { return reply.has_value(); }));
  ASSERT_TRUE(reply->value);
  json::Value page = json::parse(reply->value->json);
  EXPECT_EQ(test::keys(page), (std::vector<std::string>{
                                  "id", "offset", "total", "matching", "categories", "totals",
                                  "checked", "unavailable", "snapshots", "unreadable", "groups"}));
  EXPECT_EQ(page["snapshots"], 2);
  EXPECT_EQ(page["unreadable"], 1);
  // Only "Film.mkv" occurs twice with the same name and size, 10 bytes on disks one and two.
  ASSERT_EQ(page["total"], 1);
  EXPECT_EQ(page["groups"][0]["index"], 0);
  EXPECT_EQ(page["groups"][0]["total"], 2);
  EXPECT_EQ(page["groups"][0]["items"][0]["name"], "Film.mkv");
  // Progress goes back to null once the search has ended.
  EXPECT_EQ(value(R"({"command":"duplicatesProgress"})"), json::Value());
  std::string id = idOf(page);

  std::string named = R"("id":")" + id + "\"";
  EXPECT_EQ(value(R"({"command":"duplicatesPage","offset":-5,"category":"video",)" + named +
                  "}")["matching"],
            1);
  json::Value none = value(R"({"command":"duplicatesPage","category":"audio",)" + named + "}");
  EXPECT_EQ(none["matching"], 0);
  EXPECT_EQ(none["groups"].size(), 0u);
  // Category counts describe the whole result and not the filtered part, so video is still listed
  // while the audio filter matches nothing.
  EXPECT_EQ(none["categories"], json::parse(R"([{"category":"video","count":1}])"));
  // An unknown category acts as no filter instead of failing or matching nothing.
  EXPECT_EQ(
      value(R"({"command":"duplicatesPage","category":"nonsense",)" + named + "}")["matching"], 1);
  // The group has two members, so offset 1 leaves one.
  EXPECT_EQ(value(R"({"command":"duplicatesMembers","group":0,"offset":1,)" + named + "}").size(),
            1u);
  EXPECT_EQ(error(R"({"command":"duplicatesMembers","group":1,)" + named + "}"), missingItemText);
  EXPECT_EQ(error(R"({"command":"duplicatesPage","id":")" + Uuid::random().text() + "\"}"),
            changedText);
  // Cancelling with no search running still succeeds and leaves the finished result available
  // under its id.
  EXPECT_EQ(value(R"({"command":"duplicatesCancel"})"), true);
  EXPECT_EQ(value(R"({"command":"duplicatesPage",)" + named + "}")["total"], 1);
}

// Neither a cancelled search nor one overtaken by a publish may replace the kept result, so the id
// from this first search has to work at the end.
TEST_F(CatalogTest, ACancelledOrStaleDuplicateSearchKeepsTheFormerResult) {
  json::Value first = value(R"({"command":"duplicatesSearch","mode":"name"})");
  std::string named = R"("id":")" + idOf(first) + "\"";
  PageBridge bridge(controller->executor());
  std::optional<PageReply> cancelled, stale;
  {
    UtilityHold hold(*runtime);
    // A new snapshot of a disk makes its index build again, behind the hold.
    controller->snapshotRevision[one.id] = Uuid::random();
    bridge.receiveText(R"({"command":"duplicatesSearch","mode":"name"})", true,
                       [&](PageReply answer) { cancelled = answer; });
    ASSERT_TRUE(runtime->runUntil([&] { return controller->duplicateProgress != nullptr; }));
    EXPECT_EQ(value(R"({"command":"duplicatesCancel"})"), true);
  }
  ASSERT_TRUE(runtime->runUntil([&] { return cancelled.has_value(); }));
  ASSERT_TRUE(cancelled->value);
  // A cancel by the user is answered with "null", while the overtaken search below ends in an
  // error.
  EXPECT_EQ(cancelled->value->json, "null");
  {
    UtilityHold hold(*runtime);
    // Disk two's index has to be built again, which keeps this search waiting at the hold until
    // disk three has changed too.
    controller->snapshotRevision[two.id] = Uuid::random();
    bridge.receiveText(R"({"command":"duplicatesSearch","mode":"name"})", true,
                       [&](PageReply answer) { stale = answer; });
    ASSERT_TRUE(runtime->runUntil([&] { return !controller->fileIndexTasks.empty(); }));
    // Published while the search runs: after the finder, the keys no longer match.
    controller->snapshotRevision[three.id] = Uuid::random();
  }
  ASSERT_TRUE(runtime->runUntil([&] { return stale.has_value(); }));
  EXPECT_EQ(stale->error.value_or(""), changedText);
  EXPECT_EQ(value(R"({"command":"duplicatesPage",)" + named + "}")["total"], 1);
}

// Calls the paging function directly on a hand-made report, as the fixture's disks yield only one
// group. The 59 shared names and "big.mkv" make 60 groups.
TEST_F(CatalogTest, DuplicatePagesClampTheirOffsetAndCutGroups) {
  // 60 groups by name and size: a file in the root of both disks each, and one name in 35
  // folders of disk one.
  auto file = [](std::string path, std::int64_t bytes, EntryKind kind = EntryKind::video) {
    return test::row(std::move(path), kind, bytes);
  };
  std::vector<FileCatalog::File> first, second;
  for (int g = 1; g < 60; ++g) {
    first.push_back(file("f" + std::to_string(g) + ".mkv", 100 + g));
    second.push_back(file("f" + std::to_string(g) + ".mkv", 100 + g));
  }
  for (int i = 0; i < 35; ++i) {
    // Each folder gets a row of its own ahead of the file inside it. Folder names are all
    // different, so they form no groups.
    first.push_back(file("m" + std::to_string(i), 7, EntryKind::folder));
    first.push_back(file("m" + std::to_string(i) + "/big.mkv", 7));
  }
  std::vector<FileCatalog::Source> sources{{one.id, "One", true, FileCatalog::Index(first)},
                                           {two.id, "Two", true, FileCatalog::Index(second)}};
  DuplicateResult result;
  result.id = Uuid::random();
  result.report =
      DuplicateFinder::find(DuplicateFinder::Mode::name, sources, {}, [](const auto&) {});
  ASSERT_EQ(result.report.groups.size(), 60u);

  struct Case {
    std::int64_t offset, expected;
    std::size_t groups;
  };
  // Pages hold 25 groups, so 60 split into 25, 25 and 10. Offset 100 falls back to the last page
  // at 50, and -5 becomes 0. Offset 30 is in range and kept as it is, not rounded to a page start,
  // giving groups 30 to 54.
  for (Case c : {Case{100, 50, 10}, Case{-5, 0, 25}, Case{30, 30, 25}}) {
    DuplicatePage page = Controller::duplicatePage(result, c.offset, false, std::nullopt);
    EXPECT_EQ(page.offset, c.expected) << c.offset;
    EXPECT_EQ(page.groups.size(), c.groups) << c.offset;
  }
  // The position of the large group depends on the finder's order, so it is looked up by its 35
  // members.
  std::size_t big = 0;
  while (result.report.groups[big].items().size() != 35) ++big;
  // Integer division gives the start of the page that holds the group: for `big` = 59 that is 50,
  // with the group in slot 9.
  DuplicatePage shown = Controller::duplicatePage(result, big / 25 * 25, false, std::nullopt);
  EXPECT_EQ(shown.groups[big % 25].total, 35);
  // A page shows at most 20 members of a group, while `total` keeps the full 35.
  EXPECT_EQ(shown.groups[big % 25].items.size(), 20u);
  result.report.groups.erase(result.report.groups.begin() + 25, result.report.groups.end());
  // With exactly 25 groups left, offset 25 would be an empty second page; the last page that has
  // groups starts at 0.
  EXPECT_EQ(Controller::duplicatePage(result, 25, false, std::nullopt).offset, 0);
  // The report is made anew because the erase may have removed the group at `big`. The result
  // keeps its id.
  result.report =
      DuplicateFinder::find(DuplicateFinder::Mode::name, sources, {}, [](const auto&) {});
  // Placed straight into the controller, so that the members command can be asked for this id
  // without running a search.
  controller->duplicateResult = std::make_shared<const DuplicateResult>(result);
  std::string named = R"("id":")" + result.id.text() + "\"";
  // Members are not cut to 20, and an offset past the end gives an empty list, unlike pages, which
  // fall back to the last one. Of 35 members, offset 20 leaves 15, 500 leaves none, and -3 counts
  // as 0 and gives all 35.
  for (auto [offset, size] : {std::pair{20, 15u}, std::pair{500, 0u}, std::pair{-3, 35u}}) {
    json::Value members = value(R"({"command":"duplicatesMembers","group":)" + std::to_string(big) +
                                R"(,"offset":)" + std::to_string(offset) + "," + named + "}");
    EXPECT_EQ(members.size(), std::min<std::size_t>(size, 40)) << offset;
  }
}

}  // namespace
}  // namespace brisek
