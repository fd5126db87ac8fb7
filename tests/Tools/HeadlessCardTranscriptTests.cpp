// Card sources and edits through brisek-headless, as the page uses them: a card given a second
// source from the disk's stored snapshot, that source relinked to its moved folder through a
// scripted panel and listed live, a file of it marked watched, the card merged with another one,
// notes and a rating changed, further folders added through the picker and from a new card's
// draft, and the card deleted with its sources' snapshot files.

#include <gtest/gtest.h>

#include <fstream>

#include "BrisekCore/Library/LibraryStore.h"
#include "BrisekCore/Volumes/MountedVolume.h"
#include "BrisekCore/Volumes/SnapshotReader.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "TempDir.h"
#include "Tools/HeadlessTranscript.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

void saveSnapshot(const LibraryStore& store, const Uuid& id, const Snapshot& snapshot) {
  SnapshotStore::publish(SnapshotStore::stage(snapshot, store.snapshots()), id, store.snapshots());
}

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

TEST(HeadlessCardTranscript, SourcesRelinkedListedMarkedMergedAndDeleted) {
  test::TempDir temp;
  fs::path root = temp.path() / "disk";
  writeFile(root / "Сериал" / "Сезон 1" / "01.txt", 100);
  writeFile(root / "Сериал" / "Сезон 2" / "02.txt", 200);
  writeFile(root / "Сериал" / "Сезон 2" / "03.txt", 300);
  writeFile(root / "Дополнения" / "04.txt", 400);
  writeFile(root / "Бонус" / "05.txt", 500);
  writeFile(root / "Фильм о съёмках" / "06.txt", 600);
  fs::path libraryFolder = temp.path() / "Медиатека.brisek";
  Uuid series, extras;
  {
    std::unique_ptr<LibraryStore> store = LibraryStore::create(libraryFolder);
    MountedVolume volume("aaaa-0001", "Диск", true, std::nullopt, root, "first");
    Disk disk;
    store->update([&](Library& library) { disk = library.registerVolume(volume); });
    saveSnapshot(*store, disk.id, SnapshotReader::capture(volume, "", nullptr));
    for (auto [path, title, id] :
         {std::tuple{"Сериал/Сезон 1", "Сериал", &series}, {"Дополнения", "Дополнения", &extras}}) {
      Snapshot captured = SnapshotReader::capture(volume, path, nullptr);
      Media card(disk.id, path, title, "", Topic{}, "", std::nullopt, captured.root.stats,
                 std::nullopt);
      store->update([&](Library& library) { library.save(card); });
      saveSnapshot(*store, card.id, captured);
      *id = card.id;
    }
  }
  // The second season moves on the disk after the last scan.
  fs::rename(root / "Сериал" / "Сезон 2", root / "Сериал" / "Второй сезон");

  test::HeadlessSession session({"--library", libraryFolder.native(), "--volume",
                                 "aaaa-0001=" + root.native() + ",name=Диск"});
  ASSERT_TRUE(session.started());
  json::Value state = session.value(R"({"command":"state"})");
  std::string diskID = state["disks"][0]["disk"]["id"].get<std::string>();
  std::string seriesID = inQuotes(series.text());
  EXPECT_EQ(session.value(R"({"command":"sourceSnapshotDisks"})"),
            json::parse("[" + inQuotes(diskID) + "]"));

  // The second season, from the stored snapshot of the disk.
  EXPECT_EQ(session.value(R"({"command":"addSnapshotSource","id":)" + seriesID + R"(,"disk":")" +
                          diskID + R"(","path":"Сериал/Сезон 2"})"),
            true);
  state = session.value(R"({"command":"state"})");
  json::Value card = state["media"][0];
  ASSERT_EQ(card["additionalSources"].size(), 1u);
  std::string sourceID = inQuotes(card["additionalSources"][0]["id"].get<std::string>());
  std::string source = R"("id":)" + seriesID + R"(,"source":)" + sourceID;
  // Listed live, the old place is gone from the disk.
  json::Value gone =
      session.request(R"({"command":"filePage",)" + source + R"(,"path":"Сериал/Сезон 2"})");
  EXPECT_TRUE(gone.contains("error")) << gone.dump();

  // Relinked to where it went.
  session.send(R"({"panel":")" + (root / "Сериал" / "Второй сезон").native() + R"("})");
  EXPECT_EQ(session.value(R"({"command":"relinkMedia",)" + source + "}"), true);
  json::Value listed =
      session.value(R"({"command":"filePage",)" + source + R"(,"path":"Сериал/Второй сезон"})");
  ASSERT_EQ(listed["rows"].size(), 2u);
  EXPECT_EQ(listed["rows"][1]["path"], "Сериал/Второй сезон/03.txt");
  EXPECT_EQ(listed["total"], 2);

  EXPECT_EQ(session.value(R"({"command":"markMediaFile",)" + source +
                          R"(,"path":"Сериал/Второй сезон/03.txt","watched":true,"bytes":300})"),
            true);
  EXPECT_EQ(session.value(R"({"command":"saveNote","id":)" + seriesID + R"(,"text":"смотреть"})"),
            true);
  EXPECT_EQ(session.value(R"({"command":"rateMedia","id":)" + seriesID + R"(,"rating":8})"), 8);
  EXPECT_EQ(session.value(R"({"command":"mergeMedia","id":)" + seriesID + R"(,"other":")" +
                          extras.text() + R"("})"),
            true);
  state = session.value(R"({"command":"state"})");
  ASSERT_EQ(state["media"].size(), 1u);
  card = state["media"][0];
  EXPECT_EQ(card["additionalSources"].size(), 2u);
  EXPECT_EQ(card["additionalSources"][0]["path"], "Сериал/Второй сезон");
  EXPECT_EQ(card["watchedLessons"].size(), 1u);
  EXPECT_EQ(card["notes"][0]["text"], "смотреть");
  EXPECT_EQ(card["rating"], 8);

  // A further folder picked on the disk.
  session.send(R"({"panel":")" + (root / "Бонус").native() + R"("})");
  EXPECT_EQ(session.value(R"({"command":"addMediaSource","id":)" + seriesID + "}"), true);
  state = session.value(R"({"command":"state"})");
  EXPECT_EQ(state["media"][0]["additionalSources"].size(), 3u);

  // A folder drafted as a new card joins the card instead. A target that is no card leaves the
  // draft open; once added, the draft has ended.
  session.send(R"({"panel":")" + (root / "Фильм о съёмках").native() + R"("})");
  json::Value draft = session.value(R"({"command":"draft"})");
  ASSERT_EQ(draft["kind"], "folder");
  auto addDraft = [&](const std::string& target) {
    return R"({"command":"addDraftSource","id":")" + draft["id"].get<std::string>() +
           R"(","target":)" + target + "}";
  };
  EXPECT_EQ(session.request(addDraft(inQuotes(Uuid::random().text())))["error"],
            "Элемент больше не доступен.");
  EXPECT_EQ(session.value(addDraft(seriesID)), series.text());
  EXPECT_EQ(session.request(addDraft(seriesID))["error"], "Элемент больше не доступен.");
  state = session.value(R"({"command":"state"})");
  ASSERT_EQ(state["media"].size(), 1u);
  ASSERT_EQ(state["media"][0]["additionalSources"].size(), 4u);
  EXPECT_EQ(state["media"][0]["additionalSources"][3]["path"], "Фильм о съёмках");
  EXPECT_EQ(state["media"][0]["additionalSources"][3]["stats"]["bytes"], 600);

  EXPECT_EQ(session.value(R"({"command":"deleteMedia","id":)" + seriesID + "}"), true);
  EXPECT_TRUE(session.value(R"({"command":"state"})")["media"].empty());
  EXPECT_EQ(session.finish(), 0);
  // Only the disk's own snapshot is left.
  std::vector<fs::path> files;
  for (const auto& item : fs::directory_iterator(libraryFolder / "Snapshots")) {
    files.push_back(item.path().filename());
  }
  EXPECT_EQ(files, std::vector<fs::path>{diskID + ".json"});
}

}  // namespace
}  // namespace brisek
