// The card edits ("saveNote", "rateMedia", "markMediaFile", "deleteMedia"), merging cards
// ("mergeMedia") and the live file pages of sources ("filePage") through the dispatcher.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "App/CardWorkflowsFixture.h"
#include "App/UtilityHold.h"
#include "BrisekCore/Catalog/FileCatalogResults.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;
using namespace test;

// These tests send page requests as JSON text and check the reply, the stored library and the
// scripts run on the page. They share two folder cards and one card on a single file, all on one
// disk. The files have chosen sizes because "markMediaFile" names a file by path and size, so a
// request for "Lessons/02.txt" has to say 200 bytes.
class CardEditTest : public CardTest {
 protected:
  CardEditTest() {
    writeFile("Lessons/01.txt", 100);
    writeFile("Lessons/02.txt", 200);
    writeFile("Lessons/03.mkv", 300);
    writeFile("More/03.txt", 300);
    writeFile("single.txt", 40);
    // makeCard captures the item's snapshot at the moment of the call, so the files above have to
    // be written first. A file added to "Lessons" after this line would be on the disk but not in
    // the card's stored snapshot.
    lessons = makeCard("Lessons", "Уроки");
    more = makeCard("More", "Ещё");
    single = makeCard("single.txt", "Файл");
  }
  /// A request on a card; `rest` holds the further arguments, each after a comma.
  std::string body(const std::string& command, const Uuid& id, std::string rest = "") {
    // Callers may close `rest` with the request's own brace so that it reads as finished JSON, or
    // leave it open. One trailing brace is dropped and one is added, so `,"rating":4}` and
    // `,"rating":4` give the same request. A `rest` that ends in a nested object must therefore
    // carry the outer brace too, or the object loses its own.
    if (rest.ends_with("}")) rest.pop_back();
    return R"({"command":")" + command + R"(","id":)" + quoted(id) + rest + "}";
  }

  // These are copies from the time the cards were made. Their ids stay useful, but the current
  // state has to be read through card(id).
  Media lessons, more, single;
};

// An outcome of one request: its value's JSON text, or its error text.
std::string outcome(const PageReply& reply) {
  // An error wins over a value, and a reply with neither gives an empty string, so a table of
  // cases can compare successes and failures alike. Values are compared as JSON text, which tells
  // 7 from 7.0.
  return reply.error ? *reply.error : reply.value ? reply.value->json : "";
}

TEST_F(CardEditTest, SaveNoteAddsAndChangesNotesAndIgnoresAnEmptyText) {
  // Blank text stops before anything is looked at, even the card.
  std::string unknown = R"({"command":"saveNote","id":")" + Uuid::random().text() + R"(")";
  // In a raw string the backslashes reach the JSON parser, so the decoded text is a space, a
  // newline, a tab and a space. `unknown` is left without its closing brace so that each use can
  // add its own arguments.
  EXPECT_EQ(value(unknown + R"(,"text":" \n\t "})"), true);
  EXPECT_TRUE(page->scripts.empty());
  EXPECT_EQ(error(unknown + R"(,"text":"x"})"), missingItemText);
  EXPECT_EQ(error(R"({"command":"saveNote","id":"nope","text":"x"})"), missingItemText);

  EXPECT_EQ(value(body("saveNote", lessons.id, R"(,"text":"  первая  "})")), true);
  ASSERT_EQ(card(lessons.id).notes.size(), 1u);
  // A copy, because the edit below changes this note in the library and the old id and date are
  // still needed for comparison.
  Note first = card(lessons.id).notes[0];
  EXPECT_EQ(first.text, "первая");
  EXPECT_EQ(first.date, machine->clock);
  // Exactly one script has run so far: the blank text and the two refused requests above sent
  // none.
  EXPECT_EQ(page->scripts, std::vector<std::string>{"window.brisekDidChange?.()"});

  // A known note id changes the text only; an unknown one adds a note.
  machine->clock = Date::fromUnixSeconds(1'800'000'000);
  // The clock has moved since the first note was saved, so the checks below can tell a date that
  // was kept from one that was written again.
  EXPECT_EQ(
      value(body("saveNote", lessons.id, R"(,"text":"правка","note":)" + quoted(first.id) + "}")),
      true);
  EXPECT_EQ(value(body("saveNote", lessons.id,
                       R"(,"text":"вторая","note":)" + quoted(Uuid::random()) + "}")),
            true);
  const std::vector<Note>& notes = card(lessons.id).notes;
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].id, first.id);
  EXPECT_EQ(notes[0].date, first.date);
  EXPECT_EQ(notes[0].text, "правка");
  EXPECT_EQ(notes[1].text, "вторая");
  EXPECT_EQ(notes[1].date, machine->clock);
  // The note is in "library.json", not only in memory.
  EXPECT_EQ(LibraryStore::open(store->folder())->library().findMedia(lessons.id)->notes.size(), 2u);
}

TEST_F(CardEditTest, RateMediaReadsAnIntegerOrNull) {
  std::string unknown = R"({"command":"rateMedia","id":")" + Uuid::random().text() + R"(")";
  struct Case {
    std::string rest;
    std::string outcome;
  };
  // A missing rating is refused while an explicit null clears it, so the two must not be treated
  // alike. A number counts as an integer by its value, not its spelling: 7.0 is stored as 7, while
  // 7.5 and 1e300 are refused.
  const std::vector<Case> cases = {
      {R"(,"rating":7)", "7"},
      {R"(,"rating":7.0)", "7"},
      {R"(,"rating":null)", "null"},
      {R"(,"rating":10)", "10"},
      {R"(,"rating":0)", invalidRatingText},
      {R"(,"rating":11)", invalidRatingText},
      {"", invalidRatingText},
      {R"(,"rating":"7")", invalidRatingText},
      {R"(,"rating":7.5)", invalidRatingText},
      {R"(,"rating":1e300)", invalidRatingText},
      {R"(,"rating":true)", invalidRatingText},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(request(body("rateMedia", lessons.id, c.rest + "}"))), c.outcome) << c.rest;
  }
  // The rating is read before the card is looked for.
  EXPECT_EQ(error(unknown + "}"), invalidRatingText);
  // With a valid rating the request gets as far as looking for the card, so the error changes from
  // the rating's to the missing card's.
  EXPECT_EQ(error(unknown + R"(,"rating":5})"), missingItemText);

  // The card gets a known rating first, so that the refused -1 below has something it could have
  // overwritten.
  EXPECT_EQ(value(body("rateMedia", lessons.id, R"(,"rating":4})")), 4);
  EXPECT_EQ(card(lessons.id).rating, 4);
  // A refused rating leaves the card as it was.
  EXPECT_EQ(error(body("rateMedia", lessons.id, R"(,"rating":-1})")), invalidRatingText);
  EXPECT_EQ(card(lessons.id).rating, 4);
  EXPECT_EQ(value(body("rateMedia", lessons.id, R"(,"rating":null})")), nullptr);
  EXPECT_FALSE(card(lessons.id).rating);
}

TEST_F(CardEditTest, MarkMediaFileChecksItsArgumentsInOrder) {
  struct Case {
    std::string rest;
    std::string outcome;
  };
  const std::string other = quoted(Uuid::random());
  // Each row breaks a rule while the ones checked earlier hold, or breaks two to show which wins.
  // "../x" without "watched" is a path error, so the path's form is checked first.
  // "Elsewhere/01.txt" without a size is a missing item, but with "bytes":1 it is a path error, so
  // the size is read before the path is compared with the source.
  const std::vector<Case> cases = {
      // "path" comes before "watched" and "bytes".
      {R"(,"watched":true,"bytes":1)", invalidPathText},
      {R"(,"path":"../x","bytes":1)", invalidPathText},
      {R"(,"path":"Lessons/01.txt","bytes":1)", missingItemText},
      {R"(,"path":"Lessons/01.txt","watched":"yes","bytes":1)", missingItemText},
      // A missing or inexact size is no size at all, not a path error.
      {R"(,"path":"Elsewhere/01.txt","watched":true)", missingItemText},
      {R"(,"path":"Lessons/01.txt","watched":true,"bytes":1e300)", missingItemText},
      {R"(,"path":"Lessons/01.txt","watched":true,"bytes":7.5)", missingItemText},
      {R"(,"path":"Lessons/01.txt","watched":true,"bytes":"100")", missingItemText},
      {R"(,"path":"Lessons/01.txt","watched":true,"bytes":100,"source":)" + other, missingItemText},
      {R"(,"path":"Lessons/01.txt","watched":true,"bytes":-1)", invalidPathText},
      {R"(,"path":"Elsewhere/01.txt","watched":true,"bytes":1)", invalidPathText},
      {R"(,"path":"Lessons","watched":true,"bytes":1)", invalidPathText},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(request(body("markMediaFile", lessons.id, c.rest + "}"))), c.outcome)
        << c.rest;
  }
  // No list and an empty list both mean that nothing is watched, so either is accepted here and
  // after the mark is taken back below.
  EXPECT_FALSE(card(lessons.id).watchedPaths && !card(lessons.id).watchedPaths->empty());
  EXPECT_TRUE(page->scripts.empty());

  // The card's own id names its first source. The second request leaves "source" out and still
  // reaches the same file; the reply is the new watched state, hence false there.
  EXPECT_EQ(value(body("markMediaFile", lessons.id,
                       R"(,"path":"Lessons/02.txt","watched":true,"bytes":200,"source":)" +
                           quoted(lessons.id) + "}")),
            true);
  EXPECT_EQ(card(lessons.id).watchedPaths, std::vector<std::string>{"Lessons/02.txt"});
  EXPECT_EQ(value(body("markMediaFile", lessons.id,
                       R"(,"path":"Lessons/02.txt","watched":false,"bytes":200})")),
            false);
  EXPECT_TRUE(!card(lessons.id).watchedPaths || card(lessons.id).watchedPaths->empty());
  EXPECT_EQ(page->scripts.size(), 2u);
}

TEST_F(CardEditTest, DeleteMediaDiscardsEverySourcesSnapshotAndCacheEntry) {
  // A second source, from the disk's stored snapshot, and both sources' snapshots cached.
  writeFile("Extra/04.txt");
  // The new source is cut out of the disk's stored snapshot, not read from the folder, so the
  // whole volume is captured after "Extra/04.txt" is written.
  saveSnapshot(*store, disk.id, SnapshotReader::capture(volume, "", nullptr));
  EXPECT_EQ(value(body("addSnapshotSource", lessons.id,
                       R"(,"disk":)" + quoted(disk.id) + R"(,"path":"Extra"})")),
            true);
  std::vector<MediaSource> sources = card(lessons.id).sources();
  ASSERT_EQ(sources.size(), 2u);
  // Each source gets a revision and a loaded cache entry, and both are asserted, so that their
  // absence after the deletion proves that they were removed.
  for (const MediaSource& source : sources) {
    controller->snapshotRevision[source.id] = Uuid::random();
    Task<SharedSnapshot> load = controller->snapshot(source.id);
    ASSERT_TRUE(runtime->runUntil([&] { return load.isDone(); }));
    ASSERT_TRUE(load.result());
    ASSERT_TRUE(controller->snapshotCache.ready(controller->snapshotKey(source.id)));
  }
  // The keys are taken before the deletion because a key depends on the source's revision, which
  // the deletion erases. A key built afterwards would be a different one, and its absence from the
  // cache would prove nothing.
  std::vector<Controller::SnapshotKey> keys;
  for (const MediaSource& source : sources) keys.push_back(controller->snapshotKey(source.id));
  page->scripts.clear();

  EXPECT_EQ(value(body("deleteMedia", lessons.id)), true);
  EXPECT_FALSE(store->library().findMedia(lessons.id));
  for (std::size_t i = 0; i < sources.size(); ++i) {
    EXPECT_FALSE(SnapshotStore::exists(sources[i].snapshotID, store->snapshots()));
    EXPECT_FALSE(controller->snapshotRevision.contains(sources[i].id));
    EXPECT_FALSE(controller->snapshotCache.ready(keys[i]));
  }
  // The disk's snapshot and the other cards' stay.
  EXPECT_TRUE(SnapshotStore::exists(disk.id, store->snapshots()));
  EXPECT_TRUE(SnapshotStore::exists(more.id, store->snapshots()));
  EXPECT_EQ(page->scripts, std::vector<std::string>{"window.brisekDidChange?.()"});
  EXPECT_EQ(error(body("deleteMedia", lessons.id)), missingItemText);
  EXPECT_EQ(error(R"({"command":"deleteMedia"})"), missingItemText);
}

TEST_F(ControllerTest, CardCommandsWithoutALibrary) {
  std::string id = "\"" + Uuid::random().text() + "\"";
  // Each entry begins with the command's name as a JSON string and goes on with its arguments, so
  // the loop can put `"command":` in front: the second becomes
  // {"id":"…","command":"rateMedia","rating":3}.
  const std::vector<std::string> commands = {
      R"("saveNote","text":"x")",
      R"("rateMedia","rating":3)",
      R"("markMediaFile","path":"a","watched":true,"bytes":1)",
      R"("deleteMedia")",
      R"("mergeMedia","other":")" + Uuid::random().text() + "\"",
      R"("filePage","path":"")",
      R"("relinkMedia")",
      R"("addMediaSource")",
      R"("sourceSnapshotDisks")",
      R"("addSnapshotSource","path":"a","disk":)" + id};
  for (const std::string& rest : commands) {
    EXPECT_EQ(error(R"({"id":)" + id + R"(,"command":)" + rest + "}"), invalidLibraryText) << rest;
  }
}

// ---- Merging
// --------------------------------------------------------------------------------------

TEST_F(CardEditTest, MergeCarriesWatchedFilesAndDropsTheCatalogueResults) {
  EXPECT_EQ(value(body("markMediaFile", lessons.id,
                       R"(,"path":"Lessons/03.mkv","watched":true,"bytes":300})")),
            true);
  EXPECT_EQ(value(body("rateMedia", lessons.id, R"(,"rating":3})")), 3);
  // The two ratings differ so that the merged card shows whose was kept: 3 is the first card's, 9
  // the other's.
  EXPECT_EQ(value(body("rateMedia", more.id, R"(,"rating":9})")), 9);
  // Empty results are enough here: the pointer is set before the merge, so finding it null
  // afterwards shows that the merge dropped them.
  controller->fileResults = std::make_shared<const FileCatalog::Results>();
  page->scripts.clear();
  // "rating" as a string is no Boolean: the other card's rating is not taken.
  EXPECT_EQ(value(body("mergeMedia", lessons.id,
                       R"(,"other":" )" + more.id.text() + R"( ","rating":"true"})")),
            true);
  EXPECT_FALSE(store->library().findMedia(more.id));
  const Media& merged = card(lessons.id);
  ASSERT_EQ(merged.sources().size(), 2u);
  EXPECT_EQ(merged.sources()[1].path, "More");
  EXPECT_EQ(merged.rating, 3);
  // With a second source the watched video lives on as a lesson, read from the first source's
  // stored snapshot.
  ASSERT_TRUE(merged.watchedLessons);
  ASSERT_EQ(merged.watchedLessons->size(), 1u);
  EXPECT_EQ(merged.watchedLessons->front().bytes, 300);
  EXPECT_FALSE(controller->fileResults);
  EXPECT_EQ(page->scripts, std::vector<std::string>{"window.brisekDidChange?.()"});
}

TEST_F(CardEditTest, MergeRefusesBadCards) {
  EXPECT_EQ(error(body("mergeMedia", lessons.id, R"(,"other":)" + quoted(lessons.id) + "}")),
            missingItemText);
  EXPECT_EQ(error(body("mergeMedia", lessons.id)), missingItemText);
  EXPECT_EQ(error(body("mergeMedia", lessons.id, R"(,"other":"x"})")), missingItemText);
  EXPECT_EQ(error(body("mergeMedia", lessons.id, R"(,"other":)" + quoted(Uuid::random()) + "}")),
            missingItemText);
  // A folder card and a file card do not merge, though both exist; the cases above fail earlier
  // because the other card is the same one, absent, malformed or unknown.
  EXPECT_EQ(error(body("mergeMedia", lessons.id, R"(,"other":)" + quoted(single.id) + "}")),
            kindMismatchText);
  EXPECT_EQ(store->library().media.size(), 3u);
  // The counter must fall back to zero on refusals too, or the controller would go on reporting a
  // library write that has ended.
  EXPECT_EQ(controller->libraryWritesInProgress, 0);
}

TEST_F(CardEditTest, MergeFailsWhenASourceChangesWhileSnapshotsLoad) {
  EXPECT_EQ(value(body("markMediaFile", lessons.id,
                       R"(,"path":"Lessons/01.txt","watched":true,"bytes":100})")),
            true);
  std::string merge = body("mergeMedia", lessons.id, R"(,"other":)" + quoted(more.id) + "}");
  // Declared outside the block because the callback writes to it after the hold has ended, when
  // the block's own variables are gone.
  std::optional<PageReply> reply;
  {
    UtilityHold hold(*runtime);
    PageBridge bridge(controller->executor());
    bridge.receiveText(merge, true, [&](PageReply answer) { reply = std::move(answer); });
    // The counter shows that the merge has begun, while the hold keeps its snapshot loads from
    // finishing. The library is changed in that gap, and leaving the block lets the loads go on.
    ASSERT_TRUE(runtime->runUntil([&] { return controller->libraryWritesInProgress == 1; }));
    // A reconciliation finds the other card's folder gone meanwhile.
    store->update([&](Library& library) { library.findMedia(more.id)->sourceMissing = true; });
  }
  ASSERT_TRUE(runtime->runUntil([&] { return reply.has_value(); }));
  EXPECT_EQ(reply->error, changedText);
  EXPECT_EQ(controller->libraryWritesInProgress, 0);
  EXPECT_TRUE(store->library().findMedia(more.id));
  // Asked again, it merges.
  EXPECT_EQ(value(merge), true);
  // The other card is still marked missing at this point, so it was the change during the merge
  // that stopped the first attempt, not the mark itself.
  EXPECT_FALSE(store->library().findMedia(more.id));
}

// ---- Live file pages
// ------------------------------------------------------------------------------

class FilePageTest : public CardEditTest {
 protected:
  FilePageTest() {
    // The numbers from 1000 to 1449 have equal length, so sorting by name is also sorting by
    // number and "1000.txt" comes first.
    for (int i = 0; i < 450; ++i) writeFile("Big/" + std::to_string(1000 + i) + ".txt");
    big = makeCard("Big", "Большая");
  }
  Media big;
};

TEST_F(FilePageTest, PagesAFolderAndAnswersOneRowForAFile) {
  // A page holds at most 200 rows, so 450 files come as 200, 200 and 50. On the last page the next
  // offset equals the total, 400 + 50 = 450, and is not null.
  for (auto [offset, rows, next] : {std::tuple{0, 200, 200}, {200, 200, 400}, {400, 50, 450}}) {
    json::Value got = value(
        body("filePage", big.id, R"(,"path":"Big","offset":)" + std::to_string(offset) + "}"));
    ASSERT_EQ(got["rows"].size(), std::size_t(rows)) << offset;
    EXPECT_EQ(got["total"], 450);
    EXPECT_EQ(got["nextOffset"], next);
  }
  json::Value first = value(body("filePage", big.id, R"(,"path":"Big"})"));
  EXPECT_EQ(first["rows"][0]["path"], "Big/1000.txt");

  // The offset of 70 lies past the only row, yet the row is returned: a source that is a single
  // file ignores the offset.
  json::Value file = value(body("filePage", single.id, R"(,"path":"single.txt","offset":70})"));
  ASSERT_EQ(file["rows"].size(), 1u);
  EXPECT_EQ(file["rows"][0]["path"], "single.txt");
  EXPECT_EQ(file["total"], 1);
  EXPECT_EQ(file["nextOffset"], 1);
  EXPECT_TRUE(page->scripts.empty());
}

TEST_F(FilePageTest, AnswersNullWhenTheSourceCannotBeReadLive) {
  // Outside the source, while the volume is there: an error.
  EXPECT_EQ(error(body("filePage", big.id, R"(,"path":"Lessons"})")), invalidPathText);
  EXPECT_EQ(error(body("filePage", big.id)), invalidPathText);
  // The source exists but belongs to another card, so it is looked for among this card's sources
  // only.
  EXPECT_EQ(error(body("filePage", big.id, R"(,"source":)" + quoted(more.id) + "}")),
            missingItemText);
  // A file source whose file became a folder: the reader's error.
  fs::remove(onDisk("single.txt"));
  fs::create_directory(onDisk("single.txt"));
  EXPECT_EQ(error(body("filePage", single.id, R"(,"path":"single.txt"})")), invalidPathText);

  // Unmounted: null before the path is read.
  controller->volumes.clear();
  EXPECT_EQ(value(body("filePage", big.id, R"(,"path":"../bad"})")), nullptr);
  // The volume is put back so that the null below can come only from the missing mark.
  controller->volumes = {volume};
  // Marked missing: null, likewise.
  store->update([&](Library& library) { library.findMedia(big.id)->sourceMissing = true; });
  EXPECT_EQ(value(body("filePage", big.id, R"(,"path":"../bad"})")), nullptr);
}

TEST_F(FilePageTest, DropsAListingWhoseVolumeWasRemounted) {
  json::Value request = json::parse(R"({"path":"Big"})");
  request["id"] = big.id.text();
  // The command is started directly and its task kept, so that the mount can change between the
  // start of the listing and its end. Sending it through value() would wait for the reply.
  Task<PageValue> listing = controller->execute("filePage", request);
  // The same folder mounted again is another mount: what was read may be another disk's.
  volumes->unmount("aaaa-0001");
  // The volume id and the folder are the same as before, so comparing either would not reveal the
  // change; the listing has to be tied to the mount itself.
  controller->volumes = {mountFolder("aaaa-0001", "disk")};
  ASSERT_TRUE(runtime->runUntil([&] { return listing.isDone(); }));
  EXPECT_EQ(listing.result().json, "null");

  Task<PageValue> again = controller->execute("filePage", request);
  // Setting a library ends the listing even when it is the same store, and the answer is null, not
  // an error.
  controller->setLibrary(store);
  ASSERT_TRUE(runtime->runUntil([&] { return again.isDone(); }));
  EXPECT_EQ(again.result().json, "null");
}

}  // namespace
}  // namespace brisek
