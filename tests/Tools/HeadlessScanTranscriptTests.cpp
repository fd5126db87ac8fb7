// Scans and snapshots through brisek-headless, as the page uses them: a folder volume registered,
// its first scan followed by polling "scanProgress", its snapshot paged, revealed and searched,
// files changed, a rescan asked for and its incremental counts read from "state".

#include <gtest/gtest.h>

#include <fstream>

#include "BrisekCore/Library/LibraryStore.h"
#include "TempDir.h"
#include "Tools/HeadlessTranscript.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

TEST(HeadlessScanTranscript, FirstScanPagesSearchAndAnIncrementalRescan) {
  test::TempDir temp;
  fs::path disk = temp.path() / "disk";
  writeFile(disk / "Кино" / "Сталкер" / "film.txt", 700);
  writeFile(disk / "Кино" / "Солярис" / "film.txt", 600);
  writeFile(disk / "Книги" / "Пикник.epub", 50);
  auto library = temp.path() / "Медиатека.brisek";
  LibraryStore::create(library);

  test::HeadlessSession session(
      {"--library", library.native(), "--volume", "aaaa-0001=" + disk.native() + ",name=Диск"});
  ASSERT_TRUE(session.started());
  json::Value id = session.value(R"({"command":"register","identity":"aaaa-0001"})");
  ASSERT_TRUE(id.is_string());
  std::string idArgument = R"("id":")" + id.get<std::string>() + "\"";

  // The first check finds no snapshot file and scans the disk: the page polls the progress
  // until the scan has ended and the state shows the published revision.
  auto scanned = [&](const json::Value& progress) {
    if (!progress["disks"].empty()) return false;
    json::Value state = session.value(R"({"command":"state"})")["disks"][0];
    return state.contains("revision") && !state["checking"].get<bool>();
  };
  session.poll(R"({"command":"scanProgress"})", scanned);
  json::Value first = session.value(R"({"command":"state"})")["disks"][0];
  EXPECT_EQ(first["changes"], json::parse(R"({"mode":"full","added":7,"modified":0,"removed":0})"));
  EXPECT_FALSE(first.contains("error"));

  json::Value view = session.value(R"({"command":"snapshot",)" + idArgument + "}");
  EXPECT_EQ(view["scoped"], false);
  EXPECT_EQ(view["root"]["stats"]["files"], 3);
  EXPECT_EQ(view["root"]["stats"]["bytes"], 1350);
  json::Value root = session.value(R"({"command":"snapshotPage",)" + idArgument + R"(,"path":""})");
  ASSERT_EQ(root["rows"].size(), 2u);
  EXPECT_EQ(root["total"], 2);
  json::Value films =
      session.value(R"({"command":"snapshotPage",)" + idArgument + R"(,"path":"Кино"})");
  EXPECT_EQ(films["total"], 2);
  json::Value found =
      session.value(R"({"command":"snapshotSearch",)" + idArgument + R"(,"query":"сталкер FILM"})");
  ASSERT_EQ(found["rows"].size(), 1u);
  EXPECT_EQ(found["rows"][0]["path"], "Кино/Сталкер/film.txt");
  json::Value reveal = session.value(R"({"command":"snapshotReveal",)" + idArgument +
                                     R"(,"path":"Кино/Сталкер/film.txt"})");
  EXPECT_EQ(reveal["entry"]["stats"]["bytes"], 700);
  EXPECT_EQ(reveal["branches"].size(), 3u);
  EXPECT_EQ(session.value(R"({"command":"snapshotEntry",)" + idArgument +
                          R"(,"path":"Книги/Пикник.epub"})")["kind"],
            "file");
  json::Value compaction = session.value(R"({"command":"compactSnapshots"})");
  EXPECT_EQ(compaction["files"], 0) << "the new file is packed already";
  EXPECT_EQ(session.value(R"({"command":"cancelScan",)" + idArgument + "}"), true);

  // Files change in two folders; the rescan reads only those and reports what changed.
  writeFile(disk / "Кино" / "Сталкер" / "film.txt", 750);
  writeFile(disk / "Книги" / "Улитка.epub", 40);
  EXPECT_EQ(session.value(R"({"command":"scan",)" + idArgument + "}"), true);
  auto rescanned = [&](const json::Value& progress) {
    if (!progress["disks"].empty()) return false;
    json::Value state = session.value(R"({"command":"state"})")["disks"][0];
    return state["revision"] != first["revision"];
  };
  session.poll(R"({"command":"scanProgress"})", rescanned);
  json::Value second = session.value(R"({"command":"state"})")["disks"][0];
  EXPECT_EQ(second["changes"]["mode"], "incremental");
  EXPECT_EQ(second["changes"]["added"], 1);
  EXPECT_GE(second["changes"]["modified"].get<int>(), 2) << "the film and its folder";
  EXPECT_EQ(second["changes"]["removed"], 0);
  EXPECT_EQ(session.value(R"({"command":"snapshotEntry",)" + idArgument +
                          R"(,"path":"Книги/Улитка.epub"})")["stats"]["bytes"],
            40);
  EXPECT_EQ(session.finish(), 0);
}

}  // namespace
}  // namespace brisek
