// Incremental scans end to end: a real tree on disk, the real scanner, and the merge of rescanned
// folders into the previous snapshot, checked against a fresh full scan of the changed tree.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/SnapshotReader.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "TempDir.h"
#include "TreeFixture.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

std::optional<double> fortyTwo(const fs::path&, std::stop_token) { return 42.0; }

class SnapshotRescan : public ::testing::Test {
 protected:
  void SetUp() override { text::setCollationLocale("en_US"); }

  Snapshot scan(std::string_view path, const Snapshot* previous) {
    return SnapshotReader::scan(volume, path, previous, 4, fortyTwo);
  }
  /// Gives a folder a modification date of its own, so that the change of a folder is seen even
  /// when the file system's clock did not tick between the scans.
  void touchFolder(const char* path) {
    fs::last_write_time(dir.path() / path, fs::file_time_type::clock::now() + bump);
    bump += std::chrono::seconds(1);
  }

  test::TempDir dir;
  MountedVolume volume{"id", "Volume", true, std::nullopt, dir.path(), "1"};
  std::chrono::seconds bump{10};
};

TEST_F(SnapshotRescan, MergedRescansEqualAFreshFullScan) {
  const fs::path& root = dir.path();
  writeFile(root / "Films" / "a.mkv", 100);
  writeFile(root / "Films" / "b.mkv", 200);
  writeFile(root / "Films" / "Old" / "x.txt", 3);
  writeFile(root / "Films" / "Old" / "Older" / "y.txt", 4);
  writeFile(root / "Music" / "Album" / "1.mp3", 10);
  writeFile(root / "Music" / "Album" / "2.mp3", 20);
  writeFile(root / "Music" / "cover.jpg", 7);
  fs::create_directories(root / "Music" / "Empty");
  writeFile(root / "notes.txt", 5);
  Snapshot previous = scan("", nullptr);

  struct Round {
    std::function<void()> change;
    std::vector<std::string> changedFolders;  // as the event journal gives them: none nested
    SnapshotChanges counts;
  };
  const Round rounds[] = {
      {[&] {
         // Files removed, added and rewritten; a folder tree removed and one added.
         fs::remove(root / "Films" / "b.mkv");
         writeFile(root / "Films" / "c.mkv", 300);
         writeFile(root / "Films" / "a.mkv", 150);
         fs::remove_all(root / "Films" / "Old");
         writeFile(root / "Films" / "New" / "Deep" / "z.mp3", 30);
         touchFolder("Films");
         writeFile(root / "Music" / "Album" / "3.mp3", 30);
         writeFile(root / "Music" / "Album" / "1.mp3", 11);
         touchFolder("Music/Album");
       },
       {"Films", "Music/Album"},
       // added c.mkv, New, New/Deep, New/Deep/z.mp3, 3.mp3; modified Films, a.mkv, Album,
       // 1.mp3; removed b.mkv, Old, Old/x.txt, Old/Older, Old/Older/y.txt.
       SnapshotChanges(SnapshotChanges::Mode::incremental, 5, 4, 5)},
      {[&] {
         // A merged snapshot is the previous one of the next incremental scan; an empty folder
         // fills and a full one empties.
         writeFile(root / "Music" / "Empty" / "song.mp3", 9);
         touchFolder("Music/Empty");
         fs::remove_all(root / "Films" / "New" / "Deep");
         touchFolder("Films/New");
       },
       {"Films/New", "Music/Empty"},
       SnapshotChanges(SnapshotChanges::Mode::incremental, 1, 2, 2)},
  };
  for (const auto& round : rounds) {
    round.change();
    std::vector<Snapshot> parts;
    for (const auto& folder : round.changedFolders) parts.push_back(scan(folder, &previous));
    Snapshot merged = previous.replacing(parts);
    Snapshot fresh = scan("", &previous);

    EXPECT_EQ(merged.changes, round.counts);
    // A full comparison of the fresh scan counts the same changes.
    auto compared = fresh.comparing(&previous, SnapshotChanges::Mode::full).changes;
    EXPECT_EQ(compared->added, round.counts.added);
    EXPECT_EQ(compared->modified, round.counts.modified);
    EXPECT_EQ(compared->removed, round.counts.removed);

    EXPECT_EQ(merged.root.stats, fresh.root.stats);
    merged.date = fresh.date;
    merged.changes.reset();
    EXPECT_EQ(merged, fresh) << "merged: " << merged.toJson() << "\nfresh: " << fresh.toJson();
    // And it survives its file unchanged.
    EXPECT_EQ(SnapshotStore::decodeFile(SnapshotStore::packed(merged.toJson())), merged);
    previous = std::move(merged);
  }
}

}  // namespace
}  // namespace brisek
