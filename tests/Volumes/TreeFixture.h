#pragma once

// Small helpers that build real file trees for the traversal and scanner tests, and run a check
// as an unprivileged user (the tests run as root in CI, where permissions stop nothing).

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

/// Runs `check` in a child process that has dropped to the user and group "nobody" (65534) when
/// started as root; the child's exit status is the result (0: passed). A check that throws fails.
inline int runUnprivileged(const std::function<bool()>& check) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int status = 1;
    try {
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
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

}  // namespace brisek::test
