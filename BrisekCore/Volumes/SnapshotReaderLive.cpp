// The live listing: a card's source as it is on the disk right now, from lstat facts, without a
// scan or a snapshot.

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <numeric>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Posix.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/SnapshotReader.h"

namespace brisek {

namespace {

Entry liveRow(std::string path, std::string_view name, EntryKind kind, const FileInfo& info) {
  Entry row;
  row.path = std::move(path);
  row.name = std::string(name);
  row.kind = kind;
  row.modified = info.modified();
  if (canImportFile(kind)) row.stats.bytes = std::max<std::int64_t>(info.size(), 0);
  return row;
}

/// A batch of a folder's direct items, in the order the file system gives them. The names lie
/// one after another in one string: a folder of 100,000 items is a few allocations per batch,
/// not 100,000.
struct Batch {
  struct Item {
    std::size_t start;
    std::size_t length;
    bool folder;
  };
  std::string names;
  std::vector<Item> items;
};

// A batch holds this many items: small enough that ordering the last one, after the listing has
// ended, costs well under a millisecond.
constexpr std::size_t batchItems = 2048;

/// An open folder, read a batch at a time; hidden items included, "." and ".." left out. The
/// folder flags come from d_type, else from lstat.
class FolderStream {
 public:
  explicit FolderStream(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throwErrno();
    stream_ = ::fdopendir(fd.get());
    if (stream_ == nullptr) throwErrno();
    descriptor_ = fd.release();
  }
  ~FolderStream() { ::closedir(stream_); }
  FolderStream(const FolderStream&) = delete;
  FolderStream& operator=(const FolderStream&) = delete;

  /// Appends up to `batchItems` items to `into`; false once the folder has no more. Throws the
  /// POSIX error of the listing.
  bool read(Batch& into) {
    while (into.items.size() < batchItems) {
      errno = 0;
      dirent* entry = ::readdir(stream_);
      if (entry == nullptr) {
        if (errno != 0) throwPosixError(errno);
        return false;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool isFolder = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat facts;
        isFolder = ::fstatat(descriptor_, entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISDIR(facts.st_mode);
      }
      into.items.push_back({into.names.size(), name.size(), isFolder});
      into.names.append(name);
    }
    return true;
  }

 private:
  DIR* stream_ = nullptr;
  int descriptor_ = -1;
};

// Up to this many items from the top, a window is picked by comparing names directly: the first
// pages of a large folder then cost about one comparison per item. Deeper windows first give
// every name its sort key, which is cheaper than the comparisons a selection in the middle needs.
constexpr std::size_t directSelectionLimit = 1000;

/// The items at positions [start, end) of a folder's order: folders first, then the localized
/// order of names; names that order calls the same keep the listing order. Items are taken a
/// batch at a time, in listing order, while the rest of the folder is still being read; only the
/// window is put in order.
class OrderedWindow {
 public:
  struct Item {
    std::string_view name;
    std::size_t index;  // in the listing
    bool folder;
  };

  OrderedWindow(std::size_t start, std::size_t end) : start_(start), end_(end) {}

  /// Takes the items of `batch`, which stays where it is until `finish`.
  void take(const Batch& batch) {
    for (const Batch::Item& item : batch.items) {
      Item taken{std::string_view(batch.names).substr(item.start, item.length), count_++,
                 item.folder};
      if (end_ <= start_) continue;
      if (end_ <= directSelectionLimit) {
        select(taken);
      } else {
        std::size_t at = keys_.size();
        text::appendLocalizedSortKey(keys_, taken.name);
        spans_.emplace_back(at, keys_.size() - at);
        all_.push_back(taken);
      }
    }
  }

  /// The count of items taken.
  std::size_t count() const { return count_; }

  /// The items at positions [start, end) of the order, clamped to the count, in that order.
  std::vector<Item> finish() {
    std::size_t end = std::min(end_, count_);
    if (start_ >= end) return {};
    if (end_ <= directSelectionLimit) {
      // The heap holds the first `end` items of the order.
      std::sort_heap(heap_.begin(), heap_.end(), directlyBefore);
      return std::vector<Item>(heap_.begin() + static_cast<std::ptrdiff_t>(start_), heap_.end());
    }
    std::vector<std::size_t> order(all_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto key = [&](std::size_t i) {
      return std::string_view(keys_).substr(spans_[i].first, spans_[i].second);
    };
    auto before = [&](std::size_t a, std::size_t b) {
      if (all_[a].folder != all_[b].folder) return all_[a].folder;
      int compared = key(a).compare(key(b));
      return compared != 0 ? compared < 0 : a < b;
    };
    auto first = order.begin() + static_cast<std::ptrdiff_t>(start_);
    if (start_ > 0) std::nth_element(order.begin(), first, order.end(), before);
    std::partial_sort(first, order.begin() + static_cast<std::ptrdiff_t>(end), order.end(), before);
    std::vector<Item> window;
    window.reserve(end - start_);
    for (auto i = first; i != order.begin() + static_cast<std::ptrdiff_t>(end); ++i) {
      window.push_back(all_[*i]);
    }
    return window;
  }

 private:
  static bool directlyBefore(const Item& a, const Item& b) {
    if (a.folder != b.folder) return a.folder;
    int compared = text::compareLocalized(a.name, b.name);
    return compared != 0 ? compared < 0 : a.index < b.index;
  }

  // A heap of at most `end` items whose top is the last of them in the order: an item before
  // the top takes its place. Most items of a large folder are compared with the top only.
  void select(const Item& item) {
    if (heap_.size() < end_) {
      heap_.push_back(item);
      std::push_heap(heap_.begin(), heap_.end(), directlyBefore);
    } else if (directlyBefore(item, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), directlyBefore);
      heap_.back() = item;
      std::push_heap(heap_.begin(), heap_.end(), directlyBefore);
    }
  }

  std::size_t start_;
  std::size_t end_;
  std::size_t count_ = 0;
  std::vector<Item> heap_;
  std::vector<Item> all_;
  std::string keys_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

/// Reads the whole folder into `batches` and hands each batch to `window` as soon as it is read.
/// A folder of more than one batch is read on a thread of its own while the calling thread
/// orders: the listing is mostly the kernel's time, so the ordering costs next to nothing more.
/// Throws the POSIX error of the listing, after both sides have stopped.
void listFolder(const std::filesystem::path& folder, std::deque<Batch>& batches,
                OrderedWindow& window) {
  FolderStream stream(folder);
  Batch& first = batches.emplace_back();
  if (!stream.read(first)) {
    window.take(first);
    return;
  }

  std::mutex mutex;
  std::condition_variable published;
  std::size_t ready = 1;  // batches that the reader has finished
  bool ended = false;
  std::exception_ptr failure;
  {
    std::jthread reader([&](std::stop_token stop) {
      try {
        bool more = true;
        while (more && !stop.stop_requested()) {
          Batch next;
          more = stream.read(next);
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
      for (const Batch* batch : fresh) window.take(*batch);
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

EntryPage SnapshotReader::liveFile(const MountedVolume& volume, std::string_view path) {
  std::filesystem::path url = volume.resolve(path);
  FileInfo info(url);
  if (!info.isRegularFile()) throw BrisekError::invalidPath();
  std::string name = url.filename().string();
  KindMemo memo;
  EntryPage page;
  page.rows.push_back(liveRow(std::string(path), name, kind(name, info, memo), info));
  page.total = 1;
  page.nextOffset = 1;
  return page;
}

EntryPage SnapshotReader::livePage(const MountedVolume& volume, std::string_view path,
                                   std::int64_t offset, std::int64_t limit) {
  std::filesystem::path folder = volume.resolve(path);
  // The window is set before the count is known; a negative offset or limit counts as none.
  auto start = static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0));
  auto length = static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0));
  std::deque<Batch> batches;
  OrderedWindow window(start, start + length);
  listFolder(folder, batches, window);

  auto total = static_cast<std::int64_t>(window.count());
  std::int64_t first = std::min(std::max<std::int64_t>(offset, 0), total);
  EntryPage page;
  page.total = total;
  page.nextOffset = first + std::min(std::max<std::int64_t>(limit, 0), total - first);
  KindMemo memo;
  std::string base = folder.native();
  if (base.empty() || base.back() != '/') base.push_back('/');
  for (const OrderedWindow::Item& item : window.finish()) {
    std::string name(item.name);
    FileInfo info(std::filesystem::path(base + name));
    if (info.device() != volume.device) continue;
    if (info.isDirectory() && MountedVolume::fileSystemIDAt(base + name) != volume.fileSystemID) {
      continue;
    }
    // A name that is not valid UTF-8 cannot be sent to the page; like an item of another
    // volume it is counted but gets no row.
    if (!text::isValidUtf8(name)) continue;
    std::string rowPath = path.empty() ? name : std::string(path) + "/" + name;
    page.rows.push_back(liveRow(std::move(rowPath), name, kind(name, info, memo), info));
  }
  return page;
}

}  // namespace brisek
