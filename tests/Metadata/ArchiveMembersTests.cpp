/*
 * Checks reading members of zip archives through an external unzip tool: which member names may be
 * passed to it, how a reference inside a book becomes a member name, and how output is capped.
 * Reading stops one byte past the limit, which is how a member that is too large is told from one
 * that just fits. Real archives are built in a temporary directory, including damaged and
 * oversized ones, and unzip() must answer these with nullopt and leave no child process.
 */
#include "BrisekCore/Metadata/ArchiveMembers.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "BrisekCore/Support/Posix.h"
#include "tests/Metadata/BookFixtures.h"
#include "tests/TempDir.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;

TEST(ArchiveMembers, ValidEntry) {
  // A leading "-" could be read as an option and the characters * ? [ as a pattern. Line breaks,
  // the Unicode ones included, would split a name in the listing, which has one name per line. A
  // dash further in, as in "x/-y.jpg", does no harm.
  for (const char* refused :
       {"-x.fb2", "a/../b.fb2", "/b.fb2", "dir/", "img[1].jpg", "a*b", "what?.fb2", "a\\b",
        "line\nbreak", "line\rbreak", "a\u2028b", "a\u0085b", "", "a//b", "./a"}) {
    EXPECT_FALSE(ArchiveMembers::validEntry(refused)) << refused;
  }
  for (const char* accepted : {"Text/chapter 1.xhtml", "META-INF/container.xml", "книга.fb2",
                               "a-b.fb2", "x/-y.jpg"}) {
    EXPECT_TRUE(ArchiveMembers::validEntry(accepted)) << accepted;
  }
}

TEST(ArchiveMembers, ArchivePath) {
  struct Case {
    const char* reference;
    const char* base;
    std::optional<std::string> member;
  };
  // The reference is resolved against the folder of the base: "../Images/c.jpg" from "OEBPS/Text/"
  // gives "OEBPS/Images/c.jpg". Climbing above the archive root, an absolute path or a colon gives
  // nullopt. A "#" or "?" is kept as part of the name, so a fragment has to be cut off before the
  // call.
  const Case cases[] = {
      {"images/cover.jpg", "OEBPS/content.opf", "OEBPS/images/cover.jpg"},
      {"../Images/c.jpg", "OEBPS/Text/package.opf", "OEBPS/Images/c.jpg"},
      {"../c.jpg", "package.opf", std::nullopt},
      {"./a//b.jpg", "x.opf", "a/b.jpg"},
      {"/c.jpg", "x.opf", std::nullopt},
      {"x:c.jpg", "x.opf", std::nullopt},
      {"c.jpg#frag?q", "a/b.opf", "a/c.jpg#frag?q"},
      {"..", "a/b.opf", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ArchiveMembers::archivePath(c.reference, c.base), c.member) << c.reference;
  }
}

TEST(ArchiveMembers, ReadPrefixReadsOneByteMoreThanTheLimit) {
  test::TempDir dir;
  test::writeBytes(dir.path() / "a", "abcdef");
  test::writeBytes(dir.path() / "empty", "");
  auto read = [&](const char* name, std::size_t limit) {
    UniqueFd fd(::open((dir.path() / name).c_str(), O_RDONLY));
    return ArchiveMembers::readPrefix(fd.get(), limit);
  };
  EXPECT_EQ(read("a", 0), "a");
  // Four bytes for a limit of 3 tell the caller that there is more. With a limit of 6 the whole
  // file comes back at exactly six bytes, so it fits.
  EXPECT_EQ(read("a", 3), "abcd");
  EXPECT_EQ(read("a", 6), "abcdef");
  EXPECT_EQ(read("a", 100), "abcdef");
  EXPECT_EQ(read("empty", 0), "");
  // A directory can be opened for reading, but read() on it fails, and that must surface as an
  // error and not as empty content.
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_THROW(ArchiveMembers::readPrefix(folder.get(), 10), std::system_error);
}

class Unzip : public ::testing::Test {
 protected:
  std::optional<std::string> member(const fs::path& archive, const std::string& name,
                                    std::size_t limit) {
    return ArchiveMembers::unzip(archive, ArchiveMembers::arguments(), name, limit);
  }
  test::TempDir dir;
};

TEST_F(Unzip, ExtractsMembersWithinTheirLimit) {
  fs::path archive = dir.path() / "book[1]*.epub";  // a name the tool would read as a pattern
  test::ZipBuilder()
      .add("ten.txt", "0123456789")
      .add("eleven.txt", "0123456789A", true)
      .add("empty.txt", "")
      .add("Текст/глава 1.xhtml", "<html/>", true)
      .write(archive);
  EXPECT_EQ(member(archive, "ten.txt", 10), "0123456789");
  // Eleven bytes against a limit of 10 give nothing at all, not the first ten bytes.
  EXPECT_EQ(member(archive, "eleven.txt", 10), std::nullopt);
  EXPECT_EQ(member(archive, "eleven.txt", 11), "0123456789A");
  // An empty member gives the same answer as a missing one, so callers cannot tell the two apart.
  EXPECT_EQ(member(archive, "empty.txt", 10), std::nullopt);
  EXPECT_EQ(member(archive, "missing.txt", 10), std::nullopt);
  EXPECT_EQ(member(archive, "Текст/глава 1.xhtml", 100), "<html/>");
  // As a pattern this would match three members, but wildcard names are refused.
  EXPECT_EQ(member(archive, "*.txt", 100), std::nullopt);
  // Without a member name the tool's whole output is returned, here the names in the order they
  // were added.
  auto list = ArchiveMembers::unzip(archive, ArchiveMembers::listArguments(), std::nullopt, 1000);
  EXPECT_EQ(list, "ten.txt\neleven.txt\nempty.txt\nТекст/глава 1.xhtml\n");
}

TEST_F(Unzip, HostileArchivesGiveNothingAndLeaveNoChild) {
  // A member that inflates far past its limit: the tool is stopped after limit + 1 bytes.
  fs::path bomb = dir.path() / "bomb.epub";
  test::ZipBuilder().add("big.txt", std::string(50'000'000, 'a'), true).write(bomb);
  // Makes sure the fixture really is small on disk while holding 50 million bytes.
  ASSERT_LT(fs::file_size(bomb), 200'000u);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(member(bomb, "big.txt", 1000), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  fs::path truncated = dir.path() / "truncated.epub";
  std::string whole = test::ZipBuilder().add("a.txt", std::string(5000, 'b'), true).bytes();
  // Half the file loses the central directory, which a zip archive keeps at its end.
  test::writeBytes(truncated, whole.substr(0, whole.size() / 2));
  EXPECT_EQ(member(truncated, "a.txt", 10'000), std::nullopt);

  fs::path evil = dir.path() / "evil.epub";
  test::ZipBuilder().add("../x", "escape").write(evil);
  EXPECT_EQ(member(evil, "../x", 100), std::nullopt);
  EXPECT_EQ(member(dir.path() / "missing.epub", "a.txt", 100), std::nullopt);
  EXPECT_EQ(member(dir.path(), "a.txt", 100), std::nullopt);

  errno = 0;
  // With no child left, waitpid fails with ECHILD. A finished child that nobody collected would
  // give its pid and a running one 0, and WNOHANG keeps the test from waiting for it. errno is
  // cleared first so that an older value cannot pass the check.
  EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
}

}  // namespace
}  // namespace brisek
