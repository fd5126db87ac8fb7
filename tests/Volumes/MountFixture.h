#pragma once

// Real file systems for the volume tests: images made with mkfs and loop-mounted, tmpfs and bind
// mounts. Mounting needs root (CI runs as root); where the machine refuses, `mount` returns the
// reason and the test skips with it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace brisek::test {

/// Runs a program with arguments (no shell), its output discarded; returns its exit status, or
/// -1 when it could not run.
inline int runQuietly(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

/// A mount made by a test, detached when the value goes away.
class Mount {
 public:
  Mount() = default;
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  ~Mount() {
    if (!point_.empty()) ::umount2(point_.c_str(), MNT_DETACH);
  }

  /// Mounts with `mount` and the given arguments before the mount point; an empty text on
  /// success, else why it failed.
  std::string mount(std::vector<std::string> arguments, const std::filesystem::path& point) {
    std::filesystem::create_directories(point);
    arguments.insert(arguments.begin(), "mount");
    arguments.push_back(point.string());
    if (runQuietly(arguments) != 0) {
      return "mount " + arguments[1] +
             " ... failed: mounting is refused here or the kernel lacks the file system";
    }
    point_ = point;
    return {};
  }

  /// Makes a file-system image with `mkfs` (a program and its options; the image path is
  /// appended; an empty file of `megabytes` is made first except for mksquashfs, whose options
  /// name the source folder) and loop-mounts it.
  std::string mountImage(std::vector<std::string> mkfs, const std::filesystem::path& image,
                         const std::filesystem::path& point, int megabytes = 8) {
    bool squash = mkfs.front() == "mksquashfs";
    if (!squash) {
      std::ofstream(image).close();
      std::filesystem::resize_file(image, static_cast<std::uintmax_t>(megabytes) << 20);
    }
    mkfs.push_back(image.string());
    if (squash) mkfs.push_back("-noappend");
    if (runQuietly(mkfs) != 0) return mkfs.front() + " is not available";
    return mount({"-o", "loop", image.string()}, point);
  }

  const std::filesystem::path& point() const { return point_; }

 private:
  std::filesystem::path point_;
};

}  // namespace brisek::test
