/*
 * Checks the queries of a Snapshot on one small example tree: lookup, proof of absence, covered
 * folders, paging, reveal, search and the walks that feed a catalog or an import. As the expected
 * rows show, A holds B (with 1.mkv and 2.mkv), .DS_Store and x.mkv, and z.mkv lies beside A. Tests
 * build their own tree, so the ones that change its lists, entries or unreadable paths do not
 * disturb the others. Paths are relative to the volume, "" is the root, and rows are expected in
 * stored child order, not in plain path order.
 */
#include <gtest/gtest.h>

#include "BrisekCore/Support/Cancellation.h"
#include "SnapshotTestTree.h"

namespace brisek {
namespace {

using test::exampleTree;
using test::pathsOf;
using Paths = std::vector<std::string>;

PathSet set(std::initializer_list<const char*> paths) {
  PathSet result;
  for (auto p : paths) result.emplace(p);
  return result;
}

TEST(SnapshotQueries, EntryAndConfirmsAbsence) {
  Snapshot tree = exampleTree();
  // Compares addresses: looking up "" must give the snapshot's own root member and not an equal
  // copy.
  EXPECT_EQ(tree.entry(""), &tree.root);
  EXPECT_EQ(tree.entry("A/C"), nullptr);
  EXPECT_EQ(tree.entry("A/B")->name, "B");

  EXPECT_TRUE(tree.confirmsAbsence("A/B/3.mkv"));
  EXPECT_FALSE(tree.confirmsAbsence("A/B/1.mkv"));
  EXPECT_FALSE(tree.confirmsAbsence(""));
  // With the set present, an unreadable folder spoils the proof for everything below it at any
  // depth, while its sibling A/C can still be proven absent.
  tree.unreadablePaths = set({"A/B"});
  EXPECT_FALSE(tree.confirmsAbsence("A/B/3.mkv"));
  EXPECT_FALSE(tree.confirmsAbsence("A/B/deep/x"));
  EXPECT_TRUE(tree.confirmsAbsence("A/C"));
  tree.unreadablePaths = set({"Q/R"});
  EXPECT_FALSE(tree.confirmsAbsence("Q"));  // something below it could not be read

  // Without the set, the nearest recorded ancestor decides.
  tree.unreadablePaths.reset();
  EXPECT_TRUE(tree.confirmsAbsence("A/B/3.mkv"));
  // A skipped item in A/B could be the very file asked for, so absence there is no longer proven.
  // This edit touches the count of A/B alone; A keeps its 0, which is why A/y passes. For
  // A/B/gone/deeper the climb passes the unrecorded "gone" and stops at A/B.
  tree.findMutable("A/B")->stats.skipped = 1;
  EXPECT_FALSE(tree.confirmsAbsence("A/B/3.mkv"));
  EXPECT_TRUE(tree.confirmsAbsence("A/y"));
  EXPECT_FALSE(tree.confirmsAbsence("A/B/gone/deeper"));

  // Outside a scope's root nothing is proven.
  Snapshot scoped = *exampleTree().scope("A");
  EXPECT_FALSE(scoped.confirmsAbsence("Z/1"));
  EXPECT_TRUE(scoped.confirmsAbsence("A/q"));
}

TEST(SnapshotQueries, CoveredFolders) {
  Snapshot tree = exampleTree();
  // With true, A counts as covered although .DS_Store is not in the set; with false that file
  // keeps A out.
  EXPECT_EQ(tree.coveredFolders(set({"A/B", "A/x.mkv"}), true), set({"A/B", "A"}));
  EXPECT_EQ(tree.coveredFolders(set({"A/B", "A/x.mkv"}), false), set({"A/B"}));
  // Files alone cover no folder, even when they are all that A/B holds.
  EXPECT_EQ(tree.coveredFolders(set({"A/B/1.mkv", "A/B/2.mkv"}), true), set({}));
  // A and z.mkv make up the whole top level, yet the root is not reported, and neither is the
  // file. Paths without an entry are ignored in the same way.
  EXPECT_EQ(tree.coveredFolders(set({"A", "z.mkv", ""}), true), set({"A"}));
  EXPECT_EQ(tree.coveredFolders(set({"nowhere", "A/nothing"}), true), set({}));
}

TEST(SnapshotQueries, Pages) {
  Snapshot tree = exampleTree();
  // Service files are dropped before offsets are counted, so {0, 2, true} has A/x.mkv as its
  // second row and a total of 2. An offset past the end is pulled back to the total: 7 of 2 rows
  // gives next 2. A limit of 0 still reports the total and leaves next at the offset, and negative
  // values act as 0, so {-3, -1} gives next 0.
  struct Case {
    std::int64_t offset, limit;
    bool hideService;
    Paths rows;
    std::int64_t total, next;
  } cases[] = {
      {0, 2, false, {"A/B", "A/.DS_Store"}, 3, 2},
      {0, 2, true, {"A/B", "A/x.mkv"}, 2, 2},
      {7, 2, true, {}, 2, 2},
      {1, 0, false, {}, 3, 1},
      {-3, -1, false, {}, 3, 0},
      {2, 50, false, {"A/x.mkv"}, 3, 3},
  };
  for (const auto& c : cases) {
    EntryPage page = tree.page("A", c.offset, c.limit, c.hideService, {});
    EXPECT_EQ(pathsOf(page.rows), c.rows) << c.offset << "/" << c.limit;
    EXPECT_EQ(page.total, c.total);
    EXPECT_EQ(page.nextOffset, c.next);
  }
  // A listed path without an entry counts in an unfiltered total but gives no row.
  tree.setChildren("A", std::vector<std::string>{"A/B", "A/ghost", "A/x.mkv"});
  EntryPage page = tree.page("A", 0, 3, false, {});
  EXPECT_EQ(pathsOf(page.rows), (Paths{"A/B", "A/x.mkv"}));
  EXPECT_EQ(page.total, 3);
  // Once a set hides paths, the ghost is no longer counted: of the three listed paths only A/x.mkv
  // is left. The last argument of the next call exempts A/B from hiding, which brings the total to
  // 2.
  EXPECT_EQ(tree.page("A", 0, 3, false, set({"A/B"})).total, 1);
  EXPECT_EQ(tree.page("A", 0, 3, false, set({"A/B"}), "A/B").total, 2);
  EXPECT_EQ(tree.page("nowhere", 0, 3, false, {}).total, 0);
}

TEST(SnapshotQueries, Reveal) {
  Snapshot tree = exampleTree();
  // Flattens each branch to folder, child on the way and page offset, so one comparison checks the
  // whole chain from the root down.
  auto branches = [](const Snapshot::Reveal& r) {
    std::vector<std::tuple<std::string, std::string, std::int64_t>> out;
    for (const auto& b : r.branches) out.emplace_back(b.path, b.child, b.offset);
    return out;
  };
  using B = std::vector<std::tuple<std::string, std::string, std::int64_t>>;

  auto r = tree.reveal("A/B/2.mkv", 1, false, {}, false);
  EXPECT_EQ(r.entry.path, "A/B/2.mkv");
  // Each offset is where the page showing the child starts. With pages of one row, A/B/2.mkv is
  // the second child of A/B, so its page starts at 1 and the next one at 2.
  EXPECT_EQ(branches(r), (B{{"", "A", 0}, {"A", "A/B", 0}, {"A/B", "A/B/2.mkv", 1}}));
  EXPECT_EQ(pathsOf(r.branches[2].page.rows), (Paths{"A/B/2.mkv"}));
  EXPECT_EQ(r.branches[2].page.total, 2);
  EXPECT_EQ(r.branches[2].page.nextOffset, 2);
  // Page sizes below 1 are raised to 1, hence the same result.
  EXPECT_EQ(tree.reveal("A/B/2.mkv", 0, false, {}, false), r);
  EXPECT_EQ(tree.reveal("A/B/2.mkv", -4, false, {}, false), r);

  // A hidden folder cuts the chain, and the reveal ends at A, the nearest ancestor still shown.
  // With the final flag true the hidden folder stays in its parent's list and the whole chain
  // comes back.
  r = tree.reveal("A/B/2.mkv", 1, false, set({"A/B"}), false);
  EXPECT_EQ(r.entry.path, "A");
  EXPECT_EQ(branches(r), (B{{"", "A", 0}}));
  r = tree.reveal("A/B/2.mkv", 1, false, set({"A/B"}), true);
  EXPECT_EQ(r.entry.path, "A/B/2.mkv");
  EXPECT_EQ(branches(r), (B{{"", "A", 0}, {"A", "A/B", 0}, {"A/B", "A/B/2.mkv", 1}}));
  EXPECT_EQ(r.branches[1].page.total, 3);  // A's list keeps A/B

  // A target that is missing or hidden as a service file falls back to its nearest shown ancestor;
  // the root, having no parent list, gives no branches.
  EXPECT_EQ(tree.reveal("A/B/3.mkv", 10, false, {}, false).entry.path, "A/B");
  EXPECT_EQ(tree.reveal("A/.DS_Store", 10, true, {}, false).entry.path, "A");
  auto rootReveal = tree.reveal("", 10, false, {}, false);
  EXPECT_EQ(rootReveal.entry, tree.root);
  EXPECT_TRUE(rootReveal.branches.empty());

  Snapshot scoped = *exampleTree().scope("A");
  auto outside = scoped.reveal("Y/z", 10, false, {}, false);
  EXPECT_EQ(outside.entry.path, "A");
  EXPECT_TRUE(outside.branches.empty());
}

TEST(SnapshotQueries, SearchWalksInStoredOrder) {
  Snapshot tree = exampleTree();
  // The text is split at white space, including tabs and no-break spaces, and every part must
  // occur somewhere in the path: "B 2" finds A/B/2.mkv alone. Letter case and accents are ignored.
  // Whole paths are searched, so "a" finds A/B/1.mkv through its folder but not z.mkv. Blank text
  // finds nothing instead of everything.
  struct Case {
    const char* text;
    bool hideService;
    Paths rows;
  } cases[] = {
      {"1", false, {"A/B/1.mkv"}},
      {"a", false, {"A", "A/B", "A/B/1.mkv", "A/B/2.mkv", "A/.DS_Store", "A/x.mkv"}},
      {"a", true, {"A", "A/B", "A/B/1.mkv", "A/B/2.mkv", "A/x.mkv"}},
      {"B 2", false, {"A/B/2.mkv"}},
      {"b\t\u00a02", false, {"A/B/2.mkv"}},
      {"\u00e1/b", false, {"A/B", "A/B/1.mkv", "A/B/2.mkv"}},
      {"MKV", false, {"A/B/1.mkv", "A/B/2.mkv", "A/x.mkv", "z.mkv"}},
      {"  ", false, {}},
      {"nothing", false, {}},
  };
  for (const auto& c : cases) {
    EntryPage page = tree.search(c.text, 0, 100, c.hideService, {});
    EXPECT_EQ(pathsOf(page.rows), c.rows) << c.text;
  }
  EntryPage empty = tree.search("  ", 0, 10, false, {});
  EXPECT_EQ(empty.total, 0);
  EXPECT_EQ(empty.nextOffset, 0);
  // Hiding A/B also hides the files below it. That leaves A/x.mkv and z.mkv as matches, and offset
  // 1 skips the first.
  EntryPage second = tree.search("mkv", 1, 2, false, set({"A/B"}));
  EXPECT_EQ(pathsOf(second.rows), (Paths{"z.mkv"}));
  EXPECT_EQ(second.total, 2);

  // The stop is requested before the calls, so both walks have to look at the token even on a tree
  // this small.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(tree.search("a", 0, 10, false, {}, stop.get_token()), CancellationError);
  EXPECT_THROW(tree.visitCatalogEntries(
                   false, [](const Entry&) {}, stop.get_token()),
               CancellationError);
}

TEST(SnapshotQueries, CatalogEntriesAndImportableEntries) {
  Snapshot tree = exampleTree();
  auto catalogPaths = [&](bool includeFolders) {
    Paths out;
    tree.visitCatalogEntries(includeFolders,
                             [&](const Entry& entry) { out.push_back(entry.path); });
    return out;
  };
  EXPECT_EQ(catalogPaths(false),
            (Paths{"A/B/1.mkv", "A/B/2.mkv", "A/.DS_Store", "A/x.mkv", "z.mkv"}));
  EXPECT_EQ(catalogPaths(true),
            (Paths{"A", "A/B", "A/B/1.mkv", "A/B/2.mkv", "A/.DS_Store", "A/x.mkv", "z.mkv"}));

  EXPECT_EQ(pathsOf(tree.importableEntries("A/x.mkv", false, true, false)), (Paths{"A/x.mkv"}));
  // The three flags go down into subfolders, leave out service files and include folders. The
  // folder asked for is not part of its own result.
  EXPECT_EQ(pathsOf(tree.importableEntries("A", false, false, false)),
            (Paths{"A/.DS_Store", "A/x.mkv"}));
  EXPECT_EQ(pathsOf(tree.importableEntries("A", false, true, false)), (Paths{"A/x.mkv"}));
  EXPECT_EQ(pathsOf(tree.importableEntries("A", true, true, true)),
            (Paths{"A/B", "A/B/1.mkv", "A/B/2.mkv", "A/x.mkv"}));
  EXPECT_TRUE(tree.importableEntries("A/nothing", true, false, true).empty());

  // Links and special files have entries but cannot be imported, not even when named directly. A's
  // list is set anew to name them, so they are left out for their kind and not for being unlisted.
  tree.setEntry(test::treeEntry("A/link", EntryKind::link));
  tree.setEntry(test::treeEntry("A/fifo", EntryKind::other));
  tree.setChildren("A",
                   std::vector<std::string>{"A/B", "A/.DS_Store", "A/x.mkv", "A/link", "A/fifo"});
  EXPECT_EQ(pathsOf(tree.importableEntries("A", false, false, true)),
            (Paths{"A/B", "A/.DS_Store", "A/x.mkv"}));
  EXPECT_TRUE(tree.importableEntries("A/link", false, false, true).empty());
}

TEST(SnapshotQueries, SingleFileSnapshot) {
  // Here the root is the file itself, found under its full path. Nothing lies below it, so walks
  // and search come back empty, while the import query returns the root.
  Snapshot single(Date{0}, test::treeEntry("A/x.mkv", EntryKind::video));
  bool visited = false;
  single.visitCatalogEntries(true, [&](const Entry&) { visited = true; });
  EXPECT_FALSE(visited);
  EXPECT_TRUE(single.search("x", 0, 10, false, {}).rows.empty());
  EXPECT_EQ(pathsOf(single.importableEntries("A/x.mkv", true, true, true)), (Paths{"A/x.mkv"}));
  EXPECT_EQ(single.entry("A/x.mkv"), &single.root);
}

}  // namespace
}  // namespace brisek
