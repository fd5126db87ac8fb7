// The order of names in the lists the engine makes, under the locale settings a process may start
// with: the engine program runs once per setting, with that setting as its whole environment.

#include <gtest/gtest.h>
#include <unicode/coll.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../Volumes/MountFixture.h"
#include "BrisekCore/Support/ChildProcess.h"
#include "BrisekCore/Support/Json.h"
#include "TempDir.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;

struct LocaleSetting {
  const char* label;
  std::vector<std::string> environment;
  /// The language whose collation the setting asks ICU for; none for the root collation.
  const char* language;
};

const LocaleSetting settings[] = {
    {"LC_ALL_C", {"LC_ALL=C"}, nullptr},
    {"LANG_C_UTF8", {"LANG=C.UTF-8"}, nullptr},
    {"LANG_POSIX", {"LANG=POSIX"}, nullptr},
    {"LC_COLLATE_C", {"LANG=en_US.UTF-8", "LC_COLLATE=C"}, nullptr},
    {"unset", {}, nullptr},
    {"en_US", {"LANG=en_US.UTF-8"}, "en"},
    {"ru_RU", {"LANG=ru_RU.UTF-8"}, "ru"},
};

void PrintTo(const LocaleSetting& setting, std::ostream* out) { *out << setting.label; }

/// Why the machine cannot show the setting's order, or nothing. The engine reads the collation
/// from ICU's data, not from the C library's locales, so only a language missing there counts.
std::string lacking(const LocaleSetting& setting) {
  if (setting.language == nullptr) return {};
  std::int32_t count = 0;
  const icu::Locale* available = icu::Collator::getAvailableLocales(count);
  for (std::int32_t i = 0; i < count; ++i) {
    if (std::string_view(available[i].getLanguage()) == setting.language) return {};
  }
  return std::string("ICU on this machine has no collation for \"") + setting.language + "\"";
}

/// Standard output of the engine program run with `arguments` under `setting`; fails the test
/// when it does not exit with 0.
std::string engine(const LocaleSetting& setting, const std::vector<std::string>& arguments) {
  ChildProcess::Options options;
  options.timeLimit = std::chrono::seconds(60);
  options.environment = setting.environment;
  auto result = ChildProcess::run(BRISEK_ENGINE_PROGRAM, arguments, options);
  EXPECT_TRUE(result && result->exitStatus == 0) << arguments.front();
  return result ? result->output : std::string();
}

/// The "name" of each element of a list of objects, reached by `rows` and then `field`.
std::vector<std::string> names(const std::string& output, const char* rows,
                               const char* field = nullptr) {
  std::vector<std::string> result;
  auto value = json::parse(output);
  for (const auto& row : value.at(rows)) {
    result.push_back((field != nullptr ? row.at(field) : row).at("name").get<std::string>());
  }
  return result;
}

// Names whose order the C locale's byte order and the file manager's order disagree on: case,
// accents, digit runs and leading dots.
const std::vector<std::string> ordered = {".cache",  ".Trashes", "a.mkv", "Café.txt", "Disk 9",
                                          "disk 10", "Disk 11",  "fifo",  "Song.FLAC"};

class NameOrder : public ::testing::TestWithParam<LocaleSetting> {
 protected:
  static void SetUpTestSuite() {
    dir = new test::TempDir;
    fs::create_directories(tree());
    // Made in an order of their own, so that no list is in order by chance.
    for (const char* name : {"fifo", "Disk 11", "Song.FLAC", ".cache", "disk 10", "Café.txt",
                             "a.mkv", ".Trashes", "Disk 9"}) {
      std::ofstream(tree() / name) << name;
    }
    // Three loop-mounted disks with names of the table, mounted in another order.
    mounts = new test::Mount[3];
    const char* labels[] = {"disk 10", "Disk 11", "Disk 9"};
    for (int i = 0; i < 3 && unmountable.empty(); ++i) {
      std::string name = "volume" + std::to_string(i);
      unmountable = mounts[i].mountImage({"mkfs.ext4", "-q", "-L", labels[i]},
                                         dir->path() / (name + ".img"), dir->path() / name, 2);
    }
  }
  static void TearDownTestSuite() {
    delete[] mounts;
    mounts = nullptr;
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    if (auto why = lacking(GetParam()); !why.empty()) GTEST_SKIP() << why;
  }

  static fs::path tree() { return dir->path() / "tree"; }
  static inline test::TempDir* dir = nullptr;
  static inline test::Mount* mounts = nullptr;
  /// Why the disks could not be mounted, or nothing.
  static inline std::string unmountable;
};

TEST_P(NameOrder, ScanLivePageAndCatalogueSearch) {
  const LocaleSetting& setting = GetParam();
  fs::path saved = dir->path() / (std::string(setting.label) + ".snapshot");
  engine(setting, {"scan", tree().native(), "--save", saved.native()});
  EXPECT_EQ(names(engine(setting, {"snapshot", "page", saved.native(), ""}), "rows"), ordered)
      << "scan";
  EXPECT_EQ(names(engine(setting, {"live", tree().native()}), "rows"), ordered) << "live page";
  // The saved file is compressed, as the scanner writes it; the search reads it all the same.
  EXPECT_EQ(names(engine(setting, {"search", saved.native(), "--", ""}), "rows", "file"), ordered)
      << "catalogue search";
}

TEST_P(NameOrder, VolumeList) {
  if (!unmountable.empty()) GTEST_SKIP() << unmountable;
  std::vector<std::string> listed;
  fs::path mine = fs::canonical(dir->path());
  for (const auto& volume : json::parse(engine(GetParam(), {"volumes", "--json"}))) {
    fs::path root = volume.at("root").get<std::string>();
    if (root.parent_path() == mine) listed.push_back(volume.at("name").get<std::string>());
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"Disk 9", "disk 10", "Disk 11"}));
}

INSTANTIATE_TEST_SUITE_P(Locales, NameOrder, ::testing::ValuesIn(settings),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace brisek
