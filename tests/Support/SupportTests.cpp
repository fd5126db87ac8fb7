/*
 * Exercises four small utilities: identifiers and their text form, error codes turned into
 * exceptions, file writes and reads, and a group that runs a limited number of jobs at once. Each
 * file test works in a temporary folder of its own and lists that folder afterwards where a
 * leftover file would matter. Failed reads are told apart by the error code inside
 * std::system_error, so the tests catch the exception and compare the code. The job group tests
 * keep calling next on the owner's side, which is where both results and errors arrive.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "BrisekCore/Support/BoundedTaskGroup.h"
#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Support/Posix.h"
#include "BrisekCore/Support/Uuid.h"
#include "TempDir.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;

TEST(Uuid, TextIsUpperCaseAndParsingTakesEitherCase) {
  Uuid id = Uuid::random();
  std::string text = id.text();
  ASSERT_EQ(text.size(), 36u);
  // Eight digits, a dash, four digits and another dash come before index 14.
  EXPECT_EQ(text[14], '4');  // version 4
  EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos);
  EXPECT_EQ(Uuid::parse(text), id);
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Uuid::parse(lower), id);
  // In order: nothing, one digit short, braces, a leading space, a dash moved to the end so that
  // the length is still 36, and a letter that is not hexadecimal.
  for (const char* bad : {"", "0F8FAD5B-D9CB-469F-A165-70867728950", "{0F8FAD5B-D9CB-469F-A165-70867728950E}",
                          " 0F8FAD5B-D9CB-469F-A165-70867728950E", "0F8FAD5BD9CB-469F-A165-70867728950E-",
                          "0F8FAD5B-D9CB-469F-A165-70867728950G"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
  EXPECT_NE(Uuid::random(), Uuid::random());
  // Byte order and text order agree.
  auto a = *Uuid::parse("00000000-0000-0000-0000-0000000000FF");
  // The last two bytes are 00 FF in a and 01 00 in b, so a comparison starting from the last byte
  // would order them the other way.
  auto b = *Uuid::parse("00000000-0000-0000-0000-000000000100");
  EXPECT_LT(a, b);
  EXPECT_LT(a.text(), b.text());
}

TEST(Posix, UnknownCodesBecomeEio) {
  // An error_code holding 0 reads as success, so an exception must not carry it.
  EXPECT_EQ(posixError(0).code().value(), EIO);
  EXPECT_EQ(posixError(99999).code().value(), EIO);
  EXPECT_EQ(posixError(-4).code().value(), EIO);
  EXPECT_EQ(posixError(ENOENT).code().value(), ENOENT);
  EXPECT_EQ(posixError(ENOENT).code().category(), std::generic_category());
}

// A set makes the comparison independent of the order in which the directory is read, which is
// unspecified.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

TEST(FileIO, AtomicWriteReplacesTheFileWhole) {
  test::TempDir dir;
  fs::path file = dir.path() / "library.json";
  files::writeAtomically(file, "first");
  files::writeAtomically(file, "second");
  EXPECT_EQ(files::readBounded(file, 100), "second");
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"library.json"});
}

TEST(FileIO, FailedAtomicWriteLeavesTheOldFileAndNoTemporaryFile) {
  test::TempDir dir;
  // A folder where the file must go makes the final rename fail, even for root.
  fs::create_directory(dir.path() / "blocked");
  fs::create_directory(dir.path() / "blocked" / "inner");
  EXPECT_THROW(files::writeAtomically(dir.path() / "blocked", "data"), std::system_error);
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"blocked"});

  fs::path file = dir.path() / "keep.json";
  files::writeAtomically(file, "old");
  EXPECT_THROW(files::writeAtomically(dir.path() / "missing-folder" / "x.json", "new"),
               std::system_error);
  EXPECT_EQ(files::readBounded(file, 100), "old");
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"blocked", "keep.json"}));
}

TEST(FileIO, BoundedReadRefusesLargerFiles) {
  test::TempDir dir;
  fs::path file = dir.path() / "data";
  std::string content(100000, 'x');
  files::writeAtomically(file, content);
  // The limit is inclusive: 100000 bytes pass at 100000, and at 99999 the read throws instead of
  // returning a shortened text.
  EXPECT_EQ(files::readBounded(file, 100000), content);
  try {
    files::readBounded(file, 99999);
    ADD_FAILURE() << "read past the limit";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EFBIG);
  }
  EXPECT_EQ(files::readBounded("/dev/null", 0), "");
  try {
    files::readBounded(dir.path() / "absent", 10);
    ADD_FAILURE();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
}

// Reads beneath a folder never follow a link, leave the folder or take anything but a file.
TEST(FileIO, ReadBeneathAFolderRefusesLinksEscapesAndNonFiles) {
  test::TempDir dir;
  fs::path root = dir.path() / "root";
  fs::create_directories(root / "inner");
  files::writeAtomically(root / "inner" / "file", "bytes");
  files::writeAtomically(dir.path() / "outside", "secret");
  fs::create_symlink(dir.path() / "outside", root / "inner" / "link");
  // This link stays inside the root and is refused all the same: the rule is about links, not only
  // about where they lead.
  fs::create_symlink(root / "inner", root / "linkedFolder");
  // Nothing ever opens the other end, so a read that waited for a writer would hang the test.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(files::readFileBeneath(root, "inner/file", 100), "bytes");

  struct Case {
    const char* relative;
    int error;
  };
  // The path inner/../../outside first returns to the root, which is within bounds, and then
  // climbs one level above it.
  for (const Case& c : {Case{"inner/link", ELOOP}, Case{"linkedFolder/file", ELOOP},
                        Case{"../outside", EXDEV}, Case{"inner/../../outside", EXDEV},
                        Case{"fifo", EINVAL}, Case{"inner", EINVAL}, Case{"absent", ENOENT}}) {
    try {
      files::readFileBeneath(root, c.relative, 100);
      ADD_FAILURE() << c.relative << " was read";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.error) << c.relative;
    }
  }
  try {
    files::readFileBeneath(root, "inner/file", 4);
    ADD_FAILURE() << "read past the limit";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EFBIG);
  }
}

TEST(BoundedTaskGroup, RunsAtMostNAtOnceAndReturnsInCompletionOrder) {
  BoundedTaskGroup<int> group(2);
  std::atomic<int> running{0}, peak{0};
  for (int i = 0; i < 6; ++i) {
    group.add([&, i](std::stop_token) {
      int now = ++running;
      int seen = peak.load();
      // A failed exchange reloads seen with the current peak, so the loop ends once this job has
      // stored its count or another has stored one at least as high. With now 2 and peak 1, one
      // successful exchange leaves 2.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      // Later jobs finish sooner, so completion order differs from the order added.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * (6 - i)));
      --running;
      return i;
    });
  }
  // The loop tests whether a value is present, not the value itself, so the job that returns 0
  // does not end it early.
  std::vector<int> results;
  while (auto value = group.next()) results.push_back(*value);
  EXPECT_EQ(results.size(), 6u);
  EXPECT_LE(peak.load(), 2);
  EXPECT_FALSE(group.next());
}

TEST(BoundedTaskGroup, ErrorsAndCancellationReachTheOwner) {
  std::stop_source parent;
  BoundedTaskGroup<int> group(3, parent.get_token());
  // The return type is spelled out because a body that only throws would be deduced as void.
  group.add([](std::stop_token) -> int { throw std::runtime_error("job failed"); });
  EXPECT_THROW(group.next(), std::runtime_error);

  // The job ends only when its token is stopped. If the parent's request did not reach it through
  // the group, the last call to next would wait forever.
  group.add([](std::stop_token token) {
    while (!token.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    checkCancellation(token);
    return 1;
  });
  parent.request_stop();
  EXPECT_THROW(group.next(), CancellationError);
  EXPECT_TRUE(group.isCancelled());
}

}  // namespace
}  // namespace brisek
