/*
 * Checks how a snapshot is cut to a subtree, compared with an earlier one and merged with
 * rescanned folders. Stored entries and child lists are set separately, so a test that changes a
 * folder's contents usually has to change both. Merge results are checked against totals worked
 * out by hand, then against replacedWhole, a plain reference merge run on the same previous
 * snapshot and parts. nestedVolume supplies the base tree, and rescanned cuts a part out of it and
 * lets a callback edit that part. The last test merges on one thread while another keeps reading
 * the same previous snapshot.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Volumes/RelativePath.h"
#include "SnapshotTestTree.h"

namespace brisek {
namespace {

using test::exampleTree;
using test::treeEntry;
using Paths = std::vector<std::string>;

// Gives the child paths of a folder in list order. A folder without a list gives an empty result,
// so this cannot tell a missing list from an empty one.
Paths listOf(const Snapshot& snapshot, std::string_view folder) {
  Paths out;
  for (auto child : snapshot.childrenOrEmpty(folder)) out.emplace_back(child.path);
  return out;
}

TEST(SnapshotScope, CutsSubtreesWithoutRerooting) {
  Snapshot tree = exampleTree();
  tree.changes = SnapshotChanges(SnapshotChanges::Mode::full, 1, 1, 1);
  // "Ab" begins with the same letter as "A" but is its sibling, not below it. A scope that
  // compared bare prefixes without the slash would wrongly keep it.
  tree.unreadablePaths = PathSet{"A", "A/x", "Ab", "z"};

  auto whole = tree.scope("");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->storedEntryCount(), tree.storedEntryCount());
  EXPECT_EQ(whole->date, tree.date);
  EXPECT_FALSE(whole->changes);
  EXPECT_EQ(whole->unreadablePaths->size(), 4u);
  EXPECT_EQ(listOf(*whole, "A"), listOf(tree, "A"));

  // A becomes the root of the cut and leaves the stored entries, so 5 of the tree's 7 remain: A
  // itself and z.mkv are gone. Paths stay relative to the volume, so lookups still say "A/B".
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

  // Links, other kinds and unknown paths give an empty result, so a caller must test it before
  // dereferencing.
  tree.setEntry(treeEntry("A/l", EntryKind::link));
  tree.setEntry(treeEntry("A/o", EntryKind::other));
  EXPECT_FALSE(tree.scope("A/l"));
  EXPECT_FALSE(tree.scope("A/o"));
  EXPECT_FALSE(tree.scope("A/missing"));
}

TEST(SnapshotComparing, CountsAddedModifiedRemoved) {
  Snapshot old = exampleTree();
  // With no earlier snapshot, each stored entry counts as added: the 5 below A, A itself and z.mkv
  // make 7. The root is not among them.
  auto none = old.comparing(nullptr, SnapshotChanges::Mode::full);
  EXPECT_EQ(none.changes, SnapshotChanges(SnapshotChanges::Mode::full, 7, 0, 0));
  Snapshot trimmed = exampleTree();
  trimmed.removeEntry("A/B/2.mkv");  // a removed place of the store is not counted
  EXPECT_EQ(trimmed.comparing(nullptr, SnapshotChanges::Mode::full).changes,
            SnapshotChanges(SnapshotChanges::Mode::full, 6, 0, 0));

  Snapshot fresh = exampleTree();
  // A folder's size follows from the files in it, so counting it would report one changed file
  // again for each folder above it.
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
  // Kept to compare at the end, where it shows whether the merge wrote into its source.
  const Snapshot before = previous;

  // A/B rescanned: 1.mkv deleted, 3.mkv added, 2.mkv rewritten with a new size; the folder's own
  // date changed too.
  Entry b = treeEntry("A/B", EntryKind::folder, 0);
  b.modified = Date{1001};
  Snapshot part(Date{3000}, b);
  part.setEntry(treeEntry("A/B/2.mkv", EntryKind::video, 25));
  part.setEntry(treeEntry("A/B/3.mkv", EntryKind::video, 5));
  part.setChildren("A/B", Paths{"A/B/2.mkv", "A/B/3.mkv"});
  // The part brings the sums of its own root, 25 + 5 = 30 bytes in 2 files. The folders above are
  // added up from these, so they have to agree with the entries.
  part.root.stats.bytes = 30;
  part.root.stats.files = 2;

  Snapshot merged = previous.replacing({part});
  // Added is 3.mkv and removed is 1.mkv. Modified is 2: the new size of 2.mkv and the new date of
  // A/B itself, since the root of a part is compared as well.
  EXPECT_EQ(merged.changes, SnapshotChanges(SnapshotChanges::Mode::incremental, 1, 2, 1));
  EXPECT_EQ(merged.find("A/B/1.mkv"), nullptr);
  EXPECT_EQ(merged.find("A/B/2.mkv")->stats.bytes, 25);
  EXPECT_EQ(listOf(merged, "A/B"), (Paths{"A/B/2.mkv", "A/B/3.mkv"}));
  EXPECT_EQ(listOf(merged, ""), (Paths{"A", "z.mkv"}));
  // The unreadable path below the rescanned folder is dropped, as the part reports none. The one
  // outside stays.
  EXPECT_EQ(*merged.unreadablePaths, (PathSet{"z"}));
  // Ancestors carry the new sums: A = B (30 bytes, 2 files, 0 folders) + .DS_Store + x.mkv.
  const Entry* a = merged.find("A");
  EXPECT_EQ(a->stats.bytes, 50);
  EXPECT_EQ(a->stats.files, 4);
  EXPECT_EQ(a->stats.folders, 1);
  // The root takes A's 50 bytes plus 10 of z.mkv, 4 + 1 files, and the two folders A and A/B.
  EXPECT_EQ(merged.root.stats.bytes, 60);
  EXPECT_EQ(merged.root.stats.files, 5);
  EXPECT_EQ(merged.root.stats.folders, 2);
  EXPECT_GT(merged.date, previous.date);
  // The previous snapshot is untouched.
  EXPECT_EQ(previous, before);

  // An empty list of parts is a valid merge: it records zero changes, not an absent record.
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
  // In turn: the volume root, a path the previous snapshot does not hold, a path that is a file
  // there, and a folder with a skipped count of 1. The second list starts with a good part, so one
  // bad part must refuse the whole list.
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

  // The stop is requested before the call, so nothing depends on timing, and the part is a good
  // one, so its path cannot be what throws.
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
  // The part for m comes first and has the root as its parent, yet the root may be summed only
  // after a. Summed too early, it would hold 7 bytes and not 7 + 5 = 12.
  Snapshot merged = previous.replacing({partWith("m", "x", 7), partWith("a/b", "y", 5)});
  EXPECT_EQ(merged.find("a")->stats.bytes, 5);
  EXPECT_EQ(merged.find("a")->stats.folders, 1);
  EXPECT_EQ(merged.root.stats.bytes, 12);
  EXPECT_EQ(merged.root.stats.files, 2);
  EXPECT_EQ(merged.root.stats.folders, 3);
  // m and a/b differ only in their sums, which do not count as modified. The two files are the
  // additions.
  EXPECT_EQ(merged.changes, SnapshotChanges(SnapshotChanges::Mode::incremental, 2, 0, 0));
}


// The merge as it was first written: the copy's old subtrees are removed whole and the parts
// stored anew. The merge now keeps what a part has unchanged and writes only the rest; both must
// give the same snapshot and counts.
Snapshot replacedWhole(const Snapshot& previous, const std::vector<Snapshot>& parts) {
  // Parts are handled in order on one working copy, so a later part sees what earlier ones stored.
  // The root of each part must exist in the copy, since the result of its lookup is dereferenced.
  // The date stays that of the previous snapshot.
  Snapshot working(previous);
  PathSet ancestors;
  SnapshotChanges counts(SnapshotChanges::Mode::incremental);
  for (const Snapshot& part : parts) {
    const std::string& r = part.root.path;
    if (working.unreadablePaths) {
      // Drops the folder itself and the paths below it. The appended slash spares siblings: "M/1"
      // drops "M/1/s/locked" but would keep "M/10".
      std::erase_if(*working.unreadablePaths, [&](const std::string& path) {
        return path == r || (path.size() > r.size() && path.starts_with(r + "/"));
      });
    }
    // Has to come before the part's root is stored, which overwrites the old entry.
    if (part.root.differs(*working.find(r))) ++counts.modified;
    // Walks the old subtree with an explicit stack. It holds copies of the paths, because lists
    // and entries are removed while the walk goes on.
    std::vector<std::string> stack;
    for (auto child : working.childrenOrEmpty(r)) stack.emplace_back(child.path);
    while (!stack.empty()) {
      std::string path = std::move(stack.back());
      stack.pop_back();
      if (auto list = working.children(path)) {
        for (auto child : *list) stack.emplace_back(child.path);
        working.removeChildren(path);
      }
      // An old entry that the part also has is modified or unchanged; one that it lacks is
      // removed. A listed path without an entry counts as nothing.
      if (const Entry* old = working.find(path)) {
        if (const Entry* fresh = part.find(path)) {
          if (fresh->differs(*old)) ++counts.modified;
        } else {
          ++counts.removed;
        }
        working.removeEntry(path);
      }
    }
    // Matters when the part has no list for its root, as with an emptied folder: nothing further
    // down would then replace the old list.
    working.removeChildren(r);
    part.forEachEntry([&](std::string_view path, const Entry& entry) {
      // Asks the previous snapshot, because the working copy has just lost this subtree and each
      // path would look new there.
      if (!previous.find(path)) ++counts.added;
      working.setEntry(path, entry);
    });
    working.setEntry(r, part.root);
    part.forEachChildren([&](std::string_view folder, const Snapshot::ChildList& list) {
      working.setChildren(folder, list);
    });
    // Climbs to the volume root, or stops at a folder already collected, whose ancestors are then
    // in the set too. "M/1/s" adds "M/1", "M" and ""; a following "M/5" finds "M" present and
    // stops. The insert comes before the test for an empty path, so the volume root is included.
    for (std::string up = RelativePath::parent(r); ancestors.insert(up).second && !up.empty();
         up = RelativePath::parent(up)) {
    }
  }
  std::vector<std::string> order(ancestors.begin(), ancestors.end());
  // A folder's path is longer than that of any folder above it, so going from longest to shortest
  // has each sum ready before its parent reads it. Comparing the text only settles equal lengths.
  std::sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a > b;
  });
  for (const std::string& folder : order) {
    MediaStats sum;
    for (auto child : working.childrenOrEmpty(folder)) {
      if (!child.entry) continue;
      const MediaStats& s = child.entry->stats;
      sum.bytes += s.bytes;
      sum.seconds += s.seconds;
      sum.files += s.files;
      // A folder's own count leaves itself out, so its parent adds 1 for it.
      sum.folders += s.folders + (child.entry->isFolder() ? 1 : 0);
      sum.mediaFiles += s.mediaFiles;
      sum.unknownDurations += s.unknownDurations;
      sum.skipped += s.skipped;
    }
    if (folder == working.root.path) {
      working.root.stats = sum;
    } else {
      working.findMutable(folder)->stats = sum;
    }
  }
  working.changes = counts;
  return working;
}

// A volume of a few folders, three levels deep: "M" holds folders "M/k" each with files and one
// subfolder "M/k/s" with files of its own.
Snapshot nestedVolume() {
  Snapshot volume(Date{2000}, treeEntry("", EntryKind::folder, 0));
  Paths top;
  for (int k = 0; k < 6; ++k) {
    std::string folder = "M/" + std::to_string(k);
    Paths inFolder{folder + "/s"};
    // Folder sizes start at 0 and are not added up here. A merge fills them in only on the way up
    // from a part.
    volume.setEntry(treeEntry(folder, EntryKind::folder, 0));
    volume.setEntry(treeEntry(folder + "/s", EntryKind::folder, 0));
    Paths inSub;
    for (int f = 0; f < 4; ++f) {
      std::string file = folder + "/f" + std::to_string(f) + ".mkv";
      volume.setEntry(treeEntry(file, EntryKind::video, 10 + f));
      inFolder.push_back(file);
      std::string deeper = folder + "/s/g" + std::to_string(f) + ".mp3";
      volume.setEntry(treeEntry(deeper, EntryKind::audio, 3));
      inSub.push_back(deeper);
    }
    volume.setChildren(folder, inFolder);
    volume.setChildren(folder + "/s", inSub);
    top.push_back(folder);
  }
  volume.setEntry(treeEntry("M", EntryKind::folder, 0));
  volume.setChildren("M", top);
  volume.setEntry(treeEntry("z.txt", EntryKind::file, 1));
  volume.setChildren("", Paths{"M", "z.txt"});
  // The first path lies below M/1 and must go when that folder is rescanned; the second is outside
  // the rescanned folders and must stay.
  volume.unreadablePaths = PathSet{"M/1/s/locked", "z.txt"};
  return volume;
}

// The part of a rescan of `folder`: its entries and lists as `volume` has them below it, then
// changed by `change`.
// Removes the files of "M/k/s" and its list from a part.
void emptySubfolder(Snapshot& part, const std::string& folder) {
  // The entry of the subfolder itself stays, so a caller that wants it gone removes or replaces
  // it. The argument is the parent folder, even when the part is rooted at the subfolder.
  for (int f = 0; f < 4; ++f) part.removeEntry(folder + "/s/g" + std::to_string(f) + ".mp3");
  part.removeChildren(folder + "/s");
}

template <class Change>
Snapshot rescanned(const Snapshot& volume, const std::string& folder, Change change) {
  // The folder must exist in the volume, as the optional result is dereferenced. A scope carries
  // unreadable paths along, so they are reset to get a part that reports none.
  Snapshot part = *volume.scope(folder);
  part.unreadablePaths.reset();
  change(part);
  return part;
}

TEST(SnapshotReplacing, KeepingUnchangedEntriesGivesWhatReplacingWholeSubtreesGave) {
  const Snapshot volume = nestedVolume();
  const std::string text = volume.toJson();
  struct Case {
    const char* what;
    std::vector<Snapshot> parts;
  };
  auto same = [](Snapshot&) {};
  std::vector<Case> cases;
  cases.push_back({"nothing changed in a rescanned folder", {rescanned(volume, "M/0", same)}});
  cases.push_back({"a file added, one rewritten, one gone, the folder's date new",
                   {rescanned(volume, "M/1", [](Snapshot& part) {
                     part.root.modified = Date{1500};
                     part.setEntry(treeEntry("M/1/new.srt", EntryKind::file, 2));
                     part.findMutable("M/1/f0.mkv")->stats.bytes = 99;
                     part.findMutable("M/1/f0.mkv")->modified = Date{1400};
                     part.removeEntry("M/1/f3.mkv");
                     part.setChildren("M/1", Paths{"M/1/s", "M/1/f0.mkv", "M/1/f1.mkv",
                                                   "M/1/f2.mkv", "M/1/new.srt"});
                   })}});
  cases.push_back({"a subfolder gone with its list, another come with one",
                   {rescanned(volume, "M/2", [](Snapshot& part) {
                     emptySubfolder(part, "M/2");
                     part.removeEntry("M/2/s");
                     part.setEntry(treeEntry("M/2/t", EntryKind::folder, 0));
                     part.setEntry(treeEntry("M/2/t/a.mkv", EntryKind::video, 7));
                     part.setChildren("M/2/t", Paths{"M/2/t/a.mkv"});
                     part.setChildren("M/2", Paths{"M/2/t", "M/2/f0.mkv", "M/2/f1.mkv",
                                                   "M/2/f2.mkv", "M/2/f3.mkv"});
                   })}});
  cases.push_back({"a subfolder emptied: no list in the part",
                   {rescanned(volume, "M/3/s", [](Snapshot& part) {
                     emptySubfolder(part, "M/3");
                   })}});
  cases.push_back({"the same order of a list changed, and a folder and a file swapping kinds",
                   {rescanned(volume, "M/4", [](Snapshot& part) {
                     // M/4/s turns into a file, and a file with a list would be refused when the
                     // merged snapshot is read back, so its list goes first.
                     emptySubfolder(part, "M/4");
                     part.setEntry(treeEntry("M/4/s", EntryKind::file, 5));
                     part.removeEntry("M/4/f1.mkv");
                     part.setEntry(treeEntry("M/4/f1.mkv", EntryKind::folder, 0));
                     part.setChildren("M/4", Paths{"M/4/f1.mkv", "M/4/s", "M/4/f0.mkv",
                                                   "M/4/f2.mkv", "M/4/f3.mkv"});
                   })}});
  // The second part lies inside the first and replaces what that one stored below M/1/s, so their
  // order matters.
  cases.push_back({"a folder and its own subfolder both rescanned, sharing ancestors",
                   {rescanned(volume, "M/1",
                              [](Snapshot& part) {
                                part.findMutable("M/1/f2.mkv")->stats.bytes = 1;
                              }),
                    rescanned(volume, "M/1/s",
                              [](Snapshot& part) {
                                part.setEntry(treeEntry("M/1/s/g9.mp3", EntryKind::audio, 4));
                                part.setChildren("M/1/s", Paths{"M/1/s/g0.mp3", "M/1/s/g9.mp3"});
                                for (int f = 1; f < 4; ++f)
                                  part.removeEntry("M/1/s/g" + std::to_string(f) + ".mp3");
                              }),
                    rescanned(volume, "M/5", same)}});
  for (Case& change : cases) {
    SCOPED_TRACE(change.what);
    for (Snapshot& part : change.parts) {
      // Folder sums as the scanner gives them.
      MediaStats sum;
      // Adds up direct children only. An unchanged M/0 gets 10 + 11 + 12 + 13 = 46 bytes, because
      // the size of M/0/s is still 0.
      for (auto child : part.childrenOrEmpty(part.root.path)) {
        if (!child.entry) continue;
        sum.bytes += child.entry->stats.bytes;
        sum.files += child.entry->stats.files;
        sum.folders += child.entry->stats.folders + (child.entry->isFolder() ? 1 : 0);
      }
      part.root.stats = sum;
    }
    Snapshot merged = volume.replacing(change.parts);
    Snapshot expected = replacedWhole(volume, change.parts);
    // The reference keeps the previous date while the merge sets its own, so the two are made
    // equal before comparing.
    expected.date = merged.date;
    EXPECT_EQ(merged, expected);
    EXPECT_EQ(merged.changes, expected.changes);
    EXPECT_EQ(merged.storedEntryCount(), expected.storedEntryCount());
    EXPECT_EQ(Snapshot::fromJson(merged.toJson()), merged);
    // The merge wrote nothing into what it shares with the previous snapshot.
    EXPECT_EQ(volume.toJson(), text);
    // Nor does a merge into the merged one, whose places moved.
    Snapshot again = merged.replacing({rescanned(merged, "M/0", [](Snapshot& part) {
      part.findMutable("M/0/f1.mkv")->modified = Date{1800};
    })});
    EXPECT_EQ(again.changes, SnapshotChanges(SnapshotChanges::Mode::incremental, 0, 1, 0));
    EXPECT_EQ(Snapshot::fromJson(again.toJson()), again);
    EXPECT_EQ(volume.toJson(), text);
  }
}

// Readers go on using the previous snapshot while a rescan merges into a copy of it, and free
// their copies while the merged one lives on.
TEST(SnapshotReplacing, ThePreviousSnapshotReadsTheSameOnOtherThreadsWhileMerged) {
  auto volume = std::make_shared<const Snapshot>(nestedVolume());
  const std::string text = volume->toJson();
  // Both are used by the two threads, hence atomic: one ends the reader's loop, the other counts
  // reads that did not match.
  std::atomic<bool> done{false};
  std::atomic<int> differed{0};
  std::thread reader([&] {
    while (!done) {
      if (volume->toJson() != text) ++differed;
      // M/3 lists its subfolder and four files, 5 in all. Rounds 3, 9 and 15 drop a file from it
      // in their merged snapshots, which must not show here.
      if (!volume->find("M/3/f1.mkv") || volume->childrenOrEmpty("M/3").size() != 5) ++differed;
    }
  });
  std::vector<Snapshot> merged;
  for (int round = 0; round < 20; ++round) {
    std::string folder = "M/" + std::to_string(round % 6);
    // Each round merges into the original volume and not into the last result, so all results
    // branch from one source.
    merged.push_back(volume->replacing({rescanned(*volume, folder, [&](Snapshot& part) {
      part.findMutable(folder + "/f1.mkv")->stats.bytes = round;
      part.removeEntry(folder + "/f2.mkv");
      part.setChildren(folder, Paths{folder + "/s", folder + "/f0.mkv", folder + "/f1.mkv",
                                     folder + "/f3.mkv"});
    })}));
  }
  // Set before the join, or the reader would loop for ever and the join would not return.
  done = true;
  reader.join();
  EXPECT_EQ(differed, 0);
  std::string last = merged.back().toJson();
  // The copy must stand by itself: the merged snapshots and the volume they came from are released
  // before it is read again.
  Snapshot kept = merged.back();
  merged.clear();
  volume.reset();
  EXPECT_EQ(kept.toJson(), last);
}

}  // namespace
}  // namespace brisek
