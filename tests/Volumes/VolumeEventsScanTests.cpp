// The watcher's journal driving real scans: a disk rescanned only where the journal says it
// changed, merged into the previous snapshot, must equal a fresh scan of the whole tree.

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/SnapshotReader.h"
#include "BrisekCore/Volumes/VolumeEvents.h"
#include "TempDir.h"
#include "TreeFixture.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

// A stand-in for the media framework: every audio or video file lasts 42 seconds.
std::optional<double> fortyTwo(const fs::path&, std::stop_token) { return 42.0; }

void rewrite(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

/// Same recorded tree, whatever the snapshots' dates and change counts; names the first
/// difference.
::testing::AssertionResult sameTree(const Snapshot& actual, const Snapshot& expected) {
  Snapshot normalized = actual;
  normalized.date = expected.date;
  normalized.changes = expected.changes;
  if (normalized == expected) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  if (!(actual.root == expected.root)) failure << "roots differ; ";
  expected.forEachEntry([&](std::string_view path, const Entry& entry) {
    const Entry* other = actual.find(path);
    if (!other) failure << "missing " << path << "; ";
    else if (!(*other == entry)) failure << "differs " << path << "; ";
  });
  actual.forEachEntry([&](std::string_view path, const Entry&) {
    if (!expected.find(path)) failure << "extra " << path << "; ";
  });
  expected.forEachChildren([&](std::string_view folder, const Snapshot::ChildList& list) {
    auto other = actual.children(folder);
    bool same = other && other->size() == list.size();
    for (std::size_t i = 0; same && i < list.size(); ++i) same = (*other)[i].path == list[i].path;
    if (!same) failure << "children of '" << folder << "' differ; ";
  });
  return failure;
}

/// One registered disk scanned the way the controller does: checkpoint, then nothing, a merge
/// of rescanned folders, or a whole-volume scan, then a commit when nothing was skipped.
class DiskScans : public ::testing::Test {
 protected:
  enum class Outcome { full, merged, unchanged };

  void SetUp() override {
    text::setCollationLocale("en_US");
    writeFile(root() / "a/one.txt", 1);
    writeFile(root() / "a/song.mp3", 30);
    writeFile(root() / "a/inner/deep.txt", 4);
    writeFile(root() / "b/two.txt", 2);
    writeFile(root() / "c/d/e/film.mkv", 50);
    writeFile(root() / "top.txt", 3);
    volume = MountedVolume("disk", "Disk", true, std::nullopt, root(), "1");
    watcher = VolumeEvents::start(volume);
    ASSERT_NE(watcher, nullptr);
  }

  const fs::path& root() const { return tree.path(); }

  Snapshot fullScan(const Snapshot* previous) const {
    return SnapshotReader::scan(volume, "", previous, 4, fortyTwo);
  }

  /// Scans the disk against `previous` and makes the result the new `previous`. `beforeRescan`
  /// runs between the checkpoint and the rescan of the folders it names.
  Outcome scan(bool forceFull = false, const std::function<void()>& beforeRescan = {}) {
    bool noBaseline = !previous || previous->root.stats.skipped != 0;
    auto checkpoint = watcher->checkpoint(previous ? std::optional(previous->date) : std::nullopt,
                                          forceFull || noBaseline);
    rescanned = checkpoint.directories.value_or(std::vector<std::string>{});
    Outcome outcome = Outcome::full;
    std::optional<Snapshot> next;
    if (previous && checkpoint.directories) {
      if (checkpoint.directories->empty()) return Outcome::unchanged;
      if (beforeRescan) beforeRescan();
      try {
        std::vector<Snapshot> parts;
        for (const auto& folder : *checkpoint.directories) {
          parts.push_back(SnapshotReader::scan(volume, folder, &*previous, 4, fortyTwo));
        }
        next = previous->replacing(parts);
        outcome = Outcome::merged;
      } catch (const CancellationError&) {
        throw;
      } catch (const std::exception&) {
        checkpoint = watcher->checkpoint(previous->date, true);
      }
    }
    if (!next) next = fullScan(previous ? &*previous : nullptr);
    if (next->root.stats.skipped == 0) watcher->commit(checkpoint, next->date);
    previous = std::move(next);
    return outcome;
  }

  test::TempDir tree;
  MountedVolume volume;
  std::shared_ptr<VolumeEvents> watcher;
  std::optional<Snapshot> previous;
  std::vector<std::string> rescanned;
};

using Folders = std::vector<std::string>;

TEST_F(DiskScans, ChangedFoldersAreRescannedAndMergedIntoTheFreshTree) {
  ASSERT_EQ(scan(), Outcome::full);
  EXPECT_EQ(scan(), Outcome::unchanged);

  // Added, rewritten and removed files in two folders.
  writeFile(root() / "a/new.mkv", 7);
  fs::remove(root() / "a/one.txt");
  rewrite(root() / "b/two.txt", "rewritten, longer");
  ASSERT_EQ(scan(), Outcome::merged);
  EXPECT_EQ(rescanned, (Folders{"a", "b"}));
  EXPECT_TRUE(sameTree(*previous, fullScan(nullptr)));
  EXPECT_EQ(previous->changes->mode, SnapshotChanges::Mode::incremental);
  EXPECT_EQ(previous->changes->added, 1);
  EXPECT_EQ(previous->changes->removed, 1);
  EXPECT_EQ(scan(), Outcome::unchanged);

  // A folder made with its contents in one go, a nested change under a changed folder, a
  // removed folder and a change deep down: the rescans cover each once.
  fs::create_directories(root() / "b/new/deeper");
  writeFile(root() / "b/new/deeper/file.txt", 9);
  writeFile(root() / "a/inner/more.txt", 5);
  fs::remove_all(root() / "a/inner");
  rewrite(root() / "c/d/e/film.mkv", "shorter");
  ASSERT_EQ(scan(), Outcome::merged);
  EXPECT_EQ(rescanned, (Folders{"a", "b", "c/d/e"}));
  EXPECT_TRUE(sameTree(*previous, fullScan(nullptr)));

  // The merged snapshot is a sound baseline for the next round.
  writeFile(root() / "b/new/deeper/later.txt", 2);
  ASSERT_EQ(scan(), Outcome::merged);
  EXPECT_EQ(rescanned, (Folders{"b/new/deeper"}));
  EXPECT_TRUE(sameTree(*previous, fullScan(nullptr)));
  EXPECT_EQ(scan(), Outcome::unchanged);
}

TEST_F(DiskScans, WhatTheJournalCannotVouchForIsScannedWhole) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"folder renamed", [this] { fs::rename(root() / "c/d", root() / "b/moved"); }},
      {"file in the root", [this] { rewrite(root() / "top.txt", "changed"); }},
      {"kernel queue overflow",
       [this] {
         writeFile(root() / "a/lost.txt", 1);
         watcher->injectKernelEventForTesting(IN_Q_OVERFLOW);
       }},
  };
  ASSERT_EQ(scan(), Outcome::full);
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    item.change();
    EXPECT_EQ(scan(), Outcome::full);
    EXPECT_TRUE(sameTree(*previous, fullScan(nullptr)));
    EXPECT_EQ(scan(), Outcome::unchanged);
  }

  // The watches follow the renamed folder: a later change inside it is merged again.
  writeFile(root() / "b/moved/e/after.txt", 1);
  ASSERT_EQ(scan(), Outcome::merged);
  EXPECT_EQ(rescanned, (Folders{"b/moved/e"}));
  EXPECT_TRUE(sameTree(*previous, fullScan(nullptr)));

  // Asked for by the user.
  writeFile(root() / "a/asked.txt", 1);
  EXPECT_EQ(scan(true), Outcome::full);
  EXPECT_EQ(scan(), Outcome::unchanged);
}

TEST_F(DiskScans, AFailedRescanFallsBackToAWholeScanThatCoversLaterEvents) {
  ASSERT_EQ(scan(), Outcome::full);
  writeFile(root() / "a/inner/new.txt", 1);
  // The named folder is gone by the time it is rescanned: the scan of it fails.
  EXPECT_EQ(scan(false, [this] { fs::remove_all(root() / "a/inner"); }), Outcome::full);
  EXPECT_EQ(rescanned, (Folders{"a/inner"}));
  EXPECT_TRUE(sameTree(*previous, fullScan(nullptr)));
  // The fallback's own checkpoint covered the removal, so nothing is left over.
  EXPECT_EQ(scan(), Outcome::unchanged);
}

}  // namespace
}  // namespace brisek
