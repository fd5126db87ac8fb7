// The content check of the duplicate finder: a file opened without links beneath its volume's
// root, proved to be the catalogued regular file, read and hashed, and proved unchanged after.
// One path opens and checks every file (`VolumeReader::openChecked` and `checkUnchanged`);
// `digestTogether` reads several files side by side on it.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <semaphore>

#include "BrisekCore/Catalog/DuplicateFinder.h"
#include "BrisekCore/Catalog/DuplicateFinderParts.h"
#include "BrisekCore/Catalog/Sha256.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/ParallelRanges.h"
#include "BrisekCore/Support/Posix.h"
#include "BrisekCore/Support/Processor.h"
#include "BrisekCore/Support/Sha256Lanes.h"
#include "BrisekCore/Volumes/FileInfo.h"
#include "BrisekCore/Volumes/RelativePath.h"

namespace brisek {

using namespace duplicates;

namespace {

/// Resolving a path asks the file system about every folder on the way (statfs among others),
/// and some file systems serialise those answers: many threads resolving at once only queue in
/// the kernel. At most half the workers resolve at a time; reading and hashing are not limited.
class ResolveSlots {
 public:
  ResolveSlots() : slots_(static_cast<std::ptrdiff_t>(std::max(2u, workerCount() / 2))) {}
  void lock() { slots_.acquire(); }
  void unlock() { slots_.release(); }

 private:
  std::counting_semaphore<64> slots_;
};

ResolveSlots& resolveSlots() {
  static ResolveSlots slots;
  return slots;
}

template <class Work>
auto inResolveSlot(Work&& work) {
  std::lock_guard slot(resolveSlots());
  return work();
}

bool sameFacts(const FileInfo& a, const FileInfo& b) {
  auto& am = a.modificationTime();
  auto& bm = b.modificationTime();
  auto& ac = a.changeTime();
  auto& bc = b.changeTime();
  return a.inode() == b.inode() && a.size() == b.size() && am.tv_sec == bm.tv_sec &&
         am.tv_nsec == bm.tv_nsec && ac.tv_sec == bc.tv_sec && ac.tv_nsec == bc.tv_nsec;
}

bool isPlainFile(const FileInfo& info) {
  return info.isRegularFile() && info.inode() != 0 && info.changeTime().tv_sec >= 1;
}

/// The first record's conditions: the catalogued regular file, on the volume's device, with an
/// inode and a change time.
void checkFirstRecord(const FileInfo& first, std::int64_t bytes, std::uint64_t device) {
  if (!first.isRegularFile() || first.size() != bytes || first.device() != device ||
      first.inode() == 0 || first.changeTime().tv_sec < 1) {
    throw BrisekError::invalidPath();
  }
}

/// A later record must show the same file, unchanged since the first.
void checkLaterRecord(const FileInfo& first, const FileInfo& later) {
  if (!isPlainFile(later) || !sameFacts(first, later)) throw BrisekError::invalidPath();
}

constexpr std::uint64_t beneathRoot =
    RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;

long openBeneath(int root, const char* path, std::uint64_t flags) {
  open_how how{};
  how.flags = flags;
  how.resolve = beneathRoot;
  return ::syscall(SYS_openat2, root, path, &how, sizeof how);
}

/// openat2 beneath the root; a link or a mount on the way is an invalid path.
UniqueFd openBeneathOrThrow(int root, const std::string& path, std::uint64_t flags) {
  long fd = openBeneath(root, path.c_str(), flags);
  if (fd < 0) {
    if (errno == ELOOP || errno == EXDEV) throw BrisekError::invalidPath();
    throwErrno();
  }
  return UniqueFd(static_cast<int>(fd));
}

/// Opens `relative` under the volume's root without following any link and without leaving the
/// root's file system; falls back to open(2) of the resolved path with O_NOFOLLOW where the
/// kernel has no openat2.
UniqueFd openWithoutLinks(const MountedVolume& volume, const std::string& relative,
                          const std::filesystem::path& resolved) {
  constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd root(::open(volume.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() >= 0) {
    long fd = openBeneath(root.get(), relative.c_str(), flags);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == ELOOP || errno == EXDEV) throw BrisekError::invalidPath();
    if (errno != ENOSYS && errno != EPERM) throwErrno();
  }
  int fd = ::open(resolved.c_str(), flags);
  if (fd < 0) throwErrno();
  return UniqueFd(fd);
}

char* readBuffer() {
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  thread_local std::unique_ptr<char, Free> buffer(
      static_cast<char*>(std::aligned_alloc(4096, pieceSize)));
  if (!buffer) throw std::bad_alloc();
  return buffer.get();
}

/// Reads the open file `fd` whose first record gave `size` and hashes it: report(0) first, then
/// report(bytes read so far) after each chunk of at most 1 MiB, the cancellation checked before
/// each chunk. A file that ends early gives `BrisekError::invalidPath()`.
template <class Report>
Digest hashContent(int fd, std::int64_t size, Report&& report, const std::stop_token& stop) {
  // Read-ahead advice pays only for files of several chunks; small files skip the call.
  if (size > chunkSize) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256& hash = Sha256::ofThread();
  hash.restart();
  report(std::int64_t{0});
  std::int64_t remaining = size;
  char* buffer = remaining > 0 ? readBuffer() : nullptr;
  while (remaining > 0) {
    checkCancellation(stop);
    std::size_t want = static_cast<std::size_t>(std::min(remaining, chunkSize));
    std::size_t got = 0;
    // One chunk may take several reads; a read of nothing means the file became shorter. The
    // chunk goes through a buffer that stays in the core's cache between the copy and the hash.
    while (got < want) {
      ssize_t n = ::read(fd, buffer, std::min(want - got, pieceSize));
      if (n < 0) {
        if (errno == EINTR) continue;
        throwErrno();
      }
      if (n == 0) break;
      hash.update(buffer, static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
    }
    if (got == 0) throw BrisekError::invalidPath();
    remaining -= static_cast<std::int64_t>(got);
    report(size - remaining);
  }
  return hash.finish();
}

}  // namespace

DuplicateFinder::Digest DuplicateFinder::digest(const Item& item, const MountedVolume& volume,
                                                const std::function<void(std::int64_t)>& report,
                                                std::stop_token stop) {
  return VolumeReader(volume, VolumeReader::byResolving)
      .digest(item.path, item.bytes, report, stop);
}

DuplicateFinder::VolumeReader::VolumeReader(const MountedVolume& volume, ByResolving)
    : volume_(&volume), plain_(true) {}

DuplicateFinder::VolumeReader::VolumeReader(const MountedVolume& volume) : volume_(&volume) {
  try {
    int fd = ::open(volume.root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throwErrno();
    root_ = UniqueFd(fd);
    FileInfo info = FileInfo::ofDescriptor(fd);
    struct statfs fileSystem;
    std::memset(&fileSystem, 0, sizeof fileSystem);
    if (::fstatfs(fd, &fileSystem) != 0) throwErrno();
    std::string id = std::to_string(fileSystem.f_fsid.__val[0]) + ":" +
                     std::to_string(fileSystem.f_fsid.__val[1]);
    if (info.device() != volume.device || id != volume.fileSystemID) {
      throw BrisekError::disconnected();
    }
    long probe = openBeneath(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (probe >= 0) {
      ::close(static_cast<int>(probe));
    } else if (errno == ENOSYS || errno == EPERM) {
      plain_ = true;
    } else {
      throwErrno();
    }
  } catch (...) {
    failure_ = std::current_exception();
  }
}

DuplicateFinder::Digest DuplicateFinder::VolumeReader::digest(
    const std::string& path, std::int64_t bytes, const std::function<void(std::int64_t)>& report,
    const std::stop_token& stop) const {
  FileInfo first;
  UniqueFd fd = openChecked(path, bytes, first);
  Digest digest = hashContent(fd.get(), first.size(), report, stop);
  checkUnchanged(fd.get(), path, first);
  return digest;
}

UniqueFd DuplicateFinder::VolumeReader::openChecked(const std::string& path, std::int64_t bytes,
                                                    FileInfo& first) const {
  if (plain_) {
    // Each folder on the way is checked by resolving the path on the volume.
    std::filesystem::path resolved = inResolveSlot([&] { return volume_->resolve(path); });
    UniqueFd fd = openWithoutLinks(*volume_, path, resolved);
    first = FileInfo::ofDescriptor(fd.get());
    checkFirstRecord(first, bytes, volume_->device);
    return fd;
  }
  if (!RelativePath::isValid(path)) throw BrisekError::invalidPath();
  if (failure_) std::rethrow_exception(failure_);
  UniqueFd fd =
      openBeneathOrThrow(root_.get(), path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  first = FileInfo::ofDescriptor(fd.get());
  checkFirstRecord(first, bytes, volume_->device);
  return fd;
}

void DuplicateFinder::VolumeReader::checkUnchanged(int fd, const std::string& path,
                                                   const FileInfo& first) const {
  checkLaterRecord(first, FileInfo::ofDescriptor(fd));
  // The third record by the whole path again: the name must still lead there.
  if (plain_) {
    checkLaterRecord(first, inResolveSlot([&] { return FileInfo(volume_->resolve(path)); }));
    return;
  }
  UniqueFd again = openBeneathOrThrow(root_.get(), path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  checkLaterRecord(first, FileInfo::ofDescriptor(again.get()));
}

namespace {

/// The read buffer of `lane` on the calling thread. The buffers of all lanes are one block of
/// 2 MiB, on one huge page where the system grants it: its first touch then costs one page fault
/// instead of 512.
char* laneBuffer(std::size_t lane) {
  constexpr std::size_t blockSize = Sha256Lanes::maxLanes * pieceSize;
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  thread_local std::unique_ptr<char, Free> block;
  if (!block) block.reset(static_cast<char*>(processor::allocateHugePages(blockSize)));
  return block.get() + lane * pieceSize;
}

}  // namespace

void DuplicateFinder::VolumeReader::digestTogether(std::span<Task> tasks,
                                                   const std::stop_token& stop) {
  // One file of the batch while it is read. The steps and their order per file are those of
  // `digest`: open and first record, report(0), then per chunk of at most 1 MiB a cancellation
  // check, reads until the chunk is whole or the file ends, and a report; the later records last.
  struct Lane {
    Task* task;
    UniqueFd fd;
    FileInfo first;
    std::int64_t remaining = 0;
    /// Bytes of the current chunk read so far.
    std::int64_t chunkRead = 0;
    /// Bytes the last read gave, not yet hashed.
    std::size_t fresh = 0;
    char* buffer = nullptr;
    Sha256Lanes::Stream hash;
    bool reading = false;
  };
  std::array<Lane, Sha256Lanes::maxLanes> lanes;
  std::size_t count = 0;
  bool together = Sha256Lanes::available();
  for (Task& task : tasks) {
    task.error = nullptr;
    if (!together || count == lanes.size()) {
      try {
        task.digest = task.reader->digest(task.path, task.bytes, task.report, stop);
      } catch (...) {
        task.error = std::current_exception();
      }
      continue;
    }
    Lane& lane = lanes[count];
    lane.task = &task;
    lane.buffer = laneBuffer(count);
    ++count;
    try {
      lane.fd = task.reader->openChecked(task.path, task.bytes, lane.first);
      if (lane.first.size() > chunkSize)
        ::posix_fadvise(lane.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
      lane.remaining = lane.first.size();
      task.report(0);
      lane.reading = true;
    } catch (...) {
      task.error = std::current_exception();
    }
  }
  auto fail = [](Lane& lane) {
    lane.task->error = std::current_exception();
    lane.reading = false;
    lane.fd = UniqueFd();
  };
  auto finish = [&](Lane& lane) {
    lane.reading = false;
    try {
      lane.task->reader->checkUnchanged(lane.fd.get(), lane.task->path, lane.first);
      lane.task->digest = lane.hash.finish();
    } catch (...) {
      lane.task->error = std::current_exception();
    }
    lane.fd = UniqueFd();
  };
  while (true) {
    Sha256Lanes::Stream* streams[Sha256Lanes::maxLanes];
    const void* data[Sha256Lanes::maxLanes];
    std::size_t sizes[Sha256Lanes::maxLanes];
    std::size_t fed = 0;
    bool any = false;
    for (std::size_t l = 0; l < count; ++l) {
      Lane& lane = lanes[l];
      if (!lane.reading) continue;
      if (lane.remaining == 0) {
        finish(lane);
        continue;
      }
      any = true;
      try {
        if (lane.chunkRead == 0) checkCancellation(stop);
        std::int64_t chunk = std::min(lane.remaining, chunkSize);
        std::size_t want = std::min(static_cast<std::size_t>(chunk - lane.chunkRead), pieceSize);
        ssize_t n;
        do {
          n = ::read(lane.fd.get(), lane.buffer, want);
        } while (n < 0 && errno == EINTR);
        if (n < 0) throwErrno();
        if (n == 0 && lane.chunkRead == 0) throw BrisekError::invalidPath();
        lane.fresh = static_cast<std::size_t>(n);
        lane.chunkRead += n;
        if (n > 0) {
          streams[fed] = &lane.hash;
          data[fed] = lane.buffer;
          sizes[fed] = lane.fresh;
          ++fed;
        }
      } catch (...) {
        fail(lane);
      }
    }
    if (!any) break;
    Sha256Lanes::update(streams, data, sizes, fed);
    for (std::size_t l = 0; l < count; ++l) {
      Lane& lane = lanes[l];
      if (!lane.reading) continue;
      // A chunk is done when it is whole or the file ended inside it (a read of nothing); the
      // next chunk of a file that ended finds nothing to read and fails.
      std::int64_t chunk = std::min(lane.remaining, chunkSize);
      if (lane.chunkRead == chunk || lane.fresh == 0) {
        lane.remaining -= lane.chunkRead;
        lane.chunkRead = 0;
        try {
          lane.task->report(lane.first.size() - lane.remaining);
        } catch (...) {
          fail(lane);
        }
      }
      lane.fresh = 0;
    }
  }
}

}  // namespace brisek
