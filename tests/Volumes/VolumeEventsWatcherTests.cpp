// The watcher on real temporary trees: the kernel's events as the journal sees them.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "BrisekCore/Volumes/VolumeEvents.h"
#include "TempDir.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;
using Directories = std::optional<std::vector<std::string>>;

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> list(std::initializer_list<const char*> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

class VolumeEventsWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"a/inner", "b", "c/d/e"}) fs::create_directories(root() / folder);
    writeFile(root() / "a/one.txt", "1");
    writeFile(root() / "b/two.txt", "2");
    volume = MountedVolume("test-volume", "Test", true, std::nullopt, root(), "1");
    watcher = VolumeEvents::start(volume);
    ASSERT_NE(watcher, nullptr);
  }

  const fs::path& root() const { return tree.path(); }

  /// Takes a checkpoint against the last commit, then commits it, as a scan would.
  Directories scan() {
    auto checkpoint = watcher->checkpoint(date, false);
    date = date ? date->adding(1) : Date{700'000'000.0};
    watcher->commit(checkpoint, *date);
    return checkpoint.directories;
  }

  test::TempDir tree;
  MountedVolume volume;
  std::shared_ptr<VolumeEvents> watcher;
  std::optional<Date> date;
};

TEST_F(VolumeEventsWatcher, FirstCheckpointIsFullThenChangedFoldersAreNamed) {
  EXPECT_EQ(watcher->watchCount(), 7u);  // the root, a, a/inner, b, c, c/d, c/d/e
  EXPECT_EQ(scan(), std::nullopt);
  EXPECT_EQ(scan(), list({}));

  writeFile(root() / "a/new.txt", "new");
  writeFile(root() / "b/two.txt", "rewritten");
  fs::remove(root() / "a/one.txt");
  writeFile(root() / "c/d/e/deep.txt", "deep");
  EXPECT_EQ(scan(), list({"a", "b", "c/d/e"}));
  EXPECT_EQ(scan(), list({}));

  fs::permissions(root() / "b/two.txt", fs::perms::owner_read);
  fs::remove(root() / "a/inner");
  EXPECT_EQ(scan(), list({"a", "b"}));
  EXPECT_EQ(watcher->watchCount(), 6u);
}

TEST_F(VolumeEventsWatcher, NewFoldersAreWatchedAndListedOnce) {
  scan();
  // Made with their contents in one go: whatever the watch missed, the listing reports.
  fs::create_directories(root() / "b/new/deeper/deepest");
  writeFile(root() / "b/new/deeper/file.txt", "x");
  EXPECT_EQ(scan(), list({"b"}));
  EXPECT_EQ(watcher->watchCount(), 10u);

  writeFile(root() / "b/new/deeper/deepest/later.txt", "later");
  EXPECT_EQ(scan(), list({"b/new/deeper/deepest"}));
}

TEST_F(VolumeEventsWatcher, RenamesForceAFullScanAndPathsFollowTheMovedFolder) {
  scan();
  fs::rename(root() / "c/d", root() / "b/moved");
  EXPECT_EQ(scan(), std::nullopt);
  writeFile(root() / "b/moved/e/file.txt", "x");
  EXPECT_EQ(scan(), list({"b/moved/e"}));

  fs::rename(root() / "b/two.txt", root() / "b/three.txt");
  EXPECT_EQ(scan(), std::nullopt);
  EXPECT_EQ(scan(), list({}));
}

TEST_F(VolumeEventsWatcher, FolderMovedOutOfTheVolumeIsNoLongerWatched) {
  test::TempDir outside;
  scan();
  fs::rename(root() / "c", outside.path() / "c");
  EXPECT_EQ(scan(), std::nullopt);
  EXPECT_EQ(watcher->watchCount(), 4u);
  writeFile(outside.path() / "c/d/e/file.txt", "x");
  EXPECT_EQ(scan(), list({}));

  fs::rename(outside.path() / "c", root() / "a/back");
  EXPECT_EQ(scan(), std::nullopt);
  writeFile(root() / "a/back/d/file.txt", "x");
  EXPECT_EQ(scan(), list({"a/back/d"}));
}

TEST_F(VolumeEventsWatcher, SymbolicLinksAreNotFollowed) {
  test::TempDir outside;
  fs::create_directory_symlink(outside.path(), root() / "a/link");
  scan();
  scan();
  writeFile(outside.path() / "file.txt", "x");
  EXPECT_EQ(scan(), list({}));
}

TEST_F(VolumeEventsWatcher, HardLinkedFilesForceAFullScan) {
  fs::create_hard_link(root() / "a/one.txt", root() / "b/alias.txt");
  scan();
  writeFile(root() / "b/alias.txt", "changed under both names");
  EXPECT_EQ(scan(), std::nullopt);
}

TEST_F(VolumeEventsWatcher, OverflowAndUnmountForceFullScans) {
  scan();
  watcher->injectKernelEventForTesting(IN_Q_OVERFLOW);
  EXPECT_EQ(scan(), std::nullopt);
  EXPECT_EQ(scan(), list({}));
  // The tree was walked again after the loss; the watches are the same ones and still report.
  EXPECT_EQ(watcher->watchCount(), 7u);
  writeFile(root() / "c/d/e/after.txt", "x");
  EXPECT_EQ(scan(), list({"c/d/e"}));

  // After an unmount nothing is seen any more: no checkpoint vouches for anything again.
  watcher->injectKernelEventForTesting(IN_UNMOUNT);
  EXPECT_EQ(scan(), std::nullopt);
  EXPECT_EQ(scan(), std::nullopt);
}

// While a walk holds the folders, a checkpoint waits until they are watched; there is one loan.
TEST_F(VolumeEventsWatcher, ACheckpointWaitsForFoldersLentToAWalk) {
  auto loan = watcher->lendFolders();
  ASSERT_TRUE(loan);
  EXPECT_FALSE(watcher->lendFolders());
  auto waiting = std::async(std::launch::async,
                            [this] { return watcher->checkpoint(std::nullopt, false); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  loan.reset();  // handed back unwalked: the watcher walks the tree itself
  EXPECT_EQ(waiting.get().directories, std::nullopt);
  EXPECT_EQ(watcher->watchCount(), 7u);

  // Once a checkpoint was asked for, the watcher has watched its folders itself.
  auto other = VolumeEvents::start(volume);
  ASSERT_NE(other, nullptr);
  other->checkpoint(std::nullopt, true);
  EXPECT_FALSE(other->lendFolders());
}

TEST_F(VolumeEventsWatcher, RootRemovedForcesFullScansForGood) {
  scan();
  fs::remove_all(root());
  EXPECT_EQ(scan(), std::nullopt);
  EXPECT_EQ(scan(), std::nullopt);
  fs::create_directory(root());  // for the TempDir's removal
}

// Levels of many folders are read by several threads at once, at the start and in a folder made
// later: every folder gets its watch, under the path it has in the tree.
TEST(VolumeEventsStart, WideLevelsAreWatchedWhole) {
  test::TempDir tree;
  for (int i = 0; i < 100; ++i)
    fs::create_directories(tree.path() / ("f" + std::to_string(i)) / "in");
  MountedVolume volume("id", "Test", true, std::nullopt, tree.path(), "1");
  auto watcher = VolumeEvents::start(volume);
  ASSERT_NE(watcher, nullptr);
  EXPECT_EQ(watcher->watchCount(), 201u);
  Date date{700'000'000.0};
  auto scan = [&] {
    auto checkpoint = watcher->checkpoint(date, false);
    date = date.adding(1);
    watcher->commit(checkpoint, date);
    return checkpoint.directories;
  };
  scan();
  EXPECT_EQ(scan(), list({}));
  writeFile(tree.path() / "f57/in/x.txt", "x");
  writeFile(tree.path() / "f3/y.txt", "y");
  EXPECT_EQ(scan(), list({"f3", "f57/in"}));

  // Made beside the volume and moved in whole (a move asks for a full scan).
  test::TempDir outside;
  for (int i = 0; i < 80; ++i) {
    fs::create_directories(outside.path() / "made" / ("s" + std::to_string(i)) / "deeper");
  }
  fs::rename(outside.path() / "made", tree.path() / "f9/made");
  EXPECT_EQ(scan(), std::nullopt);
  EXPECT_EQ(watcher->watchCount(), 201u + 1 + 160);
  writeFile(tree.path() / "f9/made/s42/deeper/later.txt", "later");
  EXPECT_EQ(scan(), list({"f9/made/s42/deeper"}));
}

TEST(VolumeEventsStart, NoWatcherForAMissingRootAndEachWatcherHasItsOwnIdentity) {
  test::TempDir tree;
  MountedVolume volume("id", "Test", true, std::nullopt, tree.path(), "1");
  auto first = VolumeEvents::start(volume);
  auto second = VolumeEvents::start(volume);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->journalID(), second->journalID());
  EXPECT_EQ(first->volume(), volume);

  volume.root = tree.path() / "missing";
  EXPECT_EQ(VolumeEvents::start(volume), nullptr);
}

TEST(VolumeEventsStart, DroppingTheWatcherWhileItInstallsWatchesReturnsPromptly) {
  test::TempDir tree;
  for (int i = 0; i < 100; ++i) fs::create_directories(tree.path() / std::to_string(i) / "x");
  MountedVolume volume("id", "Test", true, std::nullopt, tree.path(), "1");
  for (int round = 0; round < 5; ++round) {
    auto watcher = VolumeEvents::start(volume);
    ASSERT_NE(watcher, nullptr);
  }
}

}  // namespace
}  // namespace brisek
