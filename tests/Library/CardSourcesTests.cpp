/*
 * Checks how a card's sources are moved and added, and what happens to their watched marks on the
 * way. A mark is a full path on the volume, so moving a source has to rewrite it. A snapshot can
 * turn a mark into a lesson, which holds a path relative to the source and a byte count. Relinking
 * changes the primary source, while replacing picks a source by id and applies the relink checks
 * when given the card's own id. Refused calls are checked by comparing the card's JSON text before
 * and after.
 */
#include <gtest/gtest.h>

#include "CardFixtures.h"

namespace brisek::test {
namespace {

using Code = BrisekError::Code;

TEST(CardSources, RelinkRewritesTheMarksOfAFolderCard) {
  struct Case {
    std::string newPath;
    Paths want;
  };
  const Case cases[] = {
      {"New/Place", {"New/Place/1.mp4", "New/Place/s/3.mp4"}},
      {"", {"1.mp4", "s/3.mp4"}},
  };
  // Only "Old/1.mp4" and "Old/s/3.mp4" survive. "Old" is the folder itself, "Other/2.mp4" lies
  // outside it and "Old//x" has an empty component, so those three are dropped. When the new place
  // is the volume root, the joined path must not start with a slash: "Old/s/3.mp4" becomes
  // "s/3.mp4".
  for (const Case& c : cases) {
    Media card = folderCard("Old");
    card.watchedPaths = Paths{"Old/1.mp4", "Old", "Other/2.mp4", "Old/s/3.mp4", "Old//x"};
    card.watchedLessons = std::vector<WatchedLesson>{{"1.mp4", 3}};
    card.sourceMissing = true;
    Uuid snapshotID = Uuid::random();
    card.relink(diskWithID(diskB), entry(c.newPath, EntryKind::folder, bytes(42)), snapshotID);
    EXPECT_EQ(card.watchedPaths, c.want) << c.newPath;
    EXPECT_EQ(card.path, c.newPath);
    EXPECT_EQ(card.diskID, diskB);
    EXPECT_EQ(card.stats.bytes, 42);
    EXPECT_EQ(card.sourceKind, EntryKind::folder);
    EXPECT_FALSE(card.sourceMissing);
    EXPECT_TRUE(card.sourceLinkedAt);
    EXPECT_EQ(card.snapshotID(), snapshotID);
    // Lessons are relative to the source, so a move leaves them alone.
    EXPECT_EQ(card.watchedLessons->size(), 1u);
  }

  // From the volume root every valid mark lies below the old place.
  Media root = folderCard("");
  root.watchedPaths = Paths{"a/1.mp4", "2.mp4"};
  root.relink(diskWithID(diskA), entry("X", EntryKind::folder), Uuid::random());
  EXPECT_EQ(root.watchedPaths, (Paths{"X/a/1.mp4", "X/2.mp4"}));
}

// For a file source the only mark that can hold is its own path. "A/g.mkv" is dropped although it
// lies in the same folder, and "A/f.mkv" follows the file to "B/f.mkv".
TEST(CardSources, RelinkOfAFileCardKeepsOnlyItsOwnMark) {
  Media card = fileCard("A/f.mkv");
  card.watchedPaths = Paths{"A/g.mkv", "A/f.mkv"};
  card.relink(diskWithID(diskA), entry("B/f.mkv", EntryKind::video), Uuid::random());
  EXPECT_EQ(card.watchedPaths, Paths{"B/f.mkv"});
  EXPECT_EQ(card.sourceKind, EntryKind::video);
}

TEST(CardSources, RelinkChecksBeforeChanging) {
  struct Case {
    Media card;
    Entry target;
    Code want;
  };
  // The last row is wrong in two ways, a folder for a file card and a path with a leading slash.
  // It expects invalidPath, so the path is checked before the kind.
  const Case cases[] = {
      {fileCard("A/f.mkv"), entry("B", EntryKind::folder), Code::sourceKindMismatch},
      {fileCard("A/f.mkv"), entry("B/l", EntryKind::link), Code::sourceKindMismatch},
      {folderCard("A"), entry("B/f.mkv", EntryKind::video), Code::sourceKindMismatch},
      {folderCard("A"), entry("B/../C", EntryKind::folder), Code::invalidPath},
      {fileCard("A/f.mkv"), entry("/B", EntryKind::folder), Code::invalidPath},
  };
  // Each case is copied, because the table is const and relink works on the card itself.
  for (Case c : cases) {
    c.card.watchedPaths = Paths{"A/f.mkv"};
    c.card.stats = bytes(9);
    Media before = c.card;
    EXPECT_EQ(failure([&] { c.card.relink(diskWithID(diskB), c.target, Uuid::random()); }),
              c.want)
        << c.target.path;
    // Comparing the whole encoded card shows a change to any encoded field made before the throw,
    // not just to the marks and stats set above.
    EXPECT_EQ(json::encodeText(c.card), json::encodeText(before));
  }
  // A card without a kind is a folder card.
  Media kindless = folderCard("A");
  kindless.sourceKind.reset();
  EXPECT_EQ(failure([&] {
              kindless.relink(diskWithID(diskA), entry("B", EntryKind::folder), Uuid::random());
            }),
            std::nullopt);
}

TEST(CardSources, ReplaceSourceMovesAFurtherSourceInPlace) {
  Media card = fileCard("A/f.mkv");
  MediaSource first = additional("C/x.mkv", EntryKind::video);
  first.watchedPaths = Paths{"C/x.mkv", "C/y.mkv"};
  first.missing = true;
  MediaSource second = additional("D", EntryKind::folder);
  // A further folder source may keep a mark on the folder itself, which a primary folder card
  // loses on relink. "E/2.mp4" is outside "D" and "D/../x" is not a valid path, so both go at the
  // first move.
  second.watchedPaths = Paths{"D/1.mp4", "D", "E/2.mp4", "D/s/3.mp4", "D/../x"};
  card.additionalSources = std::vector<MediaSource>{first, second};

  Uuid snapshotID = Uuid::random();
  card.replaceSource(first.id, diskWithID(diskB), entry("N/x.mkv", EntryKind::video, bytes(5)),
                     snapshotID);
  const MediaSource& moved = (*card.additionalSources)[0];
  // The source keeps its id and its position in the list; only its snapshot id changes with the
  // move.
  EXPECT_EQ(moved.id, first.id);
  EXPECT_EQ(moved.diskID, diskB);
  EXPECT_EQ(moved.path, "N/x.mkv");
  EXPECT_EQ(moved.snapshotID, snapshotID);
  EXPECT_FALSE(moved.missing);
  EXPECT_TRUE(moved.linkedAt);
  EXPECT_EQ(moved.stats.bytes, 5);
  EXPECT_EQ(moved.watchedPaths, Paths{"N/x.mkv"});

  card.replaceSource(second.id, diskWithID(diskA), entry("", EntryKind::folder), snapshotID);
  // The mark "D" turns into "", the path of the volume root, and stays in the list.
  EXPECT_EQ((*card.additionalSources)[1].watchedPaths, (Paths{"1.mp4", "", "s/3.mp4"}));

  card.replaceSource(second.id, diskWithID(diskA), entry("Z", EntryKind::folder), snapshotID);
  // Moving on from the root, "1.mp4" gains the prefix "Z/", while the empty mark becomes "Z"
  // without a trailing slash.
  EXPECT_EQ((*card.additionalSources)[1].watchedPaths, (Paths{"Z/1.mp4", "Z", "Z/s/3.mp4"}));

  // An unknown id; the primary source's id goes through relink and its checks.
  Media before = card;
  EXPECT_EQ(failure([&] {
              card.replaceSource(Uuid::random(), diskWithID(diskA), entry("Q", EntryKind::folder),
                                 snapshotID);
            }),
            Code::missingItem);
  // This is a file card, so a folder is refused as its primary source.
  EXPECT_EQ(failure([&] {
              card.replaceSource(card.id, diskWithID(diskA), entry("Q", EntryKind::folder),
                                 snapshotID);
            }),
            Code::sourceKindMismatch);
  EXPECT_EQ(json::encodeText(card), json::encodeText(before));
  card.replaceSource(card.id, diskWithID(diskA), entry("Q.mkv", EntryKind::video), snapshotID);
  EXPECT_EQ(card.path, "Q.mkv");

  // This card has no list of further sources at all, and an unknown id must give the same error as
  // with a filled list.
  Media single = folderCard("A");
  EXPECT_EQ(failure([&] {
              single.replaceSource(Uuid::random(), diskWithID(diskA),
                                   entry("Q", EntryKind::folder), snapshotID);
            }),
            Code::missingItem);
}

TEST(CardSources, AddSourceConvertsThePrimaryMarksTheSnapshotKnows) {
  auto primary = snapshot(Date{100}, entry("A", EntryKind::folder),
                          {entry("A/1.mp4", EntryKind::video, bytes(700)),
                           entry("A/2.pdf", EntryKind::file, bytes(3))});
  Media card = folderCard("A");
  // The three marks cover a video the snapshot knows, a known file that is not a video, and a path
  // outside the source. Only the first becomes a lesson: "A/1.mp4" loses "A/" and takes its 700
  // bytes from the snapshot entry.
  card.watchedPaths = Paths{"A/1.mp4", "A/2.pdf", "B/3.mp4"};
  Uuid snapshotID = Uuid::random();
  card.addSource(diskWithID(diskB), entry("C/D", EntryKind::folder, bytes(8)), snapshotID,
                 primary.get());
  EXPECT_EQ(card.watchedLessons, (std::vector<WatchedLesson>{{"1.mp4", 700}}));
  EXPECT_EQ(card.watchedPaths, (Paths{"A/2.pdf", "B/3.mp4"}));
  ASSERT_EQ(card.additionalSources->size(), 1u);
  const MediaSource& added = card.additionalSources->front();
  // The new source takes the given snapshot id as its own id too, so the caller knows in advance
  // how to address it.
  EXPECT_EQ(added.id, snapshotID);
  EXPECT_EQ(added.snapshotID, snapshotID);
  EXPECT_EQ(added.diskID, diskB);
  EXPECT_EQ(added.path, "C/D");
  EXPECT_EQ(added.kind, EntryKind::folder);
  EXPECT_EQ(added.stats.bytes, 8);
  EXPECT_TRUE(added.linkedAt);
  EXPECT_FALSE(added.missing);
  // Marks are absent here, not an empty list, since nothing was ever marked in this source.
  EXPECT_FALSE(added.watchedPaths);

  // Without a snapshot the marks stay as they are and no lesson list appears.
  Media plain = folderCard("A");
  plain.watchedPaths = Paths{"A/1.mp4"};
  plain.addSource(diskWithID(diskA), entry("E", EntryKind::folder), Uuid::random(), nullptr);
  EXPECT_EQ(plain.watchedPaths, Paths{"A/1.mp4"});
  EXPECT_FALSE(plain.watchedLessons);
}

TEST(CardSources, RemainingKeepsWhatCannotBecomeALesson) {
  auto root = snapshot(Date{1}, entry("", EntryKind::folder),
                       {entry("A", EntryKind::folder), entry("A/a.mp3", EntryKind::audio, bytes(4)),
                        entry("A/v.mkv", EntryKind::video, bytes(9)),
                        entry("A/i.jpg", EntryKind::image, bytes(1))});
  MediaSource source = additional("A");
  std::set<WatchedLesson> lessons;
  // A source without marks gives nullopt and leaves `lessons` untouched.
  EXPECT_FALSE(Media::remaining(source, *root, lessons));

  // Only the video and the audio file become lessons. The folder, the image, the file the snapshot
  // does not know and the path outside the source stay, in their old order.
  source.watchedPaths = Paths{"A/v.mkv", "A", "A/i.jpg", "A/gone.mp4", "A/a.mp3", "B/v.mkv"};
  EXPECT_EQ(Media::remaining(source, *root, lessons), (Paths{"A", "A/i.jpg", "A/gone.mp4", "B/v.mkv"}));
  EXPECT_EQ(lessons, (std::set<WatchedLesson>{{"a.mp3", 4}, {"v.mkv", 9}}));

  // A file source whose own path is the snapshot's root gives the lesson "".
  auto single = snapshot(Date{1}, entry("F/m.mkv", EntryKind::video, bytes(77)), {}, std::nullopt);
  MediaSource file = additional("F/m.mkv", EntryKind::video);
  file.watchedPaths = Paths{"F/m.mkv"};
  // Lessons are added to the caller's set, so those of the first source have to be cleared.
  lessons.clear();
  // When every mark was converted the result is an empty list, as opposed to the nullopt of a
  // source that had no marks.
  EXPECT_EQ(Media::remaining(file, *single, lessons), Paths{});
  EXPECT_EQ(lessons, (std::set<WatchedLesson>{{"", 77}}));
}

}  // namespace
}  // namespace brisek::test
