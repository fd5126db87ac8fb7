/*
 * Checks the records that metadata providers fill in: their raw names and capability flags, what
 * is left after they are prepared for storage, and the exact JSON they are written to and read
 * from. Two sample builders supply a record with everything set except its two expiry dates, so a
 * test sets just the dates it is about. Whole records are compared with ==, so a field lost in a
 * round trip or a storage pass makes the comparison fail. The current time is passed in as a fixed
 * Date, so results don't depend on the clock.
 */
#include <gtest/gtest.h>

#include "BrisekCore/Metadata/MetadataMatch.h"
#include "BrisekCore/Metadata/ProviderMetadata.h"
#include "BrisekCore/Support/Json.h"

namespace brisek {
namespace {

ProviderContent sampleContent() {
  return ProviderContent{.title = "Сказки",
                         .author = "Анна Пример",
                         .year = "1999",
                         .description = "Текст",
                         .genres = {"сказка", "проза"},
                         .rating = 7.5,
                         .votes = 120,
                         .scale = 10,
                         .isbn = "9780306406157",
                         .edition = "2-е изд."};
}

// Only the provider field follows the argument; identifier and link stay those of Open Library.
// That is enough for expiry tests, where the provider and the dates decide the result.
ProviderMetadata sampleMetadata(MetadataProvider provider = MetadataProvider::openLibrary) {
  return ProviderMetadata{.provider = provider,
                          .identifier = "OL1W",
                          .link = "https://openlibrary.org/works/OL1W",
                          .content = sampleContent(),
                          .expiresAt = std::nullopt,
                          .artwork = "provider_1.jpg",
                          .artworkExpiresAt = std::nullopt,
                          .coverID = 42};
}

TEST(MetadataProvider, TableOfCases) {
  struct Case {
    MetadataProvider provider;
    const char* raw;
    const char* label;
    bool search, key, book;
  };
  // Google Books and TMDB keep a raw name and a label but have all three flags off. Google Books
  // isn't counted as a book source here, despite its name.
  const Case cases[] = {
      {MetadataProvider::poiskKino, "poiskKino", "ПоискКино", true, true, false},
      {MetadataProvider::openLibrary, "openLibrary", "Open Library", true, false, true},
      {MetadataProvider::litres, "litres", "Литрес", true, false, true},
      {MetadataProvider::googleBooks, "googleBooks", "Google Books", false, false, false},
      {MetadataProvider::tmdb, "tmdb", "TMDB", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::rawValue(c.provider), c.raw);
    // The result is optional, and an empty optional never equals a provider, so an unknown name
    // fails here without a separate check.
    EXPECT_EQ(json::fromRawValue<MetadataProvider>(c.raw), c.provider);
    EXPECT_EQ(label(c.provider), c.label);
    EXPECT_EQ(supportsSearch(c.provider), c.search) << c.raw;
    EXPECT_EQ(requiresKey(c.provider), c.key) << c.raw;
    EXPECT_EQ(isBookSource(c.provider), c.book) << c.raw;
  }
  // Two of these differ from a real name only in letter case, so matching has to be exact. The
  // empty string is no provider either.
  for (const char* other : {"Litres", "imdb", "", "poiskkino"}) {
    EXPECT_FALSE(json::fromRawValue<MetadataProvider>(other)) << other;
  }
}

TEST(ProviderMetadata, ForStorageDropsExpiredPartsOnly) {
  const Date now{700'000'000};
  auto record = sampleMetadata();
  record.expiresAt = now;
  // One millisecond after now is still in the future. With the content's date equal to now, this
  // shows that the two dates are judged separately: content goes, artwork stays.
  record.artworkExpiresAt = now.adding(0.001);
  auto stored = record.forStorage(now);
  EXPECT_FALSE(stored.content);  // a date equal to now counts as expired
  EXPECT_EQ(stored.artwork, "provider_1.jpg");
  // The expiry stays, so a second pass removes nothing more and the link is intact.
  EXPECT_EQ(stored.expiresAt, now);
  EXPECT_EQ(stored.forStorage(now), stored);
  EXPECT_EQ(stored.provider, record.provider);
  EXPECT_EQ(stored.identifier, "OL1W");
  EXPECT_EQ(stored.link, record.link);
  EXPECT_EQ(stored.coverID, 42);

  // The reverse case: now the content is a millisecond short of its expiry and the artwork is a
  // second past it.
  record.expiresAt = now.adding(0.001);
  record.artworkExpiresAt = now.adding(-1);
  stored = record.forStorage(now);
  EXPECT_TRUE(stored.content);
  EXPECT_FALSE(stored.artwork);
  // The date outlives the artwork it belonged to, just as the content's date did above.
  EXPECT_EQ(stored.artworkExpiresAt, now.adding(-1));
}

TEST(ProviderMetadata, AbsentExpiryMeansExpiredOnlyForGoogleBooks) {
  const Date now{700'000'000};
  // Both dates are absent in the sample. For this provider that alone removes content and artwork.
  auto legacy = sampleMetadata(MetadataProvider::googleBooks);
  auto stored = legacy.forStorage(now);
  EXPECT_FALSE(stored.content);
  EXPECT_FALSE(stored.artwork);

  // Once both dates are set and lie ahead, Google Books records are kept whole like those of other
  // providers.
  legacy.expiresAt = now.adding(60);
  legacy.artworkExpiresAt = now.adding(60);
  EXPECT_EQ(legacy.forStorage(now), legacy);

  // These are the remaining providers of the table above, listed by hand. A new provider has to be
  // added here to be covered.
  for (auto provider : {MetadataProvider::tmdb, MetadataProvider::poiskKino,
                        MetadataProvider::openLibrary, MetadataProvider::litres}) {
    auto record = sampleMetadata(provider);
    EXPECT_EQ(record.forStorage(now), record) << json::rawValue(provider);
  }
}

TEST(ProviderMetadata, JsonFormKeepsDeclarationOrderAndLeavesOutAbsentFields) {
  // Members not named in the initializer stay absent, and the expected text has no key for them,
  // not even one with null.
  ProviderMetadata bare{.provider = MetadataProvider::litres,
                        .identifier = "123",
                        .link = "https://www.litres.ru/book/a/b-123/"};
  // Compared as text, not as parsed JSON, because parsed objects could be equal with their keys in
  // another order.
  EXPECT_EQ(json::encodeText(bare),
            R"({"provider":"litres","identifier":"123","link":"https://www.litres.ru/book/a/b-123/"})");

  auto full = sampleMetadata();
  // A whole number of seconds is written without a fraction (10), while 20.5 keeps its half.
  full.expiresAt = Date{10};
  full.artworkExpiresAt = Date{20.5};
  EXPECT_EQ(json::encodeText(full),
            R"({"provider":"openLibrary","identifier":"OL1W","link":"https://openlibrary.org/works/OL1W",)"
            R"("content":{"title":"Сказки","author":"Анна Пример","year":"1999","description":"Текст",)"
            R"("genres":["сказка","проза"],"rating":7.5,"votes":120,"scale":10,"isbn":"9780306406157",)"
            R"("edition":"2-е изд."},"expiresAt":10,"artwork":"provider_1.jpg","artworkExpiresAt":20.5,)"
            R"("coverID":42})");
  // The same options must be used for writing and reading. Text written in one date form and read
  // in the other would give different moments.
  for (auto dates : {json::DateEncoding::secondsSince2001, json::DateEncoding::millisecondsSince1970}) {
    json::Options options{dates};
    EXPECT_EQ(json::decodeText<ProviderMetadata>(json::encodeText(full, options), options), full);
  }
  // The page's form of dates: milliseconds since 1970.
  auto page = json::encode(full, {json::DateEncoding::millisecondsSince1970});
  // Date counts from 2001, so ten seconds become (978307200 + 10) * 1000 = 978307210000.
  EXPECT_DOUBLE_EQ(page["expiresAt"].get<double>(), (Date::unixOffset + 10) * 1000);
}

TEST(ProviderMetadata, DecodingIsStrict) {
  // The content object is left open here: the text joined to it below adds a null rating and then
  // the closing brace.
  const std::string content =
      R"("content":{"title":"T","author":"","year":"","description":"","genres":[],"scale":5)";
  auto decode = [](const std::string& text) { return json::decodeText<ProviderMetadata>(text); };
  // Null and missing optional values read as absent.
  auto record = decode(R"({"provider":"openLibrary","identifier":"x","link":"https://h/x",)" +
                       content + R"(,"rating":null},"expiresAt":null,"coverID":null})");
  // Has to stop the test on failure, since the next lines dereference the content.
  ASSERT_TRUE(record.content);
  EXPECT_FALSE(record.content->rating);
  EXPECT_FALSE(record.content->votes);
  EXPECT_FALSE(record.expiresAt);
  EXPECT_FALSE(record.coverID);
  EXPECT_EQ(record.content->scale, 5);

  // Each text departs from an acceptable record in one place, so a missing throw points at one
  // rule. The first nested content lacks genres, which are required even when empty; the second
  // has its rating as a string.
  const char* failures[] = {
      R"({"provider":"Litres","identifier":"x","link":"https://h/x"})",
      R"({"provider":"imdb","identifier":"x","link":"https://h/x"})",
      R"({"identifier":"x","link":"https://h/x"})",
      R"({"provider":"litres","link":"https://h/x"})",
      R"({"provider":"litres","identifier":"x"})",
      R"({"provider":"litres","identifier":"x","link":"no url"})",
      R"({"provider":"litres","identifier":"x","link":""})",
      R"({"provider":"litres","identifier":7,"link":"https://h/x"})",
      // A nested content that breaks its own rules fails the whole record.
      R"({"provider":"litres","identifier":"x","link":"https://h/x","content":{"title":"T","author":"","year":"","description":"","scale":5}})",
      R"({"provider":"litres","identifier":"x","link":"https://h/x","content":{"title":"T","author":"","year":"","description":"","genres":[],"scale":5,"rating":"7"}})",
      R"({"provider":"litres","identifier":"x","link":"https://h/x","coverID":1.5})",
  };
  for (const char* text : failures) {
    EXPECT_THROW(decode(text), json::DecodingError) << text;
  }
}

TEST(MetadataMatch, JsonForm) {
  MetadataMatch bare{.details = ProviderMetadata{.provider = MetadataProvider::poiskKino,
                                                 .identifier = "5",
                                                 .link = "https://www.kinopoisk.ru/film/5/"}};
  auto encoded = json::encode(bare);
  // A single key means that an absent poster is left out and not written as null.
  ASSERT_EQ(encoded.size(), 1u);
  EXPECT_TRUE(encoded.contains("details"));

  MetadataMatch withPoster{.details = sampleMetadata(),
                           .posterURL = "https://covers.openlibrary.org/b/id/42-M.jpg?default=false"};
  auto text = json::encodeText(withPoster);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test:
  // details come before the poster.
  EXPECT_EQ(text.rfind(R"({"details":{)", 0), 0u);
  EXPECT_EQ(json::decodeText<MetadataMatch>(text), withPoster);
  // A null poster reads as absent. The parentheses around the expected value keep the macro from
  // splitting it at its commas.
  EXPECT_EQ(json::decodeText<MetadataMatch>(
                R"({"details":{"provider":"tmdb","identifier":"1","link":"https://h/1"},"posterURL":null})"),
            (MetadataMatch{.details = {.provider = MetadataProvider::tmdb,
                                       .identifier = "1",
                                       .link = "https://h/1"}}));
  // The poster is optional, but when present it must be a valid URL; the space breaks this one.
  EXPECT_THROW(json::decodeText<MetadataMatch>(
                   R"({"details":{"provider":"tmdb","identifier":"1","link":"https://h/1"},"posterURL":"x y"})"),
               json::DecodingError);
  // The details are required, even with a good poster.
  EXPECT_THROW(json::decodeText<MetadataMatch>(R"({"posterURL":"https://h/1"})"), json::DecodingError);
}

}  // namespace
}  // namespace brisek
