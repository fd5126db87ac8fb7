// The metadata commands through brisek-headless, as the page uses them, against the local HTTPS
// server with recorded Open Library and film catalogue replies under the catalogues' own host
// names: the suggested form for a book card, a search, the chosen hit applied to the card, and the
// card as "state" shows it; then the film key, of which the page only ever learns whether one is
// stored, a film search with its hit previewed and applied, and the film's page opened from the
// card's link.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "BrisekCore/Library/LibraryStore.h"
#include "Metadata/HttpsTestServer.h"
#include "Metadata/OnlineFixtures.h"
#include "TempDir.h"
#include "Tools/HeadlessTranscript.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;
using test::HttpsTestServer;
using Response = HttpsTestServer::Response;

TEST(HeadlessMetadataTranscript, SuggestSearchAndApplyAHitToACard) {
  test::TempDir temp;
  fs::path disk = temp.path() / "disk";
  fs::create_directories(disk / "Книги");
  std::ofstream(disk / "Книги" / "Sample Book.epub") << "not really a book";
  // A library with the disk and one card on it, as an earlier run left it.
  auto library = temp.path() / "Медиатека.brisek";
  auto store = LibraryStore::create(library);
  Disk registered;
  registered.id = Uuid::random();
  registered.volumeID = "disk-1";
  registered.name = "Диск";
  Media card(registered.id, "Книги/Sample Book.epub", "Sample Book", "", Topic("Книги", ""), "",
             std::nullopt, MediaStats{}, EntryKind::file);
  Media film(registered.id, "Кино/Матрица.mkv", "Матрица", "", Topic("Кино", ""), "", std::nullopt,
             MediaStats{}, EntryKind::file);
  store->update([&](Library& document) {
    document.disks.push_back(registered);
    document.media.push_back(card);
    document.media.push_back(film);
  });

  HttpsTestServer server;
  server.setHandler([](const HttpsTestServer::Request& request) {
    if (request.path() == "/v1.5/movie/search") {
      return Response::json(test::onlineFixture("film-search.json"));
    }
    if (request.path() == "/v1.5/movie/301") {
      return Response::json(test::onlineFixture("film-details.json"));
    }
    if (request.host().starts_with("posters")) return Response::png();
    if (request.path() == "/search.json") {
      return Response::json(test::onlineFixture("openlibrary-search.json"));
    }
    if (request.path().starts_with("/works/")) {
      return Response::json(test::onlineFixture("openlibrary-work.json"));
    }
    return Response::html("missing", 404);
  });
  MetadataSettings hosts = server.settings();
  std::vector<std::string> arguments{"--library", library.native(), "--volume",
                                     "disk-1=" + disk.native()};
  std::vector<std::string> catalogue = test::bookCatalogueOptions(hosts);
  arguments.insert(arguments.end(), catalogue.begin(), catalogue.end());
  // The film catalogue too: its API, the site its links name and its poster hosts.
  std::vector<std::string> filmHosts{"filmApi=" + hosts.filmApiHost,
                                     "filmSite=" + hosts.filmSiteHost};
  for (const auto& host : hosts.filmPosterHosts) filmHosts.push_back("filmPoster=" + host);
  for (const auto& host : filmHosts) {
    arguments.push_back("--metadata-host");
    arguments.push_back(host);
  }
  test::HeadlessSession session(arguments);
  ASSERT_TRUE(session.started());
  std::string target = R"("target":"card","id":")" + card.id.text() + "\"";

  json::Value suggested = session.value(R"({"command":"metadataSuggestion",)" + target +
                                        R"(,"provider":"openLibrary"})");
  EXPECT_EQ(suggested, json::parse(R"({"title":"Sample Book","author":"","year":"","isbn":""})"));

  json::Value found = session.value(R"({"command":"metadataSearch",)" + target +
                                    R"(,"provider":"openLibrary","title":"Sample Book"})");
  ASSERT_FALSE(found["matches"].empty());
  json::Value hit = found["matches"][0];
  EXPECT_EQ(hit["match"]["details"]["provider"], "openLibrary");

  json::Value applied = session.value(R"({"command":"metadataSelect",)" + target + R"(,"match":")" +
                                      hit["id"].get<std::string>() + "\"}");
  EXPECT_EQ(applied["metadata"]["link"], hit["match"]["details"]["link"]);
  EXPECT_EQ(applied["persistent"], true);

  // A reload follows the stored link again.
  json::Value refetched =
      session.value(R"({"command":"metadataRefetch","id":")" + card.id.text() + "\"}");
  EXPECT_EQ(refetched["metadata"]["link"], hit["match"]["details"]["link"]);

  json::Value state = session.value(R"({"command":"state"})");
  ASSERT_EQ(state["media"].size(), 2u);
  EXPECT_EQ(state["media"][0]["external"]["link"], hit["match"]["details"]["link"]);
  EXPECT_TRUE(state["media"][0]["external"].contains("content"));

  // The key is kept for the run only, and only its presence is ever answered.
  EXPECT_EQ(session.value(R"({"command":"metadataSettings"})"),
            json::parse(R"({"poiskKino":false})"));
  EXPECT_EQ(session.value(R"({"command":"metadataKey","provider":"poiskKino","key":"secret-1"})"),
            true);
  EXPECT_EQ(session.value(R"({"command":"metadataSettings"})"),
            json::parse(R"({"poiskKino":true})"));

  // With the key, a film search, its first hit previewed with the film's full record and applied
  // to the film card.
  std::string filmTarget = R"("target":"card","id":")" + film.id.text() + "\"";
  json::Value films = session.value(R"({"command":"metadataSearch",)" + filmTarget +
                                    R"(,"provider":"poiskKino","title":"Матрица"})");
  ASSERT_FALSE(films["matches"].empty());
  std::string filmHit = films["matches"][0]["id"].get<std::string>();
  EXPECT_EQ(films["matches"][0]["match"]["details"]["identifier"], "301");
  auto preview = [](const std::string& target, const std::string& match) {
    return R"({"command":"metadataPreview",)" + target + R"(,"match":")" + match + "\"}";
  };
  json::Value previewed = session.value(preview(filmTarget, filmHit));
  EXPECT_EQ(previewed["id"], filmHit);
  EXPECT_EQ(previewed["match"]["posterURL"], "https://posters5.films.test/301-full.jpg");
  EXPECT_EQ(previewed["match"]["details"]["content"]["description"], "Полное описание.");
  // A book hit has no preview, nor has a film hit asked for with another card as its target.
  std::string bookHit = hit["id"].get<std::string>();
  EXPECT_EQ(session.request(preview(target, bookHit))["error"], "Элемент больше не доступен.");
  EXPECT_EQ(session.request(preview(target, filmHit))["error"], "Элемент больше не доступен.");

  json::Value filmApplied = session.value(R"({"command":"metadataSelect",)" + filmTarget +
                                          R"(,"match":")" + filmHit + "\"}");
  std::string filmLink = filmApplied["metadata"]["link"].get<std::string>();
  EXPECT_EQ(filmLink, "https://films.test/film/301/");

  // The card's link opens the film's page; every link outside the rules is refused and opens
  // nothing.
  EXPECT_EQ(session.value(json::Value{{"command", "metadataLink"}, {"url", filmLink}}.dump()),
            true);
  for (const char* url : {"http://films.test/film/301/", "https://films.test:443/film/301/",
                          "https://user@films.test/film/301/", "https://FILMS.test/film/301/",
                          "https://example.org/film/301/", "not a link"}) {
    EXPECT_EQ(
        session.request(json::Value{{"command", "metadataLink"}, {"url", url}}.dump())["error"],
        "Путь выходит за пределы выбранного тома.")
        << url;
  }
  EXPECT_EQ(session.request(R"({"command":"metadataLink","url":7})")["error"],
            "Путь выходит за пределы выбранного тома.");

  EXPECT_EQ(session.value(R"({"command":"metadataRemoveKey","provider":"poiskKino"})"), true);
  EXPECT_EQ(session.value(R"({"command":"metadataSettings"})"),
            json::parse(R"({"poiskKino":false})"));
  EXPECT_EQ(session.finish(), 0);
  bool hooked = false;
  std::vector<json::Value> opened;
  for (const auto& line : session.lines) {
    EXPECT_EQ(line.dump().find("secret-1"), std::string::npos) << line.dump();
    hooked |= line.dump().find("brisekDidChange") != std::string::npos;
    if (line.contains("openURL")) opened.push_back(line["openURL"]);
  }
  EXPECT_TRUE(hooked);
  EXPECT_EQ(opened, std::vector<json::Value>{filmLink});
}

}  // namespace
}  // namespace brisek
