/*
 * Checks the text rules for paths inside a volume and the facts read about a single file. The
 * RelativePath checks on validity, parent and root work on strings alone and need no such files,
 * while canonicalDirectory and the first FileInfo test use a temporary folder. The signature rules
 * are tested on hand-filled stat records, because a real file can't easily be given inode 0 or a
 * chosen change time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Volumes/FileInfo.h"
#include "BrisekCore/Volumes/RelativePath.h"
#include "TempDir.h"

namespace brisek {
namespace {

using namespace std::string_literals;

TEST(RelativePath, Validity) {
  // The s suffix keeps the full length of a literal with a zero byte; as a plain C string "a\0b"
  // would end after "a" and be valid. Only the exact components "." and ".." are refused, so "..."
  // and ".hidden" pass, as do blanks, backslashes and control characters.
  for (const std::string& valid : {""s, "a"s, "a/b"s, ".hidden"s, "..."s, "a b/ c"s, "a\\b"s,
                                   "Фильмы/Ёжик в тумане.mkv"s, "x/\x01"s}) {
    EXPECT_TRUE(RelativePath::isValid(valid)) << valid;
  }
  for (const std::string& invalid : {"/"s, "/a"s, "a//b"s, "."s, ".."s, "a/./b"s, "a/../b"s,
                                     "a/"s, "./a"s, "a\0b"s, "\0"s, "a/b\0"s}) {
    EXPECT_FALSE(RelativePath::isValid(invalid)) << invalid;
  }
}

// The parent is the text before the last slash, or empty without one. The input isn't checked or
// tidied: "a/b/" loses just its final slash and gives "a/b", not "a".
TEST(RelativePath, Parent) {
  EXPECT_EQ(RelativePath::parent("a/b/c"), "a/b");
  EXPECT_EQ(RelativePath::parent("a"), "");
  EXPECT_EQ(RelativePath::parent(""), "");
  EXPECT_EQ(RelativePath::parent("/a"), "");
  EXPECT_EQ(RelativePath::parent("a/b/"), "a/b");
}

TEST(RelativePath, RelativeToARoot) {
  EXPECT_EQ(RelativePath::relative("/media/disk", "/media/disk"), "");
  EXPECT_EQ(RelativePath::relative("/media/disk/x/y", "/media/disk"), "x/y");
  EXPECT_EQ(RelativePath::relative("/media/disk/x/y", "/media/disk/"), "x/y");
  EXPECT_EQ(RelativePath::relative("/media/disk/x/", "/media/disk"), "x");
  EXPECT_EQ(RelativePath::relative("/x", "/"), "x");
  EXPECT_THROW(RelativePath::relative("/Volumes/A/x", "/Volumes/B"), BrisekError);
  // The root must end at a component boundary. A bare prefix test would accept "/media/diskette"
  // under "/media/disk".
  EXPECT_THROW(RelativePath::relative("/media/diskette", "/media/disk"), BrisekError);
  EXPECT_THROW(RelativePath::relative("/media", "/media/disk"), BrisekError);
}

TEST(RelativePath, CanonicalDirectoryAndErrno) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  auto canonical = RelativePath::canonicalDirectory(dir.path() / "link");
  // The temporary folder may itself be reached through a link, so the expected side is made
  // canonical as well.
  EXPECT_EQ(canonical, RelativePath::canonicalDirectory(dir.path()) / "real");
  try {
    RelativePath::canonicalDirectory(dir.path() / "absent");
    // Reached only if nothing was thrown; without it a missing error would pass unnoticed.
    ADD_FAILURE();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
}

TEST(FileInfo, SymbolicLinkReportsItsOwnFacts) {
  test::TempDir dir;
  auto target = dir.path() / "target.bin";
  std::ofstream(target) << std::string(5000, 'x');
  // The target is relative, so the link's size is the length of that text, 10 bytes, and not the
  // 5000 bytes of the file.
  std::filesystem::create_symlink("target.bin", dir.path() / "link");

  FileInfo link(dir.path() / "link");
  EXPECT_EQ(link.type(), FileInfo::Type::link);
  EXPECT_EQ(link.size(), static_cast<std::int64_t>(std::string("target.bin").size()));
  // Only a regular file has a signature; a link has none even when it leads to one.
  EXPECT_FALSE(link.signature());

  FileInfo file(target);
  EXPECT_EQ(file.type(), FileInfo::Type::regular);
  ASSERT_TRUE(file.signature());
  EXPECT_EQ(file.signature()->bytes, 5000);
  EXPECT_EQ(file.signature()->inode, file.inode());
  EXPECT_EQ(file.modified(), Date::fromTimespec(file.value.st_mtim));

  EXPECT_EQ(FileInfo(dir.path()).type(), FileInfo::Type::directory);
  EXPECT_FALSE(FileInfo(dir.path()).signature());
  EXPECT_EQ(FileInfo(std::filesystem::path("/dev/null")).type(), FileInfo::Type::other);
  try {
    FileInfo missing(dir.path() / "absent");
    ADD_FAILURE();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
}

TEST(FileInfo, SignatureRules) {
  struct stat record {};
  record.st_mode = S_IFREG | 0644;
  record.st_ino = 7;
  record.st_size = 0;
  record.st_ctim = {1, 0};
  EXPECT_TRUE(FileInfo(record).signature());  // an empty file has one
  EXPECT_EQ(FileInfo(record).signature()->bytes, 0);
  // The seconds of the change time decide: with 0 there is no signature, even though the
  // nanoseconds are set.
  record.st_ctim = {0, 999};
  EXPECT_FALSE(FileInfo(record).signature());
  // Restores a valid change time, so that inode 0 alone explains the next refusal.
  record.st_ctim = {1, 0};
  record.st_ino = 0;
  EXPECT_FALSE(FileInfo(record).signature());

  FileSignature a{1, 2, 3, 4, 5, 6}, b = a;
  EXPECT_EQ(a, b);
  b.changedNanos = 7;
  EXPECT_NE(a, b);
  EXPECT_EQ(json::encodeText(a),
            R"({"inode":1,"bytes":2,"modifiedSeconds":3,"modifiedNanos":4,"changedSeconds":5,"changedNanos":6})");
  auto value = json::encode(a);
  // A stored signature that lacks a field must fail to decode, instead of being read with a
  // default that could compare as a real value.
  value.erase("changedNanos");
  EXPECT_THROW(json::decode<FileSignature>(value), json::DecodingError);
}

}  // namespace
}  // namespace brisek
