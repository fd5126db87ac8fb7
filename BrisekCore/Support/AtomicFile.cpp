#include "BrisekCore/Support/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Support/Uuid.h"

namespace brisek::files {

namespace {

std::filesystem::path folderOf(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// Direct I/O wants the memory, the file offset and the length of a write aligned to the
// device's block; a page is a multiple of every block size in use.
constexpr std::size_t kDirectAlignment = 4096;
// Chunks gathered or being written at most: the bytes waiting for the disk.
constexpr std::size_t kDirectChunks = 8;
// Bytes written directly between two syncs.
constexpr std::size_t kDirectSyncBytes = std::size_t{8} << 20;

struct FreeAligned {
  void operator()(char* bytes) const noexcept { std::free(bytes); }
};
using AlignedBytes = std::unique_ptr<char, FreeAligned>;

// Writes all of `size` bytes at `offset`; answers 0 or the errno of the failed call.
int writeAllAt(int fd, const char* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// Sets or clears O_DIRECT on the open file; false when the file system refuses it.
bool setDirect(int fd, bool direct) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = direct ? flags | O_DIRECT : flags & ~O_DIRECT;
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

// Gathers the bytes into aligned chunks and writes them, in order and at their places, on a
// thread of its own with direct I/O, so that the owner's `write` only copies. A chunk that the
// file system refuses directly (EINVAL: an alignment it does not take) is written again
// through the page cache, and so is everything after it.
class AtomicFile::DirectWriter {
 public:
  DirectWriter(int fd, std::uint64_t offset) : fd_(fd), offset_(offset) {
    thread_ = std::thread([this] { run(); });
  }
  DirectWriter(const DirectWriter&) = delete;
  DirectWriter& operator=(const DirectWriter&) = delete;
  /// Stops after the chunk being written; the chunks waiting are dropped.
  ~DirectWriter() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      if (!filling_) filling_ = takeBuffer();
      std::size_t take = std::min(bytes.size(), directChunkBytes - filled_);
      std::memcpy(filling_.get() + filled_, bytes.data(), take);
      filled_ += take;
      bytes.remove_prefix(take);
      if (filled_ == directChunkBytes) handOff(filled_);
    }
  }

  /// Writes out every byte but the last ones past the last aligned place, and waits for the
  /// disk; the caller writes those (fewer than an alignment) through the page cache, at
  /// `offset`, once direct I/O is off. Throws the error of any chunk.
  std::string finish(std::uint64_t& offset) {
    std::size_t aligned = filled_ / kDirectAlignment * kDirectAlignment;
    std::string rest(filling_.get() + aligned, filled_ - aligned);
    if (aligned > 0) handOff(aligned);
    offset = offset_;
    {
      std::unique_lock guard(lock_);
      changed_.wait(guard, [this] { return error_ != 0 || (queue_.empty() && !writing_); });
      if (error_ != 0) throwPosixError(error_);
    }
    return rest;
  }

 private:
  struct Chunk {
    AlignedBytes bytes;
    std::size_t size = 0;
    std::uint64_t offset = 0;
  };

  AlignedBytes takeBuffer() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return error_ != 0 || !spare_.empty() || buffers_ < kDirectChunks; });
    if (error_ != 0) throwPosixError(error_);
    if (!spare_.empty()) {
      AlignedBytes buffer = std::move(spare_.back());
      spare_.pop_back();
      return buffer;
    }
    void* bytes = std::aligned_alloc(kDirectAlignment, directChunkBytes);
    if (bytes == nullptr) throw std::bad_alloc();
    ++buffers_;
    return AlignedBytes(static_cast<char*>(bytes));
  }

  // Hands the first `size` bytes of the chunk being filled to the thread.
  void handOff(std::size_t size) {
    Chunk chunk{std::move(filling_), size, offset_};
    offset_ += size;
    filled_ = 0;
    {
      std::lock_guard guard(lock_);
      queue_.push_back(std::move(chunk));
    }
    changed_.notify_all();
  }

  void run() {
    std::unique_lock guard(lock_);
    while (true) {
      changed_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      Chunk chunk = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      bool failed = error_ != 0;
      guard.unlock();
      int error = failed ? 0 : writeChunk(chunk);
      guard.lock();
      writing_ = false;
      if (error != 0 && error_ == 0) error_ = error;
      spare_.push_back(std::move(chunk.bytes));
      changed_.notify_all();
    }
  }

  int writeChunk(const Chunk& chunk) {
    int error = writeAllAt(fd_, chunk.bytes.get(), chunk.size, chunk.offset);
    if (error == EINVAL && direct_) {
      direct_ = false;
      if (!setDirect(fd_, false)) return error;
      error = writeAllAt(fd_, chunk.bytes.get(), chunk.size, chunk.offset);
    }
    if (error != 0) return error;
    // A write done directly may still lie in the device's cache, which the fsync of `commit`
    // empties: synced every few megabytes here, on this thread, while the owner goes on, the
    // last sync has only the last few to wait for.
    unsynced_ += chunk.size;
    if (unsynced_ >= kDirectSyncBytes) {
      unsynced_ = 0;
      if (::fdatasync(fd_) != 0) return errno;
    }
    return 0;
  }

  const int fd_;
  // The file offset of the chunk being filled, and its bytes.
  std::uint64_t offset_;
  AlignedBytes filling_;
  std::size_t filled_ = 0;
  // Used by the thread only.
  bool direct_ = true;
  std::size_t unsynced_ = 0;

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Chunk> queue_;
  std::vector<AlignedBytes> spare_;
  std::size_t buffers_ = 0;
  bool writing_ = false;
  bool stopping_ = false;
  int error_ = 0;
  std::thread thread_;
};

AtomicFile::AtomicFile(std::filesystem::path target)
    : target_(std::move(target)),
      temporary_(folderOf(target_) / (std::string(pendingPrefix) + Uuid::random().text())),
      fd_(::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) {
  if (!fd_) throwErrno();
  // A file system without locks only loses the protection from `removeStalePending`, which
  // leaves young files alone anyway.
  (void)::flock(fd_.get(), LOCK_EX | LOCK_NB);
  lock_ = UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!lock_) {
    int error = errno;
    fd_.reset();
    ::unlink(temporary_.c_str());
    throwPosixError(error);
  }
}

AtomicFile::~AtomicFile() {
  if (committed_) return;
  direct_.reset();
  fd_.reset();
  ::unlink(temporary_.c_str());
}

void AtomicFile::write(std::string_view bytes) {
  if (direct_) {
    direct_->write(bytes);
    written_ += bytes.size();
    return;
  }
  if (!directTried_ && written_ + bytes.size() > directFromBytes) {
    // The first bytes fill the page cache up to an aligned place; the rest goes around it.
    std::size_t before = directFromBytes - written_;
    writeBuffered(bytes.substr(0, before));
    bytes.remove_prefix(before);
    startDirect();
    if (direct_) {
      direct_->write(bytes);
      written_ += bytes.size();
      return;
    }
  }
  writeBuffered(bytes);
}

void AtomicFile::startDirect() {
  directTried_ = true;
  if (!setDirect(fd_.get(), true)) return;  // a file system without direct I/O
  try {
    direct_ = std::make_unique<DirectWriter>(fd_.get(), written_);
  } catch (const std::system_error&) {
    // No thread to write on: the page cache it is.
    setDirect(fd_.get(), false);
  }
}

void AtomicFile::writeBuffered(std::string_view bytes) {
  writeAll(fd_.get(), bytes);
  written_ += bytes.size();
  // A large file is handed to the disk as it grows, a few megabytes at a time, so that `commit`
  // does not wait for all of it at once: the fsync there then waits only for the last piece.
  // The call only starts the writeback; a file system without it just writes back later.
  if (written_ - flushed_ >= writebackBytes) {
    (void)::sync_file_range(fd_.get(), static_cast<off_t>(flushed_),
                            static_cast<off_t>(written_ - flushed_), SYNC_FILE_RANGE_WRITE);
    flushed_ = written_;
  }
}

void AtomicFile::commit() {
  if (direct_) {
    std::uint64_t offset = 0;
    std::string rest = direct_->finish(offset);
    direct_.reset();
    if (!setDirect(fd_.get(), false)) throwErrno();
    if (int error = writeAllAt(fd_.get(), rest.data(), rest.size(), offset)) throwPosixError(error);
  }
  if (::fsync(fd_.get()) != 0) throwErrno();
  if (::close(fd_.release()) != 0) throwErrno();
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) throwErrno();
  committed_ = true;
  lock_.reset();
  // The new file is in place once the rename returns; a failure to sync the folder afterwards
  // would only make the rename less durable, and reporting it would tell the caller that the
  // write failed while the new content is already visible.
  try {
    syncDirectory(folderOf(target_));
  } catch (const std::system_error&) {
  }
}

}  // namespace brisek::files
