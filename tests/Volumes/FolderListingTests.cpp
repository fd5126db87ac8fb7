#include <gtest/gtest.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "BrisekCore/Volumes/FolderListing.h"
#include "MountFixture.h"
#include "TempDir.h"
#include "TreeFixture.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;

bool onExt4(const fs::path& folder) {
  struct statfs facts;
  return ::statfs(folder.c_str(), &facts) == 0 && facts.f_type == 0xEF53;
}

/// What a listing handed over: every item with its part and its index in the part.
struct Listed {
  std::size_t parts = 0;
  std::vector<std::size_t> begun;
  std::vector<std::tuple<std::size_t, std::size_t, std::string, bool>> items;

  /// The names in listing order: by part, then by index in the part.
  std::vector<std::string> names() const {
    auto sorted = items;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> out;
    for (const auto& item : sorted) out.push_back(std::get<2>(item));
    return out;
  }
};

FolderListing::Options readers(std::size_t count,
                               std::function<bool(std::size_t)> acceptPart = nullptr) {
  FolderListing::Options options;
  options.readers = count;
  options.acceptPart = std::move(acceptPart);
  return options;
}

Listed list(const fs::path& folder, FolderListing::Options options) {
  Listed listed;
  std::mutex mutex;
  FolderListing listing(folder, std::move(options));
  listed.parts = listing.read(
      [&](std::size_t parts) {
        listed.begun.push_back(parts);
        listed.items.clear();
      },
      [&](std::size_t part, const FolderListing::Batch& batch) {
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < batch.items.size(); ++i) {
          listed.items.emplace_back(part, batch.first + i, std::string(batch.name(batch.items[i])),
                                    batch.items[i].folder);
        }
      });
  return listed;
}

/// The folder's items by a plain listing of the standard library, in its order.
std::vector<std::string> plainListing(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& item : fs::directory_iterator(folder)) {
    out.push_back(item.path().filename().string());
  }
  return out;
}

/// Folders of every size that matters for the split: none, one item, a few, one block (a folder
/// of one block is listed in hash order, not indexed), a few blocks, and thousands, where every
/// part's range holds items and every boundary between parts is crossed.
void expectSplitEqualsSingle(const fs::path& root) {
  bool ext4 = onExt4(root);
  for (int size : {0, 1, 3, 40, 300, 5000}) {
    fs::path folder = root / ("f" + std::to_string(size));
    fs::create_directories(folder);
    for (int i = 0; i < size; ++i) {
      test::writeFile(folder / ("Серия " + std::to_string(i) + ".mkv"));
    }
    if (size > 0) fs::create_directories(folder / "Папка");
    std::vector<std::string> single = list(folder, readers(1)).names();
    std::vector<std::string> plain = plainListing(folder);
    EXPECT_EQ(single, plain) << size;
    std::vector<std::string> expected = plain;
    std::sort(expected.begin(), expected.end());

    for (std::size_t count : {2, 3, 8}) {
      Listed listed = list(folder, readers(count));
      std::vector<std::string> names = listed.names();
      // The parts one after another are the single listing: no name twice, none lost, and the
      // same order (on another file system the single listing is taken).
      EXPECT_EQ(names, single) << size << " items, " << count << " readers";
      std::sort(names.begin(), names.end());
      EXPECT_TRUE(std::adjacent_find(names.begin(), names.end()) == names.end());
      EXPECT_EQ(names, expected) << size << " items, " << count << " readers";
      EXPECT_EQ(listed.parts, ext4 ? count : 1u) << size;
      EXPECT_EQ(listed.begun, std::vector<std::size_t>{listed.parts}) << size;
      if (ext4 && size == 5000) {
        std::vector<std::size_t> perPart(count);
        for (const auto& item : listed.items) ++perPart[std::get<0>(item)];
        for (std::size_t k = 0; k < count; ++k) EXPECT_GT(perPart[k], 0u) << k;
      }
      for (const auto& item : listed.items) {
        EXPECT_EQ(std::get<3>(item), std::get<2>(item) == "Папка") << std::get<2>(item);
      }
    }
  }
}

TEST(FolderListingTest, SplitListingEqualsTheSingleOne) {
  test::TempDir dir;
  expectSplitEqualsSingle(dir.path());
}

TEST(FolderListingTest, SplitListingEqualsTheSingleOneOnExt4) {
  test::TempDir dir;
  test::Mount disk;
  std::string refused = disk.mountImage({"mkfs.ext4", "-q", "-F", "-N", "8192"},
                                        dir.path() / "ext4.img", dir.path() / "disk", 16);
  if (!refused.empty()) GTEST_SKIP() << refused;
  expectSplitEqualsSingle(disk.point());
}

TEST(FolderListingTest, AFailedCheckTakesTheSingleListing) {
  test::TempDir dir;
  for (int i = 0; i < 500; ++i) test::writeFile(dir.path() / ("item " + std::to_string(i)));
  if (!onExt4(dir.path())) GTEST_SKIP() << "the folder is not on ext4: nothing is split";
  std::vector<std::string> single = list(dir.path(), readers(1)).names();

  for (std::size_t failing : {0, 2, 3}) {
    std::vector<std::size_t> asked;
    std::mutex mutex;
    Listed listed = list(dir.path(), readers(4, [&](std::size_t part) {
                           std::lock_guard lock(mutex);
                           asked.push_back(part);
                           return part != failing;
                         }));
    EXPECT_EQ(listed.parts, 1u) << failing;
    EXPECT_EQ(listed.begun, (std::vector<std::size_t>{4, 1})) << failing;
    EXPECT_EQ(listed.names(), single) << failing;
    for (const auto& item : listed.items) EXPECT_EQ(std::get<0>(item), 0u);
    EXPECT_EQ(asked.back(), failing);
  }
}

TEST(FolderListingTest, PartsCoverThePositionRange) {
  EXPECT_EQ(FolderListing::partStart(0, 8), 0u);
  EXPECT_EQ(FolderListing::partStart(4, 8), std::uint64_t{1} << 62);
  EXPECT_EQ(FolderListing::partStart(3, 3), std::uint64_t{1} << 63);
  EXPECT_EQ(FolderListing::partStart(1, 3), 3074457345618258602u);
  // Small folders are read by one reader; the count grows with the size up to the most.
  EXPECT_EQ(FolderListing::readersFor(0), 1u);
  EXPECT_EQ(FolderListing::readersFor(4096), 1u);
  EXPECT_EQ(FolderListing::readersFor(4'620'288), FolderListing::maximumReaders);
  EXPECT_LE(FolderListing::readersFor(600'000), 4u);
}

TEST(FolderListingTest, AFolderThatCannotBeOpenedThrows) {
  test::TempDir dir;
  test::writeFile(dir.path() / "file");
  fs::create_directory_symlink(dir.path(), dir.path() / "link");
  EXPECT_THROW(FolderListing(dir.path() / "file"), std::system_error);
  EXPECT_THROW(FolderListing(dir.path() / "missing"), std::system_error);
  EXPECT_THROW(FolderListing(dir.path() / "link"), std::system_error);
}

}  // namespace
}  // namespace brisek
