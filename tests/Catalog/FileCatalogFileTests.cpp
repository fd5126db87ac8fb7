/*
 * Checks how a catalogue row is made from a volume entry and how a snapshot becomes a list of
 * rows. The first test fills one entry and reads the row back, the second pins which paths count
 * as hidden, and the third runs an example tree through catalogFiles, where folder rows come only
 * on request and hidden rows are kept but flagged.
 */
#include <gtest/gtest.h>

#include "BrisekCore/Catalog/FileCatalogRecords.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Volumes/Entry.h"
#include "Volumes/SnapshotTestTree.h"

namespace brisek {
namespace {

TEST(FileCatalogFile, RowCopiesTheEntryAndFoldsItsTexts) {
  Entry entry;
  entry.path = "Кино/Amélie.mkv";
  entry.name = "Amélie.mkv";
  entry.kind = EntryKind::video;
  entry.modified = Date{123.5};
  entry.stats.bytes = 1000;
  entry.stats.files = 1;
  entry.stats.skipped = 2;
  FileCatalog::File row(entry);
  EXPECT_EQ(row.path, entry.path);
  EXPECT_EQ(row.name, entry.name);
  EXPECT_EQ(row.kind, EntryKind::video);
  EXPECT_EQ(row.bytes, 1000);
  EXPECT_EQ(row.modified, Date{123.5});
  EXPECT_EQ(row.fileCount, 1);
  EXPECT_EQ(row.skipped, 2);
  EXPECT_FALSE(row.hidden);
  EXPECT_EQ(row.searchName, text::fold("AMELIE.MKV"));
  EXPECT_EQ(row.searchPath, text::fold("кино/amelie.mkv"));
}

// A path is hidden when one of its components starts with a dot or is exactly __MACOSX. Case
// matters, an empty component as in "a//b" does not count, and neither does a trailing dot as in
// "b.".
TEST(FileCatalogFile, HiddenPaths) {
  struct Case {
    const char* path;
    bool hidden;
  } cases[] = {
      {"a/b.txt", false},      {".git/config", true}, {"a/.DS_Store", true}, {"x/__MACOSX/y", true},
      {"x/__macosx/y", false}, {"", false},           {"a//b", false},       {"a/b./c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FileCatalog::isHiddenPath(c.path), c.hidden) << c.path;
}

TEST(FileCatalogFile, RowsOfASnapshotInWalkOrder) {
  Snapshot tree = test::exampleTree();
  auto rowPaths = [](const std::vector<FileCatalog::File>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.path);
    return out;
  };
  EXPECT_EQ(
      rowPaths(FileCatalog::catalogFiles(tree, false)),
      (std::vector<std::string>{"A/B/1.mkv", "A/B/2.mkv", "A/.DS_Store", "A/x.mkv", "z.mkv"}));
  EXPECT_EQ(rowPaths(FileCatalog::catalogFiles(tree, true)),
            (std::vector<std::string>{"A", "A/B", "A/B/1.mkv", "A/B/2.mkv", "A/.DS_Store",
                                      "A/x.mkv", "z.mkv"}));
  EXPECT_TRUE(FileCatalog::catalogFiles(tree, false)[2].hidden);

  // A snapshot made from one file entry alone gives no rows, even with folders asked for.
  Snapshot single(Date{0}, test::treeEntry("A/x.mkv", EntryKind::video));
  EXPECT_TRUE(FileCatalog::catalogFiles(single, true).empty());

  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(FileCatalog::catalogFiles(tree, false, stop.get_token()), CancellationError);
}

}  // namespace
}  // namespace brisek
