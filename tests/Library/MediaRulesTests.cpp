/*
 * Checks the rules a Media card keeps when it is created, marked as watched, shown and edited.
 * Watched marks have two stores: a card with a single source keeps full paths in watchedPaths,
 * while marks made by source id on a card with several sources become lessons, a relative path
 * plus a size, and leave the older lists. The last tests cover which poster is shown at a given
 * moment and how an edit is merged into a card that has changed meanwhile. Refused operations are
 * compared by their BrisekError code.
 */
#include <gtest/gtest.h>

#include <functional>

#include "BrisekCore/Library/Media.h"
#include "BrisekCore/Support/BrisekError.h"

namespace brisek {
namespace {

const Uuid disk = *Uuid::parse("11111111-2222-3333-4444-555555555555");

Media folderCard(std::string path) {
  return Media(disk, std::move(path), "T", "", Topic(), "", std::nullopt, MediaStats{}, std::nullopt);
}
Media fileCard(std::string path) {
  return Media(disk, std::move(path), "T", "", Topic(), "", std::nullopt, MediaStats{},
               EntryKind::video);
}

// Gives the code of a thrown BrisekError, or nullopt if the operation succeeds. Other exceptions
// pass through and fail the test, so they are not mistaken for a refusal.
std::optional<BrisekError::Code> failure(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const BrisekError& error) {
    return error.code();
  }
  return std::nullopt;
}

// The random id keeps sources apart, which matters because setWatched finds its source by id.
MediaSource additional(std::string path, std::optional<EntryKind> kind = std::nullopt) {
  MediaSource source;
  source.id = source.snapshotID = Uuid::random();
  source.diskID = disk;
  source.path = std::move(path);
  source.kind = kind;
  return source;
}

using Paths = std::vector<std::string>;

TEST(MediaRules, CreatingChecksThePathFirstThenTitleThenRating) {
  auto make = [](std::string path, std::string title, std::optional<std::int64_t> rating) {
    // Captured by copy, since the returned closure runs after the parameters of make are gone.
    return [=] {
      Media(disk, path, title, "", Topic(), "", rating, MediaStats{}, std::nullopt);
    };
  };
  using Code = BrisekError::Code;
  // All three values are bad here, and the path must be the one reported. Two lines below, the
  // title wins over the rating in the same way.
  EXPECT_EQ(failure(make("a//b", " ", 11)), Code::invalidPath);
  EXPECT_EQ(failure(make("a/", "T", 5)), Code::invalidPath);
  EXPECT_EQ(failure(make("a", " \n\t", 11)), Code::missingTitle);
  EXPECT_EQ(failure(make("a", "T", 0)), Code::invalidRating);
  EXPECT_EQ(failure(make("a", "T", 11)), Code::invalidRating);
  // The limits that still pass: an empty path, which is the root of the disk, a title with spaces
  // around its text, and the highest rating, 10.
  EXPECT_EQ(failure(make("", " T ", 10)), std::nullopt);
  EXPECT_EQ(failure(make("a", "T", std::nullopt)), std::nullopt);

  Media media = fileCard("a/b.mkv");
  EXPECT_TRUE(media.createdAt);
  EXPECT_TRUE(media.notes.empty());
  EXPECT_FALSE(media.isFolder());
  // Ids are made anew for each card, so two cards for the same file still differ.
  EXPECT_NE(media.id, fileCard("a/b.mkv").id);
}

TEST(MediaRules, Contains) {
  Media root = folderCard("");
  Media folder = folderCard("A/B");
  Media file = fileCard("A/f.mkv");
  struct Case {
    const Media* card;
    std::string path;
    bool want;
  };
  // As with relative paths, a folder holds itself and what follows its slash, and a file holds
  // only itself. A malformed path such as "x/../y" is refused even by the root card, which
  // otherwise holds everything.
  const Case cases[] = {
      {&root, "x", true},       {&root, "", true},          {&root, "x/../y", false},
      {&folder, "A/B", true},   {&folder, "A/B/c", true},   {&folder, "A/BC", false},
      {&folder, "A", false},    {&file, "A/f.mkv", true},   {&file, "A/f.mkv/x", false},
      {&file, "A/g.mkv", false}, {&folder, "A/B//c", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.card->contains(c.path), c.want) << c.card->path << " / " << c.path;
  }
}

TEST(MediaRules, LegacyMarksStaySortedAndPresent) {
  Media root = folderCard("");
  // The root card's own path is a folder, and a folder itself cannot be marked, only something
  // inside it.
  EXPECT_EQ(failure([&] { root.setWatched(true, ""); }), BrisekError::Code::invalidPath);
  root.setWatched(true, "x");
  EXPECT_EQ(root.watchedPaths, Paths{"x"});

  Media file = fileCard("A/f.mkv");
  file.setWatched(true, "A/f.mkv");
  EXPECT_EQ(file.watchedPaths, Paths{"A/f.mkv"});
  EXPECT_EQ(failure([&] { file.setWatched(true, "A/g.mkv"); }), BrisekError::Code::invalidPath);

  Media folder = folderCard("A");
  // Marked out of order and one of them twice: the list must come out sorted and without the
  // duplicate.
  folder.setWatched(true, "A/c.mp4");
  folder.setWatched(true, "A/b.mp4");
  folder.setWatched(true, "A/b.mp4");
  EXPECT_EQ(folder.watchedPaths, (Paths{"A/b.mp4", "A/c.mp4"}));
  EXPECT_EQ(failure([&] { folder.setWatched(true, "A"); }), BrisekError::Code::invalidPath);
  EXPECT_EQ(failure([&] { folder.setWatched(true, "B/x"); }), BrisekError::Code::invalidPath);
  folder.setWatched(false, "A/c.mp4");
  folder.setWatched(false, "A/b.mp4");
  // Taking away the last mark leaves an empty list, not an unset one, and the two are written
  // differently to JSON.
  ASSERT_TRUE(folder.watchedPaths);
  EXPECT_TRUE(folder.watchedPaths->empty());
}

TEST(MediaRules, SourceMarksOnASingleSourceCardUseTheLegacyList) {
  Media folder = folderCard("A");
  // The card id names the primary source. With no other source the mark goes to the path list, and
  // the size 10 is not kept.
  folder.setWatched(true, "A/1.mp4", folder.id, 10);
  EXPECT_EQ(folder.watchedPaths, Paths{"A/1.mp4"});
  EXPECT_FALSE(folder.watchedLessons);
  using Code = BrisekError::Code;
  // A negative size, an unknown source id, the folder itself and a path outside it are all refused
  // with the same code. The check after them shows that a refused call leaves the marks as they
  // were.
  EXPECT_EQ(failure([&] { folder.setWatched(true, "A/2.mp4", folder.id, -1); }), Code::invalidPath);
  EXPECT_EQ(failure([&] { folder.setWatched(true, "A/2.mp4", Uuid::random(), 1); }), Code::invalidPath);
  EXPECT_EQ(failure([&] { folder.setWatched(true, "A", folder.id, 1); }), Code::invalidPath);
  EXPECT_EQ(failure([&] { folder.setWatched(true, "B/1.mp4", folder.id, 1); }), Code::invalidPath);
  EXPECT_EQ(folder.watchedPaths, Paths{"A/1.mp4"});
}

TEST(MediaRules, SourceMarksOnAMultiSourceCardBecomeLessons) {
  Media media = folderCard("A");
  MediaSource extra = additional("D/x");
  // The first path is listed twice, so that marking it has to remove both entries and not just the
  // first.
  extra.watchedPaths = Paths{"D/x/1.mp4", "D/x/2.mp4", "D/x/1.mp4"};
  media.additionalSources = std::vector<MediaSource>{extra};
  media.watchedPaths = Paths{"A/1.mp4"};

  // Path "D/x/1.mp4" less the source path "D/x" gives the lesson "1.mp4" with size 100.
  media.setWatched(true, "D/x/1.mp4", extra.id, 100);
  EXPECT_EQ(media.watchedLessons, (std::vector<WatchedLesson>{{"1.mp4", 100}}));
  EXPECT_EQ((*media.additionalSources)[0].watchedPaths, Paths{"D/x/2.mp4"});

  // Unmarking with another size keeps the lesson but still drops the legacy mark.
  (*media.additionalSources)[0].watchedPaths = Paths{"D/x/1.mp4"};
  media.setWatched(false, "D/x/1.mp4", extra.id, 101);
  EXPECT_EQ(media.watchedLessons, (std::vector<WatchedLesson>{{"1.mp4", 100}}));
  EXPECT_EQ((*media.additionalSources)[0].watchedPaths, Paths{});

  // The primary source's marks, through the card id.
  media.setWatched(true, "A/1.mp4", media.id, 7);
  EXPECT_EQ(media.watchedPaths, Paths{});
  // A lesson is known by path and size together, so the two "1.mp4" entries stand side by side,
  // the smaller size first.
  EXPECT_EQ(media.watchedLessons, (std::vector<WatchedLesson>{{"1.mp4", 7}, {"1.mp4", 100}}));
  // The lesson of size 100 was marked through the extra source, yet unmarking through the primary
  // one removes it. Lessons belong to the card, not to one source.
  media.setWatched(false, "A/1.mp4", media.id, 100);
  EXPECT_EQ(media.watchedLessons, (std::vector<WatchedLesson>{{"1.mp4", 7}}));

  // A file source: its own path is the lesson "".
  MediaSource file = additional("E/movie.mkv", EntryKind::video);
  media.additionalSources->push_back(file);
  media.setWatched(true, "E/movie.mkv", file.id, 5);
  // The empty path sorts ahead of "1.mp4", so the new lesson comes first.
  EXPECT_EQ(media.watchedLessons->front(), (WatchedLesson{"", 5}));
  // This source never had a path list, and marking must not create one.
  EXPECT_FALSE((*media.additionalSources)[1].watchedPaths);
}

TEST(MediaRules, LessonsAreStoredInOrder) {
  Media media = folderCard("A");
  media.storeLessons({{"b", 5}, {"a", 9}, {"a", 3}});
  // Sorted by path, then by size: "a" with 3 comes before "a" with 9.
  EXPECT_EQ(media.watchedLessons, (std::vector<WatchedLesson>{{"a", 3}, {"a", 9}, {"b", 5}}));
  media.storeLessons({});
  ASSERT_TRUE(media.watchedLessons);
  EXPECT_TRUE(media.watchedLessons->empty());
}

TEST(MediaRules, DisplayedPosterAndLocalPosters) {
  Date now{800'000'000};
  Media media = folderCard("A");
  EXPECT_FALSE(media.displayedPoster(now));
  EXPECT_TRUE(media.localPosters().empty());

  media.poster = "p";
  media.bookPoster = "b";
  EXPECT_EQ(media.displayedPoster(now), "p");
  EXPECT_EQ(media.localPosters(), (Paths{"p", "b"}));
  // With both posters set the flag decides: true picks the book poster, while false and unset pick
  // the ordinary one.
  media.usesLitresCover = true;
  EXPECT_EQ(media.displayedPoster(now), "b");
  media.usesLitresCover = false;
  EXPECT_EQ(media.displayedPoster(now), "p");

  ProviderMetadata external;
  external.artwork = "provider_x.jpg";
  // One second after now, so the provider's artwork may still be shown.
  external.artworkExpiresAt = Date{now.secondsSince2001 + 1};
  Media artworkOnly = folderCard("A");
  artworkOnly.external = external;
  EXPECT_EQ(artworkOnly.displayedPoster(now), "provider_x.jpg");
  artworkOnly.poster = "p";
  EXPECT_EQ(artworkOnly.displayedPoster(now), "p");
  // The flag is set but there is no book poster, and the provider's artwork then goes ahead of the
  // ordinary poster.
  artworkOnly.usesLitresCover = true;
  EXPECT_EQ(artworkOnly.displayedPoster(now), "provider_x.jpg");
  artworkOnly.poster.reset();
  artworkOnly.external->artworkExpiresAt = now;  // expired at this moment
  EXPECT_FALSE(artworkOnly.displayedPoster(now));
  artworkOnly.bookPoster = "b";
  EXPECT_EQ(artworkOnly.displayedPoster(now), "b");
  // The provider's artwork is not listed among the local posters, although the card still refers
  // to it.
  EXPECT_EQ(artworkOnly.localPosters(), Paths{"b"});
}

// A three-way merge: a field that differs between edited and base is taken from edited, and the
// others keep the stored value. Copying the whole edited card would undo changes saved since the
// edit began.
TEST(MediaRules, ApplyingTakesOnlyWhatTheEditChanged) {
  Media base = folderCard("A");
  base.title = "Old";
  base.rating = 5;
  base.description = "d";
  Media stored = base;
  stored.rating = 8;  // changed elsewhere since the edit began
  stored.notes.push_back(Note("new note", Date{}));
  stored.author = "Stored author";

  Media edited = base;
  edited.title = "New";
  Media result = stored.applying(edited, base);
  EXPECT_EQ(result.title, "New");
  // The edit left the rating at 5, as in base, so the stored 8 stays.
  EXPECT_EQ(result.rating, 8);
  EXPECT_EQ(result.author, "Stored author");
  EXPECT_EQ(result.notes.size(), 1u);

  edited = base;
  // Clearing a value is a change too, so the stored 8 must give way to no rating.
  edited.rating.reset();
  edited.topic = Topic("R", "C");
  edited.descriptionFormat = std::vector<DescriptionBlock>{{DescriptionBlock::Kind::paragraph, 0, 0, {{"d", 0}}}};
  result = stored.applying(edited, base);
  EXPECT_FALSE(result.rating);
  EXPECT_EQ(result.topic, Topic("R", "C"));
  EXPECT_TRUE(result.descriptionFormat);
  EXPECT_EQ(result.title, "Old");

  // Canonically equivalent texts are no change.
  base.title = "Caf\u00e9";
  stored.title = "Stored";
  edited = base;
  edited.title = "Cafe\u0301";
  // The two spellings of the accented letter differ in bytes but are the same text in Unicode. A
  // plain byte comparison would see a change and overwrite "Stored".
  EXPECT_EQ(stored.applying(edited, base).title, "Stored");
}

}  // namespace
}  // namespace brisek
