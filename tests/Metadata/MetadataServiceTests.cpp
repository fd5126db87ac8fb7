/*
 * Exercises MetadataService against a local HTTPS server that stands in for the online catalogues,
 * and checks the service's static rules without any traffic. A request passes through the key
 * check, the spacing of book requests, the transfer with its redirect rule and the check of the
 * final host, and then comes back as a raw reply or a decoded value. Failures surface as
 * MetadataError, except that a stop request raises CancellationError. The tables near the end
 * cover how long a reply may be kept and which artwork addresses a provider may use.
 */
#include <gtest/gtest.h>

#include <thread>

#include "BrisekCore/Metadata/MetadataRedirectGuard.h"
#include "BrisekCore/Metadata/MetadataService.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/Clock.h"
#include "HttpsTestServer.h"
#include "OnlineFixtures.h"

namespace brisek {
namespace {

using test::HttpsTestServer;
using test::errorOf;
using Response = HttpsTestServer::Response;

// Decoding target for request<T>. Tests read ok to prove that a body arrived, or send a number in
// it to make the decoding fail.
struct Empty {
  std::optional<std::string> ok;
  BRISEK_JSON_FIELDS(Empty, ok)
};

// The server has to be declared before the service, because members are built in that order and
// the service takes its settings from the running server.
class MetadataServiceTest : public ::testing::Test {
 protected:
  HttpsTestServer server;
  MetadataService service{server.settings()};

  // Returns the raw reply without decoding it. The default key is not empty, because a film
  // request without a key fails before it is sent.
  HttpReply get(MetadataProvider provider, const std::string& path,
                std::vector<Url::QueryItem> fields = {}, const std::string& key = "k",
                std::stop_token stop = {}) {
    return service.requestReply(provider, path, fields, key, stop);
  }
};

TEST_F(MetadataServiceTest, FilmRequestCarriesKeyAndAcceptAndEndsInQuestionMark) {
  server.setHandler([](const auto&) { return Response::json(R"({"ok":"yes"})"); });
  auto [value, reply] = service.request<Empty>(MetadataProvider::poiskKino, "/v1.5/movie/7", {},
                                               " ", {});
  EXPECT_EQ(value.ok, "yes");
  EXPECT_EQ(reply.url, "https://api.films.test/v1.5/movie/7?");
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.target, "/v1.5/movie/7?");
  EXPECT_EQ(seen.host(), "api.films.test");
  // One blank counts as a key and is sent (HTTP itself drops blanks around header values).
  EXPECT_EQ(seen.headers.count("x-api-key"), 1u);
  EXPECT_EQ(seen.headers["accept"], "application/json");
  // The film provider is sent no user agent, unlike the book catalogue below.
  EXPECT_EQ(seen.headers.count("user-agent"), 0u);
}

TEST_F(MetadataServiceTest, KeysThatCannotBeSentFailBeforeAnyRequest) {
  // A line break would end the header and begin another one, so a key holding control characters
  // is reported as missing, just like an empty one.
  for (std::string key : {std::string(), std::string("abc\r\nX-Evil: 1"), std::string("a\tb")}) {
    auto error = errorOf([&] { get(MetadataProvider::poiskKino, "/x", {}, key); });
    EXPECT_EQ(error, MetadataError::missingKey(MetadataProvider::poiskKino)) << key;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(MetadataServiceTest, BookRequestsCarryUserAgentAndNoKey) {
  server.setHandler([](const auto&) { return Response::json("{}"); });
  get(MetadataProvider::openLibrary, "/search.json", {{"q", "a b&c"}}, "");
  // The space and the ampersand in the value would split or spoil the query if they were not
  // encoded. The server's query() has to give back the same text.
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.host(), "books.test");
  EXPECT_EQ(seen.query("q"), "a b&c");
  EXPECT_EQ(seen.headers["user-agent"], "Brisek (https://brisek.test)");
  EXPECT_EQ(seen.headers.count("x-api-key"), 0u);
}

TEST_F(MetadataServiceTest, StatusesMapToRequestErrors) {
  // The status travels inside the error, so each of these has to compare equal to an error built
  // with the same number.
  for (int status : {401, 403, 404, 429, 500}) {
    server.setHandler([status](const auto&) { return Response::json("{}", status); });
    auto error = errorOf([&] { get(MetadataProvider::poiskKino, "/s" + std::to_string(status)); });
    EXPECT_EQ(error, MetadataError::request(MetadataProvider::poiskKino, status));
  }
  // The text for 403 speaks of a key even for a provider that is used without one, and starts with
  // the provider's display name.
  server.setHandler([](const auto&) { return Response::json("{}", 403); });
  EXPECT_EQ(errorOf([&] { get(MetadataProvider::openLibrary, "/forbidden"); }).errorDescription(),
            "Open Library: ключ отклонён или доступ запрещён.");
}

TEST_F(MetadataServiceTest, RedirectsFollowOnlyToTheSameHostAndPortOverHttps) {
  // One redirect stays on the host and is followed. The others change the port, scheme, user or
  // host, and each then surfaces as a request error carrying its own 3xx status: 302 by default,
  // 301 and 307 where given.
  server.setHandler([](const HttpsTestServer::Request& request) {
    if (request.path() == "/same") return Response::redirect("/target");
    if (request.path() == "/other-port") return Response::redirect("https://api.films.test:8443/target");
    if (request.path() == "/plain") return Response::redirect("http://api.films.test/target", 301);
    if (request.path() == "/user") return Response::redirect("https://me@api.films.test/target", 307);
    if (request.path() == "/other-host") return Response::redirect("https://elsewhere.test/target");
    return Response::json(R"({"ok":"arrived"})");
  });
  EXPECT_EQ((service.request<Empty>(MetadataProvider::poiskKino, "/same", {}, "k", {}).first.ok),
            "arrived");
  EXPECT_EQ(errorOf([&] { get(MetadataProvider::poiskKino, "/other-port"); }),
            MetadataError::request(MetadataProvider::poiskKino, 302));
  EXPECT_EQ(errorOf([&] { get(MetadataProvider::poiskKino, "/plain"); }),
            MetadataError::request(MetadataProvider::poiskKino, 301));
  EXPECT_EQ(errorOf([&] { get(MetadataProvider::poiskKino, "/user"); }),
            MetadataError::request(MetadataProvider::poiskKino, 307));
  EXPECT_EQ(errorOf([&] { get(MetadataProvider::poiskKino, "/other-host"); }),
            MetadataError::request(MetadataProvider::poiskKino, 302));
  // The errors show that the service gave up. This also shows that no request under another host
  // name reached the server.
  for (const auto& request : server.requests()) EXPECT_EQ(request.host(), "api.films.test");
}

TEST(MetadataRedirectGuard, ComparesHostPortSchemeAndUser) {
  // Dereferences the parse result unchecked, so each literal passed here must be a valid address.
  auto url = [](const char* text) { return *Url::parse(text); };
  auto from = url("https://a.test/x");
  EXPECT_TRUE(MetadataRedirectGuard::allows(from, url("https://a.test/y?z=1")));
  // The comparison is literal: an explicit port 443 differs from no port, although https implies
  // it, and a capital letter in the host differs from a small one.
  EXPECT_FALSE(MetadataRedirectGuard::allows(from, url("https://a.test:443/y")));
  EXPECT_FALSE(MetadataRedirectGuard::allows(from, url("https://A.test/y")));
  EXPECT_FALSE(MetadataRedirectGuard::allows(from, url("https://u:p@a.test/y")));
  EXPECT_FALSE(MetadataRedirectGuard::allows(from, url("http://a.test/y")));
  // A port other than the default is fine as long as both addresses name the same one.
  EXPECT_TRUE(MetadataRedirectGuard::allows(url("https://a.test:8443/x"),
                                            url("https://a.test:8443/y")));
}

/// A session that answers as if the transfer had ended on another host.
class MovedSession : public HttpSession {
 public:
  using HttpSession::HttpSession;
  HttpReply fetch(const HttpRequest& request, std::stop_token stop) override {
    HttpReply reply = HttpSession::fetch(request, stop);
    // Status, headers and body stay as received, so the changed address alone can cause the
    // refusal.
    reply.url = "https://elsewhere.test/v1.5/movie/search?";
    return reply;
  }
};

TEST_F(MetadataServiceTest, ReplyFromAnotherHostIsInvalid) {
  server.setHandler([](const auto&) { return Response::json("{}"); });
  // The second argument replaces the session that performs transfers, while the settings still
  // lead to the test server.
  MetadataService moved(server.settings(), std::make_shared<MovedSession>(server.settings()));
  auto error = errorOf([&] {
    moved.requestReply(MetadataProvider::poiskKino, "/v1.5/movie/search", {}, "k", {});
  });
  EXPECT_EQ(error, MetadataError::invalidResponse());
}

TEST_F(MetadataServiceTest, UndecodableAndOversizedRepliesAreInvalid) {
  server.setHandler([](const HttpsTestServer::Request& request) {
    if (request.path() == "/huge") {
      // The two quotation marks take the body two bytes past jsonBodyLimit.
      return Response::json("\"" + std::string(MetadataService::jsonBodyLimit, 'x') + "\"");
    }
    if (request.path() == "/wrong-type") return Response::json(R"({"ok":5})");
    return Response::json("not json");
  });
  // An oversized body, a wrong field type and text that is no JSON all end in the same error, so
  // callers cannot tell them apart.
  for (const char* path : {"/huge", "/wrong-type", "/garbage"}) {
    auto error = errorOf([&] {
      service.request<Empty>(MetadataProvider::poiskKino, path, {}, "k", {});
    });
    EXPECT_EQ(error, MetadataError::invalidResponse()) << path;
  }
}

TEST_F(MetadataServiceTest, UnreachableOrUntrustedServerIsOffline) {
  MetadataSettings untrusted = server.settings();
  // Without the test certificate the TLS handshake fails, and this is reported as being offline,
  // not as an invalid reply.
  untrusted.trustedCertificates.reset();
  MetadataService service2(untrusted);
  EXPECT_EQ(errorOf([&] { service2.requestReply(MetadataProvider::openLibrary, "/x", {}, "", {}); }),
            MetadataError::offline(MetadataProvider::openLibrary));
  MetadataSettings closed = server.settings();
  // Sends connections for the film host to local port 1, where nothing is expected to listen, so
  // connecting itself fails.
  closed.connectTo = {"api.films.test:443:127.0.0.1:1"};
  MetadataService service3(closed);
  EXPECT_EQ(errorOf([&] { service3.requestReply(MetadataProvider::poiskKino, "/x", {}, "k", {}); }),
            MetadataError::offline(MetadataProvider::poiskKino));
}

TEST_F(MetadataServiceTest, SlowReplyIsCancelledMidTransfer) {
  server.setHandler([](const auto&) {
    // The body is 100,002 bytes in chunks of 1,000 with a pause of 100 ms, so a full transfer
    // would take about ten seconds. The stop comes after 300 ms, while data is still flowing, and
    // the two-second bound below proves that the transfer was cut short.
    Response response = Response::json(std::string(100'000, ' ') + "{}");
    response.chunk = 1000;
    response.pause = std::chrono::milliseconds(100);
    return response;
  });
  std::stop_source source;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    source.request_stop();
  });
  double start = monotonicSeconds();
  // A non-fatal expectation is needed here: returning from the test before join() would destroy a
  // running std::thread, which terminates the program.
  EXPECT_THROW(get(MetadataProvider::poiskKino, "/slow", {}, "k", source.get_token()),
               CancellationError);
  canceller.join();
  EXPECT_LT(monotonicSeconds() - start, 2.0);
}

TEST_F(MetadataServiceTest, RepliesWithMaxAgeAreAnsweredFromMemory) {
  int served = 0;
  server.setHandler([&](const auto&) {
    ++served;
    Response response = Response::json("{}");
    response.headers.emplace_back("Cache-Control", "max-age=600");
    return response;
  });
  get(MetadataProvider::poiskKino, "/cached");
  auto again = get(MetadataProvider::poiskKino, "/cached");
  EXPECT_EQ(served, 1);
  // The handler sends no Age header, so finding one shows that the reply came from memory.
  EXPECT_TRUE(again.header("Age"));
  get(MetadataProvider::poiskKino, "/cached", {}, "another key");
  // The key is part of what identifies a kept reply. The same path under another key goes to the
  // server again.
  EXPECT_EQ(served, 2);
}

TEST(MetadataServiceSpacing, BookRequestsGetOneSecondSlotsInArrivalOrder) {
  double now = 100.0;
  // The clock is injected, so no real time passes for the first two waits. A wait at 100 takes
  // that slot and moves the next free one to 101.
  BookRequestSpacing spacing([&] { return now; });
  spacing.wait({});
  EXPECT_EQ(spacing.next(), 101.0);
  now = 106.0;  // five seconds after the last slot: at once
  spacing.wait({});
  EXPECT_EQ(spacing.next(), 107.0);

  std::stop_source source;
  source.request_stop();
  // The clock still stands at 106 and the next slot is 107, so this caller would have to wait. It
  // claims 107, which moves the next slot to 108, and then ends on the stop request.
  EXPECT_THROW(spacing.wait(source.get_token()), CancellationError);
  EXPECT_EQ(spacing.next(), 108.0);  // the cancelled caller's slot is not given back
}

TEST_F(MetadataServiceTest, ConcurrentBookRequestsStartOneSecondApart) {
  server.setHandler([](const auto&) { return Response::json("{}"); });
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value, because the loop changes or ends it while the thread may
    // still be starting.
    threads.emplace_back([&, i] { get(MetadataProvider::openLibrary, "/s" + std::to_string(i), {}, ""); });
  }
  for (auto& thread : threads) thread.join();
  auto seen = server.requests();
  // Fatal on purpose, since the checks below index three entries.
  ASSERT_EQ(seen.size(), 3u);
  std::vector<double> times;
  for (const auto& request : seen) times.push_back(request.receivedAt);
  // Sorting frees the gap checks from the order in which the server logged the requests.
  std::sort(times.begin(), times.end());
  // Slots are one second apart, but arrival times also contain the connection set-up. The bounds
  // are therefore loose: half a second per gap, and 1.5 to 2.8 seconds for the nominal two.
  EXPECT_GE(times[1] - times[0], 0.5);
  EXPECT_GE(times[2] - times[1], 0.5);
  EXPECT_GE(times[2] - times[0], 1.5);
  EXPECT_LT(times[2] - times[0], 2.8);
}

// Varies nothing but the headers, so the expiry results rest on them alone.
HttpReply replyWith(std::vector<std::pair<std::string, std::string>> headers) {
  HttpReply reply;
  reply.status = 200;
  reply.headers = std::move(headers);
  return reply;
}

TEST(MetadataServiceExpiry, CacheControlAndAgeGiveTheKeepingPeriod) {
  Date now = Date::fromUnixSeconds(1'800'000'000);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    // The two functions differ when a reply must not be kept: cacheExpiration gives nothing,
    // storageExpiration gives the distant past. When no lifetime is stated, both give nothing.
    std::optional<double> cache;    // seconds from now
    std::optional<double> storage;  // seconds from now; -1 for the distant past
  };
  // Age is taken off max-age: 3600 less 600 leaves 3000, and 3600 less 4000 stops at 0. A negative
  // or unreadable Age counts as 0. A max-age that is zero, negative or unreadable, or any
  // no-cache, forbids keeping. Of two max-age entries the first decides, so x followed by 60 is
  // refused. s-maxage is ignored, and names match in any case.
  const Case cases[] = {
      {{{"Cache-Control", "public, max-age=3600"}, {"Age", "600"}}, 3000, 3000},
      {{{"Cache-Control", "public, max-age=3600"}, {"Age", "4000"}}, 0, 0},
      {{{"Cache-Control", "public, max-age=3600"}, {"Age", "-5"}}, 3600, 3600},
      {{{"Cache-Control", "public, max-age=3600"}, {"Age", "soon"}}, 3600, 3600},
      {{{"Cache-Control", "max-age=\"120\""}}, 120, 120},
      {{{"Cache-Control", "max-age=0"}}, std::nullopt, -1},
      {{{"Cache-Control", "max-age=-1"}}, std::nullopt, -1},
      {{{"Cache-Control", "max-age=abc"}}, std::nullopt, -1},
      {{{"Cache-Control", "max-age=60, No-Cache"}}, std::nullopt, -1},
      {{{"Cache-Control", "no-cache=\"set-cookie\""}}, std::nullopt, -1},
      {{{"Cache-Control", "s-maxage=60"}}, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt},
      {{{"Cache-Control", "max-age=x, max-age=60"}}, std::nullopt, -1},
      {{{"cache-control", "\tMAX-AGE=60\t,"}}, 60, 60},
  };
  for (const auto& c : cases) {
    auto reply = replyWith(c.headers);
    auto cache = MetadataService::cacheExpiration(reply, now);
    // Fatal, because the value is dereferenced right after.
    ASSERT_EQ(cache.has_value(), c.cache.has_value()) << c.headers.size();
    if (c.cache) {
      EXPECT_DOUBLE_EQ(cache->secondsSince2001 - now.secondsSince2001, *c.cache);
    }
    // storageExpiration takes no time argument and reads the clock itself, so the result is
    // compared with a reading made just before, within two seconds.
    Date before = Date::now();
    auto storage = MetadataService::storageExpiration(reply);
    ASSERT_EQ(storage.has_value(), c.storage.has_value());
    if (c.storage && *c.storage < 0) {
      EXPECT_EQ(*storage, MetadataService::distantPast);
    } else if (c.storage) {
      EXPECT_NEAR(storage->secondsSince2001 - before.secondsSince2001, *c.storage, 2.0);
    }
  }
}

TEST(MetadataServiceArtwork, AddressRuleByProvider) {
  // Takes the host settings without starting a server, since the rule looks at nothing but the
  // address.
  MetadataService service(HttpsTestServer::hosts());
  struct Case {
    const char* url;
    MetadataProvider provider;
    bool accepted;
  };
  // Scheme and host match in any case here, unlike in the redirect guard, while an explicit port
  // or a user name is refused even if the rest fits. For litres the path counts too and is
  // case-sensitive: /pub/c/ passes, /pub/b/ and /PUB/C/ do not. A host accepted for one provider
  // is refused for another.
  const Case cases[] = {
      {"https://posters2.films.test/a.jpg", MetadataProvider::poiskKino, true},
      {"HTTPS://POSTERS2.FILMS.TEST/a.jpg", MetadataProvider::poiskKino, true},
      {"https://posters2.films.test:443/a.jpg", MetadataProvider::poiskKino, false},
      {"https://me@posters2.films.test/a.jpg", MetadataProvider::poiskKino, false},
      {"http://posters2.films.test/a.jpg", MetadataProvider::poiskKino, false},
      {"https://x.posters2.films.test/a.jpg", MetadataProvider::poiskKino, false},
      {"https://covers.books.test/b/id/5-M.jpg", MetadataProvider::openLibrary, true},
      {"https://covers.books.test/b/id/5-M.jpg", MetadataProvider::poiskKino, false},
      {"https://cdn.store.test/pub/c/cover/123.jpg", MetadataProvider::litres, true},
      {"https://cdn.store.test/pub/b/cover/123.jpg", MetadataProvider::litres, false},
      {"https://cdn.store.test/PUB/C/cover/123.jpg", MetadataProvider::litres, false},
      {"https://cdn.store.test:8443/pub/c/cover/123.jpg", MetadataProvider::litres, false},
      {"https://u:p@cdn.store.test/pub/c/cover/123.jpg", MetadataProvider::litres, false},
      {"http://cdn.store.test/pub/c/cover/123.jpg", MetadataProvider::litres, false},
      {"https://store.test/pub/c/cover/123.jpg", MetadataProvider::litres, false},
      {"https://covers.books.test/b/id/5-M.jpg", MetadataProvider::googleBooks, false},
      {"https://posters1.films.test/a.jpg", MetadataProvider::tmdb, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service.isArtworkURL(*Url::parse(c.url), c.provider), c.accepted) << c.url;
  }
}

}  // namespace
}  // namespace brisek
