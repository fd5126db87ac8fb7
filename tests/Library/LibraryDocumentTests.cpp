/*
 * Checks the library as a document: registering disks, saving, updating and importing cards, and
 * its JSON form. Cards refer to disks by id, and a place is a disk together with a path, whether
 * it belongs to a card's primary source or to a further one. Saving and importing check their
 * input before they change the library, so the tests encode it beforehand and compare the text
 * after a refused call. Importing differs from saving in that it skips places already taken and
 * can register the disk itself.
 */
#include <gtest/gtest.h>

#include "BrisekCore/Library/Library.h"

namespace brisek {
namespace {

// Carries the facts about a volume in the shape that registerVolume and the Disk constructor
// accept, so no real volume is needed.
struct Volume {
  Volume(std::string identity, std::string name, bool internalDisk = false,
         std::optional<std::int64_t> capacity = std::nullopt)
      : identity(std::move(identity)), name(std::move(name)), internalDisk(internalDisk),
        capacity(capacity) {}
  std::string identity;
  std::string name;
  bool internalDisk;
  std::optional<std::int64_t> capacity;
};

Media card(const Disk& disk, std::string path, std::string title = "Title",
           Topic topic = Topic(), std::optional<EntryKind> kind = std::nullopt) {
  return Media(disk.id, std::move(path), std::move(title), "", std::move(topic), "", std::nullopt,
               MediaStats{}, kind);
}

// Meant for operations that must fail. If none of the expected errors comes, ADD_FAILURE records
// that and the test runs on; scanFailed is returned only to have a value, and no test here expects
// it.
BrisekError::Code codeOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const BrisekError& error) {
    return error.code();
  }
  ADD_FAILURE() << "no BrisekError";
  return BrisekError::Code::scanFailed;
}

// Every test gets its own library with one registered disk. `disk` is a copy, used for its id and
// not to change the library.
class LibraryDocument : public ::testing::Test {
 protected:
  LibraryDocument() {
    library.name = "Films";
    disk = library.registerVolume(Volume{"vol-a", "A"});
  }
  Library library;
  Disk disk;
};

TEST_F(LibraryDocument, RegisteringAKnownVolumeReturnsTheStoredDisk) {
  // The volume is recognised by its identity, so the stored disk comes back and the new name is
  // not taken over.
  Disk again = library.registerVolume(Volume{"vol-a", "Renamed", true, 5});
  EXPECT_EQ(again.id, disk.id);
  EXPECT_EQ(again.name, "A");
  ASSERT_EQ(library.disks.size(), 1u);

  Disk b = library.registerVolume(Volume{"vol-b", "B"});
  Disk c = library.registerVolume(Volume{"vol-c", "C"});
  ASSERT_EQ(library.disks.size(), 3u);
  EXPECT_EQ(library.disks[1].id, b.id);
  EXPECT_EQ(library.disks[2].id, c.id);
}

TEST_F(LibraryDocument, SaveAppendsReplacesAndListsTopics) {
  Media first = card(disk, "Films/A", "A", Topic("Кино", "Драма"));
  library.save(first);
  library.save(card(disk, "Films/B", "B", Topic("Кино", "Драма")));
  // A blank topic is not listed, and A and B share theirs, so three cards leave one topic.
  library.save(card(disk, "Films/C", "C", Topic("", "")));
  ASSERT_EQ(library.media.size(), 3u);
  ASSERT_EQ(library.topics.size(), 1u);
  EXPECT_EQ(library.topics[0], Topic("Кино", "Драма"));

  first.title = "A2";
  first.topic = Topic("Книги", "");
  // `first` still has the id of the stored card, so it replaces that card in place. Its old topic
  // stays listed beside the new one; B still uses it.
  library.save(first);
  EXPECT_EQ(library.media.size(), 3u);
  EXPECT_EQ(library.media[0].title, "A2");
  EXPECT_EQ(library.topics.size(), 2u);
}

TEST_F(LibraryDocument, SaveChecksInOrderAndChangesNothingOnFailure) {
  Media stored = card(disk, "Films/A");
  MediaSource extra;
  extra.id = Uuid::random();
  extra.diskID = disk.id;
  extra.path = "Copies/A";
  extra.snapshotID = extra.id;
  stored.additionalSources = std::vector<MediaSource>{extra};
  library.save(stored);
  std::string before = json::encodeText(library);

  // This card has two faults, and the blank title must be reported before the unknown disk.
  Media blankAndUnknownDisk = card(disk, "x");
  blankAndUnknownDisk.title = " \n";
  blankAndUnknownDisk.diskID = Uuid::random();
  EXPECT_EQ(codeOf([&] { library.save(blankAndUnknownDisk); }), BrisekError::Code::missingTitle);

  Media badRating = card(disk, "x");
  badRating.rating = 11;
  EXPECT_EQ(codeOf([&] { library.save(badRating); }), BrisekError::Code::invalidRating);

  // The path is taken on `disk` but not on this unknown disk, so the error is missingItem and not
  // duplicateMedia.
  Media unknownDisk = card(disk, "Films/A");
  unknownDisk.diskID = Uuid::random();
  EXPECT_EQ(codeOf([&] { library.save(unknownDisk); }), BrisekError::Code::missingItem);

  // A newly built card has its own id and counts as new. "Copies/A" is taken only by a further
  // source, which blocks it just as a primary path does.
  EXPECT_EQ(codeOf([&] { library.save(card(disk, "Films/A")); }), BrisekError::Code::duplicateMedia);
  EXPECT_EQ(codeOf([&] { library.save(card(disk, "Copies/A")); }), BrisekError::Code::duplicateMedia);
  EXPECT_EQ(json::encodeText(library), before);

  // A replaced card may collide: the duplicate rule is for new cards only.
  Media other = card(disk, "Films/B");
  library.save(other);
  other.path = "Films/A";
  EXPECT_NO_THROW(library.save(other));
  // The same path on another disk is another place.
  Disk second = library.registerVolume(Volume{"vol-b", "B"});
  EXPECT_NO_THROW(library.save(card(second, "Copies/A")));
}

TEST_F(LibraryDocument, UpdateMediaRunsTheChangeOnACopy) {
  Media stored = card(disk, "Films/A");
  library.save(stored);
  bool called = false;
  // An unknown id has to be refused before the callback runs.
  EXPECT_EQ(codeOf([&] { library.updateMedia(Uuid::random(), [&](Media&) { called = true; }); }),
            BrisekError::Code::missingItem);
  EXPECT_FALSE(called);

  // The callback's return value is passed on to the caller.
  int result = library.updateMedia(stored.id, [](Media& media) {
    media.rating = 7;
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(library.media[0].rating, 7);

  std::string before = json::encodeText(library);
  // The changed copy goes through the checks before it is stored: the callback itself succeeds,
  // and the rating 0 is refused afterwards.
  EXPECT_EQ(codeOf([&] { library.updateMedia(stored.id, [](Media& media) { media.rating = 0; }); }),
            BrisekError::Code::invalidRating);
  EXPECT_THROW(library.updateMedia(stored.id,
                                   [](Media& media) {
                                     // The title changes before the throw, so the comparison below
                                     // shows that the stored card was not touched.
                                     media.title = "changed";
                                     throw std::runtime_error("no");
                                   }),
               std::runtime_error);
  EXPECT_EQ(json::encodeText(library), before);
}

TEST_F(LibraryDocument, ImportSkipsTakenPathsAndRegistersTheDiskOnlyWhenUsed) {
  Disk fresh(Volume{"vol-new", "New"});
  // The second card repeats the path of the first, so it is skipped within the same batch. That
  // makes the result 2, and its topic is not listed either, which leaves one topic.
  auto batch = std::vector<Media>{card(fresh, "a", "A", Topic("R", "1")),
                                  card(fresh, "a", "A again", Topic("R", "2")),
                                  card(fresh, "b", "B", Topic("R", "1"))};
  EXPECT_EQ(library.importMedia(batch, fresh), 2);
  ASSERT_EQ(library.media.size(), 2u);
  EXPECT_EQ(library.media[0].title, "A");
  EXPECT_EQ(library.media[1].path, "b");
  ASSERT_EQ(library.disks.size(), 2u);
  EXPECT_EQ(library.disks[1].id, fresh.id);
  EXPECT_EQ(library.topics.size(), 1u);

  // Every path taken: nothing changes, and an unknown disk is not registered.
  Library other;
  // `other` already holds both cards and their disk, so each path of the batch is taken.
  other.media = library.media;
  other.disks = {library.disks[1]};
  EXPECT_EQ(other.importMedia({card(fresh, "a"), card(fresh, "b")}, fresh), 0);
  Disk unused(Volume{"vol-unused", "U"});
  Library empty;
  EXPECT_EQ(empty.importMedia({}, unused), 0);
  EXPECT_TRUE(empty.disks.empty());
}

TEST_F(LibraryDocument, ImportChecksEveryCardBeforeAddingAny) {
  Disk impostor(Volume{"vol-a", "A"});  // the registered volume under another id
  // Accepting this would give one volume two disk ids.
  EXPECT_EQ(codeOf([&] { library.importMedia({card(impostor, "x")}, impostor); }),
            BrisekError::Code::duplicateMedia);

  Media blank = card(disk, "c");
  blank.title = "\t";
  Media rated = card(disk, "d");
  rated.rating = 0;
  Media onOtherDisk = card(disk, "e");
  // The card names another disk than the one passed to the import. That gives invalidPath here,
  // whereas save reports an unknown disk as missingItem.
  onOtherDisk.diskID = Uuid::random();
  struct Case {
    Media bad;
    BrisekError::Code code;
  };
  const Case cases[] = {
      {blank, BrisekError::Code::missingTitle},
      {rated, BrisekError::Code::invalidRating},
      {onOtherDisk, BrisekError::Code::invalidPath},
      {card(disk, "", "Root"), BrisekError::Code::invalidPath},
      {card(disk, "l", "Link", Topic(), EntryKind::link), BrisekError::Code::invalidPath},
      {card(disk, "o", "Other", Topic(), EntryKind::other), BrisekError::Code::invalidPath},
  };
  std::string before = json::encodeText(library);
  for (const Case& c : cases) {
    // The bad card comes last, so cards added one by one as they are checked would leave "a" and
    // "b" behind.
    std::vector<Media> batch{card(disk, "a"), card(disk, "b"), c.bad};
    EXPECT_EQ(codeOf([&] { library.importMedia(batch, disk); }), c.code) << c.bad.path;
    EXPECT_EQ(json::encodeText(library), before);
  }
}

TEST_F(LibraryDocument, ImportSkipsPathsOfAdditionalSources) {
  Media stored = card(disk, "Films/A");
  MediaSource extra;
  extra.id = extra.snapshotID = Uuid::random();
  extra.diskID = disk.id;
  extra.path = "Copies/A";
  stored.additionalSources = std::vector<MediaSource>{extra};
  library.save(stored);
  EXPECT_EQ(library.importMedia({card(disk, "Copies/A"), card(disk, "Films/A")}, disk), 0);
  // Only the whole path counts as taken. "Films/A/x" lies below a stored card and is still
  // imported.
  EXPECT_EQ(library.importMedia({card(disk, "Films/A/x")}, disk), 1);
}

TEST_F(LibraryDocument, DocumentJsonHasItsFiveKeys) {
  Library fresh;
  fresh.name = "Фильмы";
  // The text pins the order of the keys, the lack of spaces and that Cyrillic is written
  // unescaped.
  EXPECT_EQ(json::encodeText(fresh),
            R"({"version":1,"name":"Фильмы","disks":[],"topics":[],"media":[]})");
  library.save(card(disk, "Films/A", "A", Topic("Кино", "")));
  std::string text = json::encodeText(library);
  // A document that is read and written again must give the same text, here with a disk, a topic
  // and a card in it.
  EXPECT_EQ(json::encodeText(json::decodeText<Library>(text)), text);
  // The three texts have a key left out, a null in place of a list, and a version given as a
  // string. None of them may be filled in with a default.
  for (const char* broken : {R"({"version":1,"name":"x","disks":[],"topics":[]})",
                             R"({"version":1,"name":"x","disks":[],"topics":[],"media":null})",
                             R"({"version":"1","name":"x","disks":[],"topics":[],"media":[]})"}) {
    EXPECT_THROW(json::decodeText<Library>(broken), json::DecodingError) << broken;
  }
  // Version 2 decodes; refusing it is the store's job.
  EXPECT_EQ(json::decodeText<Library>(R"({"version":2,"name":"x","disks":[],"topics":[],"media":[]})")
                .version,
            2);
}

}  // namespace
}  // namespace brisek
