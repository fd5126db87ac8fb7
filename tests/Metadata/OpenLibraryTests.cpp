/*
 * Walks through the Open Library search and the refresh of a stored work, with a local server
 * giving scripted replies. A search tries the ISBN first and then ever wider title queries,
 * stopping at the first reply with usable documents, so the tests count the requests and look at
 * the parameters of each. The flags of the response tell the caller which fallback produced the
 * matches. A refresh loads one work and merges it into the stored record, with its own rule for
 * each field.
 */
#include <gtest/gtest.h>

#include "BrisekCore/Metadata/MetadataService.h"
#include "BrisekCore/Metadata/OpenLibraryRecords.h"
#include "HttpsTestServer.h"
#include "OnlineFixtures.h"

namespace brisek {
namespace {

using test::HttpsTestServer;
using test::errorOf;
using Response = HttpsTestServer::Response;

// Joins the JSON by hand without escaping, so the arguments must hold no quotation marks or
// backslashes. extra has to begin with a comma.
std::string doc(const std::string& key, const std::string& title, const std::string& author,
                const std::string& extra = "") {
  return R"({"key":")" + key + R"(","title":")" + title + R"(","author_name":[")" + author +
         R"("])" + extra + "}";
}

/// A service whose book-request spacing runs on a clock that jumps ahead at every reading, so
/// that the tests do not wait a second per request (the spacing itself is tested elsewhere).
class OpenLibraryTest : public ::testing::Test {
 protected:
  HttpsTestServer server;
  // Declared before the service, whose spacing clock reads and advances it. Each reading adds ten
  // seconds, well over the one-second slot, so no request has to wait.
  double fakeNow = 0;
  MetadataService service{server.settings(), nullptr,
                          std::make_shared<BookRequestSpacing>([this] { return fakeNow += 10; })};

  /// Answers each try in turn with the given lists of documents.
  void answer(std::vector<std::string> replies) {
    // The counter sits behind a shared pointer because the handler is not mutable and may be
    // copied. Requests beyond the list get an empty docs array. numFound says 1 even then, so a
    // miss must be recognised from docs.
    server.setHandler([replies, index = std::make_shared<std::size_t>(0)](const auto&) {
      std::string docs = *index < replies.size() ? replies[*index] : "";
      ++*index;
      return Response::json(R"({"numFound":1,"docs":[)" + docs + "]}");
    });
  }

  MetadataSearchResponse search(const std::string& title, const std::string& author,
                                const std::string& isbn) {
    return service.search(MetadataProvider::openLibrary, MetadataQuery(title, author, "", isbn), "",
                          {});
  }
};

TEST_F(OpenLibraryTest, IsbnTryComesFirst) {
  answer({doc("/works/OL1W", "Found", "A. Author", R"(,"cover_i":77,"first_publish_year":1999)")});
  auto response = search("Sample Book. 2nd ed.", "", "978-3-16-148410-0");
  auto requests = server.requests();
  // A hit on the ISBN ends the search, so the title is not sent even though it was given.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path(), "/search.json");
  EXPECT_TRUE(
      requests[0].target.starts_with("/search.json?fields=key%2Ctitle%2Cauthor_name%2Cfirst_"
                                     "publish_year%2Ccover_i&limit=12&lang=ru&q="))
      << requests[0].target;
  EXPECT_EQ(requests[0].query("lang"), "ru");
  // The hyphens are removed before the ISBN goes into the query.
  EXPECT_EQ(requests[0].query("q"), "isbn:9783161484100");
  ASSERT_EQ(response.matches.size(), 1u);
  EXPECT_FALSE(response.missingISBN);
  EXPECT_FALSE(response.broaderEditionSearch);
  // The title without its edition note is reported even when the ISBN already gave the answer.
  EXPECT_EQ(response.bookTitle, "Sample Book");
  const auto& match = response.matches[0];
  EXPECT_EQ(match.details.identifier, "OL1W");
  EXPECT_EQ(match.details.link, "https://books.test/works/OL1W");
  EXPECT_EQ(match.details.coverID, 77);
  EXPECT_EQ(match.posterURL, "https://covers.books.test/b/id/77-M.jpg?default=false");
  EXPECT_EQ(match.details.content->year, "1999");
  EXPECT_EQ(match.details.content->scale, 5);
}

TEST_F(OpenLibraryTest, RecordedRepliesMapToHits) {
  server.setHandler([](const HttpsTestServer::Request& request) {
    Response response = Response::json(test::onlineFixture(
        request.path() == "/search.json" ? "openlibrary-search.json" : "openlibrary-work.json"));
    response.headers.emplace_back("Cache-Control", "public, max-age=600");
    response.headers.emplace_back("Age", "100");
    return response;
  });
  Date before = Date::now();
  auto response = search("Война и мир", "Толстой", "");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].query("title"), "Война и мир");
  EXPECT_EQ(server.requests()[0].query("author"), "Толстой");
  // The edition key and the untitled work drop.
  ASSERT_EQ(response.matches.size(), 2u);
  const auto& first = response.matches[0].details;
  EXPECT_EQ(first.identifier, "OL267096W");
  EXPECT_EQ(first.link, "https://books.test/works/OL267096W");
  EXPECT_EQ(first.content->title, "Война и мир");
  EXPECT_EQ(first.content->author, "Лев Толстой");
  EXPECT_EQ(first.content->year, "1867");
  EXPECT_EQ(first.coverID, 12645114);
  ASSERT_TRUE(first.expiresAt);
  // max-age 600 less Age 100 leaves 500 seconds, with some tolerance for the time the request
  // takes.
  EXPECT_NEAR(first.expiresAt->secondsSince2001 - before.secondsSince2001, 500, 5);
  EXPECT_EQ(response.matches[0].posterURL,
            "https://covers.books.test/b/id/12645114-M.jpg?default=false");
  const auto& second = response.matches[1];
  EXPECT_EQ(second.details.content->title, "War and Peace");
  EXPECT_EQ(second.details.content->author, "Leo Tolstoy, Aylmer Maude");
  // Without a cover number there is no poster address either.
  EXPECT_FALSE(second.details.coverID);
  EXPECT_FALSE(second.posterURL);

  ProviderMetadata stored = first;
  // Cover and description are spoilt in the stored copy, so the values checked below have to come
  // from the work reply. The author still reads as it was stored.
  stored.coverID.reset();
  stored.content->description = "Old";
  auto refreshed = service.refetch(stored, "", {});
  EXPECT_EQ(server.requests().back().path(), "/works/OL267096W.json");
  EXPECT_EQ(refreshed.details.content->description,
            "Роман-эпопея о русском обществе в эпоху войн против Наполеона.");
  EXPECT_EQ(refreshed.details.content->author, "Лев Толстой");
  EXPECT_EQ(refreshed.details.coverID, 12645114);
  EXPECT_TRUE(refreshed.details.expiresAt);
}

TEST_F(OpenLibraryTest, BadIsbnOrNothingToSearchFailsBeforeRequests) {
  // A malformed ISBN fails the search even though the title alone could have been tried.
  EXPECT_EQ(errorOf([&] { search("Title", "", "12345"); }), MetadataError::invalidISBN());
  // An author by itself is not enough to search for.
  EXPECT_EQ(errorOf([&] { search("", "Author", ""); }), MetadataError::emptyQuery());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OpenLibraryTest, IsbnAloneWithoutHit) {
  answer({""});
  auto response = search("", "", "9783161484100");
  // There is no title to fall back on, so the search ends after the ISBN try and reports the ISBN
  // as missing.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(response.matches.empty());
  EXPECT_TRUE(response.missingISBN);
  EXPECT_FALSE(response.bookTitle);
}

TEST_F(OpenLibraryTest, TitleTryAfterIsbnKeepsCatalogueOrder) {
  // The second document matches the wanted author better but stays second: a query that already
  // names the author keeps the catalogue's order. Its key also shows that the /works/ prefix may
  // be absent.
  answer({"", doc("/works/OL2W", "B", "Zed") + "," + doc("OL3W", "A", "Anna Example")});
  auto response = search("Title", "Anna Example", "9783161484100");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].query("title"), "Title");
  EXPECT_EQ(requests[1].query("author"), "Anna Example");
  ASSERT_EQ(response.matches.size(), 2u);
  EXPECT_EQ(response.matches[0].details.identifier, "OL2W");
  EXPECT_EQ(response.matches[1].details.identifier, "OL3W");
  EXPECT_TRUE(response.missingISBN);
}

TEST_F(OpenLibraryTest, BroaderTitleWithoutAuthorIsRankedByAuthor) {
  // The try with title and author finds nothing, so the author is dropped from the next one. Since
  // the catalogue no longer filters by author, the matches are ranked here, and OL3W moves ahead
  // of OL2W.
  answer({"", doc("/works/OL2W", "T", "Zed") + "," + doc("/works/OL3W", "T", "Anna Example")});
  auto response = search("Plain Title", "Anna Example", "");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].query("title"), "Plain Title");
  EXPECT_FALSE(requests[1].hasQuery("author"));
  ASSERT_EQ(response.matches.size(), 2u);
  EXPECT_EQ(response.matches[0].details.identifier, "OL3W");
  // The flag stands for a removed edition note, not for a dropped author.
  EXPECT_FALSE(response.broaderEditionSearch);
  EXPECT_FALSE(response.missingISBN);
}

TEST_F(OpenLibraryTest, EditionNoteFallsBackToTheBookTitle) {
  // The empty first reply answers the full title. The second query leaves out "2nd ed.", and the
  // flag tells the caller that other editions may be among the matches.
  answer({"", doc("/works/OL4W", "Sample Book", "Anna")});
  auto response = search("Sample Book. 2nd ed.", "", "");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query("title"), "Sample Book. 2nd ed.");
  EXPECT_EQ(requests[1].query("title"), "Sample Book");
  EXPECT_TRUE(response.broaderEditionSearch);
  EXPECT_EQ(response.bookTitle, "Sample Book");
}

TEST_F(OpenLibraryTest, LatinTitleWithoutAuthorMakesOneRequest) {
  answer({""});
  auto response = search("Plain Title", "", "");
  // Nothing wider is left to try: there is no author to drop, no edition note to remove, and the
  // title is Latin already.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(response.matches.empty());
  EXPECT_EQ(response.bookTitle, "Plain Title");
  EXPECT_FALSE(response.missingISBN);
}

TEST_F(OpenLibraryTest, CyrillicTitleIsRetriedTransliterated) {
  // The first document has no title, the second a key that names no work: both drop, so the
  // first try counts as no hit.
  answer(
      {R"({"key":"/works/OL9W"},{"key":"/authors/OL1A","title":"X"},{"key":"/works/OL8W","title":"  "})",
       doc("/works/OL5W", "Voyna i mir", "Z") + "," + doc("/works/OL6W", "Vojna", "A")});
  auto response = search("Война и мир", "", "");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].query("title"), "Vojna i mir");
  ASSERT_EQ(response.matches.size(), 2u);
  // No author was given, so the catalogue's order stands.
  EXPECT_EQ(response.matches[0].details.identifier, "OL5W");
  EXPECT_FALSE(response.broaderEditionSearch);
}

TEST_F(OpenLibraryTest, DocumentsMapWithTheirCovers) {
  answer(
      {R"({"key":"OL7W","title":" Title ","cover_i":0},{"key":"/works/OL8W","title":"T","cover_i":-3,"author_name":["A","B"]})"});
  auto response = search("Title", "", "");
  ASSERT_EQ(response.matches.size(), 2u);
  EXPECT_EQ(response.matches[0].details.content->title, "Title");
  // The number is stored as received, even 0 or a negative one, but 0 leads to no poster address.
  EXPECT_EQ(response.matches[0].details.coverID, 0);
  EXPECT_FALSE(response.matches[0].posterURL);
  EXPECT_EQ(response.matches[1].details.content->author, "A, B");
  EXPECT_EQ(response.matches[1].details.coverID, -3);
}

TEST_F(OpenLibraryTest, WrongTypeInAnyDocumentFailsTheReply) {
  // A number sent as text spoils the whole reply, whereas a document with a missing title is
  // merely left out.
  answer({R"({"key":"/works/OL1W","title":"T","cover_i":"12"})"});
  EXPECT_EQ(errorOf([&] { search("Title", "", ""); }), MetadataError::invalidResponse());
}

TEST_F(OpenLibraryTest, WorkRefreshMergesIntoStoredContent) {
  server.setHandler([](const HttpsTestServer::Request& request) {
    EXPECT_EQ(request.target, "/works/OL45W.json?");
    Response response = Response::json(
        R"({"title":" Work ","key":"/works/OL45W","description":{"type":"/type/text","value":"Fresh"},
            "first_publish_date":"March 1999","covers":[-1,55,66]})");
    response.headers.emplace_back("Cache-Control", "max-age=60");
    return response;
  });
  ProviderMetadata stored{MetadataProvider::openLibrary, "/works/OL45W",
                          "https://books.test/works/OL45W"};
  // Chosen so that each merging rule shows. The stored title wins once trimmed, the blank year is
  // filled from the work, and the description is replaced by the new one. Genres, rating and ISBN
  // are cleared, and the stored artwork name is dropped.
  stored.content = ProviderContent{"  Kept  ", "", " ", "Old", {"g"}, 4.0, 3, 5, "123", "ed"};
  stored.artwork = "provider_X.jpg";
  auto match = service.refetch(stored, "ignored", {});
  const auto& content = *match.details.content;
  EXPECT_EQ(content.title, "Kept");
  EXPECT_EQ(content.author, "");
  EXPECT_EQ(content.year, "March 1999");
  EXPECT_EQ(content.description, "Fresh");
  EXPECT_TRUE(content.genres.empty());
  EXPECT_FALSE(content.rating);
  EXPECT_FALSE(content.isbn);
  EXPECT_EQ(match.details.identifier, "/works/OL45W");
  // No cover was stored, so one is taken from the work's list, where -1 is passed over in favour
  // of 55.
  EXPECT_EQ(match.details.coverID, 55);
  EXPECT_FALSE(match.details.artwork);
  EXPECT_TRUE(match.details.expiresAt);
  EXPECT_EQ(match.posterURL, "https://covers.books.test/b/id/55-M.jpg?default=false");

  // A stored cover number has priority over the list in the reply. Without stored content, title
  // and year come from the work itself.
  stored.coverID = 9;
  stored.content.reset();
  match = service.refetch(stored, "", {});
  EXPECT_EQ(match.details.coverID, 9);
  EXPECT_EQ(match.details.content->title, "Work");
  EXPECT_EQ(match.details.content->year, "March 1999");
}

TEST_F(OpenLibraryTest, WorkRefreshRefusals) {
  ProviderMetadata stored{MetadataProvider::openLibrary, "OL1234567890123W",
                          "https://books.test/works/OL1W"};
  // This identifier, with its thirteen digits, is refused before any request. With OL1W in its
  // place the same record gets as far as the server.
  EXPECT_EQ(errorOf([&] { service.refetch(stored, "", {}); }), MetadataError::invalidResponse());
  EXPECT_TRUE(server.requests().empty());

  stored.identifier = "OL1W";
  // The reply names another work than the one asked for, so it must not be merged into the stored
  // record.
  server.setHandler(
      [](const auto&) { return Response::json(R"({"title":"T","key":"/works/OL2W"})"); });
  EXPECT_EQ(errorOf([&] { service.refetch(stored, "", {}); }), MetadataError::invalidResponse());
  // The key is right this time, but a work with a blank title is refused as well.
  server.setHandler([](const auto&) { return Response::json(R"({"title":" ","key":"OL1W"})"); });
  EXPECT_EQ(errorOf([&] { service.refetch(stored, "", {}); }), MetadataError::invalidResponse());
  server.setHandler(
      [](const auto&) { return Response::json(R"({"title":"T","key":"OL1W","description":5})"); });
  stored.content = ProviderContent{"T", "", "", "Old", {}, std::nullopt, std::nullopt, 5};
  // A description of an unexpected type does not fail the refresh, unlike a wrong type in a search
  // document. It counts as empty and still replaces the old text.
  EXPECT_EQ(service.refetch(stored, "", {}).details.content->description, "");
}

}  // namespace
}  // namespace brisek
