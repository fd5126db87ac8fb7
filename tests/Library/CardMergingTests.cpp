#include <gtest/gtest.h>

#include "CardFixtures.h"

namespace brisek::test {
namespace {

TEST(CardMerging, UniteTakesTheOtherSourcesMarksAndNotes) {
  Media a = folderCard("A");
  Media b = folderCard("B");
  b.watchedPaths = Paths{"B/1.mp4", "B/sub", "B/doc.pdf"};
  Note shared("shared", Date{1});
  a.notes = {shared, Note("a", Date{2})};
  b.notes = {Note("b1", Date{3}), shared, Note("b2", Date{4})};

  Media plain = a;
  plain.unite(b, {}, false, false, false);
  ASSERT_TRUE(plain.additionalSources);
  ASSERT_EQ(plain.additionalSources->size(), 1u);
  EXPECT_EQ(plain.additionalSources->front(), b.primarySource());
  ASSERT_TRUE(plain.watchedLessons);
  EXPECT_TRUE(plain.watchedLessons->empty());
  ASSERT_EQ(plain.notes.size(), 4u);
  EXPECT_EQ(plain.notes[2].text, "b1");
  EXPECT_EQ(plain.notes[3].text, "b2");
  EXPECT_EQ(plain.path, "A");

  // With B's snapshot the video mark becomes a lesson; the folder and the PDF stay paths.
  auto bSnapshot = snapshot(Date{10}, entry("B", EntryKind::folder),
                            {entry("B/1.mp4", EntryKind::video, bytes(5)),
                             entry("B/sub", EntryKind::folder), entry("B/doc.pdf", EntryKind::file)});
  Media converted = a;
  converted.watchedLessons = std::vector<WatchedLesson>{{"z.mp4", 1}};
  converted.unite(b, {{b.id, bSnapshot}}, false, false, false);
  EXPECT_EQ(converted.watchedLessons, (std::vector<WatchedLesson>{{"1.mp4", 5}, {"z.mp4", 1}}));
  EXPECT_EQ(converted.additionalSources->front().watchedPaths, (Paths{"B/sub", "B/doc.pdf"}));
}

TEST(CardMerging, UniteAppendsEveryOtherSourceInOrder) {
  Media a = folderCard("A");
  MediaSource aExtra = additional("A2");
  a.additionalSources = std::vector<MediaSource>{aExtra};
  Media b = folderCard("B");
  MediaSource bExtra = additional("B2");
  bExtra.watchedPaths = Paths{"B2/x.mkv"};
  b.additionalSources = std::vector<MediaSource>{bExtra};
  b.watchedLessons = std::vector<WatchedLesson>{{"y", 2}};

  auto extraSnapshot =
      snapshot(Date{1}, entry("B2", EntryKind::folder), {entry("B2/x.mkv", EntryKind::video, bytes(6))});
  a.unite(b, {{bExtra.id, extraSnapshot}}, false, false, false);
  ASSERT_EQ(a.additionalSources->size(), 3u);
  EXPECT_EQ((*a.additionalSources)[0], aExtra);
  EXPECT_EQ((*a.additionalSources)[1].id, b.id);
  EXPECT_EQ((*a.additionalSources)[2].id, bExtra.id);
  EXPECT_EQ((*a.additionalSources)[2].watchedPaths, Paths{});
  EXPECT_EQ(a.watchedLessons, (std::vector<WatchedLesson>{{"x.mkv", 6}, {"y", 2}}));
}

TEST(CardMerging, UnitePosterRatingAndDescription) {
  ProviderMetadata artwork;
  artwork.artwork = "provider_b.jpg";
  artwork.artworkExpiresAt = Date::now().adding(3600);

  // A shows its own poster and takePoster is false: nothing moves.
  Media a = folderCard("A");
  a.poster = "poster_a.jpg";
  a.bookPoster = "poster_ab.jpg";
  Media b = folderCard("B");
  b.poster = "poster_b.jpg";
  Media kept = a;
  kept.unite(b, {}, false, false, false);
  EXPECT_EQ(kept.poster, "poster_a.jpg");
  EXPECT_EQ(kept.bookPoster, "poster_ab.jpg");

  // takePoster with B's own file: A takes the name and drops its book cover and flag.
  Media taken = a;
  taken.usesLitresCover = true;
  taken.unite(b, {}, true, false, false);
  EXPECT_EQ(taken.poster, "poster_b.jpg");
  EXPECT_FALSE(taken.bookPoster);
  EXPECT_FALSE(taken.usesLitresCover);

  // A shows nothing and B shows provider artwork: A takes B's external and flag.
  Media bare = folderCard("A");
  Media withArtwork = folderCard("B");
  withArtwork.external = artwork;
  withArtwork.usesLitresCover = true;
  bare.unite(withArtwork, {}, false, false, false);
  EXPECT_FALSE(bare.poster);
  EXPECT_FALSE(bare.bookPoster);
  ASSERT_TRUE(bare.external);
  EXPECT_EQ(bare.external->artwork, "provider_b.jpg");
  EXPECT_EQ(bare.usesLitresCover, true);

  // B shows nothing: A keeps everything even with takePoster.
  Media nothing = a;
  nothing.unite(folderCard("B"), {}, true, false, false);
  EXPECT_EQ(nothing.poster, "poster_a.jpg");

  // Rating: taken when asked (even an absent one) or when A has none.
  Media rated = folderCard("A");
  rated.rating = 4;
  Media unrated = folderCard("B");
  Media r1 = rated;
  r1.unite(unrated, {}, false, true, false);
  EXPECT_FALSE(r1.rating);
  Media r2 = rated;
  Media other = unrated;
  other.rating = 9;
  r2.unite(other, {}, false, false, false);
  EXPECT_EQ(r2.rating, 4);
  Media r3 = unrated;
  r3.unite(other, {}, false, false, false);
  EXPECT_EQ(r3.rating, 9);

  // Description: taken when asked or when A's is blank; the format comes along.
  Media blank = folderCard("A");
  blank.description = " \n ";
  blank.descriptionFormat = std::vector<DescriptionBlock>{};
  Media described = folderCard("B");
  described.description = "Text";
  blank.unite(described, {}, false, false, false);
  EXPECT_EQ(blank.description, "Text");
  EXPECT_FALSE(blank.descriptionFormat);
  Media full = folderCard("A");
  full.description = "Mine";
  full.unite(described, {}, false, false, false);
  EXPECT_EQ(full.description, "Mine");
  full.unite(described, {}, false, false, true);
  EXPECT_EQ(full.description, "Text");
}

TEST(CardMerging, ReconcileThePrimarySource) {
  const Date created{1000};
  auto make = [&] {
    Media card = folderCard("A/B");
    card.createdAt = created;
    card.stats = bytes(10);
    return card;
  };
  auto present = [&](Date date, MediaStats stats) {
    return snapshot(date, entry("", EntryKind::folder),
                    {entry("A", EntryKind::folder, stats), entry("A/B", EntryKind::folder, stats)});
  };
  auto absent = [&](Date date) {
    return snapshot(date, entry("", EntryKind::folder), {entry("A", EntryKind::folder, bytes(1))});
  };

  // The date gate: an older snapshot never marks the source missing.
  Media card = make();
  EXPECT_FALSE(card.reconcileSource(*absent(Date{999}), true));
  EXPECT_FALSE(card.sourceMissing);
  EXPECT_TRUE(card.reconcileSource(*absent(Date{1001}), true));
  EXPECT_EQ(card.sourceMissing, true);
  EXPECT_FALSE(card.reconcileSource(*absent(Date{1002}), true));

  // The link date wins over the creation date.
  Media linked = make();
  linked.sourceLinkedAt = Date{2000};
  EXPECT_FALSE(linked.reconcileSource(*absent(Date{1500}), true));

  // Found again with the same stats: a change, the flag goes.
  EXPECT_TRUE(card.reconcileSource(*present(Date{1003}, bytes(10)), true));
  EXPECT_FALSE(card.sourceMissing);
  EXPECT_FALSE(card.reconcileSource(*present(Date{1003}, bytes(10)), true));

  // Stats are refreshed only when asked and only from an entry that skipped nothing.
  EXPECT_FALSE(card.reconcileSource(*present(Date{1004}, bytes(11, 3)), true));
  EXPECT_EQ(card.stats, bytes(10));
  EXPECT_FALSE(card.reconcileSource(*present(Date{1004}, bytes(11)), false));
  EXPECT_TRUE(card.reconcileSource(*present(Date{1004}, bytes(11)), true));
  EXPECT_EQ(card.stats, bytes(11));
  card.sourceMissing = true;
  EXPECT_TRUE(card.reconcileSource(*present(Date{1004}, bytes(11, 3)), true));
  EXPECT_FALSE(card.sourceMissing);
  EXPECT_EQ(card.stats, bytes(11));

  // A file where the folder was does not suit: missing, whatever the absence rule says.
  Media replaced = make();
  auto fileThere = snapshot(Date{1001}, entry("", EntryKind::folder),
                            {entry("A", EntryKind::folder, bytes(1, 1)),
                             entry("A/B", EntryKind::file, bytes(1))});
  EXPECT_TRUE(replaced.reconcileSource(*fileThere, true));
  EXPECT_EQ(replaced.sourceMissing, true);

  // Absence not confirmed (an unreadable parent): the flag stays as it was.
  Media unsure = make();
  auto unreadable = snapshot(Date{1001}, entry("", EntryKind::folder),
                             {entry("A", EntryKind::folder, bytes(1, 1))}, Paths{"A"});
  EXPECT_FALSE(unsure.reconcileSource(*unreadable, true));
  EXPECT_FALSE(unsure.sourceMissing);
}

TEST(CardMerging, ReconcileFurtherSourcesOnTheDiskOnly) {
  Media card = folderCard("A", diskB);
  card.createdAt = Date{100};
  MediaSource here = additional("X");
  MediaSource gone = additional("Y");
  MediaSource late = additional("Z");
  late.linkedAt = Date{500};
  MediaSource elsewhere = additional("W", std::nullopt, diskB);
  MediaSource fileSource = additional("V/f.mkv", EntryKind::video);
  fileSource.missing = true;
  card.additionalSources = std::vector<MediaSource>{here, gone, late, elsewhere, fileSource};

  auto disk = snapshot(Date{200}, entry("", EntryKind::folder),
                       {entry("X", EntryKind::folder, bytes(7)),
                        entry("V", EntryKind::folder, bytes(1)),
                        entry("V/f.mkv", EntryKind::video, bytes(8, 2))});
  EXPECT_TRUE(card.reconcileSources(diskA, *disk, true));
  const auto& sources = *card.additionalSources;
  EXPECT_FALSE(sources[0].missing);
  EXPECT_EQ(sources[0].stats, bytes(7));
  EXPECT_EQ(sources[1].missing, true);
  EXPECT_FALSE(sources[2].missing);  // linked after the snapshot was taken
  EXPECT_EQ(sources[3], elsewhere);
  EXPECT_FALSE(sources[4].missing);  // found again; its skipped entries keep the old stats
  EXPECT_EQ(sources[4].stats, MediaStats{});
  EXPECT_FALSE(card.sourceMissing);  // the primary source lives on the other disk

  EXPECT_FALSE(card.reconcileSources(diskA, *disk, true));
  // Without refreshing stats a source that is only found again still changes nothing more.
  EXPECT_FALSE(card.reconcileSources(diskA, *disk, false));
}

}  // namespace
}  // namespace brisek::test
