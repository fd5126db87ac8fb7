#pragma once

// Small helpers that build real file trees for the traversal and scanner tests, and run a check
// as an unprivileged user (the tests run as root in CI, where permissions stop nothing).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace brisek::test {

inline void writeFile(const std::filesystem::path& path, std::size_t bytes = 0) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << std::string(bytes, 'x');
}

/// Makes `levels` nested folders, each named `name`, in `root` (made when missing), and the
/// empty file `leaf` in the deepest one, opening each folder relative to the one above: the
/// path of the deepest may be far longer than the system takes (PATH_MAX). `side(level, fd)` is
/// called in each folder on the way down (level 1 is the first nested one). Returns false when
/// a call failed.
inline bool makeChain(const std::filesystem::path& root, const std::string& name, int levels,
                      const std::string& leaf,
                      const std::function<void(int level, int fd)>& side = {}) {
  std::filesystem::create_directories(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  for (int level = 1; level <= levels; ++level) {
    int next = -1;
    if (::mkdirat(fd, name.c_str(), 0755) == 0) {
      next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ::close(fd);
    if (next < 0) return false;
    fd = next;
    if (side) side(level, fd);
  }
  int file = ::openat(fd, leaf.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ::close(fd);
  if (file < 0) return false;
  ::close(file);
  return true;
}

/// Removes `name` inside the folder `parent` with everything below it, relative to
/// descriptors, so that trees deeper than a path may be long go too (std::filesystem gives up
/// on them).
inline void removeDeep(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR* folder = ::fdopendir(fd)) {
      while (dirent* item = ::readdir(folder)) {
        std::string child = item->d_name;
        if (child == "." || child == "..") continue;
        if (::unlinkat(fd, child.c_str(), 0) != 0) removeDeep(fd, child.c_str());
      }
      ::closedir(folder);
    } else {
      ::close(fd);
    }
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

/// Runs `check` in a child process; the child's exit status is the result (0: passed, 1: failed,
/// 2: threw; `check` may end the child with a status of its own).
inline int runInChild(const std::function<bool()>& check) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int status = 1;
    try {
      status = check() ? 0 : 1;
    } catch (...) {
      status = 2;
    }
    ::_exit(status);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

/// Runs `check` in a child process that has dropped to the user and group "nobody" (65534) when
/// started as root; the child's exit status is the result (0: passed). A check that throws fails.
inline int runUnprivileged(const std::function<bool()>& check) {
  return runInChild([&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    return check();
  });
}

}  // namespace brisek::test
