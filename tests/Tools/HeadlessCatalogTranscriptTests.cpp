// File search and duplicate sessions through brisek-headless, as the page uses them: two folder
// volumes holding the same files are registered and scanned, the files of both are searched and
// paged, and a duplicate search by content is polled for progress and paged.

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "BrisekCore/Library/LibraryStore.h"
#include "TempDir.h"
#include "Tools/HeadlessTranscript.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(HeadlessCatalogTranscript, SearchFilesAndDuplicatesByContentOverTwoDisks) {
  test::TempDir temp;
  fs::path first = temp.path() / "first";
  fs::path second = temp.path() / "second";
  // The same film and song on both disks; the two film folders differ.
  for (const fs::path& disk : {first, second}) {
    writeFile(disk / "Кино" / "Сталкер.mkv", std::string(5000, 's'));
    writeFile(disk / "песня.mp3", std::string(3000, 'm'));
  }
  writeFile(first / "Кино" / "Солярис.mkv", std::string(5000, 'x'));
  writeFile(second / "Кино" / "Зеркало.mkv", std::string(4000, 'z'));
  auto library = temp.path() / "Медиатека.brisek";
  LibraryStore::create(library);

  test::HeadlessSession session({"--library", library.native(), "--volume",
                                 "aaaa-0001=" + first.native() + ",name=Первый", "--volume",
                                 "bbbb-0002=" + second.native() + ",name=Второй"});
  ASSERT_TRUE(session.started());
  for (const char* identity : {"aaaa-0001", "bbbb-0002"}) {
    ASSERT_TRUE(
        session.value(std::string(R"({"command":"register","identity":")") + identity + "\"}")
            .is_string());
  }
  auto scanned = [&](const json::Value& progress) {
    if (!progress["disks"].empty()) return false;
    json::Value state = session.value(R"({"command":"state"})");
    for (const auto& disk : state["disks"]) {
      if (!disk.contains("revision") || disk["checking"].get<bool>()) return false;
    }
    return true;
  };
  session.poll(R"({"command":"scanProgress"})", scanned);

  json::Value found =
      session.value(R"({"command":"filesSearch","query":{"text":"СТАЛКЕР","order":"path"}})");
  EXPECT_EQ(found["snapshots"], 2);
  EXPECT_EQ(found["unreadable"], 0);
  EXPECT_EQ(found["page"]["total"], 2);
  EXPECT_EQ(found["roots"].size(), 2u);
  std::string id = found["page"]["id"].get<std::string>();
  // An offset within the only page gives that page, from its start.
  json::Value again = session.value(R"({"command":"filesPage","offset":1,"id":")" + id + "\"}");
  EXPECT_EQ(again["offset"], 0);
  ASSERT_EQ(again["rows"].size(), 2u);
  EXPECT_EQ(again["rows"][1]["file"]["name"], "Сталкер.mkv");
  // The folders of the found file's disk, level by level, and the found rows under its folder.
  std::string path = again["rows"][1]["file"]["path"].get<std::string>();
  std::string disk = R"({"diskID":")" + again["rows"][1]["diskID"].get<std::string>() + "\"";
  json::Value level = session.value(R"({"command":"filesFolderLevel","id":")" + id +
                                    R"(","location":)" + disk + R"(,"path":""}})");
  EXPECT_FALSE(level.empty()) << level.dump();
  std::string folder = path.substr(0, path.rfind('/'));
  json::Value branch = session.value(R"({"command":"filesBranch","id":")" + id +
                                     R"(","location":)" + disk + R"(,"path":")" + folder + "\"}}");
  EXPECT_GE(branch["total"].get<int>(), 1) << branch.dump();

  // The page polls the progress while the search runs, until it answers null.
  std::size_t search = session.send(R"({"command":"duplicatesSearch","mode":"content"})");
  std::vector<json::Value> seen;
  session.poll(R"({"command":"duplicatesProgress"})", [&](const json::Value& progress) {
    if (progress.is_null()) return true;
    seen.push_back(progress);
    return false;
  });
  for (const json::Value& progress : seen) {
    EXPECT_TRUE(progress["phase"].is_string()) << progress.dump();
    EXPECT_LE(progress["processed"].get<int>(), progress["total"].get<int>()) << progress.dump();
  }
  session.value(R"({"command":"scanProgress"})");
  json::Value duplicates;
  for (const json::Value& line : session.lines) {
    if (line.contains("line") && line["line"] == search) duplicates = line["value"];
  }
  EXPECT_EQ(duplicates["snapshots"], 2);
  EXPECT_EQ(duplicates["totals"]["extraFiles"], 2);
  EXPECT_EQ(duplicates["categories"],
            json::parse(R"([{"category":"video","count":1},{"category":"audio","count":1}])"));
  std::string result = duplicates["id"].get<std::string>();
  json::Value audio =
      session.value(R"({"command":"duplicatesPage","category":"audio","id":")" + result + "\"}");
  ASSERT_EQ(audio["groups"].size(), 1u);
  EXPECT_EQ(audio["groups"][0]["items"][0]["name"], "песня.mp3");
  json::Value members = session.value(R"({"command":"duplicatesMembers","group":)" +
                                      std::to_string(audio["groups"][0]["index"].get<int>()) +
                                      R"(,"id":")" + result + "\"}");
  EXPECT_EQ(members.size(), 2u);
  EXPECT_EQ(session.value(R"({"command":"duplicatesCancel"})"), true);
}

}  // namespace
}  // namespace brisek
