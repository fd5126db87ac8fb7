/*
 * Exercises film lookups through MetadataService against a local HTTPS server that stands in for
 * the film API. Tests that expect traffic install a handler with a recorded or hand-built reply,
 * call search, movieDetails or refetch, and then check the mapped match, the error or the request
 * the server recorded. The handler has to be set before the call, because the server answers 404
 * by default. Refusals that must come before any traffic are proved by an empty request list.
 */
#include <gtest/gtest.h>

#include "BrisekCore/Metadata/MetadataService.h"
#include "BrisekCore/Metadata/PoiskKinoMovie.h"
#include "HttpsTestServer.h"
#include "OnlineFixtures.h"

namespace brisek {
namespace {

using test::HttpsTestServer;
using test::errorOf;
using Response = HttpsTestServer::Response;

// The server is declared first because the service's settings carry its port and certificate path.
// Members are destroyed in reverse order, so the service goes before the server it talks to.
// GoogleTest builds a new fixture for each test, so the request list starts empty.
class FilmCatalogTest : public ::testing::Test {
 protected:
  HttpsTestServer server;
  MetadataService service{server.settings()};

  // The author and ISBN stay empty and the key is fixed. An empty year means no year filter.
  MetadataSearchResponse search(const std::string& title, const std::string& year = "") {
    return service.search(MetadataProvider::poiskKino, MetadataQuery(title, "", year, ""), "key",
                          {});
  }
};

TEST_F(FilmCatalogTest, SearchMapsRecordedReply) {
  server.setHandler([](const auto&) {
    Response response = Response::json(test::onlineFixture("film-search.json"));
    response.headers.emplace_back("Cache-Control", "max-age=3600");
    return response;
  });
  // Taken before the request, so that the expiry can be measured from it: max-age=3600 has to land
  // 3600 seconds later, and the tolerance of 5 seconds covers the time the request takes.
  Date before = Date::now();
  // Only the part after the last slash is searched for, so the server sees "Матрица" without
  // "Films/".
  auto response = search("Films/Матрица");
  auto request = server.requests().at(0);
  EXPECT_EQ(request.path(), "/v1.5/movie/search");
  EXPECT_EQ(request.query("query"), "Матрица");
  EXPECT_EQ(request.query("limit"), "12");
  EXPECT_EQ(request.headers["x-api-key"], "key");

  ASSERT_EQ(response.matches.size(), 3u);
  EXPECT_FALSE(response.missingISBN);
  EXPECT_FALSE(response.bookTitle);

  const auto& first = response.matches[0];
  EXPECT_EQ(first.details.identifier, "301");
  EXPECT_EQ(first.details.link, "https://films.test/film/301/");
  ASSERT_TRUE(first.details.content);
  const auto& content = *first.details.content;
  EXPECT_EQ(content.title, "Матрица");
  EXPECT_EQ(content.author, "Лана Вачовски, Lilly Wachowski");
  EXPECT_EQ(content.year, "1999");
  EXPECT_EQ(content.description, "Хакер узнаёт правду.");
  // Genres keep their order and their repeats: "боевик" is expected twice.
  EXPECT_EQ(content.genres, (std::vector<std::string>{"фантастика", "боевик", "боевик"}));
  EXPECT_EQ(content.rating, 8.5);
  EXPECT_EQ(content.votes, 900000);
  EXPECT_EQ(content.scale, 10);
  // The preview on a port falls back to the plain URL.
  EXPECT_EQ(first.posterURL, "https://posters1.films.test/301.jpg");
  ASSERT_TRUE(first.details.expiresAt);
  EXPECT_NEAR(first.details.expiresAt->secondsSince2001 - before.secondsSince2001, 3600, 5);

  const auto& second = response.matches[1];
  EXPECT_EQ(second.details.content->title, "Матрица: Перезагрузка");
  EXPECT_EQ(second.details.link, "https://films.test/film/302/");  // isSeries wins over type
  EXPECT_EQ(second.details.content->rating, 7.2);
  EXPECT_EQ(second.details.content->votes, 2000);
  EXPECT_EQ(second.details.content->description, "Коротко");
  EXPECT_FALSE(second.posterURL);  // plain HTTP is never taken

  const auto& third = response.matches[2];
  EXPECT_EQ(third.details.content->title, "Animatrix");
  EXPECT_EQ(third.details.link, "https://films.test/series/304/");
  // No rating is an empty optional, not zero, so a caller can tell "unrated" from a bad score.
  EXPECT_FALSE(third.details.content->rating);
  EXPECT_FALSE(third.details.content->votes);
  EXPECT_EQ(third.posterURL, "https://posters3.films.test/304.jpg");
}

TEST_F(FilmCatalogTest, QueryTextAndYearFilter) {
  // Twenty films, odd numbers from 1999 and even ones from 2000, then one with no year. The
  // handler sends the whole list whatever the request asks for.
  std::string reply = R"({"docs":[)";
  for (int i = 1; i <= 20; ++i) {
    if (i > 1) reply += ",";
    reply += R"({"id":)" + std::to_string(i) + R"(,"name":"F)" + std::to_string(i) +
             R"(","year":)" + (i % 2 ? "1999" : "2000") + "}";
  }
  reply += R"(,{"id":99,"name":"No year"}]})";
  server.setHandler([&](const auto&) { return Response::json(reply); });

  auto filtered = search("Title", "1999");
  // A usable year raises the limit from 12 to 50. The reply still holds films of other years, so
  // the ten matches (1, 3, ... 19) come from filtering it on the client side.
  EXPECT_EQ(server.requests().back().query("limit"), "50");
  ASSERT_EQ(filtered.matches.size(), 10u);
  for (const auto& match : filtered.matches) EXPECT_EQ(match.details.content->year, "1999");

  // A year that is not four digits is ignored instead of matching nothing. The reply has 21 films
  // and 12 come back, so the limit is also applied to what the server sends.
  for (std::string year : {"99", "19a9", ""}) {
    auto all = search("Title", year);
    EXPECT_EQ(server.requests().back().query("limit"), "12") << year;
    EXPECT_EQ(all.matches.size(), 12u);
  }

  // The trailing slashes leave only empty parts, which are skipped. The last part with text is
  // taken, and its line break becomes a space.
  search("a\\b/c/Last\nline//", "");
  EXPECT_EQ(server.requests().back().query("query"), "Last line");
  // A text of 300 letters is cut to 250 before it is sent.
  search(std::string(300, 'x'));
  EXPECT_EQ(server.requests().back().query("query"), std::string(250, 'x'));
}

TEST_F(FilmCatalogTest, EmptyQueryIsDecidedBeforeTheKey) {
  auto error = errorOf([&] {
    // The title is not empty, but nothing is left of it once it is split at the slashes. The key
    // is missing as well, and the query error has to win.
    service.search(MetadataProvider::poiskKino, MetadataQuery("///", "", "", ""), "", {});
  });
  EXPECT_EQ(error, MetadataError::emptyQuery());
  error = errorOf([&] {
    service.search(MetadataProvider::poiskKino, MetadataQuery("Title", "", "", ""), "", {});
  });
  EXPECT_EQ(error, MetadataError::missingKey(MetadataProvider::poiskKino));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FilmCatalogTest, OneMalformedFilmSpoilsTheReply) {
  server.setHandler([](const auto&) {
    // The second film has its year as a string where a number is expected. The first is fine,
    // since a missing year is allowed. The whole reply is refused rather than the one film
    // dropped.
    return Response::json(R"({"docs":[{"id":1,"name":"A"},{"id":2,"name":"B","year":"1999"}]})");
  });
  EXPECT_EQ(errorOf([&] { search("A"); }), MetadataError::invalidResponse());
}

TEST_F(FilmCatalogTest, RepliesNestedPastTheLimitAreInvalid) {
  // The reply's own object is one level.
  for (std::size_t levels : {json::maxDepth, std::size_t{60'000}}) {
    // With maxDepth arrays inside the reply's object the nesting is maxDepth + 1, one past the
    // limit. The 60,000 levels must end in the same error and not exhaust the stack. The depth
    // counts even in a field like "extra".
    server.setHandler([levels](const auto&) {
      return Response::json(R"({"docs":[],"extra":)" + std::string(levels, '[') +
                            std::string(levels, ']') + "}");
    });
    EXPECT_EQ(errorOf([&] { search("A"); }), MetadataError::invalidResponse()) << levels;
  }
  // One array fewer makes exactly maxDepth levels with the object, which is still accepted.
  server.setHandler([](const auto&) {
    return Response::json(R"({"docs":[],"extra":)" + std::string(json::maxDepth - 1, '[') +
                          std::string(json::maxDepth - 1, ']') + "}");
  });
  EXPECT_TRUE(search("A").matches.empty());
}

TEST_F(FilmCatalogTest, DetailsReloadTheFilmAndCarryNothingOver) {
  server.setHandler([](const auto&) {
    return Response::json(test::onlineFixture("film-details.json"));
  });
  ProviderMetadata stored{MetadataProvider::poiskKino, "+000301", "https://films.test/film/301/"};
  // These values differ from the reply's, so anything carried over would show: the votes must end
  // up empty and not 1, and coverID 5 must be gone.
  stored.content = ProviderContent{"Old", "Old", "1990", "Old", {"old"}, 1.0, 1, 10};
  stored.coverID = 5;
  auto match = service.refetch(stored, "key", {});
  // The identifier is read as a number, so "+000301" is requested as 301. The query is empty,
  // which leaves the bare "?" at the end.
  EXPECT_EQ(server.requests().at(0).target, "/v1.5/movie/301?");
  EXPECT_EQ(match.details.identifier, "301");
  EXPECT_EQ(match.details.link, "https://films.test/film/301/");  // "TV-Series" is no series
  EXPECT_EQ(match.details.content->title, "Матрица");
  EXPECT_EQ(match.details.content->rating, 8.1);
  EXPECT_FALSE(match.details.content->votes);
  EXPECT_FALSE(match.details.coverID);
  EXPECT_FALSE(match.details.expiresAt);
  EXPECT_EQ(match.posterURL, "https://posters5.films.test/301-full.jpg");
}

TEST_F(FilmCatalogTest, DetailsRefuseBadIdentifiersAndOtherFilms) {
  // An identifier has to be a positive whole number. Zero, a minus sign, a trailing letter and an
  // empty text are refused before a request is made.
  for (std::string id : {"0", "-5", "12a", ""}) {
    MetadataMatch match{{MetadataProvider::poiskKino, id, "https://films.test/film/1/"}};
    EXPECT_EQ(errorOf([&] { service.movieDetails(match, "key", {}); }),
              MetadataError::invalidResponse())
        << id;
  }
  // The identifier "7" would do for a film, so it is the provider that gets this match refused.
  MetadataMatch book{{MetadataProvider::openLibrary, "7", "https://books.test/works/OL7W"}};
  EXPECT_EQ(errorOf([&] { service.movieDetails(book, "key", {}); }),
            MetadataError::invalidResponse());
  EXPECT_TRUE(server.requests().empty());

  MetadataMatch film{{MetadataProvider::poiskKino, "7", "https://films.test/film/7/"}};
  // Film 7 is asked for and film 8 comes back: a reply about another film is an error, not a
  // match.
  server.setHandler([](const auto&) { return Response::json(R"({"id":8,"name":"Other"})"); });
  EXPECT_EQ(errorOf([&] { service.movieDetails(film, "key", {}); }),
            MetadataError::invalidResponse());
  // The number is right here, but a blank name counts as no name.
  server.setHandler([](const auto&) { return Response::json(R"({"id":7,"name":" "})"); });
  EXPECT_EQ(errorOf([&] { service.movieDetails(film, "key", {}); }),
            MetadataError::invalidResponse());
}

TEST_F(FilmCatalogTest, LegacyProvidersAreTurnedAwayWithoutRequests) {
  for (auto provider : {MetadataProvider::googleBooks, MetadataProvider::tmdb}) {
    // A key is given, so a missing key cannot be the cause of the refusal.
    EXPECT_EQ(errorOf([&] { service.search(provider, MetadataQuery("A", "", "", ""), "k", {}); }),
              MetadataError::legacyProvider());
    ProviderMetadata stored{provider, "1", "https://example.test/1"};
    EXPECT_EQ(errorOf([&] { service.refetch(stored, "k", {}); }), MetadataError::legacyProvider());
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace brisek
