// Card drafts through brisek-headless, as the page's card editor uses them: a picked folder and
// a picked book drafted, the book read again, a poster picked and removed, both saved as cards on a
// disk that the first save registers, and the cards seen in "state".

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "App/DraftFixtures.h"
#include "BrisekCore/Library/LibraryStore.h"
#include "TempDir.h"
#include "Tools/HeadlessTranscript.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;

TEST(HeadlessDraftTranscript, DraftReadSaveAndSeeTheCards) {
  test::TempDir temp;
  fs::path disk = temp.path() / "disk";
  fs::create_directories(disk / "Кино" / "Сталкер");
  test::writeBytes(disk / "Кино" / "Сталкер" / "film.mkv", std::string(700, 'x'));
  test::writeBytes(disk / "Кино" / "Сталкер" / "Cover.jpg", test::jpegImage(400, 300));
  fs::create_directories(disk / "Книги");
  test::writeEpub(disk / "Книги" / "Пикник.epub", "Пикник на обочине", "Стругацкие", 200, 300);
  test::writeBytes(temp.path() / "poster.jpg", test::jpegImage(1600, 900));
  auto library = temp.path() / "Медиатека.brisek";
  LibraryStore::create(library);

  test::HeadlessSession session({"--library", library.native(), "--volume",
                                 "aaaa-0001=" + disk.native() + ",name=Диск", "--panel",
                                 (disk / "Кино" / "Сталкер").native(), "--panel",
                                 (disk / "Книги" / "Пикник.epub").native(), "--panel",
                                 (temp.path() / "poster.jpg").native()});
  ASSERT_TRUE(session.started());

  // A picked folder on a volume that is no library disk yet: captured, its cover found.
  json::Value folder = session.value(R"({"command":"draft"})");
  EXPECT_EQ(folder["name"], "Сталкер");
  EXPECT_EQ(folder["disk"], "Диск");
  EXPECT_EQ(folder["kind"], "folder");
  EXPECT_EQ(folder["stats"]["files"], 2);
  EXPECT_EQ(folder["hasFolderCover"], true);
  json::Value film =
      session.value(R"({"command":"saveMedia","id":")" + folder["id"].get<std::string>() +
                    R"(","title":"Сталкер","rubric":"Кино","rating":9})");
  ASSERT_TRUE(film.is_string());

  // A picked book: its fields are read when the draft opens and again on request.
  json::Value book = session.value(R"({"command":"draft"})");
  EXPECT_EQ(book["book"]["title"], "Пикник на обочине");
  EXPECT_EQ(book["diskID"], folder["diskID"]) << "the first save registered the disk";
  std::string id = R"("id":")" + book["id"].get<std::string>() + "\"";
  json::Value fields = session.value(R"({"command":"readDraftBook",)" + id + "}");
  EXPECT_EQ(fields["author"], "Стругацкие");
  EXPECT_EQ(fields["hasCover"], true);
  EXPECT_EQ(session.value(R"({"command":"pickPoster",)" + id + "}"), true);
  EXPECT_EQ(session.value(R"({"command":"removePoster",)" + id + "}"), true);
  json::Value novel = session.value(R"({"command":"saveMedia",)" + id +
                                    R"(,"title":"Пикник на обочине","author":"Стругацкие"})");
  ASSERT_TRUE(novel.is_string());

  json::Value state = session.value(R"({"command":"state"})");
  ASSERT_EQ(state["media"].size(), 2u);
  EXPECT_EQ(state["media"][0]["id"], film);
  EXPECT_EQ(state["media"][0]["rating"], 9);
  EXPECT_TRUE(state["media"][0].contains("poster")) << "the folder's cover";
  EXPECT_EQ(state["media"][1]["id"], novel);
  EXPECT_EQ(state["media"][1]["book"]["year"], "1972");
  EXPECT_FALSE(state["media"][1].contains("poster")) << "removed before the save";
  ASSERT_EQ(state["disks"].size(), 1u);
  EXPECT_EQ(state["disks"][0]["disk"]["name"], "Диск");
  EXPECT_TRUE(fs::exists(library / "Snapshots" / (film.get<std::string>() + ".json")));
  EXPECT_EQ(session.finish(), 0);
}

}  // namespace
}  // namespace brisek
