// Rewriting the file of a snapshot merged from a few rescanned folders: the blocks of the
// unchanged pieces are copied from the previous file, and the new file must still hold one
// stream that inflates to exactly the JSON a full encode writes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "SnapshotTestTree.h"
#include "TempDir.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;
using Layout = std::shared_ptr<const SnapshotStore::PackedLayout>;

const Uuid disk = *Uuid::parse("5E0B1C2D-3A4F-4B6C-8D7E-9F0A1B2C3D4E");

std::string folderName(int i) {
  std::string number = std::to_string(i);
  return "D" + std::string(4 - number.size(), '0') + number;
}

// A large folder first ("D0000", 1,500 files: more than a piece of entries), then 1,200 small
// ones of 4 to 11 files: about a dozen pieces of entries and three of children lists.
constexpr int folderCount = 1201;
int filesIn(int folder) { return folder == 0 ? 1500 : 4 + folder % 8; }

Snapshot folderPart(int folder, int files, int added) {
  std::string name = folderName(folder);
  Snapshot part(Date{3000}, test::treeEntry(name, EntryKind::folder, 0));
  std::vector<std::string> children;
  for (int i = 0; i < files + added; ++i) {
    std::string path = name + "/Серия " + std::to_string(i) + (i >= files ? " new" : "") + ".mkv";
    part.setEntry(test::treeEntry(path, EntryKind::video, 100 + i));
    children.push_back(path);
  }
  part.setChildren(name, children);
  part.root.stats.files = files + added;
  part.root.stats.bytes = 100 * (files + added);
  return part;
}

Snapshot volume() {
  Snapshot tree(Date{2000}, test::treeEntry("", EntryKind::folder, 0));
  std::vector<std::string> top;
  for (int folder = 0; folder < folderCount; ++folder) {
    Snapshot part = folderPart(folder, filesIn(folder), 0);
    tree.setEntry(part.root);
    part.forEachEntry([&](std::string_view, const Entry& entry) { tree.setEntry(entry); });
    part.forEachChildren([&](std::string_view folder, const Snapshot::ChildList& list) {
      tree.setChildren(folder, list);
    });
    top.push_back(part.root.path);
  }
  tree.setChildren("", top);
  tree.unreadablePaths = PathSet{};
  return tree;
}

std::string inflatedFile(const fs::path& path) {
  std::string file = files::readBounded(path, 1 << 30);
  EXPECT_TRUE(file.starts_with(SnapshotStore::magic));
  return std::string(
      SnapshotStore::inflated(std::string_view(file).substr(8), std::size_t{1} << 30).view());
}

std::size_t copiedBlocks(const Layout& layout) {
  std::size_t copied = 0;
  for (const auto& block : layout->blocks) copied += block.copied ? 1 : 0;
  return copied;
}

// Stages `snapshot` with blocks taken from the published file of `layout`, publishes it, and
// checks that the file inflates to the full encode and loads as the snapshot.
Layout rewrite(const Snapshot& snapshot, const fs::path& folder, const Layout& layout) {
  SnapshotStore::PackedSource source{SnapshotStore::fileFor(disk, folder), layout};
  Layout written;
  fs::path staged = SnapshotStore::stage(snapshot, folder, {}, &source, &written);
  EXPECT_EQ(inflatedFile(staged), snapshot.toJson());
  SnapshotStore::publish(staged, disk, folder);
  EXPECT_EQ(SnapshotStore::load(disk, folder), snapshot);
  EXPECT_TRUE(written);
  return written;
}

TEST(SnapshotRewrite, MergedSnapshotsCopyTheUnchangedBlocksAndInflateToTheFullEncode) {
  const Snapshot first = volume();
  ASSERT_GT(first.jsonPieceCount(), 14u);
  struct Case {
    const char* what;
    std::vector<Snapshot> parts;
  };
  // The opening (the date) and the closing are written afresh every time, and the first piece
  // of entries, compressed against the opening, with them.
  const std::size_t alwaysWritten = 3;
  const Case cases[] = {
      {"a file added in the first, a middle and the last folder",
       {folderPart(0, 1500, 1), folderPart(600, filesIn(600), 1),
        folderPart(folderCount - 1, filesIn(folderCount - 1), 1)}},
      // The first piece of entries loses every member, the second its first ones: the pieces
      // after them start without a comma, or still with one.
      {"the first folder emptied", {folderPart(0, 0, 0)}},
      // New pieces of entries come before the lists, which move along.
      {"the last folder grown by two pieces",
       {folderPart(folderCount - 1, filesIn(folderCount - 1), 2500)}},
      {"nothing rescanned", {}},
  };
  for (const Case& change : cases) {
    SCOPED_TRACE(change.what);
    test::TempDir dir;
    Layout layout;
    fs::path staged = SnapshotStore::stage(first, dir.path(), {}, nullptr, &layout);
    SnapshotStore::publish(staged, disk, dir.path());
    ASSERT_TRUE(layout);
    EXPECT_EQ(copiedBlocks(layout), 0u);
    EXPECT_EQ(layout->blocks.size(), first.jsonPieceCount());

    Snapshot merged = first.replacing(change.parts);
    Layout next = rewrite(merged, dir.path(), layout);
    EXPECT_GT(copiedBlocks(next), 0u);
    EXPECT_LE(copiedBlocks(next), next->blocks.size() - alwaysWritten);
    if (change.parts.empty()) {
      EXPECT_EQ(copiedBlocks(next), next->blocks.size() - alwaysWritten);
    }

    // The next rescan takes over blocks that were themselves copied.
    Snapshot again = merged.replacing({folderPart(300, filesIn(300), 3)});
    Layout last = rewrite(again, dir.path(), next);
    EXPECT_GT(copiedBlocks(last), 0u);
  }
}

TEST(SnapshotRewrite, AMissingOrReplacedFileIsNotCopiedFrom) {
  const Snapshot first = volume();
  Snapshot merged = first.replacing({folderPart(5, filesIn(5), 1)});
  test::TempDir dir;
  Layout layout;
  SnapshotStore::publish(SnapshotStore::stage(first, dir.path(), {}, nullptr, &layout), disk,
                         dir.path());

  // Replaced by the file of another snapshot: same name, another file.
  Snapshot other = first.replacing({folderPart(7, filesIn(7), 2)});
  SnapshotStore::publish(SnapshotStore::stage(other, dir.path()), disk, dir.path());
  Layout written = rewrite(merged, dir.path(), layout);
  EXPECT_EQ(copiedBlocks(written), 0u);

  SnapshotStore::discard(disk, dir.path());
  written = rewrite(merged, dir.path(), layout);
  EXPECT_EQ(copiedBlocks(written), 0u);

  // A snapshot that tracks nothing (decoded, say) copies nothing either.
  SnapshotStore::publish(SnapshotStore::stage(first, dir.path(), {}, nullptr, &layout), disk,
                         dir.path());
  Snapshot untracked = merged;
  written = rewrite(untracked, dir.path(), layout);
  EXPECT_EQ(copiedBlocks(written), 0u);
}

}  // namespace
}  // namespace brisek
