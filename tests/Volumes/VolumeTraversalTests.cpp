/*
 * Builds small trees on the real file system, walks them with VolumeTraversal and compares the
 * records it hands out with what was put on disk. Many of the tests go through `walk`, which
 * drains a traversal into `Seen` values, since the record behind the pointer from `next()` is
 * consumed one step at a time. Sibling order is left open, so lists are sorted or searched before
 * they are compared. Tests of the folder watch pass a RecordingWatch and look at it after the
 * traversal's scope has closed. Checks that depend on denied access run through `runUnprivileged`,
 * whose callback answers with one bool.
 */
#include "BrisekCore/Volumes/VolumeTraversal.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "MountFixture.h"
#include "TempDir.h"
#include "TreeFixture.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;

struct Seen {
  std::string path;  // relative to the walk's root
  bool directory;
  bool hasInfo;
  // The errno value of the record, 0 when nothing failed. A folder that cannot be read gives two
  // entries with the same path: the first with 0, the second with the error.
  int error;
};

// Runs a whole walk and returns its records in the order they came. `skip` is asked about each
// record after it was stored, so a skipped folder is in the result and just its contents are left
// out. The default of 0 readers walks without read-ahead threads.
std::vector<Seen> walk(const fs::path& root, const std::function<bool(const Seen&)>& skip = {},
                       unsigned readers = 0) {
  VolumeTraversal traversal(root.string(), readers);
  std::vector<Seen> seen;
  while (const auto* record = traversal.next()) {
    // The root's own path is one character shorter than the offset past its slash, and substr
    // throws beyond the end. The min turns that case into an empty string: for root "/t/x",
    // "/t/x/a" gives "a" and "/t/x" gives "".
    std::string rel = record->absolutePath.substr(std::min(record->absolutePath.size(),
                                                           root.string().size() + 1));
    EXPECT_EQ(record->name, fs::path(record->absolutePath).filename().string());
    seen.push_back({record->top ? "<root>" : rel, record->directory, record->info.has_value(),
                    record->error.value()});
    if (skip && skip(seen.back())) traversal.skipCurrent();
  }
  return seen;
}

std::vector<std::string> paths(const std::vector<Seen>& seen) {
  std::vector<std::string> out;
  for (const auto& item : seen) out.push_back(item.path);
  return out;
}

// Covers the kinds of item a walk meets: folders, files, links to a folder and to a file, and a
// pipe. A link to a folder counts as an item that is no directory, so nothing appears below
// "a/dirlink".
TEST(VolumeTraversal, WalksPreorderWithoutFollowingLinks) {
  test::TempDir dir;
  const fs::path& root = dir.path();
  test::writeFile(root / "a" / "b" / "deep.txt", 3);
  test::writeFile(root / "a" / "one.txt", 1);
  test::writeFile(root / "target" / "inside.txt", 5);
  fs::create_directory_symlink(root / "target", root / "a" / "dirlink");
  fs::create_symlink(root / "a" / "one.txt", root / "filelink");
  // Opening a pipe for reading normally waits for a writer, so a walk that opened this one like a
  // file could hang instead of reporting it.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  auto seen = walk(root);
  auto order = paths(seen);
  // front() and begin() + 1 below are undefined on an empty vector, so the test has to stop here
  // if the walk gave nothing.
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "<root>");
  std::vector<std::string> sorted(order.begin() + 1, order.end());
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"a", "a/b", "a/b/deep.txt", "a/dirlink", "a/one.txt",
                                              "filelink", "pipe", "target", "target/inside.txt"}));
  // Preorder: every item after its folder, and no folder reported twice.
  auto position = [&](const std::string& path) {
    // A path that is absent gets order.size(), which would pass as "after" anything. The
    // comparison of the full list above rules that out for the paths asked about here.
    return std::find(order.begin(), order.end(), path) - order.begin();
  };
  EXPECT_LT(position("a"), position("a/b"));
  EXPECT_LT(position("a/b"), position("a/b/deep.txt"));
  EXPECT_LT(position("target"), position("target/inside.txt"));
  for (const auto& item : seen) {
    EXPECT_TRUE(item.hasInfo) << item.path;
    EXPECT_EQ(item.error, 0) << item.path;
    EXPECT_EQ(item.directory, item.path == "<root>" || item.path == "a" || item.path == "a/b" ||
                                  item.path == "target")
        << item.path;
  }
}

TEST(VolumeTraversal, LinkRecordCarriesTheLinksOwnFacts) {
  test::TempDir dir;
  test::writeFile(dir.path() / "big", 4096);
  fs::create_symlink(dir.path() / "big", dir.path() / "link");
  VolumeTraversal traversal(dir.path().string());
  while (const auto* record = traversal.next()) {
    if (record->name != "link") continue;
    ASSERT_TRUE(record->info);
    EXPECT_TRUE(record->info->isSymbolicLink());
    // A link's own size is the length of the path it holds, which stays below 4096 because
    // PATH_MAX counts the closing null too. A size of 4096 would therefore be the target's.
    EXPECT_NE(record->info->size(), 4096);
  }
}

TEST(VolumeTraversal, RegularFileRootGivesOneRecord) {
  test::TempDir dir;
  test::writeFile(dir.path() / "file", 7);
  VolumeTraversal traversal((dir.path() / "file").string());
  const auto* record = traversal.next();
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->top);
  EXPECT_FALSE(record->directory);
  EXPECT_EQ(record->name, "file");
  EXPECT_EQ(traversal.next(), nullptr);
}

TEST(VolumeTraversal, RootOfTheFileSystemHasAnEmptyName) {
  // One record is taken and the traversal is then destroyed, so the machine's whole tree is not
  // walked.
  VolumeTraversal traversal("/");
  const auto* record = traversal.next();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->name, "");
  EXPECT_TRUE(record->top);
}

TEST(VolumeTraversal, MissingRootThrows) {
  test::TempDir dir;
  // The failure comes from the constructor, before any call of next().
  EXPECT_THROW(VolumeTraversal((dir.path() / "missing").string()), std::system_error);
}

TEST(VolumeTraversal, SkipLeavesOutTheSubtree) {
  test::TempDir dir;
  test::writeFile(dir.path() / "skip" / "x" / "y.txt");
  test::writeFile(dir.path() / "keep" / "z.txt");
  auto seen = walk(dir.path(), [](const Seen& item) { return item.path == "skip"; });
  auto order = paths(seen);
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"<root>", "keep", "keep/z.txt", "skip"}));
}

// Lets whole walks be compared with ==. Vector equality goes element by element, so a record in
// another place counts as a difference as much as a changed field.
bool operator==(const Seen& a, const Seen& b) {
  return a.path == b.path && a.directory == b.directory && a.hasInfo == b.hasInfo &&
         a.error == b.error;
}

// Folders read ahead on other threads must not change a single record or its place: wide
// folders (more sub-folders than are read ahead at once), skipped subtrees whose reads are
// dropped half-way, a chain deeper than the descriptors kept open, links to folders.
TEST(VolumeTraversal, ReadersAheadGiveTheSameWalkAsOneThread) {
  test::TempDir dir;
  for (int i = 0; i < 300; ++i) {
    fs::path folder = dir.path() / "wide" / ("f" + std::to_string(i));
    test::writeFile(folder / "inner" / "a.txt");
    // Every seventh folder, 43 of the 300 (0, 7, ... 294), also gets a subtree that the walk below
    // skips.
    if (i % 7 == 0) test::writeFile(folder / "skip" / "x" / "y" / "z.txt");
  }
  fs::path deep = dir.path() / "deep";
  for (int level = 0; level < 70; ++level) {
    deep /= "d" + std::to_string(level % 3);
    test::writeFile(deep / "file");
    if (level % 10 == 0) fs::create_directories(deep / "side" / "more");
  }
  fs::create_directory_symlink(dir.path() / "deep", dir.path() / "wide" / "link");
  auto skip = [](const Seen& item) {
    // Matches paths that end in "skip", such as "wide/f7/skip". The length test comes first
    // because size() - 4 would wrap around for a shorter path and compare would throw.
    return item.path.size() >= 4 && item.path.compare(item.path.size() - 4, 4, "skip") == 0;
  };
  auto alone = walk(dir.path(), skip, 0);
  // Guards against comparing walks that are all nearly empty. The tree gives 1,101 records: the
  // root, "wide" and "deep", 900 for the wide folders, 43 skipped folders, the link, 140 for the
  // chain and 14 for its side folders.
  EXPECT_GT(alone.size(), 1000u);
  for (unsigned readers : {1u, 3u, 8u}) {
    EXPECT_TRUE(walk(dir.path(), skip, readers) == alone) << readers << " readers";
  }
  // Skipping everything at the top drops every read started below it.
  auto top = walk(dir.path(), [](const Seen& item) { return item.path != "<root>"; }, 8);
  // The root, "wide" and "deep"; the link lies inside "wide" and is not reached.
  EXPECT_EQ(top.size(), 3u);
}

// Records the folders a walk tells of, each under the token of the folder it was told of
// under, and makes a file in every folder as it is told of it: the walk, which reads the folder
// only after that, must report the file.
class RecordingWatch final : public FolderWatch {
 public:
  // May be called from several reader threads at once, so the parent's lookup and the append
  // happen under one lock. The token returned is the index of the new path, which a later call for
  // a sub-folder passes back as `parent`; at() throws for a token never given out. A negative
  // parent marks the root. Failing to create the file is not reported here, as the test that needs
  // it looks for it in the records.
  int opened(int fd, int parent, std::string_view name) override {
    int made = ::openat(fd, "made-when-opened", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (made >= 0) ::close(made);
    std::lock_guard guard(lock_);
    std::string path = parent < 0 ? std::string("<root:") + std::string(name) + ">"
                                  : paths_.at(parent) + "/" + std::string(name);
    paths_.push_back(path);
    return static_cast<int>(paths_.size()) - 1;
  }
  // Keeps each call rather than the last value, so comparing with a one-element list also proves
  // that the walk reported its end exactly once.
  void walked(bool whole) override { ended_.push_back(whole); }

  // Reads the paths without taking the lock, so call it once the traversal is destroyed and no
  // reader can still add one. Sorted because readers may open folders in any order.
  std::vector<std::string> folders() const {
    auto sorted = paths_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  const std::vector<bool>& ended() const { return ended_; }

 private:
  std::mutex lock_;
  std::vector<std::string> paths_;
  std::vector<bool> ended_;
};

TEST(VolumeTraversal, FolderWatchIsToldOfEachFolderBeforeItIsRead) {
  test::TempDir dir;
  test::writeFile(dir.path() / "a" / "b" / "deep.txt");
  test::writeFile(dir.path() / "c" / "file.txt");
  fs::create_directories(dir.path() / "empty");
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "c" / "link");
  for (unsigned readers : {0u, 3u}) {
    SCOPED_TRACE(readers);
    RecordingWatch watch;
    std::vector<std::string> seen;
    {
      VolumeTraversal traversal(dir.path().string(), readers, &watch);
      while (const auto* record = traversal.next()) seen.push_back(record->absolutePath);
    }
    // "c/link" is missing on purpose: a link to a folder is not opened, so it gets no watch.
    EXPECT_EQ(watch.folders(), (std::vector<std::string>{"<root:>", "<root:>/a", "<root:>/a/b",
                                                         "<root:>/c", "<root:>/empty"}));
    EXPECT_EQ(watch.ended(), std::vector<bool>{true});
    for (const char* folder : {"", "/a", "/a/b", "/c", "/empty"}) {
      std::string made = dir.path().string() + folder + "/made-when-opened";
      EXPECT_NE(std::find(seen.begin(), seen.end(), made), seen.end()) << made;
      // Removed so that the next round starts without the file. One left over would be listed even
      // if the folder were read before the watch was told of it.
      fs::remove(made);
    }
  }
}

// A walk that leaves a folder out, ends early or cannot read a folder is no whole walk; a
// folder gone since it was listed leaves nothing unread.
TEST(VolumeTraversal, FolderWatchHearsWhetherTheWalkWasWhole) {
  test::TempDir dir;
  test::writeFile(dir.path() / "a" / "inner" / "x.txt");
  test::writeFile(dir.path() / "b" / "y.txt");
  enum Step { go, skip, stop };
  struct Case {
    const char* name;
    // Called for each record with its path below the root; says what the walk does next.
    Step (*step)(const std::string& path, const fs::path& root);
    bool whole;
  };
  const Case cases[] = {
      {"whole walk", [](const std::string&, const fs::path&) { return go; }, true},
      {"folder skipped",
       [](const std::string& path, const fs::path&) { return path == "a" ? skip : go; }, false},
      {"walk ended early",
       [](const std::string& path, const fs::path&) { return path == "b" ? stop : go; }, false},
      {"folder gone before it was read",
       [](const std::string& path, const fs::path& root) {
         // The record of "a/inner" is handed out before the folder is read, and with 0 readers no
         // other thread has read it ahead, so the removal falls between listing and reading.
         if (path == "a/inner") fs::remove_all(root / "a" / "inner");
         return go;
       },
       true},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    // Puts back what a case may have removed, so the cases do not depend on their order.
    test::writeFile(dir.path() / "a" / "inner" / "x.txt");
    RecordingWatch watch;
    {
      VolumeTraversal traversal(dir.path().string(), 0, &watch);
      while (const auto* record = traversal.next()) {
        // The root's path has no slash and rest to cut off; substr would throw for it.
        std::string path =
            record->top ? "" : record->absolutePath.substr(dir.path().string().size() + 1);
        Step step = item.step(path, dir.path());
        // Stopping at "b" leaves its contents unread whether "a" or "b" came first, so the walk is
        // incomplete in either order.
        if (step == stop) break;
        if (step == skip) traversal.skipCurrent();
      }
    }
    EXPECT_EQ(watch.ended(), std::vector<bool>{item.whole});
  }
  // A folder the walk may not read (the check runs as an unprivileged user).
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir.path() / "b").c_str(), 0700);
  // The tree's top is opened to other users and "b" closed to them, so the walk gets into the root
  // and fails at "b" alone. RecordingWatch may be unable to create its files as this user, which
  // does not affect the answer.
  int unreadable = test::runUnprivileged([&] {
    RecordingWatch watch;
    {
      VolumeTraversal traversal(dir.path().string(), 2, &watch);
      while (traversal.next()) {
      }
    }
    return watch.ended() == std::vector<bool>{false};
  });
  EXPECT_EQ(unreadable, 0);
}

// Reads ahead hold descriptors; a walk must stay well inside a small limit.
TEST(VolumeTraversal, ReadersAheadStayInsideASmallDescriptorLimit) {
  test::TempDir dir;
  for (int i = 0; i < 400; ++i) {
    test::writeFile(dir.path() / ("f" + std::to_string(i)) / "g" / "h" / "file");
  }
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit small = old;
  // Lowers the soft limit alone, because an ordinary process may raise that again up to the hard
  // one, as the restore after the walk does. The tree has 1,200 folders below the root, far more
  // than 256 descriptors could hold open together.
  small.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
  auto seen = walk(dir.path(), {}, 8);
  ::setrlimit(RLIMIT_NOFILE, &old);
  std::size_t errors = 0;
  for (const auto& item : seen) errors += item.error != 0;
  // The root and, for each of the 400 chains, three folders and a file: 1,601 records. A folder
  // that could not be opened for want of descriptors would show up in `errors`.
  EXPECT_EQ(seen.size(), 1u + 400u * 4u);
  EXPECT_EQ(errors, 0u);
}

TEST(VolumeTraversal, DeepTreeKeepsFewDescriptorsOpen) {
  test::TempDir dir;
  fs::path deep = dir.path();
  std::string expected;
  for (int level = 0; level < 150; ++level) {
    deep /= "d";
    expected += expected.empty() ? "d" : "/d";
  }
  fs::create_directories(deep);
  test::writeFile(deep / "leaf");
  // Lies in the topmost "d", beside the folder that leads 149 levels further down, so the walk
  // must complete that level as well as the long descent.
  test::writeFile(dir.path() / "d" / "sibling");
  auto order = paths(walk(dir.path()));
  EXPECT_EQ(order.size(), 1u + 150u + 2u);
  EXPECT_NE(std::find(order.begin(), order.end(), expected + "/leaf"), order.end());
  EXPECT_NE(std::find(order.begin(), order.end(), "d/sibling"), order.end());
}

// Paths longer than the system takes (PATH_MAX): 60 levels of 100-character names, with side
// folders that the walk comes back to from far below (the scanner's tests go 4,000 levels deep).
TEST(VolumeTraversal, TreesDeeperThanAPathMayBeLongAreWalkedWhole) {
  test::TempDir dir;
  const std::string longName(100, 'n');
  // The callback works from the folder's descriptor because a full path to the lower levels would
  // be refused as too long. It adds a side folder at every tenth level, six in all.
  ASSERT_TRUE(test::makeChain(dir.path() / "long", longName, 60, "leaf", [](int level, int fd) {
    if (level % 10 != 0) return;
    ::mkdirat(fd, "side", 0755);
    ::close(::openat(fd, "side/file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  }));
  struct statfs rootFacts;
  ASSERT_EQ(::statfs(dir.path().c_str(), &rootFacts), 0);
  for (unsigned readers : {0u, 3u}) {
    SCOPED_TRACE(readers);
    VolumeTraversal traversal(dir.path().string(), readers);
    std::size_t records = 0, errors = 0, folders = 0, sameFileSystem = 0, longest = 0;
    while (const auto* record = traversal.next()) {
      ++records;
      errors += record->error.value() != 0;
      longest = std::max(longest, record->absolutePath.size());
      if (record->directory && !record->top) {
        ++folders;
        fsid_t id;
        // The answer must come without a path, since many of these folders are beyond PATH_MAX.
        // The ids are compared as bytes because fsid_t is a struct without an == of its own.
        if (traversal.fileSystemOfCurrent(id) == 0 &&
            std::memcmp(&id, &rootFacts.f_fsid, sizeof id) == 0) {
          ++sameFileSystem;
        }
      }
    }
    EXPECT_EQ(errors, 0u);
    // The root, the top, 60 folders, the leaf, six side folders with a file each.
    EXPECT_EQ(records, 1u + 1u + 60u + 1u + 12u);
    EXPECT_EQ(folders, 1u + 60u + 6u);
    EXPECT_EQ(sameFileSystem, folders);
    // Proves that the tree really passes the limit: 60 names of 100 characters with their slashes
    // make 6,060, against a PATH_MAX of 4,096.
    EXPECT_GT(longest, std::size_t{PATH_MAX});
  }
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The chain is taken down starting from a descriptor, for the same reason it was built that way.
  test::removeDeep(fd, "long");
  ::close(fd);
}

TEST(VolumeTraversal, UnreadableFolderIsReportedAgainWithItsError) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  test::writeFile(dir.path() / "closed" / "secret.txt");
  test::writeFile(dir.path() / "open" / "visible.txt");
  ::chmod((dir.path() / "closed").c_str(), 0700);
  int result = test::runUnprivileged([&] {
    bool passed = true;
    // The same with the folder read ahead on another thread.
    for (unsigned readers : {0u, 2u}) {
      auto seen = walk(dir.path(), {}, readers);
      std::vector<Seen> closed;
      bool sawSecret = false, sawVisible = false;
      for (const auto& item : seen) {
        if (item.path == "closed") closed.push_back(item);
        sawSecret |= item.path == "closed/secret.txt";
        sawVisible |= item.path == "open/visible.txt";
      }
      // The size is tested first so that both indexes exist. The folder comes once as an item
      // found in its parent and once more with EACCES when reading it fails; "open/visible.txt"
      // shows that the walk carries on with the rest.
      passed &= closed.size() == 2 && closed[0].error == 0 && closed[1].error == EACCES &&
                closed[1].directory && !sawSecret && sawVisible;
    }
    return passed;
  });
  EXPECT_EQ(result, 0);
}

TEST(VolumeTraversal, UnreadableRootIsReportedAgainWithItsError) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  test::writeFile(dir.path() / "file");
  int result = test::runUnprivileged([&] {
    auto seen = walk(dir.path());
    // Both records carry the top flag, since `walk` writes "<root>" for nothing else. Reading the
    // root fails after construction, so it is a record and not an exception as for a missing root.
    return seen.size() == 2 && seen[0].path == "<root>" && seen[1].path == "<root>" &&
           seen[0].error == 0 && seen[1].error == EACCES;
  });
  EXPECT_EQ(result, 0);
}

TEST(VolumeTraversal, MountPointInsideIsReportedButNotEntered) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "tree" / "inner");
  // Declared after `dir` and so destroyed before it; a folder that still has something mounted on
  // it cannot be removed.
  test::Mount mount;
  std::string refused = mount.mount({"-t", "tmpfs", "tmpfs"}, dir.path() / "tree" / "inner");
  if (!refused.empty()) GTEST_SKIP() << refused;
  // Written after the mount, so the file lies in the mounted file system. Entering the mount point
  // would add "inner/hidden.txt" to the list.
  test::writeFile(dir.path() / "tree" / "inner" / "hidden.txt");
  auto order = paths(walk(dir.path() / "tree"));
  EXPECT_EQ(order, (std::vector<std::string>{"<root>", "inner"}));
}

}  // namespace
}  // namespace brisek
