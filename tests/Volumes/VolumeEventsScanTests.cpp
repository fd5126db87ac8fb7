// The watcher's journal driving real scans: a disk rescanned only where the journal says it
// changed, merged into the previous snapshot, must equal a fresh scan of the whole tree.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <unistd.h>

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

/// Passes a walk's folders on to the watcher's loan, and runs `during` with each folder's name
/// once its watch is put and before the walk reads it (on the walk's reader threads).
class Relay final : public FolderWatch {
 public:
  Relay(FolderWatch& inner, std::function<void(std::string_view)> during)
      : inner_(inner), during_(std::move(during)) {}
  int opened(int fd, int parent, std::string_view name) override {
    int token = inner_.opened(fd, parent, name);
    if (during_) during_(name);
    return token;
  }
  void walked(bool whole) override { inner_.walked(whole); }

 private:
  FolderWatch& inner_;
  std::function<void(std::string_view)> during_;
};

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

  /// The first scan of a new watcher as the controller makes it: the walk puts the watches.
  void lentScan(const std::function<void(std::string_view)>& during = {},
                std::stop_token stop = {}) {
    auto loan = watcher->lendFolders();
    ASSERT_TRUE(loan.has_value());
    EXPECT_EQ(loan->checkpoint.directories, std::nullopt);
    Relay relay(*loan->folders, during);
    Snapshot next = SnapshotReader::scan(volume, "", nullptr, 4, fortyTwo, {}, stop, &relay);
    if (next.root.stats.skipped == 0) watcher->commit(loan->checkpoint, next.date);
    previous = std::move(next);
  }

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

// The first walk puts each folder's watch before it reads the folder: a change made once the walk
// has read a folder is journaled, one made before is read.
TEST_F(DiskScans, TheFirstWalkWatchesTheFoldersAndMissesNoChangeMadeDuringIt) {
  lentScan([this](std::string_view name) {
    if (name != "e") return;  // c/d/e: c and c/d are read by now
    writeFile(root() / "c/late.txt", 1);
    rewrite(root() / "c/d/e/film.mkv", "changed as its folder is opened");
  });
  EXPECT_EQ(watcher->watchCount(), 7u);
  ASSERT_EQ(scan(), Outcome::merged);
  EXPECT_EQ(rescanned, (Folders{"c"}));
  EXPECT_TRUE(sameTree(*previous, fullScan(nullptr)));
  EXPECT_EQ(scan(), Outcome::unchanged);

  writeFile(root() / "a/inner/later.txt", 1);
  ASSERT_EQ(scan(), Outcome::merged);
  EXPECT_EQ(rescanned, (Folders{"a/inner"}));
  EXPECT_TRUE(sameTree(*previous, fullScan(nullptr)));
}

// A first walk that did not read every folder leaves the watcher to watch its tree itself: a
// later change in a folder the walk never reached is still journaled.
TEST_F(DiskScans, AFirstWalkCutShortLeavesTheTreeToTheWatcher) {
  struct Case {
    const char* name;
    std::function<void()> firstScan;
  };
  const std::vector<Case> cases = {
      {"walk cancelled",
       [this] {
         std::stop_source stop;
         EXPECT_THROW(lentScan([&](std::string_view name) { if (name == "d") stop.request_stop(); },
                               stop.get_token()),
                      CancellationError);
       }},
      {"loan dropped without a walk", [this] { ASSERT_TRUE(watcher->lendFolders()); }},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    watcher = VolumeEvents::start(volume);
    previous.reset();
    item.firstScan();
    EXPECT_FALSE(watcher->lendFolders());
    ASSERT_EQ(scan(), Outcome::full);
    EXPECT_EQ(watcher->watchCount(), 7u);
    writeFile(root() / "c/d/e/after.txt", 1);
    ASSERT_EQ(scan(), Outcome::merged);
    EXPECT_EQ(rescanned, (Folders{"c/d/e"}));
    EXPECT_TRUE(sameTree(*previous, fullScan(nullptr)));
    fs::remove(root() / "c/d/e/after.txt");
  }
}

// Watches put by the first scan's walk or by the watcher's own walk: the same changes give the
// same rescans, on wide levels read by several threads at once, beside a link to a folder
// outside, and after a folder moved.
TEST_F(DiskScans, WatchesPutByTheFirstWalkServeAsThoseOfTheWatchersOwnWalk) {
  for (int i = 0; i < 60; ++i) writeFile(root() / "wide" / ("f" + std::to_string(i)) / "in/x", 1);
  test::TempDir outside;
  fs::create_directory_symlink(outside.path(), root() / "b/link");
  const std::vector<std::function<void()>> changes = {
      [this] { writeFile(root() / "wide/f37/in/new.txt", 1); },
      [&] { writeFile(outside.path() / "unseen.txt", 1); },
      [this] { fs::rename(root() / "wide/f5", root() / "a/f5"); },
      [this] {
        writeFile(root() / "a/f5/in/later.txt", 1);
        writeFile(root() / "wide/f59/y.txt", 1);
      },
  };
  std::vector<std::pair<Outcome, Folders>> answers[2];
  for (bool lent : {false, true}) {
    SCOPED_TRACE(lent ? "lent" : "own walk");
    fs::remove_all(root() / "a/f5");
    writeFile(root() / "wide/f5/in/x", 1);
    fs::remove(root() / "wide/f37/in/new.txt");
    fs::remove(root() / "wide/f59/y.txt");
    watcher = VolumeEvents::start(volume);
    previous.reset();
    if (lent) {
      lentScan();
    } else {
      ASSERT_EQ(scan(), Outcome::full);
    }
    EXPECT_EQ(watcher->watchCount(), 7u + 121u);
    for (const auto& change : changes) {
      change();
      Outcome outcome = scan();
      answers[lent].emplace_back(outcome, rescanned);
      EXPECT_TRUE(sameTree(*previous, fullScan(nullptr)));
    }
  }
  EXPECT_EQ(answers[true], answers[false]);
  EXPECT_EQ(answers[true][0], std::make_pair(Outcome::merged, Folders{"wide/f37/in"}));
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

/// Runs `check` in a child process, in a user namespace of its own whose user may hold at most
/// `watches` inotify watches; the child's exit status is the result (0: passed, 77: no such
/// namespace can be made here).
int runWithWatchLimit(int watches, const std::function<bool()>& check) {
  return test::runInChild([&] {
    auto put = [](const char* path, const std::string& text) {
      int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      bool written = fd >= 0 && ::write(fd, text.data(), text.size()) ==
                                    static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return written;
    };
    std::string uid = std::to_string(::geteuid());
    std::string gid = std::to_string(::getegid());
    if (::unshare(CLONE_NEWUSER) != 0 || !put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", "0 " + uid + " 1") ||
        !put("/proc/self/gid_map", "0 " + gid + " 1") ||
        !put("/proc/sys/user/max_inotify_watches", std::to_string(watches))) {
      ::_exit(77);
    }
    return check();
  });
}

// Past the user's limit of watches a folder goes unwatched: the scan is unharmed, and from then
// on no checkpoint vouches for anything, whichever walk put the watches.
TEST(VolumeEventsLimit, FoldersPastTheWatchLimitMakeEveryCheckpointAskForEverything) {
  test::TempDir tree;
  for (const char* folder : {"a/inner", "b", "c/d/e"}) writeFile(tree.path() / folder / "f.txt", 1);
  MountedVolume volume("disk", "Disk", true, std::nullopt, tree.path(), "1");
  for (bool lent : {true, false}) {
    SCOPED_TRACE(lent ? "watches put by the scan's walk" : "watches put by the watcher");
    int result = runWithWatchLimit(3, [&] {
      auto watcher = VolumeEvents::start(volume);
      if (!watcher) return false;
      std::optional<VolumeEvents::FolderLoan> loan;
      if (lent && !(loan = watcher->lendFolders())) return false;
      auto checkpoint = lent ? loan->checkpoint : watcher->checkpoint(std::nullopt, true);
      Snapshot scanned = SnapshotReader::scan(volume, "", nullptr, 4, fortyTwo, {}, {},
                                              lent ? loan->folders.get() : nullptr);
      loan.reset();
      if (!sameTree(scanned, SnapshotReader::scan(volume, "", nullptr, 4, fortyTwo))) return false;
      watcher->commit(checkpoint, scanned.date);
      bool vouched = watcher->checkpoint(scanned.date, false).directories.has_value();
      writeFile(tree.path() / "b/later.txt", 1);
      vouched |= watcher->checkpoint(scanned.date, false).directories.has_value();
      fs::remove(tree.path() / "b/later.txt");
      return !vouched;
    });
    if (result == 77) GTEST_SKIP() << "no user namespace with a watch limit of its own";
    EXPECT_EQ(result, 0);
  }
}

}  // namespace
}  // namespace brisek
