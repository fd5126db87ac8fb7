// A batch import through brisek-headless, as the page's import dialog uses it: a picked folder
// prepared, its rows paged, a catalogue hit chosen for one row (against the local HTTPS server
// with recorded Open Library replies), the rows imported with a category rule, and the cards
// seen in "state".

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "App/DraftFixtures.h"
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

TEST(HeadlessBatchTranscript, PreparePageImportAndSeeTheCards) {
  test::TempDir temp;
  fs::path disk = temp.path() / "disk";
  // The picked folder "Курсы" gets two visible entries, a folder with a cover and a lesson and one
  // book, plus a dot-file. The row counts below depend on exactly this layout.
  fs::create_directories(disk / "Курсы" / "Алгебра");
  test::writeBytes(disk / "Курсы" / "Алгебра" / "Cover.jpg", test::jpegImage(400, 300));
  test::writeBytes(disk / "Курсы" / "Алгебра" / "01.mp4", std::string(50, 'x'));
  test::writeEpub(disk / "Курсы" / "Задачник.epub", "Сборник задач", "Сканави", 200, 300);
  test::writeBytes(disk / "Курсы" / ".DS_Store", "x");
  auto library = temp.path() / "Медиатека.brisek";
  // The returned store is not kept, so it is gone again before the session opens the same library.
  LibraryStore::create(library);

  HttpsTestServer server;
  // Answers the three kinds of request the import needs: the search, the work's record and the
  // cover image. Any other path gets a 404.
  server.setHandler([](const HttpsTestServer::Request& request) {
    if (request.path() == "/search.json") {
      return Response::json(test::onlineFixture("openlibrary-search.json"));
    }
    if (request.path().starts_with("/works/")) {
      return Response::json(test::onlineFixture("openlibrary-work.json"));
    }
    if (request.path().starts_with("/b/id/")) return Response::png();
    return Response::html("missing", 404);
  });
  // prepareBatch names no folder in its request; the folder comes from the --panel option, which
  // answers the picker in advance.
  std::vector<std::string> arguments{"--library", library.native(),
                                     "--volume",  "aaaa-0001=" + disk.native() + ",name=Диск",
                                     "--panel",   (disk / "Курсы").native()};
  std::vector<std::string> catalogue = test::bookCatalogueOptions(server.settings());
  arguments.insert(arguments.end(), catalogue.begin(), catalogue.end());
  test::HeadlessSession session(arguments);
  ASSERT_TRUE(session.started());

  json::Value view = session.value(R"({"command":"prepareBatch","hideService":true})");
  EXPECT_EQ(view["name"], "Курсы");
  // Cover.jpg lies one level down in "Алгебра", so it does not count as a cover of "Курсы" itself.
  EXPECT_EQ(view["hasFolderCover"], false);
  // A ready JSON member without commas around it; each request below that pastes it in must supply
  // its own.
  std::string id = R"("id":")" + view["id"].get<std::string>() + "\"";

  json::Value rows = session.value(R"({"command":"batchPage",)" + id + "}");
  EXPECT_EQ(rows["total"], 2) << "the dot-file is hidden";
  EXPECT_EQ(rows["eligible"], 2);
  // The request gave no offset, and the reply's 2 equals the number of rows in the folder.
  EXPECT_EQ(rows["offset"], 2);
  json::Value nested = session.value(R"({"command":"batchPage","recursive":true,)" + id + "}");
  // The two direct rows plus Cover.jpg and 01.mp4 inside "Алгебра"; the dot-file is still left
  // out.
  EXPECT_EQ(nested["total"], 4);

  // The book row is given a catalogue record: kept for the import, nothing written yet.
  std::string row = R"("target":"batch",)" + id + R"(,"path":"Курсы/Задачник.epub")";
  // The row is addressed by batch id and path together, since it has no card id before the import.
  json::Value found = session.value(R"({"command":"metadataSearch",)" + row +
                                    R"(,"provider":"openLibrary","title":"Сборник задач"})");
  ASSERT_FALSE(found["matches"].empty());
  json::Value hit = found["matches"][0];
  // The match is chosen by the id the search returned, so the search has to come first.
  json::Value applied = session.value(R"({"command":"metadataSelect",)" + row + R"(,"match":")" +
                                      hit["id"].get<std::string>() + "\"}");
  EXPECT_EQ(applied["metadata"]["link"], hit["match"]["details"]["link"]);
  EXPECT_FALSE(applied.contains("warning")) << applied;
  EXPECT_TRUE(session.value(R"({"command":"state"})")["media"].empty());
  // A folder row takes no catalogue record.
  EXPECT_EQ(session.request(R"({"command":"metadataSuggestion","target":"batch",)" + id +
                            R"(,"path":"Курсы/Алгебра","provider":"openLibrary"})")["error"],
            "Элемент больше не доступен.");

  // "all" takes both rows. The rule gives "Алгебра" its own category, and the book, which no rule
  // includes, falls back to "Прочее"; the rubric is shared by both.
  json::Value added =
      session.value(R"({"command":"importBatch",)" + id +
                    R"(,"rubric":"Учёба","category":"Прочее","all":true,)"
                    R"("rules":[{"include":["Курсы/Алгебра"],"category":"Математика"}]})");
  // Two cards, not four: the files inside "Алгебра" belong to the folder's card.
  EXPECT_EQ(added, 2);
  // The import ends the batch, so its id is refused afterwards. Any paging or choosing of records
  // must happen before importBatch.
  EXPECT_EQ(session.request(R"({"command":"batchPage",)" + id + "}")["error"],
            "Элемент больше не доступен.");

  json::Value state = session.value(R"({"command":"state"})");
  ASSERT_EQ(state["media"].size(), 2u);
  // Cards are told apart by path, so the test does not depend on their order in "state".
  for (const json::Value& card : state["media"]) {
    EXPECT_TRUE(card.contains("poster")) << card;
    if (card["path"] == "Курсы/Алгебра") {
      EXPECT_EQ(card["topic"]["category"], "Математика");
      // The folder's card has its listing stored in a file named after the card's id.
      EXPECT_TRUE(fs::exists(library / "Snapshots" / (card["id"].get<std::string>() + ".json")));
    } else {
      // The file is called "Задачник", so the title was not taken from the file name.
      EXPECT_EQ(card["title"], "Сборник задач");
      // The record chosen while the row was still in the batch has reached the card unchanged in
      // its link.
      EXPECT_EQ(card["external"]["link"], hit["match"]["details"]["link"]);
      EXPECT_TRUE(card["external"].contains("content"));
      EXPECT_TRUE(card.contains("bookPoster")) << "the catalogue's cover came along";
      EXPECT_EQ(card["topic"]["category"], "Прочее");
    }
    EXPECT_EQ(card["topic"]["rubric"], "Учёба");
  }
  // No register command was sent in this session, so the disk's entry can only come from the
  // import.
  ASSERT_EQ(state["disks"].size(), 1u) << "the import registered the disk";
  EXPECT_EQ(session.finish(), 0);
}

}  // namespace
}  // namespace brisek
