// The metadata commands through brisek-headless, as the page uses them, against the local HTTPS
// server with recorded Open Library replies under the catalogue's own host names: the suggested
// form for a card, a search, the chosen hit applied to the card, and the card as "state" shows
// it; then the film key, of which the page only ever learns whether one is stored.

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
  store->update([&](Library& document) {
    document.disks.push_back(registered);
    document.media.push_back(card);
  });

  HttpsTestServer server;
  server.setHandler([](const HttpsTestServer::Request& request) {
    if (request.path() == "/search.json") {
      return Response::json(test::onlineFixture("openlibrary-search.json"));
    }
    if (request.path().starts_with("/works/")) {
      return Response::json(test::onlineFixture("openlibrary-work.json"));
    }
    return Response::html("missing", 404);
  });
  std::vector<std::string> arguments{"--library", library.native(), "--volume",
                                     "disk-1=" + disk.native()};
  std::vector<std::string> catalogue = test::bookCatalogueOptions(server.settings());
  arguments.insert(arguments.end(), catalogue.begin(), catalogue.end());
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
  ASSERT_EQ(state["media"].size(), 1u);
  EXPECT_EQ(state["media"][0]["external"]["link"], hit["match"]["details"]["link"]);
  EXPECT_TRUE(state["media"][0]["external"].contains("content"));

  // The key is kept for the run only, and only its presence is ever answered.
  EXPECT_EQ(session.value(R"({"command":"metadataSettings"})"),
            json::parse(R"({"poiskKino":false})"));
  EXPECT_EQ(session.value(R"({"command":"metadataKey","provider":"poiskKino","key":"secret-1"})"),
            true);
  EXPECT_EQ(session.value(R"({"command":"metadataSettings"})"),
            json::parse(R"({"poiskKino":true})"));
  EXPECT_EQ(session.value(R"({"command":"metadataRemoveKey","provider":"poiskKino"})"), true);
  EXPECT_EQ(session.value(R"({"command":"metadataSettings"})"),
            json::parse(R"({"poiskKino":false})"));
  EXPECT_EQ(session.finish(), 0);
  bool hooked = false;
  for (const auto& line : session.lines) {
    EXPECT_EQ(line.dump().find("secret-1"), std::string::npos) << line.dump();
    hooked |= line.dump().find("brisekDidChange") != std::string::npos;
  }
  EXPECT_TRUE(hooked);
}

}  // namespace
}  // namespace brisek
