/*
 * Checks how a Media card is read from and written to JSON, and how a card's sources answer
 * questions about paths. Two JSON texts feed the tests: fullCard sets every key, minimalCard
 * leaves out the optional ones, and malformed variants are cut from them by text replacement.
 * Reading a text and writing it back must give the same bytes, so the constants also fix the key
 * order and the form of numbers, dates and ids. The later tests use decoded cards or bare
 * MediaSource values to check source order, lookup and relative paths.
 */
#include <gtest/gtest.h>

#include "BrisekCore/Library/Media.h"

namespace brisek {
namespace {

// The letters are upper case because ids are compared as text after a round trip, so a lower-case
// spelling here would not match what the encoder writes.
const char* cardID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const char* diskID = "11111111-2222-3333-4444-555555555555";
const char* otherDiskID = "66666666-7777-8888-9999-AAAAAAAAAAAA";
const char* snapshotID = "ABCDEFAB-CDEF-4BCD-8EFA-BCDEFABCDEF0";

// A card with every one of the 24 keys, in key order.
const std::string fullCard =
    std::string(R"({"id":")") + cardID + R"(","diskID":")" + diskID +
    R"(","path":"Фильмы/Сталкер","title":"Сталкер","author":"Тарковский","sourceKind":"folder",)"
    R"("topic":{"rubric":"Кино","category":"Драма"},"description":"Зона\n",)"
    R"("descriptionFormat":[{"kind":"paragraph","depth":0,"ordinal":0,"runs":[{"text":"Зона","style":1}]},)"
    R"({"kind":"paragraph","depth":0,"ordinal":0,"runs":[]}],)"
    R"("createdAt":700000000.5,"rating":9,)"
    R"("stats":{"bytes":100,"seconds":9660.5,"files":2,"folders":1,"mediaFiles":1,"unknownDurations":0,"skipped":0},)"
    R"("notes":[{"id":"22222222-2222-4222-8222-222222222222","date":700000001,"text":"смотреть"}],)"
    R"("poster":"poster_A.jpg","bookPoster":"poster_B.jpg","usesLitresCover":true,)"
    R"("external":{"provider":"poiskKino","identifier":"42","link":"https://example.org/42",)"
    R"("expiresAt":800000000.25,"artwork":"provider_C.jpg","artworkExpiresAt":800000000.75},)"
    R"("book":{"isbn":"9785170000000","year":"1972"},)"
    R"("watchedPaths":["Фильмы/Сталкер/1.mkv"],"sourceMissing":true,"sourceLinkedAt":700000002,)"
    R"("sourceSnapshotID":")" + snapshotID + R"(",)"
    R"("additionalSources":[{"id":"33333333-3333-4333-8333-333333333333","diskID":")" + otherDiskID +
    R"(","path":"Copy/Stalker.mkv","kind":"video","snapshotID":"33333333-3333-4333-8333-333333333333",)"
    R"("linkedAt":700000003,"missing":true,)"
    R"("stats":{"bytes":50,"seconds":1.25,"files":1,"folders":0,"mediaFiles":1,"unknownDurations":0,"skipped":0},)"
    R"("watchedPaths":[]}],)"
    R"("watchedLessons":[{"relativePath":"","bytes":50},{"relativePath":"1.mkv","bytes":10}]})";

// Notes come last on purpose for the tests below: they replace that key to remove it or to append
// another, or insert text just before the closing brace.
const std::string minimalCard = std::string(R"({"id":")") + cardID + R"(","diskID":")" + diskID +
                                R"(","path":"","title":"T","author":"","topic":{"rubric":"","category":""},)"
                                R"("description":"",)"
                                R"("stats":{"bytes":0,"seconds":0,"files":0,"folders":0,"mediaFiles":0,"unknownDurations":0,"skipped":0},)"
                                R"("notes":[]})";

Media card(const std::string& text) { return json::decodeText<Media>(text); }

TEST(MediaRecord, EveryKeyRoundTripsInOrder) {
  Media media = card(fullCard);
  // Comparing whole texts catches a changed key order or number form as well as a lost value, for
  // example 9660.5 seconds or an empty "runs" list.
  EXPECT_EQ(json::encodeText(media), fullCard);
  EXPECT_EQ(json::encode(media).size(), 24u);
  EXPECT_EQ(json::encode(media)["additionalSources"][0].size(), 9u);
  EXPECT_EQ(media.snapshotID().text(), snapshotID);
  // Optional values that are unset must be left out when writing. Writing them as null would
  // already break this comparison.
  EXPECT_EQ(json::encodeText(card(minimalCard)), minimalCard);

  // The reply form carries dates as milliseconds since 1970.
  json::Options reply{json::DateEncoding::millisecondsSince1970};
  auto replied = json::encode(media, reply);
  // The stored number counts seconds from 2001. With 978307200 seconds between 1970 and 2001,
  // 700000000.5 becomes 1678307200.5 seconds, or 1678307200500 milliseconds.
  EXPECT_DOUBLE_EQ(replied["createdAt"].get<double>(), (700000000.5 + Date::unixOffset) * 1000);
  // Decoding needs the same options as encoding, since the number alone does not tell its unit or
  // epoch. The fractions .5, .25 and .75 must survive the trip for the texts to match.
  EXPECT_EQ(json::encodeText(json::decode<Media>(replied, reply)), fullCard);
}

TEST(MediaRecord, OptionalKeysMayBeMissingOrNull) {
  Media media = card(minimalCard);
  EXPECT_FALSE(media.createdAt || media.sourceKind || media.rating || media.poster ||
               media.external || media.watchedPaths || media.additionalSources ||
               media.watchedLessons);
  // A card without a source kind counts as a folder.
  EXPECT_TRUE(media.isFolder());
  // Without a stored snapshot id the card's own id stands in for it.
  EXPECT_EQ(media.snapshotID(), media.id);

  std::string withNulls = minimalCard;
  // Inserted before the closing brace. A null optional key reads like a missing one, and the
  // unknown key "x" is ignored, so neither is there when the card is written again.
  withNulls.insert(withNulls.size() - 1, R"(,"rating":null,"sourceKind":null,"watchedPaths":null,"x":{"y":1})");
  EXPECT_EQ(json::encodeText(card(withNulls)), minimalCard);

  // An empty list is a different state from no list: it is written as [], while an unset one
  // leaves the key out.
  media.watchedPaths = std::vector<std::string>{};
  EXPECT_NE(json::encodeText(media).find(R"("watchedPaths":[])"), std::string::npos);
}

TEST(MediaRecord, ReadingFailsOnMissingKeysAndWrongTypes) {
  // Replaces the first occurrence only. If the text to replace is gone from the constant, the
  // expectation reports it and replace() throws, so a case cannot go on with an unbroken card.
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Each text breaks one rule: a required key missing or null, a wrong type, a fraction where an
  // integer is due, an enum value in the wrong case or unknown, or a key missing inside a source,
  // lesson or provider record.
  const std::string broken[] = {
      replaced(minimalCard, R"(,"notes":[])", ""),
      replaced(minimalCard, R"("notes":[])", R"("notes":null)"),
      replaced(minimalCard, R"("title":"T")", R"("title":null)"),
      replaced(minimalCard, R"("path":"")", R"("path":5)"),
      replaced(minimalCard, R"("notes":[])", R"("notes":[],"rating":7.5)"),
      replaced(minimalCard, R"("notes":[])", R"("notes":[],"sourceKind":"Folder")"),
      replaced(fullCard, R"("kind":"video")", R"("kind":"movie")"),
      replaced(fullCard, R"("snapshotID":"33333333-3333-4333-8333-333333333333",)", ""),
      replaced(fullCard, R"({"relativePath":"","bytes":50})", R"({"relativePath":""})"),
      replaced(fullCard, R"("identifier":"42",)", ""),
  };
  for (const auto& text : broken) {
    EXPECT_THROW(card(text), json::DecodingError) << text;
  }
  // Values are read, not validated.
  Media odd = card(replaced(replaced(minimalCard, R"("title":"T")", R"("title":" ")"),
                            R"("notes":[])", R"("notes":[],"rating":0)"));
  // Creating a card refuses a blank title and a rating of 0, yet a stored card that holds them
  // must still load.
  EXPECT_EQ(odd.rating, 0);
}

TEST(MediaRecord, SourcesStartWithThePrimarySource) {
  Media single = card(minimalCard);
  // An empty list of additional sources behaves like none: there is one source, and
  // hasAdditionalSources() is false.
  single.additionalSources = std::vector<MediaSource>{};
  auto sources = single.sources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].id, single.id);
  EXPECT_EQ(sources[0].snapshotID, single.id);
  EXPECT_FALSE(single.hasAdditionalSources());

  Media media = card(fullCard);
  sources = media.sources();
  ASSERT_EQ(sources.size(), 2u);
  // The first source is put together from the card's own fields: its id, path, sourceMissing,
  // sourceLinkedAt and watchedPaths. The additional ones follow unchanged.
  EXPECT_EQ(sources[0].id, media.id);
  EXPECT_EQ(sources[0].snapshotID.text(), snapshotID);
  EXPECT_EQ(sources[0].path, "Фильмы/Сталкер");
  EXPECT_EQ(sources[0].missing, true);
  EXPECT_EQ(sources[0].linkedAt, Date{700000002});
  EXPECT_EQ(sources[0].watchedPaths, media.watchedPaths);
  EXPECT_EQ(sources[1], (*media.additionalSources)[0]);

  auto disk = *Uuid::parse(diskID), other = *Uuid::parse(otherDiskID);
  // Lookup needs the exact pair of disk and path. A trailing slash, or the right path on the other
  // disk, finds nothing.
  EXPECT_EQ(media.source({disk, "Фильмы/Сталкер"})->id, media.id);
  EXPECT_EQ(media.source({other, "Copy/Stalker.mkv"})->kind, EntryKind::video);
  EXPECT_FALSE(media.source({disk, "Фильмы/Сталкер/"}));
  EXPECT_FALSE(media.source({other, "Фильмы/Сталкер"}));
}

TEST(MediaRecord, RelativePathsInsideSources) {
  auto source = [](std::string path, std::optional<EntryKind> kind) {
    MediaSource s;
    s.path = std::move(path);
    s.kind = kind;
    return s;
  };
  MediaSource folder = source("A/B", std::nullopt);
  MediaSource root = source("", std::nullopt);
  MediaSource file = source("A/f.mkv", EntryKind::video);
  MediaSource explicitFolder = source("Films", EntryKind::folder);
  struct Case {
    const MediaSource* source;
    std::string path;
    // An empty string means the source itself, while nullopt means that the path is not in the
    // source or is malformed.
    std::optional<std::string> want;
  };
  // The source path must end at a slash: "A/B/s/d.mp4" under "A/B" leaves "s/d.mp4", but
  // "A/BC/c.mp4" merely shares letters and is outside. The root source "" holds every well-formed
  // path, and a file source matches nothing but its own path. Paths with "..", a leading slash or
  // a trailing slash give nullopt even where the prefix fits.
  const Case cases[] = {
      {&folder, "A/B", ""},
      {&folder, "A/B/c.mp4", "c.mp4"},
      {&folder, "A/B/s/d.mp4", "s/d.mp4"},
      {&folder, "A/BC/c.mp4", std::nullopt},
      {&folder, "A/B/../c", std::nullopt},
      {&folder, "A", std::nullopt},
      {&folder, "A/B/", std::nullopt},
      {&root, "x/y", "x/y"},
      {&root, "", ""},
      {&root, "/x", std::nullopt},
      {&file, "A/f.mkv", ""},
      {&file, "A/f.mkv/x", std::nullopt},
      {&explicitFolder, "Films2/x", std::nullopt},
      {&explicitFolder, "Films/x", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.source->relativePath(c.path), c.want) << c.source->path << " / " << c.path;
  }
}

}  // namespace
}  // namespace brisek
