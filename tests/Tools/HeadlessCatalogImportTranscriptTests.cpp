// Importing a catalogue selection and opening a file through brisek-headless, as the page does:
// a folder volume is registered and scanned, its files searched, an import previewed and carried
// out, its cards read back in "state", and a found film opened (the headless host writes the file
// it would open as a line of its own).

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(HeadlessCatalogImportTranscript, SearchPreviewImportAndOpen) {
  test::TempDir temp;
  fs::path disk = temp.path() / "disk";
  writeFile(disk / "Кино" / "Сталкер" / "Сталкер.mkv", std::string(5000, 's'));
  writeFile(disk / "Кино" / "Солярис.mkv", std::string(4000, 'x'));
  writeFile(disk / "Музыка" / "песня.mp3", std::string(3000, 'm'));
  auto library = temp.path() / "Медиатека.brisek";
  LibraryStore::create(library);

  test::HeadlessSession session(
      {"--library", library.native(), "--volume", "aaaa-0001=" + disk.native() + ",name=Диск"});
  ASSERT_TRUE(session.started());
  std::string diskID =
      session.value(R"({"command":"register","identity":"aaaa-0001"})").get<std::string>();
  session.poll(R"({"command":"state"})", [](const json::Value& state) {
    for (const auto& disk : state["disks"]) {
      if (!disk.contains("revision") || disk["checking"].get<bool>()) return false;
    }
    return true;
  });

  // Everything found that can become a card, less the folder "Кино": the Stalker folder takes
  // its film as nested, and so does "Музыка" its song.
  json::Value all =
      session.value(R"({"command":"filesSearch","query":{"text":"","order":"path"}})");
  std::string results = all["page"]["id"].get<std::string>();
  json::Value preview =
      session.value(R"({"command":"filesPreviewImport","all":true,"id":")" + results +
                    R"(","exclude":[{"diskID":")" + diskID + R"(","path":"Кино"}]})");
  EXPECT_EQ(preview["folders"], 2) << preview.dump();  // Кино/Сталкер, Музыка
  EXPECT_EQ(preview["files"], 1);                      // Кино/Солярис.mkv
  EXPECT_EQ(preview["nested"], 2);
  EXPECT_EQ(preview["alreadyAdded"], 0);
  EXPECT_EQ(preview["unavailable"], 0);
  ASSERT_EQ(preview["examples"].size(), 3u);
  EXPECT_EQ(preview["examples"][0]["disk"], "Диск");
  EXPECT_EQ(preview["examples"][0]["path"], "Кино/Солярис.mkv");

  // The import carries out the plan, and the page sees its cards in "state".
  json::Value report =
      session.value(R"({"command":"importCatalogFiles","rubric":"Кино","category":"","plan":")" +
                    preview["id"].get<std::string>() + "\"}");
  EXPECT_EQ(report, json::parse(R"({"added":3,"alreadyAdded":0,"unavailable":0,"nested":2})"));
  json::Value state = session.value(R"({"command":"state"})");
  std::vector<std::string> titles;
  for (const auto& card : state["media"]) titles.push_back(card["title"].get<std::string>());
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Музыка", "Солярис", "Сталкер"}));

  EXPECT_EQ(
      session.value(R"({"command":"openFile","id":")" + diskID + R"(","path":"Кино/Солярис.mkv"})"),
      true);
  bool opened = false;
  for (const json::Value& line : session.lines) {
    if (line.contains("openFile")) {
      opened = line["openFile"] == (fs::canonical(disk) / "Кино" / "Солярис.mkv").native();
    }
  }
  EXPECT_TRUE(opened);
  EXPECT_EQ(session.finish(), 0);
}

}  // namespace
}  // namespace brisek
