// What the engine program writes to standard error when a library it uses complains: libvips
// warns about a damaged image, and the program keeps that to itself unless asked.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../Volumes/MountFixture.h"
#include "BrisekCore/Support/FileIO.h"
#include "TempDir.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;

/// Runs the engine program with `arguments` and exactly `environment`, standard output dropped
/// and standard error written to `errors`; its exit status, or -1.
int engine(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
           const fs::path& errors) {
  std::vector<std::string> all{BRISEK_ENGINE_PROGRAM};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv, envp;
  for (const auto& argument : all) argv.push_back(const_cast<char*>(argument.c_str()));
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(LibraryMessages, SilentUnlessAskedFor) {
  test::TempDir dir;
  fs::path whole = dir.path() / "whole.jpg", damaged = dir.path() / "damaged.jpg";
  ASSERT_EQ(test::runQuietly({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                              "testsrc=size=640x480", "-frames:v", "1", whole.string()}),
            0);
  // The first half of the picture: the decoder warns of the tiles it cannot read.
  std::string bytes = files::readBounded(whole, 1 << 20);
  files::writeAtomically(damaged, bytes.substr(0, bytes.size() / 2));
  fs::path errors = dir.path() / "errors.txt", out = dir.path() / "poster.jpg";

  EXPECT_EQ(engine({"poster", damaged.string(), out.string()}, {}, errors), 1);
  // The program's own answer, and nothing of the library's.
  EXPECT_EQ(files::readBounded(errors, 1 << 20), "Не удалось прочитать изображение обложки.\n");

  EXPECT_EQ(engine({"poster", damaged.string(), out.string()}, {"BRISEK_DEBUG_MESSAGES=1"}, errors),
            1);
  EXPECT_NE(files::readBounded(errors, 1 << 20).find("VIPS-WARNING"), std::string::npos);
}

}  // namespace
}  // namespace brisek
