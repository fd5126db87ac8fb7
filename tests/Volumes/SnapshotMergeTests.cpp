#include <gtest/gtest.h>

#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Cancellation.h"
#include "SnapshotTestTree.h"

namespace brisek {
namespace {

using test::exampleTree;
using test::treeEntry;
using Paths = std::vector<std::string>;

Paths listOf(const Snapshot& snapshot, std::string_view folder) {
  Paths out;
  for (auto child : snapshot.childrenOrEmpty(folder)) out.emplace_back(child.path);
  return out;
}

TEST(SnapshotScope, CutsSubtreesWithoutRerooting) {
  Snapshot tree = exampleTree();
  tree.changes = SnapshotChanges(SnapshotChanges::Mode::full, 1, 1, 1);
  tree.unreadablePaths = PathSet{"A", "A/x", "Ab", "z"};

  auto whole = tree.scope("");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->storedEntryCount(), tree.storedEntryCount());
  EXPECT_EQ(whole->date, tree.date);
  EXPECT_FALSE(whole->changes);
  EXPECT_EQ(whole->unreadablePaths->size(), 4u);
  EXPECT_EQ(listOf(*whole, "A"), listOf(tree, "A"));

  auto a = tree.scope("A");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->root.path, "A");
  EXPECT_EQ(a->storedEntryCount(), 5u);
  EXPECT_EQ(a->find("z.mkv"), nullptr);
  EXPECT_EQ(listOf(*a, "A/B"), (Paths{"A/B/1.mkv", "A/B/2.mkv"}));
  EXPECT_EQ(*a->unreadablePaths, (PathSet{"A", "A/x"}));
  EXPECT_EQ(Snapshot::fromJson(a->toJson()), *a);

  auto file = tree.scope("A/x.mkv");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->root.path, "A/x.mkv");
  EXPECT_EQ(file->storedEntryCount(), 0u);
  EXPECT_EQ(file->childrenListCount(), 0u);

  tree.setEntry(treeEntry("A/l", EntryKind::link));
  tree.setEntry(treeEntry("A/o", EntryKind::other));
  EXPECT_FALSE(tree.scope("A/l"));
  EXPECT_FALSE(tree.scope("A/o"));
  EXPECT_FALSE(tree.scope("A/missing"));
}

TEST(SnapshotComparing, CountsAddedModifiedRemoved) {
  Snapshot old = exampleTree();
  auto none = old.comparing(nullptr, SnapshotChanges::Mode::full);
  EXPECT_EQ(none.changes, SnapshotChanges(SnapshotChanges::Mode::full, 7, 0, 0));
  Snapshot trimmed = exampleTree();
  trimmed.removeEntry("A/B/2.mkv");  // a removed place of the store is not counted
  EXPECT_EQ(trimmed.comparing(nullptr, SnapshotChanges::Mode::full).changes,
            SnapshotChanges(SnapshotChanges::Mode::full, 6, 0, 0));

  Snapshot fresh = exampleTree();
  fresh.findMutable("A")->stats.bytes = 999;                   // a folder's size: not modified
  fresh.findMutable("A/x.mkv")->durationSignature = FileSignature{1, 2, 3, 4, 5, 6};  // appeared
  fresh.findMutable("z.mkv")->kind = EntryKind::file;         // modified
  fresh.findMutable("A/B/1.mkv")->stats.bytes = 11;           // modified
  fresh.removeEntry("A/B/2.mkv");                             // removed
  fresh.setEntry(treeEntry("A/new.txt", EntryKind::file));    // added
  fresh.root.modified = Date{5};                               // roots never compared
  auto counted = std::move(fresh).comparing(&old, SnapshotChanges::Mode::full);
  EXPECT_EQ(counted.changes, SnapshotChanges(SnapshotChanges::Mode::full, 1, 2, 1));
}

TEST(SnapshotReplacing, MergesRescannedFolders) {
  Snapshot previous = exampleTree();
  previous.unreadablePaths = PathSet{"A/B/locked", "z"};
  const Snapshot before = previous;

  // A/B rescanned: 1.mkv deleted, 3.mkv added, 2.mkv rewritten with a new size; the folder's own
  // date changed too.
  Entry b = treeEntry("A/B", EntryKind::folder, 0);
  b.modified = Date{1001};
  Snapshot part(Date{3000}, b);
  part.setEntry(treeEntry("A/B/2.mkv", EntryKind::video, 25));
  part.setEntry(treeEntry("A/B/3.mkv", EntryKind::video, 5));
  part.setChildren("A/B", Paths{"A/B/2.mkv", "A/B/3.mkv"});
  part.root.stats.bytes = 30;
  part.root.stats.files = 2;

  Snapshot merged = previous.replacing({part});
  EXPECT_EQ(merged.changes, SnapshotChanges(SnapshotChanges::Mode::incremental, 1, 2, 1));
  EXPECT_EQ(merged.find("A/B/1.mkv"), nullptr);
  EXPECT_EQ(merged.find("A/B/2.mkv")->stats.bytes, 25);
  EXPECT_EQ(listOf(merged, "A/B"), (Paths{"A/B/2.mkv", "A/B/3.mkv"}));
  EXPECT_EQ(listOf(merged, ""), (Paths{"A", "z.mkv"}));
  EXPECT_EQ(*merged.unreadablePaths, (PathSet{"z"}));
  // Ancestors carry the new sums: A = B (30 bytes, 2 files, 0 folders) + .DS_Store + x.mkv.
  const Entry* a = merged.find("A");
  EXPECT_EQ(a->stats.bytes, 50);
  EXPECT_EQ(a->stats.files, 4);
  EXPECT_EQ(a->stats.folders, 1);
  EXPECT_EQ(merged.root.stats.bytes, 60);
  EXPECT_EQ(merged.root.stats.files, 5);
  EXPECT_EQ(merged.root.stats.folders, 2);
  EXPECT_GT(merged.date, previous.date);
  // The previous snapshot is untouched.
  EXPECT_EQ(previous, before);

  Snapshot same = previous.replacing({});
  EXPECT_EQ(same.changes, SnapshotChanges(SnapshotChanges::Mode::incremental, 0, 0, 0));
  EXPECT_EQ(same.storedEntryCount(), previous.storedEntryCount());
}

TEST(SnapshotReplacing, RefusesBadPartsWhole) {
  Snapshot previous = exampleTree();
  auto partAt = [](std::string path, EntryKind kind, std::int64_t skipped = 0) {
    Entry root = treeEntry(std::move(path), kind);
    root.stats.skipped = skipped;
    return Snapshot(Date{0}, root);
  };
  Snapshot good = partAt("A/B", EntryKind::folder);
  const std::vector<Snapshot> bad[] = {
      {partAt("", EntryKind::folder)},
      {good, partAt("A/nothing", EntryKind::folder)},
      {partAt("A/x.mkv", EntryKind::folder)},
      {partAt("A", EntryKind::folder, 1)},
  };
  for (const auto& parts : bad) {
    try {
      previous.replacing(parts);
      ADD_FAILURE() << "merged";
    } catch (const BrisekError& error) {
      EXPECT_EQ(error.code(), BrisekError::Code::invalidPath);
    }
  }
  EXPECT_NE(previous.find("A/B/1.mkv"), nullptr);

  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(previous.replacing({good}, stop.get_token()), CancellationError);
}

TEST(SnapshotReplacing, RecomputesSharedAncestorsOnceDeepestFirst) {
  // m and a/b both rescanned; a is summed before the root, so the root sees a's new totals.
  Entry root = treeEntry("", EntryKind::folder, 0);
  Snapshot previous(Date{0}, root);
  previous.setEntry(treeEntry("a", EntryKind::folder, 0));
  previous.setEntry(treeEntry("a/b", EntryKind::folder, 0));
  previous.setEntry(treeEntry("m", EntryKind::folder, 0));
  previous.setChildren("", Paths{"a", "m"});
  previous.setChildren("a", Paths{"a/b"});

  auto partWith = [](std::string folder, std::string file, std::int64_t bytes) {
    Entry root = treeEntry(folder, EntryKind::folder, bytes);
    root.stats.files = 1;
    Snapshot part(Date{0}, root);
    part.setEntry(treeEntry(folder + "/" + file, EntryKind::file, bytes));
    part.setChildren(folder, Paths{folder + "/" + file});
    return part;
  };
  Snapshot merged = previous.replacing({partWith("m", "x", 7), partWith("a/b", "y", 5)});
  EXPECT_EQ(merged.find("a")->stats.bytes, 5);
  EXPECT_EQ(merged.find("a")->stats.folders, 1);
  EXPECT_EQ(merged.root.stats.bytes, 12);
  EXPECT_EQ(merged.root.stats.files, 2);
  EXPECT_EQ(merged.root.stats.folders, 3);
  EXPECT_EQ(merged.changes, SnapshotChanges(SnapshotChanges::Mode::incremental, 2, 0, 0));
}

}  // namespace
}  // namespace brisek
