// The developer programs fed what an attacker or an unlucky user could give them: each case runs
// the program in a fresh process, where a fault cannot hide behind state an earlier case left.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "TempDir.h"
#include "Tools/HeadlessTranscript.h"
#include "Tools/ToolRun.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// A folder holding every kind of path that is no readable regular file.
struct NotRegularFiles {
  test::TempDir dir;
  fs::path fifo = dir.path() / "fifo";

  NotRegularFiles() {
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder");
    fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
    fs::create_symlink(fifo, dir.path() / "link-to-fifo");
  }

  std::vector<fs::path> paths() const {
    return {dir.path() / "missing",  dir.path() / "folder",       fifo,
            dir.path() / "dangling", dir.path() / "link-to-fifo", "/dev/zero"};
  }
};

// The refusal cleared the image library's error state before the library had been started, so
// a poster refused before any image was looked at crashed the process.
TEST(HostileInput, EveryPosterRefusalIsTheInvalidPosterError) {
  NotRegularFiles items;
  for (const fs::path& path : items.paths()) {
    test::ToolRun run =
        test::runTool(BRISEK_ENGINE_PROGRAM, {"poster", path, items.dir.path() / "out.jpg"}, 20s);
    EXPECT_FALSE(run.timedOut) << path;
    EXPECT_EQ(run.status, 1) << path;
  }
  EXPECT_FALSE(fs::exists(items.dir.path() / "out.jpg"));
}

// A FIFO (or anything else that is no regular file) where a library or snapshot file belongs is
// refused at once instead of blocking its reader for ever.
TEST(HostileInput, ReadsOfLibraryAndSnapshotFilesNeverWaitOnAFifo) {
  NotRegularFiles items;
  for (const fs::path& path : items.paths()) {
    test::TempDir library;
    fs::create_symlink(path, library.path() / "library.json");
    struct Case {
      std::vector<std::string> arguments;
      int status;
    };
    const Case cases[] = {
        {{"library", "open", library.path()}, 1},
        {{"library-check", path}, 3},
        {{"snapshot", "stat", path}, 1},
        {{"snapshot", "unpack", path, library.path() / "out.json"}, 1},
    };
    for (const Case& c : cases) {
      test::ToolRun run = test::runTool(BRISEK_ENGINE_PROGRAM, c.arguments, 20s);
      EXPECT_FALSE(run.timedOut) << c.arguments[0] << " " << path;
      EXPECT_EQ(run.status, c.status) << c.arguments[0] << " " << path;
    }
  }
}

// A snapshot file whose children lists are no tree made both searches loop for ever while their
// memory grew; it is refused as undecodable.
TEST(HostileInput, SnapshotsWhoseListsAreNoTreeAreRefusedBySearches) {
  test::TempDir dir;
  const std::string stats =
      R"("modified":0,"stats":{"bytes":0,"seconds":0,"files":0,"folders":0,"mediaFiles":0,"unknownDurations":0,"skipped":0}})";
  const std::string looping = R"({"date":0,"root":{"path":"","name":"r","kind":"folder",)" + stats +
                              R"(,"entries":{"a":{"path":"a","name":"a","kind":"folder",)" + stats +
                              R"(},"children":{"":["a"],"a":["a"]}})";
  ASSERT_LT(looping.size(), 435u);
  writeFile(dir.path() / "plain.json", looping);
  writeFile(dir.path() / "packed.json", SnapshotStore::packed(looping));
  const std::vector<std::string> runs[] = {
      {"snapshot", "search", dir.path() / "packed.json", "a"},
      {"snapshot", "search", dir.path() / "plain.json", "a"},
      {"search", dir.path() / "plain.json", "--", "a"},
  };
  for (const auto& arguments : runs) {
    test::ToolRun run = test::runTool(BRISEK_ENGINE_PROGRAM, arguments, 20s);
    EXPECT_FALSE(run.timedOut) << arguments[0] << " " << arguments[2];
    EXPECT_EQ(run.status, 1) << arguments[0] << " " << arguments[2];
  }
}

// A request line nested 60,000 deep overflowed the stack of the headless host, and every later
// reply was lost with the process.
TEST(HostileInput, TheHeadlessHostRefusesADeepRequestAndAnswersTheNextOnes) {
  test::TempDir dir;
  auto nested = [](std::size_t levels) {
    return R"({"command":"state","a":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  auto run = test::runHeadless({}, {nested(60'000), nested(json::maxDepth), nested(json::maxDepth - 1),
                                    R"({"command":"state"})"},
                               dir.path());
  ASSERT_EQ(run.status, 0);
  const json::Value refusal = "Элемент больше не доступен.";
  EXPECT_EQ(run.reply(1)["error"], refusal);
  EXPECT_EQ(run.reply(2)["error"], refusal);
  EXPECT_TRUE(run.reply(3)["value"].is_object()) << run.reply(3);
  EXPECT_TRUE(run.reply(4)["value"].is_object()) << run.reply(4);
}

}  // namespace
}  // namespace brisek
