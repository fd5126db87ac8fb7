// The snapshot command of brisek-engine, run as a program on files that its scan command made.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BrisekCore/Support/ChildProcess.h"
#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "TempDir.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;

struct EngineRun {
  int status = -1;
  std::string output;
};

EngineRun engine(const std::vector<std::string>& arguments) {
  ChildProcess::Options options;
  options.timeLimit = std::chrono::seconds(60);
  auto result = ChildProcess::run(BRISEK_ENGINE_PROGRAM, arguments, options);
  if (!result || !result->exitStatus) return {};
  return {*result->exitStatus, result->output};
}

void writeFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const fs::path& path) { return files::readBounded(path, 1 << 30); }

/// One scanned tree and its saved snapshot for the whole suite: every run of the engine loads a
/// large program, so the suite runs it as few times as its cases need.
class SnapshotCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new test::TempDir;
    writeFile(tree() / "Docs" / "Отчёт.txt", "report");
    writeFile(tree() / "Docs" / "Old" / "notes.txt", "notes, longer");
    writeFile(tree() / "readme.txt", "hello");
    scanStatus = engine({"scan", tree().native(), "--save", saved().native()}).status;
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override { ASSERT_EQ(scanStatus, 0); }

  static fs::path tree() { return dir->path() / "tree"; }
  static fs::path saved() { return dir->path() / "saved.json"; }
  static fs::path at(const char* name) { return dir->path() / name; }

  static inline test::TempDir* dir = nullptr;
  static inline int scanStatus = -1;
};

TEST_F(SnapshotCommand, PackUnpackAndStatRoundTrip) {
  std::string bytes = readFile(saved());
  ASSERT_TRUE(bytes.starts_with(SnapshotStore::magic));
  Snapshot scanned = SnapshotStore::decodeFile(bytes);
  EXPECT_EQ(scanned.storedEntryCount(), 5u);
  EXPECT_EQ(scanned.root.stats.files, 3);

  ASSERT_EQ(engine({"snapshot", "unpack", saved().native(), at("plain.json").native()}).status, 0);
  std::string plain = readFile(at("plain.json"));
  EXPECT_EQ(plain, scanned.toJson());
  ASSERT_EQ(engine({"snapshot", "pack", at("plain.json").native(), at("packed.json").native()})
                .status,
            0);
  EXPECT_EQ(SnapshotStore::decodeFile(readFile(at("packed.json"))), scanned);
  // A compressed file is packed again from its inflated text.
  ASSERT_EQ(engine({"snapshot", "pack", saved().native(), at("repacked.json").native()}).status, 0);
  EXPECT_EQ(SnapshotStore::decodeFile(readFile(at("repacked.json"))), scanned);

  for (auto [file, compressed] : {std::pair{saved(), true}, std::pair{at("plain.json"), false}}) {
    EngineRun stat = engine({"snapshot", "stat", file.native()});
    ASSERT_EQ(stat.status, 0) << file;
    auto facts = json::parse(stat.output);
    EXPECT_EQ(facts["compressed"], compressed);
    EXPECT_EQ(facts["fileBytes"], fs::file_size(file));
    EXPECT_EQ(facts["entryCount"], 6);
    EXPECT_EQ(facts["unreadablePaths"], 0);
    EXPECT_EQ(facts["root"]["stats"]["files"], 3);
  }
}

TEST_F(SnapshotCommand, QueriesAnswerFromTheFile) {
  // The search folds case and diacritics, as the page's search does.
  auto found = json::parse(engine({"snapshot", "search", saved().native(), "ОТЧЕТ"}).output);
  ASSERT_EQ(found["rows"].size(), 1u);
  EXPECT_EQ(found["rows"][0]["path"], "Docs/Отчёт.txt");

  auto page = json::parse(engine({"snapshot", "page", saved().native(), "Docs", "0", "1"}).output);
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["nextOffset"], 1);
  EXPECT_EQ(page["rows"][0]["path"], "Docs/Old");  // folders first

  auto reveal =
      json::parse(engine({"snapshot", "reveal", saved().native(), "Docs/Old/notes.txt"}).output);
  EXPECT_EQ(reveal["entry"]["path"], "Docs/Old/notes.txt");
  EXPECT_EQ(reveal["branches"].size(), 3u);

  // Compaction of a folder with one plain key file.
  fs::path folder = at("Snapshots");
  writeFile(folder / "0F8FAD5B-D9CB-469F-A165-70867728950E.json",
            SnapshotStore::decodeFile(readFile(saved())).toJson());
  auto compaction = json::parse(engine({"snapshot", "compact", folder.native()}).output);
  EXPECT_EQ(compaction["files"], 1);
  EXPECT_EQ(compaction["skipped"], 0);
}

TEST_F(SnapshotCommand, DamagedFilesAndBadArgumentsFail) {
  std::string packed = readFile(saved());
  writeFile(at("truncated.json"), packed.substr(0, packed.size() - 10));
  writeFile(at("garbage.json"), "BRISEKZ1 not a deflate stream \xff\xfe");
  writeFile(at("notjson.json"), "{\"date\":");
  for (const char* name : {"truncated.json", "garbage.json", "notjson.json", "missing.json"}) {
    EngineRun unpack = engine({"snapshot", "unpack", at(name).native(), at("out.json").native()});
    EXPECT_EQ(unpack.status, 1) << name;
  }
  // Packing reads as a stream; a damaged compressed file or a folder fails it, leaving nothing.
  for (const char* name : {"truncated.json", "garbage.json", "missing.json", "."}) {
    EngineRun pack = engine({"snapshot", "pack", at(name).native(), at("out.json").native()});
    EXPECT_EQ(pack.status, 1) << name;
  }
  EXPECT_FALSE(fs::exists(at("out.json")));
  for (const auto& item : fs::directory_iterator(dir->path())) {
    EXPECT_FALSE(item.path().filename().native().starts_with(".pending-")) << item.path();
  }

  const std::vector<std::string> misuses[] = {
      {"snapshot", "unpack", saved().native()},
      {"snapshot", "page", saved().native(), "", "many"},
      {"scan", tree().native(), "--save"},
  };
  for (const auto& arguments : misuses) EXPECT_EQ(engine(arguments).status, 2) << arguments.back();
}

}  // namespace
}  // namespace brisek
