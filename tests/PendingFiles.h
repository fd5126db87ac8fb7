#pragma once

// Temporary files as writers leave them: ".pending-" + UUID, made as old as a test needs, locked
// by a writer that still runs or left by one that was killed.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Support/Posix.h"
#include "BrisekCore/Support/Uuid.h"

namespace brisek::test {

inline std::filesystem::path pendingName(const std::filesystem::path& folder) {
  return folder / (std::string(files::pendingPrefix) + Uuid::random().text());
}

/// Sets the file's modification time `age` into the past.
inline void makeOld(const std::filesystem::path& file,
                    std::chrono::seconds age = std::chrono::hours(1)) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= static_cast<time_t>(age.count());
  times[1] = times[0];
  ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

/// A temporary file that a writer of another process was killed in the middle of writing: the
/// process took the lock, wrote part of the file and died with SIGKILL.
inline void leaveKilledWrite(const std::filesystem::path& file) {
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ::flock(fd, LOCK_EX);
    (void)::write(fd, "{\"version\":1,\"na", 16);
    ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
}

/// Holds the lock of a writer that still runs, as `files::writeAtomically` does, while it lives.
class LockedWrite {
 public:
  explicit LockedWrite(const std::filesystem::path& file)
      : fd_(::open(file.c_str(), O_WRONLY | O_CREAT, 0644)) {
    ::flock(fd_.get(), LOCK_EX);
  }

 private:
  UniqueFd fd_;
};

}  // namespace brisek::test
