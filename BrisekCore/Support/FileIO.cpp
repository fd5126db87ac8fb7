/*
 * Reads and writes whole files through system calls and reports failures as exceptions. The
 * readers all end in `readBoundedInto`, which fills a buffer the caller provides and fails with
 * EFBIG rather than return a shortened file. They differ in how the descriptor is obtained, and
 * `readFileBeneath` is the strict one: it follows no link below its folder and accepts only
 * regular files. Among the writers, `writeNewFile` refuses an existing name and `writeAtomically`
 * replaces it.
 */
#include "BrisekCore/Support/FileIO.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "BrisekCore/Support/AtomicFile.h"
#include "BrisekCore/Support/Posix.h"

namespace brisek::files {

void writeAll(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // A write may take fewer bytes than asked, so the loop advances by what was taken.
    ssize_t n = ::write(fd, data, std::min<std::size_t>(left, 1 << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno();
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

namespace {

/// Opens `relative` beneath the folder `root` one component at a time, none of them a link: the
/// form for kernels (or sandboxes) without openat2.
UniqueFd openComponentsWithoutLinks(int root, std::string_view relative, int flags) {
  UniqueFd folder;
  int at = root;
  while (true) {
    std::size_t slash = relative.find('/');
    std::string component(relative.substr(0, slash));
    // An absolute path, a doubled slash and a trailing slash all give an empty component and are
    // refused here.
    if (component.empty() || component == "." || component == "..") throwPosixError(EXDEV);
    bool last = slash == std::string_view::npos;
    // O_DIRECTORY matters here: O_PATH with O_NOFOLLOW alone would open a link itself instead of
    // failing. For "a/b/c", a and b are opened this way and c with the caller's flags, which must
    // include O_NOFOLLOW.
    int componentFlags = last ? flags : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(at, component.c_str(), componentFlags));
    if (!next) throwErrno();
    if (last) return next;
    folder = std::move(next);
    at = folder.get();
    relative = relative.substr(slash + 1);
  }
}

}  // namespace

void writeNewFile(const std::filesystem::path& path, std::string_view bytes) {
  // Opened outside the try block, so that a failure because the name exists does not remove the
  // existing file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) throwErrno();
  try {
    writeAll(fd.get(), bytes);
    if (::fsync(fd.get()) != 0) throwErrno();
    // `release` gives up the descriptor first, so the cleanup cannot close it a second time when
    // close reports an error.
    if (::close(fd.release()) != 0) throwErrno();
  } catch (...) {
    fd.reset();
    ::unlink(path.c_str());
    throw;
  }
}

// Makes new or renamed entries of the folder durable; fsync of a file alone does not cover its
// name.
void syncDirectory(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throwErrno();
  if (::fsync(fd.get()) != 0) throwErrno();
}

void writeAtomically(const std::filesystem::path& path, std::string_view bytes) {
  AtomicFile file(path);
  file.write(bytes);
  file.commit();
}

// `room` may be called again with a larger size and must keep the bytes already read, as resizing
// a string does.
std::size_t readBoundedInto(int fd, std::size_t maxBytes,
                            const std::function<char*(std::size_t bytes)>& room) {
  // Reads straight into the caller's buffer; one byte more than the limit is asked for, so that
  // a file of exactly `maxBytes` is accepted and a longer one is noticed without reading it all.
  const std::size_t ceiling =
      maxBytes == std::numeric_limits<std::size_t>::max() ? maxBytes : maxBytes + 1;
  std::size_t capacity = 65536;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    // The spare byte lets the read that finds the end fit without growing the buffer. The size is
    // only a first guess, since the file may grow meanwhile.
    capacity = static_cast<std::size_t>(info.st_size) + 1;
  }
  capacity = std::min(capacity, ceiling);
  char* data = room(capacity);
  std::size_t used = 0;
  while (true) {
    if (used == capacity) {
      if (capacity >= ceiling) throwPosixError(EFBIG);
      capacity = std::min(capacity * 2, ceiling);
      data = room(capacity);
    }
    // One read(2) moves at most about 2 GiB; asking for less keeps each call well inside that.
    ssize_t n = ::read(fd, data + used, std::min<std::size_t>(capacity - used, std::size_t{1} << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno();
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > maxBytes) throwPosixError(EFBIG);
  return used;
}

std::string readBounded(int fd, std::size_t maxBytes) {
  std::string out;
  std::size_t used = readBoundedInto(fd, maxBytes, [&out](std::size_t bytes) {
    out.resize(bytes);
    return out.data();
  });
  out.resize(used);
  return out;
}

std::string readBounded(const std::filesystem::path& path, std::size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throwErrno();
  return readBounded(fd.get(), maxBytes);
}

std::string readFileBeneath(const std::filesystem::path& folder, std::string_view relative,
                            std::size_t maxBytes) {
  // O_NONBLOCK: a FIFO put in the file's place must not block the open.
  constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // Links in `folder` itself are followed; the restrictions apply to `relative`.
  UniqueFd root(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) throwErrno();
  UniqueFd fd;
  open_how how{};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  std::string path(relative);
  long opened = ::syscall(SYS_openat2, root.get(), path.c_str(), &how, sizeof how);
  if (opened >= 0) {
    fd = UniqueFd(static_cast<int>(opened));
  } else if (errno == ENOSYS || errno == EPERM) {
    fd = openComponentsWithoutLinks(root.get(), relative, flags);
  } else {
    throwErrno();
  }
  struct stat facts {};
  if (::fstat(fd.get(), &facts) != 0) throwErrno();
  // Checked on the open descriptor, so the file examined is the one that is read.
  if (!S_ISREG(facts.st_mode)) throwPosixError(EINVAL);
  return readBounded(fd.get(), maxBytes);
}

}  // namespace brisek::files
