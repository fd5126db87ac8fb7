#include "BrisekCore/Volumes/FolderListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

namespace brisek {

namespace {

constexpr long ext4Magic = 0xEF53;  // also ext2 and ext3 through the same driver
constexpr std::uint64_t positionEnd = std::uint64_t{1} << 63;
// A reader asks the kernel for this many bytes of entries at a time. The kernel fills the whole
// buffer, so a reader of a part reads up to one buffer beyond its part: a larger one wastes
// that much, a smaller one costs more calls (32 KiB holds about 700 entries).
constexpr std::size_t bufferBytes = 32 * 1024;
// A reader of a split listing pays for itself from about this much of a folder (its st_size;
// ext4 takes about 45 bytes for an entry of a 20-byte name): a thread and a seek cost about what
// a few hundred entries do.
constexpr std::int64_t bytesPerReader = 256 * 1024;

bool isDot(std::string_view name) { return name == "." || name == ".."; }

}  // namespace

/// One descriptor of the folder, read a batch at a time. A reader of a part of a split listing
/// keeps the items whose own positions lie in its part, checks that positions strictly increase,
/// and holds its first item back: whether that one lies in its part is known only once the next
/// part's reader has started.
class FolderListing::Reader {
 public:
  /// A reader of the whole folder from its start.
  explicit Reader(int folder) : folder_(folder), descriptor_(openAgain(folder)) {}

  /// A reader of the part [start, end) of the position range; `seeked` is false when the seek
  /// failed (the reader is then unusable).
  Reader(int folder, std::uint64_t start, std::uint64_t end)
      : folder_(folder),
        descriptor_(openAgain(folder)),
        split_(true),
        end_(end),
        last_(start),
        nextIndex_(1) {
    auto position = static_cast<off_t>(start);
    seeked_ = ::lseek(descriptor_.get(), position, SEEK_SET) == position;
  }

  bool seeked() const { return seeked_; }
  /// A check of the split listing failed: positions did not strictly increase.
  bool failed() const { return failed_; }
  /// The position after the reader's first entry (dots included), if it saw one.
  std::optional<std::uint64_t> firstPosition() const { return firstPosition_; }
  /// The first entry when it is an item; not in any batch.
  const std::optional<std::pair<std::string, bool>>& held() const { return held_; }

  /// Appends up to `batchItems` items to `into` (which starts empty, its `first` set here);
  /// false once the folder or the part has no more. Throws the POSIX error of the listing.
  bool read(Batch& into) {
    into.first = nextIndex_;
    while (into.items.size() < batchItems) {
      if (at_ == filled_) {
        if (ended_) return false;
        ssize_t count = ::getdents64(descriptor_.get(), buffer_.get(), bufferBytes);
        if (count < 0) throwErrno();
        if (count == 0) {
          ended_ = true;
          return false;
        }
        filled_ = static_cast<std::size_t>(count);
        at_ = 0;
      }
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.get() + at_);
      at_ += entry->d_reclen;
      bool firstEntry = false;
      if (split_) {
        // An entry's own position is the position after the entry before it; the first one
        // after the seek lies at or after the seek position.
        auto next = static_cast<std::uint64_t>(entry->d_off);
        std::uint64_t own = last_;
        if (next <= last_) failed_ = true;
        last_ = next;
        firstEntry = !firstPosition_;
        if (failed_ || (!firstEntry && own >= end_)) {
          ended_ = true;
          at_ = filled_;
          return false;
        }
        if (firstEntry) firstPosition_ = next;
      }
      std::string_view name = entry->d_name;
      if (isDot(name)) continue;
      bool folder = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat facts;
        folder = ::fstatat(folder_, entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(facts.st_mode);
      }
      if (firstEntry) {
        held_.emplace(std::string(name), folder);
        continue;
      }
      into.items.push_back({into.names.size(), name.size(), folder});
      into.names.append(name);
      ++nextIndex_;
    }
    return true;
  }

 private:
  static UniqueFd openAgain(int folder) {
    UniqueFd fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throwErrno();
    return fd;
  }

  int folder_;
  UniqueFd descriptor_;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(bufferBytes);
  std::size_t filled_ = 0;
  std::size_t at_ = 0;
  bool ended_ = false;
  bool split_ = false;
  bool seeked_ = true;
  bool failed_ = false;
  std::uint64_t end_ = positionEnd;
  std::uint64_t last_ = 0;
  std::size_t nextIndex_ = 0;
  std::optional<std::uint64_t> firstPosition_;
  std::optional<std::pair<std::string, bool>> held_;
};

FolderListing::FolderListing(const std::filesystem::path& folder, Options options)
    : folder_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
      options_(std::move(options)) {
  if (!folder_) throwErrno();
}

FolderListing::FolderListing(const std::filesystem::path& folder)
    : FolderListing(folder, Options()) {}

std::size_t FolderListing::readersFor(std::int64_t bytes) {
  return static_cast<std::size_t>(
      std::clamp<std::int64_t>(bytes / bytesPerReader, 1, maximumReaders));
}

std::uint64_t FolderListing::partStart(std::size_t k, std::size_t parts) {
  if (k >= parts) return positionEnd;
  // k * 2^63 / parts without overflow: parts is small.
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(k) << 63) / parts);
}

std::size_t FolderListing::read(const Begin& begin, const Take& take) {
  std::size_t readers = 1;
  struct statfs system;
  if (::fstatfs(folder_.get(), &system) == 0 && system.f_type == ext4Magic) {
    readers = options_.readers;
    if (readers == 0) {
      struct stat facts;
      if (::fstat(folder_.get(), &facts) == 0) readers = readersFor(facts.st_size);
      // One processor is left to the rest of the program (the main thread above all).
      std::size_t processors = std::thread::hardware_concurrency();
      readers = std::min(readers, processors > 2 ? processors - 1 : 1);
    }
    readers = std::clamp<std::size_t>(readers, 1, maximumReaders);
  }
  if (readers > 1 && readSplit(readers, begin, take)) return readers;
  readSingle(begin, take);
  return 1;
}

bool FolderListing::readSplit(std::size_t parts, const Begin& begin, const Take& take) {
  std::vector<std::unique_ptr<Reader>> readers;
  try {
    for (std::size_t k = 0; k < parts; ++k) {
      readers.push_back(
          std::make_unique<Reader>(folder_.get(), partStart(k, parts), partStart(k + 1, parts)));
      if (!readers.back()->seeked()) return false;
    }
  } catch (const std::system_error&) {
    // Out of descriptors or the like: the single listing tells whether the folder is readable.
    return false;
  }

  parts_.assign(parts, {});
  begin(parts);
  std::atomic<bool> abandoned = false;
  auto run = [&](std::size_t k) {
    try {
      bool more = true;
      while (more && !abandoned.load(std::memory_order_relaxed)) {
        Batch batch;
        more = readers[k]->read(batch);
        if (readers[k]->failed()) break;
        if (batch.items.empty()) continue;
        parts_[k].push_back(std::move(batch));
        take(k, parts_[k].back());
      }
    } catch (...) {
      // An error of one reader is met again by the single listing when it is the folder's.
      abandoned = true;
    }
    if (readers[k]->failed()) abandoned = true;
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(parts - 1);
    try {
      for (std::size_t k = 1; k < parts; ++k) threads.emplace_back(run, k);
    } catch (const std::system_error&) {
      // No thread to be had: the readers that started stop, and one reader lists the folder.
      abandoned = true;
    }
    if (!abandoned) run(0);
  }
  bool sound = !abandoned;
  for (std::size_t k = 0; sound && k < parts; ++k) {
    if (options_.acceptPart && !options_.acceptPart(k)) sound = false;
  }
  if (!sound) return false;

  // A part's first entry lies in the part unless the next part's reader started at the same
  // entry: both seeks then landed before it, and it belongs to the later part.
  for (std::size_t k = 0; k < parts; ++k) {
    const auto& held = readers[k]->held();
    if (!held) continue;
    if (k + 1 < parts && readers[k + 1]->firstPosition() == readers[k]->firstPosition()) continue;
    Batch& first = parts_[k].emplace_back();
    first.first = 0;
    first.names = held->first;
    first.items.push_back({0, held->first.size(), held->second});
    take(k, first);
  }
  return true;
}

void FolderListing::readSingle(const Begin& begin, const Take& take) {
  parts_.assign(1, {});
  begin(1);
  std::deque<Batch>& batches = parts_.front();
  Reader reader(folder_.get());
  Batch& first = batches.emplace_back();
  if (!reader.read(first)) {
    take(0, first);
    return;
  }

  // A folder of more than one batch is read on a thread of its own while the calling thread
  // takes the batches: the listing is mostly the kernel's time, so taking them costs next to
  // nothing more.
  std::mutex mutex;
  std::condition_variable published;
  std::size_t ready = 1;  // batches that the reader has finished
  bool ended = false;
  std::exception_ptr failure;
  {
    std::jthread thread([&](std::stop_token stop) {
      try {
        bool more = true;
        while (more && !stop.stop_requested()) {
          Batch next;
          more = reader.read(next);
          {
            std::lock_guard lock(mutex);
            batches.push_back(std::move(next));
            ++ready;
          }
          published.notify_one();
        }
      } catch (...) {
        std::lock_guard lock(mutex);
        failure = std::current_exception();
      }
      {
        std::lock_guard lock(mutex);
        ended = true;
      }
      published.notify_one();
    });
    // Elements of a deque stay where they are while others are added at its end.
    std::size_t taken = 0;
    while (true) {
      std::vector<const Batch*> fresh;
      {
        std::unique_lock lock(mutex);
        published.wait(lock, [&] { return ended || ready > taken; });
        for (; taken < ready; ++taken) fresh.push_back(&batches[taken]);
        if (fresh.empty()) break;
      }
      for (const Batch* batch : fresh) take(0, *batch);
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace brisek
