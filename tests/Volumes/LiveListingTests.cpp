/*
 * Checks listings read straight from the disk, page by page, against real folders made in a
 * temporary directory. The expected order comes either from literal names or from a plain
 * directory listing sorted here, so paging, ordering and reading in parts are compared with an
 * independent result. Further tests cover the facts in a row, items that are counted without
 * getting a row, and requests for a single file. A fixture sets the collation locale before each
 * test, because the expected orders depend on it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/FolderListing.h"
#include "BrisekCore/Volumes/SnapshotReader.h"
#include "MountFixture.h"
#include "TempDir.h"
#include "TreeFixture.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

std::vector<std::string> names(const EntryPage& page) {
  std::vector<std::string> out;
  for (const auto& row : page.rows) out.push_back(row.name);
  return out;
}

/// The folder's names in the live order, from a plain listing: folders first, then the localized
/// order, names it calls the same in listing order.
std::vector<std::string> wholeOrder(const fs::path& folder) {
  // The flag is true for folders. `is_directory()` follows symbolic links, so a link to a folder
  // would be sorted among the folders; the folders passed here hold no links.
  std::vector<std::pair<bool, std::string>> listed;
  for (const auto& item : fs::directory_iterator(folder)) {
    listed.emplace_back(item.is_directory(), item.path().filename().string());
  }
  // The sort has to be stable: names that compare as equal must stay in listing order, and a plain
  // sort could swap them and make the expected order differ from the pages.
  std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first;
    return text::compareLocalized(a.second, b.second) < 0;
  });
  std::vector<std::string> names;
  for (const auto& item : listed) names.push_back(item.second);
  return names;
}

class LiveListingTest : public ::testing::Test {
 protected:
  // Both the literal orders and `wholeOrder` rest on this locale, for example "Lesson 2" before
  // "Lesson 10".
  void SetUp() override { text::setCollationLocale("en_US"); }
  MountedVolume volume() {
    return MountedVolume("id", "Volume", true, std::nullopt, dir.path(), "1");
  }
  test::TempDir dir;
};

TEST_F(LiveListingTest, PagesThroughALargeFolder) {
  fs::create_directories(dir.path() / "big");
  for (int i = 0; i < 450; ++i) writeFile(dir.path() / "big" / ("item " + std::to_string(i)));
  struct Case {
    std::int64_t offset, limit;
    std::size_t rows;
    std::int64_t nextOffset;
  };
  // Offsets and limits outside the folder are clamped, not refused. Offset -5 with limit 3 acts as
  // offset 0 and ends at 3; offset 900 gives no rows and a next offset of 450, the total. A limit
  // of 0 or -1 gives no rows and leaves the offset at 10. The INT64_MAX cases would overflow if
  // offset and limit were simply added.
  for (const Case& c :
       {Case{0, 200, 200, 200}, Case{200, 200, 200, 400}, Case{400, 200, 50, 450},
        Case{450, 200, 0, 450}, Case{900, 10, 0, 450}, Case{-5, 3, 3, 3}, Case{10, 0, 0, 10},
        Case{10, -1, 0, 10}, Case{INT64_MAX, INT64_MAX, 0, 450}, Case{1, INT64_MAX, 449, 450}}) {
    EntryPage page = SnapshotReader::livePage(volume(), "big", c.offset, c.limit);
    EXPECT_EQ(page.total, 450) << c.offset << " " << c.limit;
    EXPECT_EQ(page.rows.size(), c.rows) << c.offset << " " << c.limit;
    EXPECT_EQ(page.nextOffset, c.nextOffset) << c.offset << " " << c.limit;
  }
  EntryPage first = SnapshotReader::livePage(volume(), "big", 0, 3);
  EXPECT_EQ(names(first), (std::vector<std::string>{"item 0", "item 1", "item 2"}));
  EXPECT_EQ(first.rows[0].path, "big/item 0");
}

TEST_F(LiveListingTest, PagesAgreeWithTheWholeOrderNearTheTopAndDeeper) {
  // Names that the order calls the same ("Серия 7" and "Серия 07") keep the listing order, on
  // the first pages (names compared directly) as on deeper ones (sort keys), also when the
  // folder is read in several parts while the first ones are being ordered.
  fs::create_directories(dir.path() / "big");
  for (int i = 0; i < 1600; ++i) {
    writeFile(dir.path() / "big" / ("Серия " + std::to_string(i)));
    writeFile(dir.path() / "big" / ("Серия 0" + std::to_string(i)));
  }
  for (int i = 0; i < 3; ++i) {
    fs::create_directories(dir.path() / "big" / ("Папка " + std::to_string(i)));
  }
  std::vector<std::string> expected = wholeOrder(dir.path() / "big");

  std::vector<std::string> paged;
  // There are 3203 items, 2 × 1600 files and 3 folders, so the last page starts at 3150 and holds
  // 53 rows. Joining the pages shows a name repeated or lost at a page boundary, which a look at
  // single pages would miss.
  for (std::int64_t offset = 0; offset < 3203; offset += 150) {
    std::vector<std::string> page = names(SnapshotReader::livePage(volume(), "big", offset, 150));
    paged.insert(paged.end(), page.begin(), page.end());
  }
  EXPECT_EQ(paged, expected);
  EXPECT_EQ(names(SnapshotReader::livePage(volume(), "big", 0, 4000)), expected);
  EXPECT_EQ(expected[0], "Папка 0");
}

TEST_F(LiveListingTest, FolderReadInPartsKeepsTheWholeOrder) {
  // A folder large enough to be read by several readers at once (on ext4): the windows of the
  // parts are joined into the same order, names the order calls the same in listing order, on
  // the first pages as on deeper ones.
  fs::create_directories(dir.path() / "big");
  // The long tail makes the directory itself large, since the number of readers is chosen from its
  // size in bytes and not from its count of items.
  const std::string tail = " — выпуск с длинным названием, чтобы папка заняла много блоков.mkv";
  for (int i = 0; i < 3000; ++i) {
    writeFile(dir.path() / "big" / ("Серия " + std::to_string(i) + tail));
    writeFile(dir.path() / "big" / ("Серия 0" + std::to_string(i) + tail));
  }
  fs::create_directories(dir.path() / "big" / "Папка");
  struct stat facts;
  ASSERT_EQ(::stat((dir.path() / "big").c_str(), &facts), 0);
  // Guards the purpose of the test: with a smaller directory one reader would be chosen, and the
  // comparisons below would pass without any parts being joined.
  EXPECT_GT(FolderListing::readersFor(facts.st_size), 1u);

  std::vector<std::string> expected = wholeOrder(dir.path() / "big");

  for (auto [offset, limit] : {std::pair<std::size_t, std::size_t>{0, 200},
                               {800, 200},
                               {2999, 400},
                               {5900, 200},
                               {0, 7000}}) {
    EntryPage page = SnapshotReader::livePage(volume(), "big", static_cast<std::int64_t>(offset),
                                              static_cast<std::int64_t>(limit));
    EXPECT_EQ(page.total, 6001);
    // The total is 2 × 3000 files and one folder. The end is cut to that, as the last two windows
    // reach past it: offset 5900 with limit 200 leaves 101 rows.
    std::size_t end = std::min(offset + limit, expected.size());
    EXPECT_EQ(names(page),
              std::vector<std::string>(expected.begin() + offset, expected.begin() + end))
        << offset;
  }
}

TEST_F(LiveListingTest, RowsInFolderOrderWithLiveFacts) {
  writeFile(dir.path() / "Lesson 10.mp4", 10);
  writeFile(dir.path() / "Lesson 2.mp4", 20);
  writeFile(dir.path() / ".DS_Store", 1);
  fs::create_directories(dir.path() / "Notes");
  writeFile(dir.path() / "Notes" / "inside.txt", 99);
  fs::create_symlink(dir.path() / "Lesson 2.mp4", dir.path() / "shortcut.mp4");
  // The first element is the access time, left as it is; the second sets the modification time,
  // with nanoseconds to show that the fraction is kept.
  timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / "Lesson 2.mp4").c_str(), times, 0), 0);

  EntryPage page = SnapshotReader::livePage(volume(), "", 0, 200);
  // Service files such as ".DS_Store" are not filtered out of a live page, and "inside.txt" is
  // absent because the listing does not descend into "Notes".
  EXPECT_EQ(names(page), (std::vector<std::string>{"Notes", ".DS_Store", "Lesson 2.mp4",
                                                   "Lesson 10.mp4", "shortcut.mp4"}));
  const Entry& folder = page.rows[0];
  EXPECT_EQ(folder.path, "Notes");
  EXPECT_EQ(folder.kind, EntryKind::folder);
  EXPECT_EQ(folder.stats, MediaStats{});  // no totals of its content
  const Entry& lesson = page.rows[2];
  EXPECT_EQ(lesson.kind, EntryKind::video);
  EXPECT_EQ(lesson.stats.bytes, 20);
  // The live row has the size of the file but no count of files and no signature.
  EXPECT_EQ(lesson.stats.files, 0);
  EXPECT_FALSE(lesson.durationSignature);
  // A double near 1.6 billion has steps of about 0.24 microseconds, so the nanoseconds cannot be
  // compared exactly.
  EXPECT_NEAR(lesson.modified.unixSeconds(), 1'600'000'000.123456789, 1e-6);
  // The link is not taken for a video despite its extension, and its size is 0, not the 20 bytes
  // of its target.
  EXPECT_EQ(page.rows[4].kind, EntryKind::link);
  EXPECT_EQ(page.rows[4].stats.bytes, 0);
}

TEST_F(LiveListingTest, MountPointIsCountedButGetsNoRow) {
  fs::create_directories(dir.path() / "disk");
  writeFile(dir.path() / "a.txt");
  test::Mount mount;
  std::string refused = mount.mount({"-t", "tmpfs", "tmpfs"}, dir.path() / "disk");
  if (!refused.empty()) GTEST_SKIP() << refused;
  EntryPage page = SnapshotReader::livePage(volume(), "", 0, 10);
  // The total may exceed the number of rows, so the rows received do not tell where a folder ends.
  EXPECT_EQ(page.total, 2);
  EXPECT_EQ(names(page), std::vector<std::string>{"a.txt"});
}

TEST_F(LiveListingTest, NameThatIsNotUtf8IsCountedButGetsNoRow) {
  writeFile(dir.path() / "good.txt");
  // The byte 0xFF occurs nowhere in valid UTF-8, which makes this name impossible to decode.
  writeFile(dir.path() / "bad\xff.txt");
  EntryPage page = SnapshotReader::livePage(volume(), "", 0, 10);
  EXPECT_EQ(page.total, 2);
  EXPECT_EQ(names(page), std::vector<std::string>{"good.txt"});
}

TEST_F(LiveListingTest, LiveFile) {
  writeFile(dir.path() / "Films" / "a.mkv", 30);
  fs::create_symlink(dir.path() / "Films" / "a.mkv", dir.path() / "link.mkv");
  EntryPage page = SnapshotReader::liveFile(volume(), "Films/a.mkv");
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.total, 1);
  EXPECT_EQ(page.nextOffset, 1);
  EXPECT_EQ(page.rows[0].path, "Films/a.mkv");
  EXPECT_EQ(page.rows[0].kind, EntryKind::video);
  EXPECT_EQ(page.rows[0].stats.bytes, 30);

  // Returns the code of a refusal, or nothing if the call succeeds. Other exceptions pass through,
  // so a system error for "Films" or the link would fail the test. Those two exist but are not
  // regular files and give `invalidPath`; a missing path gives a system error instead.
  auto code = [&](std::string_view path) -> std::optional<BrisekError::Code> {
    try {
      SnapshotReader::liveFile(volume(), path);
    } catch (const BrisekError& error) {
      return error.code();
    }
    return std::nullopt;
  };
  EXPECT_EQ(code("Films"), BrisekError::Code::invalidPath);
  EXPECT_EQ(code("link.mkv"), BrisekError::Code::invalidPath);
  EXPECT_THROW(SnapshotReader::liveFile(volume(), "missing.mkv"), std::system_error);
  EXPECT_THROW(SnapshotReader::livePage(volume(), "missing", 0, 10), std::system_error);
}

}  // namespace
}  // namespace brisek
