/*
 * Checks how MetadataService fetches cover images, against a local HTTPS server that plays all the
 * hosts. A cover passes several gates in turn: its address must be admitted for the provider and
 * its metadata unexpired before a request is made, then redirects, status, type, size and caching
 * headers are judged. A cover that may not be used gives an empty result, while a bad reply throws
 * the artwork error. The last tests cover the bookstore attachment, which needs a cover and can
 * reload the edition's page first.
 */
#include <gtest/gtest.h>

#include "BrisekCore/Metadata/MetadataService.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Clock.h"
#include "HttpsTestServer.h"
#include "OnlineFixtures.h"

namespace brisek {
namespace {

using test::HttpsTestServer;
using Response = HttpsTestServer::Response;

const std::string png = Response::png().body;

Response image(std::vector<std::pair<std::string, std::string>> headers = {},
               std::string body = png) {
  Response response{200, {{"Content-Type", "image/png"}}, std::move(body)};
  for (auto& header : headers) response.headers.push_back(std::move(header));
  return response;
}

MetadataMatch hit(MetadataProvider provider, const std::string& poster) {
  MetadataMatch match{{provider, "1000002", "https://store.test/book/a/t-1000002/"}};
  match.posterURL = poster;
  return match;
}

const std::string cover = "https://covers.books.test/b/id/5-M.jpg?default=false";

class ArtworkTest : public ::testing::Test {
 protected:
  // Declared before the service because the service is built from the server's settings. Members
  // are destroyed in reverse order, so the service also goes first.
  HttpsTestServer server;
  MetadataService service{server.settings()};
  int counter = 100;

  std::optional<MetadataService::Artwork> fetch(const MetadataMatch& match) {
    return service.artwork(match, {});
  }
  std::optional<MetadataService::Artwork> fetchWith(
      std::vector<std::pair<std::string, std::string>> headers) {
    server.setHandler([headers](const auto&) { return image(headers); });
    // A new address each time, so that the memory cache never answers.
    return fetch(hit(MetadataProvider::openLibrary,
                     "https://covers.books.test/b/id/" + std::to_string(++counter) + "-M.jpg"));
  }
  // True for the artwork error alone. No error or another MetadataError gives false, and other
  // exception types escape and fail the test.
  bool failsWithArtworkError(const MetadataMatch& match) {
    try {
      fetch(match);
    } catch (const MetadataError& error) {
      return error == MetadataError::artwork();
    }
    return false;
  }
};

TEST_F(ArtworkTest, AcceptedCoverIsPrepared) {
  server.setHandler([](const auto&) { return image(); });
  auto artwork = fetch(hit(MetadataProvider::openLibrary, cover));
  ASSERT_TRUE(artwork);
  // The bytes FF D8 FF open a JPEG file. The server sent a PNG, so the image was converted and not
  // passed on as received.
  EXPECT_EQ(artwork->jpeg.substr(0, 3), "\xff\xd8\xff");
  EXPECT_FALSE(artwork->expiresAt);
  EXPECT_EQ(server.requests().at(0).host(), "covers.books.test");
}

TEST_F(ArtworkTest, RefusedAddressesAndExpiredContentMakeNoRequest) {
  // The same address is accepted for Open Library in the test above, so the admitted hosts depend
  // on the provider.
  EXPECT_FALSE(fetch(hit(MetadataProvider::googleBooks, cover)));
  EXPECT_FALSE(fetch(hit(MetadataProvider::tmdb, "https://posters1.films.test/a.jpg")));
  EXPECT_FALSE(fetch(hit(MetadataProvider::openLibrary, "http://covers.books.test/b/id/5-M.jpg")));
  MetadataMatch match{{MetadataProvider::openLibrary, "OL1W", "https://books.test/works/OL1W"}};
  EXPECT_FALSE(fetch(match));
  match = hit(MetadataProvider::openLibrary, cover);
  // Content that expires at this very moment already counts as expired.
  match.details.expiresAt = Date::now();
  EXPECT_FALSE(fetch(match));
  // An empty result could also come from a reply, so the request log is what shows that these were
  // refused before any network use.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ArtworkTest, KeepingPeriodFromHeadersAndMetadata) {
  Date before = Date::now();
  auto artwork = fetchWith({{"Cache-Control", "max-age=3600"}, {"Age", "600"}});
  ASSERT_TRUE(artwork && artwork->expiresAt);
  // Age is time already spent in a cache: 3600 less 600 leaves 3000 seconds. The tolerance of 5
  // covers the time the test takes.
  EXPECT_NEAR(artwork->expiresAt->secondsSince2001 - before.secondsSince2001, 3000, 5);
  // An Age of 4000 is past the 3600 allowed, so nothing is left to keep. This and the headers
  // below give an empty result, not an error, and a max-age that is not a number is treated the
  // same way.
  EXPECT_FALSE(fetchWith({{"Cache-Control", "max-age=3600"}, {"Age", "4000"}}));
  EXPECT_FALSE(fetchWith({{"Cache-Control", "no-store"}}));
  EXPECT_FALSE(fetchWith({{"Cache-Control", "max-age=0"}}));
  EXPECT_FALSE(fetchWith({{"Cache-Control", "max-age=60, no-cache"}}));
  EXPECT_FALSE(fetchWith({{"Cache-Control", "max-age=abc"}}));
  artwork = fetchWith({{"Cache-Control", "public"}});
  ASSERT_TRUE(artwork);
  EXPECT_FALSE(artwork->expiresAt);

  server.setHandler([](const auto&) { return image({{"Cache-Control", "public"}}); });
  auto match = hit(MetadataProvider::openLibrary, cover);
  match.details.expiresAt = Date::now().adding(100);
  artwork = fetch(match);
  ASSERT_TRUE(artwork);
  // The headers set no time here, so the expiry of the metadata carries over to the image.
  EXPECT_EQ(artwork->expiresAt, match.details.expiresAt);
}

TEST_F(ArtworkTest, BadRepliesFailWithTheArtworkError) {
  auto match = hit(MetadataProvider::openLibrary, cover);
  server.setHandler([](const auto&) { return Response::html("not found", 404); });
  EXPECT_TRUE(failsWithArtworkError(match));
  server.setHandler([](const auto&) { return Response::html("<html/>"); });
  EXPECT_TRUE(failsWithArtworkError(match));
  // The body is a valid PNG, but without a Content-Type the reply is still refused.
  server.setHandler([](const auto&) { return Response{200, {}, png}; });
  EXPECT_TRUE(failsWithArtworkError(match));
  // Redirects stay on admitted addresses at every hop.
  server.setHandler(
      [](const auto&) { return Response::redirect("https://elsewhere.test/5-M.jpg"); });
  EXPECT_TRUE(failsWithArtworkError(match));
  server.setHandler(
      [](const auto&) { return Response::redirect("http://covers.books.test/b/id/6.jpg"); });
  EXPECT_TRUE(failsWithArtworkError(match));
  server.setHandler([](const HttpsTestServer::Request& request) {
    // Each hop asks for a new target, so the chain can be ended only by the redirect limit.
    return Response::redirect(request.target + "x");  // an endless chain
  });
  EXPECT_TRUE(failsWithArtworkError(match));
  // Three bad replies cost one request each. The two refused redirects also cost one each, as
  // their targets are never asked for. The endless chain costs its first request plus the limit.
  // The sum also shows that failures are not remembered, since the same address is requested
  // afresh each time.
  EXPECT_EQ(server.requests().size(), 3u + 2u + 1u + MetadataService::artworkRedirectLimit);

  server.setHandler([](const HttpsTestServer::Request& request) {
    // A relative target resolves to the same host, which is admitted, so this redirect is
    // followed.
    if (request.path() == "/b/id/5-M.jpg") return Response::redirect("/b/id/7-M.jpg");
    return image();
  });
  EXPECT_TRUE(fetch(match));
}

TEST_F(ArtworkTest, BodySizeLimit) {
  auto match = hit(MetadataProvider::openLibrary, cover);
  // Exactly the limit passes the size check (and then is no image).
  server.setHandler(
      [](const auto&) { return image({}, std::string(MetadataService::artworkBodyLimit, 'x')); });
  EXPECT_THROW(fetch(match), BrisekError);
  // One byte more is refused, and a large body is not received whole first.
  server.setHandler([](const auto&) {
    Response response = image({}, std::string(MetadataService::artworkBodyLimit + 1, 'x'));
    // Chunks of 100,000 bytes with pauses of 50 ms carry about 2 MB a second. A body of some eight
    // million bytes would take around four seconds, so finishing within two shows that it was not
    // read to the end.
    response.chunk = 100'000;
    response.pause = std::chrono::milliseconds(50);
    return response;
  });
  double start = monotonicSeconds();
  EXPECT_TRUE(failsWithArtworkError(match));
  EXPECT_LT(monotonicSeconds() - start, 2.0);

  // Without a declared length the transfer ends once the limit has passed: 40 MB sent over
  // four seconds are cut off after the first eight or so.
  server.setHandler([](const auto&) {
    Response response = image({}, std::string(40'000'000, 'x'));
    response.withoutLength = true;
    response.chunk = 1'000'000;
    // Forty chunks at 100 ms apart make the four seconds, and the bound of three below can hold
    // only if the transfer is cut short.
    response.pause = std::chrono::milliseconds(100);
    return response;
  });
  start = monotonicSeconds();
  EXPECT_TRUE(failsWithArtworkError(match));
  EXPECT_LT(monotonicSeconds() - start, 3.0);
}

TEST_F(ArtworkTest, BookstoreAttachmentNeedsItsCover) {
  auto match = hit(MetadataProvider::litres, "https://cdn.store.test/pub/c/cover/1000002.jpg");
  server.setHandler([](const auto&) { return image({{"Cache-Control", "max-age=600"}}); });
  // With false the match is used as it stands, and only the cover is fetched. With true the
  // edition's page is loaded again first.
  auto attachment = service.litresAttachment(match, false, {});
  EXPECT_EQ(attachment.metadata, match.details);
  EXPECT_TRUE(attachment.image);
  EXPECT_TRUE(attachment.expiresAt);
  EXPECT_TRUE(attachment.showCover);

  server.setHandler([](const auto&) { return Response::html("missing", 404); });
  // A new address, so that the cover fetched above cannot be answered from the memory cache and
  // hide the 404.
  match.posterURL = "https://cdn.store.test/pub/c/cover/other/1000002.jpg";
  try {
    service.litresAttachment(match, false, {});
    // Reached only if nothing was thrown, which would otherwise let the test pass.
    ADD_FAILURE();
  } catch (const MetadataError& error) {
    EXPECT_EQ(error, MetadataError::litresArtworkRequired());
  }
  MetadataMatch noCover{match.details};
  // A match without a cover address fails as well. The attachment is not returned without its
  // image.
  EXPECT_THROW(service.litresAttachment(noCover, false, {}), MetadataError);

  MetadataSettings unreachable = server.settings();
  // Sends connections for the store's host to a local port where no server of this test listens,
  // so reloading the page fails at the connection. The error must then name the provider as
  // offline, not the cover as missing.
  unreachable.connectTo = {"store.test:443:127.0.0.1:1"};
  MetadataService offline(unreachable);
  try {
    offline.litresAttachment(match, true, {});
    ADD_FAILURE();
  } catch (const MetadataError& error) {
    EXPECT_EQ(error, MetadataError::offline(MetadataProvider::litres));
  }
}

TEST_F(ArtworkTest, BookstoreAttachmentReloadsTheEdition) {
  server.setHandler([](const HttpsTestServer::Request& request) {
    // The store's host answers with the edition page and any other host with the image, so one
    // handler serves both steps of the reload.
    if (request.host() == "store.test")
      return Response::html(test::onlineFixture("litres-book.html"));
    return image();
  });
  // Carries just the provider, identifier and link, with no content and no cover address. The
  // title and image checked below can therefore come only from the reloaded page.
  MetadataMatch stale{{MetadataProvider::litres, "1000002",
                       "https://store.test/book/anna-example/sample-book-1000002/"}};
  auto attachment = service.litresAttachment(stale, true, {});
  ASSERT_TRUE(attachment.metadata.content);
  EXPECT_EQ(attachment.metadata.content->title, "Sample Book");
  EXPECT_TRUE(attachment.image);
}

}  // namespace
}  // namespace brisek
