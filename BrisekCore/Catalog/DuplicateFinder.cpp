#include "BrisekCore/Catalog/DuplicateFinder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <semaphore>
#include <span>
#include <thread>

#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/ParallelRanges.h"
#include "BrisekCore/Support/Posix.h"
#include "BrisekCore/Support/Processor.h"
#include "BrisekCore/Support/Sha256Lanes.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/FileInfo.h"
#include "BrisekCore/Volumes/RelativePath.h"

namespace brisek {

namespace {

using FileCatalog::Index;
using FileCatalog::Location;
using FileCatalog::Source;
using Position = Index::Position;
using Progress = DuplicateFinder::Progress;
using Phase = Progress::Phase;
using Digest = DuplicateFinder::Digest;
using Item = DuplicateFinder::Item;

constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t chunkSize = 1 << 20;
/// The most one read asks for: a chunk is read in pieces of this size.
constexpr std::size_t pieceSize = 128 << 10;

std::int64_t addHeld(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > largest - b) return largest;
  return a + b;
}

std::int64_t multiplyHeld(std::int64_t size, std::int64_t count) {
  if (size == 0 || count == 0) return 0;
  if (size > largest / count) return largest;
  return size * count;
}

bool isCandidateKind(EntryKind kind) { return canImportFile(kind); }

/// SHA-256 of OpenSSL, fetched from its provider once: an implicit fetch at every start of a
/// hash takes a lock of the provider's method store.
const EVP_MD* sha256Method() {
  static EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

/// SHA-256 through OpenSSL's EVP interface (its SHA-NI code where the processor has it). One
/// value serves many hashes: `finish` leaves it ready for the next.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(context_, sha256Method(), nullptr) != 1) {
      EVP_MD_CTX_free(context_);
      throw std::bad_alloc();
    }
  }
  ~Sha256() { EVP_MD_CTX_free(context_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size) {
    if (size > 0) EVP_DigestUpdate(context_, data, size);
  }
  void update(std::string_view text) { update(text.data(), text.size()); }
  Digest finish() {
    Digest digest{};
    unsigned length = 0;
    EVP_DigestFinal_ex(context_, digest.data(), &length);
    if (EVP_DigestInit_ex(context_, nullptr, nullptr) != 1) throw std::bad_alloc();
    return digest;
  }
  /// Starts over, dropping what was fed since the last `finish`.
  void restart() {
    if (EVP_DigestInit_ex(context_, nullptr, nullptr) != 1) throw std::bad_alloc();
  }

 private:
  EVP_MD_CTX* context_;
};

/// The calling thread's hash, for one hash at a time.
Sha256& threadHash() {
  thread_local Sha256 hash;
  return hash;
}

/// Sorts (key, index) pairs ascending: one pass by the key's top byte, then each bucket on its
/// own thread.
void sortPairs(std::vector<std::pair<std::uint64_t, std::uint32_t>>& pairs) {
  if (pairs.size() < 100'000) {
    std::sort(pairs.begin(), pairs.end());
    return;
  }
  std::vector<std::size_t> starts(257, 0);
  for (const auto& pair : pairs) ++starts[(pair.first >> 56) + 1];
  for (std::size_t i = 1; i <= 256; ++i) starts[i] += starts[i - 1];
  std::vector<std::pair<std::uint64_t, std::uint32_t>> bucketed(pairs.size());
  {
    std::vector<std::size_t> fill(starts.begin(), starts.end() - 1);
    for (const auto& pair : pairs) bucketed[fill[pair.first >> 56]++] = pair;
  }
  parallelRanges(256, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      std::sort(bucketed.begin() + starts[b], bucketed.begin() + starts[b + 1]);
    }
  });
  pairs = std::move(bucketed);
}

/// Writes the lower-cased form of `name` to `out` where that needs no Unicode library: every
/// character ASCII, from Latin-1 (U+0080 to U+00FF) or basic Cyrillic (U+0400 to U+045F). Such a
/// name has no combining marks and is composed already, and so is its lower-cased form, which
/// these one-to-one mappings give exactly as the default case mapping does. False for any other
/// name, or one longer than `capacity`.
bool lowerSimpleName(std::string_view name, char* out, std::size_t capacity) {
  if (name.size() > capacity) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(name.data());
  std::size_t n = name.size();
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = in[i];
    if (c < 0x80) {
      out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      continue;
    }
    if (i + 1 >= n || (in[i + 1] & 0xC0) != 0x80) return false;
    unsigned char b = in[i + 1];
    unsigned char lead = c;
    if (c == 0xC2) {
      // U+0080 to U+00BF: no letters with case.
    } else if (c == 0xC3) {
      if (b <= 0x9E && b != 0x97) b = static_cast<unsigned char>(b + 0x20);  // À to Þ, not ×
    } else if (c == 0xD0) {
      if (b <= 0x8F) {  // Ѐ to Џ
        lead = 0xD1;
        b = static_cast<unsigned char>(b + 0x10);
      } else if (b <= 0x9F) {  // А to П
        b = static_cast<unsigned char>(b + 0x20);
      } else if (b <= 0xAF) {  // Р to Я
        lead = 0xD1;
        b = static_cast<unsigned char>(b - 0x20);
      }
    } else if (c == 0xD1) {
      if (b > 0x9F) return false;  // beyond џ: letters with other mappings
    } else {
      return false;
    }
    out[i] = static_cast<char>(lead);
    out[i + 1] = static_cast<char>(b);
    ++i;
  }
  return true;
}

/// True for a text whose every character is ASCII, from Latin-1 (U+0080 to U+00FF) or basic
/// Cyrillic (U+0400 to U+045F): such a text has no combining marks and is composed already.
bool isSimpleComposed(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = in[i];
    if (c < 0x80) continue;
    if (i + 1 >= n || (in[i + 1] & 0xC0) != 0x80) return false;
    unsigned char b = in[i + 1];
    if (!(c == 0xC2 || c == 0xC3 || c == 0xD0 || (c == 0xD1 && b <= 0x9F))) return false;
    ++i;
  }
  return true;
}

/// A stable sort that allocates nothing for the few children most folders have.
template <class T, class Less>
void stableSortSmall(std::vector<T>& items, Less&& less) {
  if (items.size() > 32) {
    std::stable_sort(items.begin(), items.end(), less);
    return;
  }
  for (std::size_t i = 1; i < items.size(); ++i) {
    for (std::size_t j = i; j > 0 && less(items[j], items[j - 1]); --j) std::swap(items[j], items[j - 1]);
  }
}

/// The name-mode key of a file name: its composed form, lower-cased without a locale, composed
/// again so that canonically equivalent keys are equal bytes.
std::string nameKey(std::string_view name) {
  char lowered[256];
  if (lowerSimpleName(name, lowered, sizeof lowered)) return std::string(lowered, name.size());
  std::string key = text::lowercased(text::nfc(name));
  if (!text::isNfc(key)) key = text::nfc(key);
  return key;
}

/// A hash of the name-mode key of a file: equal keys give equal hashes. A name that needs no
/// Unicode library is lower-cased on the stack, without making the key.
std::uint32_t nameKeyHash(std::string_view name, std::int64_t bytes) {
  std::uint64_t hash;
  char lowered[256];
  if (lowerSimpleName(name, lowered, sizeof lowered)) {
    hash = std::hash<std::string_view>{}(std::string_view(lowered, name.size()));
  } else {
    hash = std::hash<std::string>{}(nameKey(name));
  }
  hash ^= static_cast<std::uint64_t>(bytes) * 0x9E3779B97F4A7C15ull;
  hash = (hash ^ (hash >> 29)) * 0xBF58476D1CE4E5B9ull;
  hash ^= hash >> 32;
  return static_cast<std::uint32_t>(hash);
}

std::string_view parentOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

struct Candidate {
  std::uint32_t source;
  Position row;
};

/// The rows of all sources numbered in catalogue order: source by source, rows in order.
class Candidates {
 public:
  explicit Candidates(const std::vector<Source>& sources) {
    std::size_t total = 0;
    for (const auto& source : sources) {
      starts_.push_back(total);
      total += source.index.size();
    }
    if (total > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many rows");
    total_ = total;
  }
  std::size_t rowCount() const { return total_; }
  Candidate operator[](std::uint32_t number) const {
    auto it = std::upper_bound(starts_.begin(), starts_.end(), number);
    auto source = static_cast<std::uint32_t>(it - starts_.begin() - 1);
    return Candidate{source, static_cast<Position>(number - starts_[source])};
  }

 private:
  std::vector<std::size_t> starts_;
  std::size_t total_ = 0;
};

Item itemOf(const Source& source, Position row) {
  const Index& index = source.index;
  return Item{source.id, index.path(row), std::string(index.name(row)), index.modified(row),
              index.bytes(row), index.kind(row)};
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

/// Opens `relative` under the volume's root without following any link and without leaving the
/// root's file system; falls back to open(2) of the resolved path with O_NOFOLLOW where the
/// kernel has no openat2.
UniqueFd openWithoutLinks(const MountedVolume& volume, std::string_view relative,
                          const std::filesystem::path& resolved) {
  constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd root(::open(volume.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() >= 0) {
    open_how how{};
    how.flags = flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
    std::string path(relative);
    long fd = ::syscall(SYS_openat2, root.get(), path.c_str(), &how, sizeof how);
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

}  // namespace

// ---- Records ------------------------------------------------------------------------------------

DuplicateFinder::Group::Group(Kind kind, std::vector<Item> items, std::int64_t fileCount)
    : kind_(kind), items_(std::move(items)), fileCount_(fileCount), category_(Category::file) {
  if (items_.empty()) return;
  EntryKind first = items_.front().kind;
  bool mixed = std::any_of(items_.begin(), items_.end(),
                           [&](const Item& item) { return item.kind != first; });
  if (mixed) {
    category_ = Category::mixed;
    return;
  }
  switch (first) {
    case EntryKind::folder: category_ = Category::folder; break;
    case EntryKind::video: category_ = Category::video; break;
    case EntryKind::audio: category_ = Category::audio; break;
    case EntryKind::image: category_ = Category::image; break;
    default: category_ = Category::file; break;
  }
}

// ---- Orders -------------------------------------------------------------------------------------

int DuplicateFinder::compareLocations(const Item& a, const Item& b) {
  if (a.diskID != b.diskID) return a.diskID < b.diskID ? -1 : 1;
  return text::comparePlain(a.path, b.path);
}

bool DuplicateFinder::groupPrecedes(const Group& a, const Group& b, const std::stop_token& stop) {
  checkCancellation(stop);
  if (a.bytes() != b.bytes()) return a.bytes() > b.bytes();
  int byName = text::compareLocalized(a.items().front().name, b.items().front().name);
  if (byName != 0) return byName < 0;
  return compareLocations(a.items().front(), b.items().front()) < 0;
}

void DuplicateFinder::indexByCategory(const std::vector<Group>& groups, Report& report) {
  report.groupsByType.clear();
  report.groupedOrder.clear();
  for (std::size_t i = 0; i < groups.size(); ++i) {
    report.groupsByType[groups[i].category()].push_back(i);
  }
  for (Group::Category category : Group::allCases) {
    auto it = report.groupsByType.find(category);
    if (it == report.groupsByType.end()) continue;
    report.groupedOrder.insert(report.groupedOrder.end(), it->second.begin(), it->second.end());
  }
}

// ---- Aliases ------------------------------------------------------------------------------------

Location DuplicateFinder::canonical(const Item& item, const Aliases& aliases) {
  Location location{item.diskID, item.path};
  if (aliases.empty()) return location;
  // Each alias leads into a representative folder that no alias covers, so the chain is short;
  // the bound only guards against a map that breaks that rule.
  for (std::size_t step = 0; step < 4096; ++step) {
    std::string_view tried = location.path;
    bool found = false;
    while (!tried.empty()) {
      auto it = aliases.find(Location{location.diskID, std::string(tried)});
      if (it != aliases.end()) {
        std::string rest = location.path.substr(tried.size());
        location = Location{it->second.diskID, it->second.path + rest};
        found = true;
        break;
      }
      tried = parentOf(tried);
    }
    if (!found) break;
  }
  return location;
}

std::vector<Item> DuplicateFinder::distinct(std::vector<Item> items, const Aliases& aliases) {
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return compareLocations(a, b) < 0; });
  std::vector<Item> kept;
  std::unordered_set<Location> seen;
  for (auto& item : items) {
    if (seen.insert(canonical(item, aliases)).second) kept.push_back(std::move(item));
  }
  return kept;
}

bool DuplicateFinder::isWithinFolderMatch(const Item& item, const Aliases& aliases,
                                          const std::unordered_set<Location>& retained) {
  if (retained.empty()) return false;
  Location location = canonical(item, aliases);
  std::string_view path = parentOf(location.path);
  while (!path.empty()) {
    if (retained.contains(Location{location.diskID, std::string(path)})) return true;
    path = parentOf(path);
  }
  return false;
}

// ---- Content check ------------------------------------------------------------------------------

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

}  // namespace

namespace {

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

/// Reads the open file `fd` whose first record gave `size` and hashes it: report(0) first, then
/// report(bytes read so far) after each chunk of at most 1 MiB, the cancellation checked before
/// each chunk. A file that ends early gives `BrisekError::invalidPath()`.
template <class Report>
Digest hashContent(int fd, std::int64_t size, Report&& report, const std::stop_token& stop) {
  // Read-ahead advice pays only for files of several chunks; small files skip the call.
  if (size > chunkSize) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256& hash = threadHash();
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

}  // namespace

DuplicateFinder::Digest DuplicateFinder::digest(const Item& item, const MountedVolume& volume,
                                                const std::function<void(std::int64_t)>& report,
                                                std::stop_token stop) {
  std::filesystem::path resolved = inResolveSlot([&] { return volume.resolve(item.path); });
  UniqueFd fd = openWithoutLinks(volume, item.path, resolved);
  FileInfo first = FileInfo::ofDescriptor(fd.get());
  if (!first.isRegularFile() || first.size() != item.bytes || !volume.contains(resolved, first) ||
      first.inode() == 0 || first.changeTime().tv_sec < 1) {
    throw BrisekError::invalidPath();
  }
  Digest digest = hashContent(fd.get(), first.size(), report, stop);
  checkLaterRecord(first, FileInfo::ofDescriptor(fd.get()));
  checkLaterRecord(first, inResolveSlot([&] { return FileInfo(volume.resolve(item.path)); }));
  return digest;
}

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
  if (plain_) {
    Item item;
    item.path = path;
    item.bytes = bytes;
    return DuplicateFinder::digest(item, *volume_, report, stop);
  }
  FileInfo first;
  UniqueFd fd = openChecked(path, bytes, first);
  Digest digest = hashContent(fd.get(), first.size(), report, stop);
  checkUnchanged(fd.get(), path, first);
  return digest;
}

UniqueFd DuplicateFinder::VolumeReader::openChecked(const std::string& path, std::int64_t bytes,
                                                    FileInfo& first) const {
  if (!RelativePath::isValid(path)) throw BrisekError::invalidPath();
  if (failure_) std::rethrow_exception(failure_);
  UniqueFd fd = openBeneathOrThrow(root_.get(), path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  first = FileInfo::ofDescriptor(fd.get());
  checkFirstRecord(first, bytes, volume_->device);
  return fd;
}

void DuplicateFinder::VolumeReader::checkUnchanged(int fd, const std::string& path,
                                                   const FileInfo& first) const {
  checkLaterRecord(first, FileInfo::ofDescriptor(fd));
  // The third record by the whole path again, beneath the root: the name must still lead there.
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
    if (!together || task.reader->plain_ || count == lanes.size()) {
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
      if (lane.first.size() > chunkSize) ::posix_fadvise(lane.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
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

// ---- Folders ------------------------------------------------------------------------------------

bool DuplicateFinder::directoryMatches(const std::string& path,
                                       const std::vector<std::string_view>& childNames,
                                       const MountedVolume& volume) {
  try {
    std::filesystem::path resolved = volume.resolve(path);
    FileInfo first(resolved);
    if (!first.isDirectory()) return false;
    std::vector<std::string> listed;
    {
      DIR* dir = ::opendir(resolved.c_str());
      if (dir == nullptr) return false;
      std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
      errno = 0;
      while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") listed.emplace_back(name);
        errno = 0;
      }
      if (errno != 0) return false;
    }
    FileInfo second(resolved);
    auto seconds = [](const timespec& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1'000'000'000.0;
    };
    if (!second.isDirectory() || second.inode() != first.inode() ||
        second.device() != first.device() ||
        seconds(second.modificationTime()) != seconds(first.modificationTime())) {
      return false;
    }
    if (listed.size() != childNames.size()) return false;
    std::unordered_set<std::string> expected;
    for (auto name : childNames) expected.insert(text::nfc(name));
    std::unordered_set<std::string> found;
    for (const auto& name : listed) found.insert(text::nfc(name));
    return found == expected;
  } catch (...) {
    return false;
  }
}

namespace {

/// One folder row of a source while folders are proven. Filled in place by the thread that
/// takes the folder: the array is made without touching its memory.
struct FolderState {
  Position row;
  std::uint32_t depth;
  /// The row that the folder's path names in the index: the folder itself unless a later row
  /// has the same path.
  Position canonical;
  /// The folder whose proof a parent reads under this path: itself, unless rows share the path.
  std::uint32_t lookup;
  bool proven;
  /// The folder's own proof when `proven`.
  DuplicateFinder::Digest fingerprint;
  std::int64_t files;
  std::int64_t nodes;
  std::int64_t bytes;
};

/// Scratch space of one thread proving folders.
struct ProofScratch {
  std::string path;
  std::vector<Position> children;
  std::vector<std::pair<std::string_view, Position>> named;
  std::vector<std::string> composedNames;
  std::string childPath;
  std::string proofBytes;
  std::vector<std::string_view> names;
};

}  // namespace

std::vector<DuplicateFinder::FolderMatch> DuplicateFinder::matchingFolders(
    Mode mode, const std::vector<Source>& sources, const Volumes& volumes,
    const Fingerprints& fingerprints, const ProgressCallback& progress,
    const std::stop_token& stop) {
  // The folder rows of each source, in row order.
  std::vector<std::vector<std::vector<Position>>> folderRows(sources.size());
  std::int64_t folderTotal = 0;
  for (std::size_t s = 0; s < sources.size(); ++s) {
    const Index& index = sources[s].index;
    folderRows[s].resize(parallelParts(index.size(), 65536));
    parallelRanges(index.size(), 65536, [&](std::size_t part, std::size_t begin, std::size_t end) {
      for (std::size_t p = begin; p < end; ++p) {
        if (index.kind(static_cast<Position>(p)) == EntryKind::folder) {
          folderRows[s][part].push_back(static_cast<Position>(p));
        }
      }
    });
    for (const auto& part : folderRows[s]) folderTotal += static_cast<std::int64_t>(part.size());
  }
  progress(Progress(Phase::folders, 0, folderTotal, std::nullopt, std::nullopt, std::nullopt));
  std::int64_t seen = 0;
  // The reports of the folders seen, every 32 and at the last; folders are proven a level at a
  // time, so the reports of a level follow it.
  auto advance = [&](std::int64_t count) {
    std::int64_t from = seen;
    seen += count;
    for (std::int64_t k = (from / 32 + 1) * 32; k <= seen; k += 32) {
      progress(Progress(Phase::folders, k, folderTotal, std::nullopt, std::nullopt, std::nullopt));
    }
    if (seen == folderTotal && folderTotal % 32 != 0 && from < seen) {
      progress(Progress(Phase::folders, seen, folderTotal, std::nullopt, std::nullopt,
                        std::nullopt));
    }
  };

  // Proven folders that may be items of a match: (source, position in that source's folders).
  struct Met {
    std::uint32_t source;
    std::uint32_t folder;
  };
  std::vector<std::unique_ptr<FolderState[]>> allFolders(sources.size());
  std::vector<std::size_t> folderCounts(sources.size(), 0);
  std::vector<Met> met;

  for (std::uint32_t s = 0; s < sources.size(); ++s) {
    const Source& source = sources[s];
    const Index& index = source.index;
    std::size_t count = 0;
    for (const auto& part : folderRows[s]) count += part.size();
    if (count == 0) continue;
    allFolders[s] = std::make_unique_for_overwrite<FolderState[]>(count);
    folderCounts[s] = count;
    std::span<FolderState> folders(allFolders[s].get(), count);
    std::vector<std::size_t> partStarts;
    for (std::size_t start = 0; const auto& part : folderRows[s]) {
      partStarts.push_back(start);
      start += part.size();
    }
    parallelRanges(folderRows[s].size(), 1, [&](std::size_t begin, std::size_t end) {
      std::string path;
      for (std::size_t part = begin; part < end; ++part) {
        std::size_t f = partStarts[part];
        for (Position row : folderRows[s][part]) {
          FolderState& folder = folders[f];
          path.clear();
          index.appendPath(row, path);
          auto canonical = index.position(path);
          folder.row = row;
          folder.depth = static_cast<std::uint32_t>(std::count(path.begin(), path.end(), '/'));
          folder.canonical = canonical ? *canonical : row;
          folder.lookup = static_cast<std::uint32_t>(f);
          folder.proven = false;
          ++f;
        }
      }
    });
    folderRows[s].clear();
    std::uint32_t maxDepth = 0;
    for (const auto& folder : folders) maxDepth = std::max(maxDepth, folder.depth);
    // Folders by depth, deepest level first: a folder's sub-folders lie one level below it.
    std::vector<std::uint32_t> levelStarts(maxDepth + 2, 0);
    for (const auto& folder : folders) ++levelStarts[folder.depth + 1];
    for (std::size_t d = 1; d < levelStarts.size(); ++d) levelStarts[d] += levelStarts[d - 1];
    std::vector<std::uint32_t> byDepth(folders.size());
    {
      std::vector<std::uint32_t> fill(levelStarts.begin(), levelStarts.end() - 1);
      for (std::uint32_t f = 0; f < folders.size(); ++f) byDepth[fill[folders[f].depth]++] = f;
    }
    const MountedVolume* volume = nullptr;
    if (auto it = volumes.find(source.id); it != volumes.end()) volume = &it->second;

    // The folder whose row is `row`, among the folder rows (ascending by row).
    auto folderOfRow = [&](Position row) -> const FolderState* {
      auto it = std::lower_bound(folders.begin(), folders.end(), row,
                                 [](const FolderState& f, Position r) { return f.row < r; });
      return it != folders.end() && it->row == row ? &*it : nullptr;
    };

    auto prove = [&](FolderState& folder, ProofScratch& scratch) {
      checkCancellation(stop);
      if (index.skipped(folder.row) != 0) return;
      auto& children = scratch.children;
      children.clear();
      {
        for (Position child : index.childrenOf(folder.canonical)) {
          if (mode == Mode::name && index.kind(child) != EntryKind::folder) {
            std::string_view name = index.name(child);
            if (name == ".DS_Store" || name.starts_with("._")) continue;
          }
          children.push_back(child);
        }
      }
      // Plain order of the names: their composed forms, made once per child.
      auto& named = scratch.named;
      auto& composedNames = scratch.composedNames;
      named.clear();
      composedNames.clear();
      composedNames.reserve(children.size());
      for (Position child : children) {
        std::string_view name = index.name(child);
        if (!isSimpleComposed(name) && !text::isNfc(name)) {
          composedNames.push_back(text::nfc(name));
          name = composedNames.back();
        }
        named.emplace_back(name, child);
      }
      stableSortSmall(named, [&](const auto& a, const auto& b) {
        checkCancellation(stop);
        return a.first.compare(b.first) < 0;
      });
      // The bytes of the proof, hashed in one go once the folder is proven.
      auto& proofBytes = scratch.proofBytes;
      proofBytes.clear();
      std::int64_t files = 0, nodes = 1, bytes = 0;
      for (const auto& [composedName, child] : named) {
        checkCancellation(stop);
        proofBytes.append(composedName);
        EntryKind kind = index.kind(child);
        proofBytes.push_back('\0');
        if (kind == EntryKind::folder) {
          proofBytes.push_back('\1');
          const FolderState* sub = folderOfRow(child);
          if (sub == nullptr) return;
          const FolderState& proof = folders[sub->lookup];
          if (!proof.proven) return;
          proofBytes.append(reinterpret_cast<const char*>(proof.fingerprint.data()),
                            proof.fingerprint.size());
          files += proof.files;
          nodes += proof.nodes;
          bytes = addHeld(bytes, proof.bytes);
        } else if (isCandidateKind(kind)) {
          proofBytes.push_back('\2');
          std::int64_t size = index.bytes(child);
          if (size < 0 || index.skipped(child) != 0) return;
          if (mode == Mode::name) {
            for (int i = 0; i < 8; ++i) {
              proofBytes.push_back(static_cast<char>(static_cast<std::uint64_t>(size) >> (56 - 8 * i)));
            }
          } else {
            scratch.childPath.clear();
            index.appendPath(child, scratch.childPath);
            auto it = fingerprints.find(Location{source.id, scratch.childPath});
            if (it == fingerprints.end()) return;
            proofBytes.append(reinterpret_cast<const char*>(it->second.data()), it->second.size());
          }
          files += 1;
          nodes += 1;
          bytes = addHeld(bytes, size);
        } else {
          return;  // a link or another kind of item
        }
      }
      if (mode == Mode::content) {
        auto& names = scratch.names;
        names.clear();
        for (Position child : children) names.push_back(index.name(child));
        if (volume == nullptr) return;
        scratch.path.clear();
        index.appendPath(folder.row, scratch.path);
        if (!directoryMatches(scratch.path, names, *volume)) return;
      }
      Sha256& hash = threadHash();
      hash.restart();
      hash.update(proofBytes);
      folder.fingerprint = hash.finish();
      folder.files = files;
      folder.nodes = nodes;
      folder.bytes = bytes;
      folder.proven = true;
    };

    for (std::uint32_t level = maxDepth + 1; level-- > 0;) {
      std::span<const std::uint32_t> members(byDepth.data() + levelStarts[level],
                                             levelStarts[level + 1] - levelStarts[level]);
      checkCancellation(stop);
      parallelRanges(members.size(), 256, [&](std::size_t begin, std::size_t end) {
        ProofScratch scratch;
        for (std::size_t m = begin; m < end; ++m) prove(folders[members[m]], scratch);
      });
      // Rows that share a path: a parent reads the proof of the last of them that was proven.
      std::unordered_map<Position, std::vector<std::uint32_t>> byPath;
      for (std::uint32_t f : members) {
        if (folders[f].canonical != folders[f].row) byPath[folders[f].canonical].clear();
      }
      if (!byPath.empty()) {
        for (std::uint32_t f : members) {
          if (auto it = byPath.find(folders[f].canonical); it != byPath.end()) it->second.push_back(f);
        }
        for (auto& [canonical, rows] : byPath) {
          std::sort(rows.begin(), rows.end());
          std::uint32_t winner = rows.back();
          for (std::uint32_t f : rows) {
            if (folders[f].proven) winner = f;
          }
          for (std::uint32_t f : rows) folders[f].lookup = winner;
        }
      }
      advance(static_cast<std::int64_t>(members.size()));
    }
    for (std::uint32_t f = 0; f < count; ++f) {
      if (folders[f].proven && folders[f].files >= 1 && !index.hidden(folders[f].row)) {
        met.push_back(Met{s, f});
      }
    }
  }

  // Folders with the same fingerprint, in the order a walk of each source's folders deepest
  // first (paths descending in plain order) meets them.
  auto state = [&](const Met& m) -> const FolderState& { return allFolders[m.source][m.folder]; };
  auto pathOf = [&](const Met& m) { return sources[m.source].index.path(state(m).row); };
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(met.size());
  for (std::uint32_t i = 0; i < met.size(); ++i) {
    std::uint64_t key;
    std::memcpy(&key, state(met[i]).fingerprint.data(), sizeof key);
    keyed[i] = {key, i};
  }
  sortPairs(keyed);
  checkCancellation(stop);
  std::vector<FolderMatch> result;
  std::vector<std::uint32_t> run;
  auto composedPath = [](std::string path) {
    return isSimpleComposed(path) || text::isNfc(path) ? path : text::nfc(path);
  };
  auto emit = [&](std::vector<std::uint32_t>& members) {
    if (members.size() < 2) return;
    std::vector<std::pair<std::string, std::uint32_t>> ordered;
    for (std::uint32_t i : members) ordered.emplace_back(composedPath(pathOf(met[i])), i);
    std::stable_sort(ordered.begin(), ordered.end(), [&](const auto& a, const auto& b) {
      const Met& x = met[a.second];
      const Met& y = met[b.second];
      if (x.source != y.source) return x.source < y.source;
      int order = a.first.compare(b.first);
      if (order != 0) return order > 0;
      return x.folder < y.folder;
    });
    FolderMatch match;
    const FolderState& first = state(met[ordered.front().second]);
    match.proof = FolderProof{first.fingerprint, first.files, first.nodes, first.bytes};
    for (const auto& [composed, i] : ordered) {
      const FolderState& folder = state(met[i]);
      const Index& index = sources[met[i].source].index;
      match.items.push_back(Item{sources[met[i].source].id, pathOf(met[i]),
                                 std::string(index.name(folder.row)), index.modified(folder.row),
                                 folder.bytes, EntryKind::folder});
    }
    result.push_back(std::move(match));
  };
  for (std::size_t i = 0; i < keyed.size();) {
    std::size_t j = i + 1;
    while (j < keyed.size() && keyed[j].first == keyed[i].first) ++j;
    if (j - i >= 2) {
      // Equal leading bytes: split the run by the whole fingerprint.
      run.clear();
      for (std::size_t k = i; k < j; ++k) run.push_back(keyed[k].second);
      std::stable_sort(run.begin(), run.end(), [&](std::uint32_t a, std::uint32_t b) {
        return state(met[a]).fingerprint < state(met[b]).fingerprint;
      });
      for (std::size_t a = 0; a < run.size();) {
        std::size_t b = a + 1;
        while (b < run.size() && state(met[run[b]]).fingerprint == state(met[run[a]]).fingerprint) ++b;
        std::vector<std::uint32_t> members(run.begin() + static_cast<std::ptrdiff_t>(a),
                                           run.begin() + static_cast<std::ptrdiff_t>(b));
        emit(members);
        a = b;
      }
    }
    i = j;
  }

  std::stable_sort(result.begin(), result.end(), [&](const FolderMatch& a, const FolderMatch& b) {
    checkCancellation(stop);
    if (a.proof.nodes != b.proof.nodes) return a.proof.nodes > b.proof.nodes;
    if (a.proof.bytes != b.proof.bytes) return a.proof.bytes > b.proof.bytes;
    return compareLocations(a.items.front(), b.items.front()) < 0;
  });
  return result;
}

// ---- The search ---------------------------------------------------------------------------------

namespace {

/// Threads for reading: one per processor that this process may run on (at most 16).
unsigned readerCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return std::min<unsigned>(static_cast<unsigned>(CPU_COUNT(&set)), workerCount());
  }
  return workerCount();
}

/// Digests the candidates of content mode on worker threads, at most `ringSize` candidates
/// ahead of the caller, and hands each one's byte reports and outcome back in candidate order.
/// Each candidate in flight has a slot of a fixed ring; nothing is allocated per file. A
/// candidate's byte reports are 0, then each whole chunk, then its size, except where a file
/// ends early: those few reports are kept aside.
class ContentReader {
 public:
  struct Input {
    const Index* index = nullptr;
    Position row = 0;
    std::int64_t bytes = 0;
    /// Null when the candidate's disk is not connected: it is not read.
    const DuplicateFinder::VolumeReader* volume = nullptr;
  };
  enum Outcome : std::uint32_t { pending = 0, digested = 1, failed = 2, cancelled = 3 };

  /// Reads the candidates 0 ..< `count`, described by `input(i)`.
  ContentReader(std::size_t count, std::function<Input(std::size_t)> input, std::stop_token stop)
      : count_(count), input_(std::move(input)), stopLink_(stop, [this] { stop_.request_stop(); }) {
    std::size_t threads = std::min<std::size_t>(readerCount(), count);
    threads_ = std::max<std::size_t>(threads, 1);
    // Bytes from each candidate to the end, for the share of one batch.
    bytesFrom_.assign(count + 1, 0);
    for (std::size_t i = count; i-- > 0;) {
      auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(input_(i).bytes, 0));
      bytesFrom_[i] = bytesFrom_[i + 1] > std::numeric_limits<std::uint64_t>::max() - bytes
                          ? std::numeric_limits<std::uint64_t>::max()
                          : bytesFrom_[i + 1] + bytes;
    }
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~ContentReader() {
    stop_.request_stop();
    consumed_.store(std::numeric_limits<std::uint32_t>::max() / 2, std::memory_order_seq_cst);
    futexWake(consumed_, std::numeric_limits<int>::max());
    for (auto& worker : workers_) worker.join();
  }
  ContentReader(const ContentReader&) = delete;
  ContentReader& operator=(const ContentReader&) = delete;

  /// Waits for candidate `i` (taken in order, each once), passing each byte report to `deliver`
  /// as it is made; returns the outcome, with the digest in `digest`.
  template <class Deliver>
  Outcome take(std::size_t i, std::int64_t bytes, Digest& digest, Deliver&& deliver) {
    Slot& slot = ring_[i % ringSize];
    std::uint32_t delivered = 0;
    Outcome outcome;
    while (true) {
      std::uint32_t state = slot.state.load(std::memory_order_acquire);
      for (std::uint32_t made = state >> 2; delivered < made; ++delivered) {
        deliver(reportValue(slot, i, delivered, bytes));
      }
      outcome = static_cast<Outcome>(state & 3);
      if (outcome != pending) break;
      // Sleep until a worker changes the slot; it wakes the caller only when told it waits. A
      // candidate not begun yet is waited for through one some way ahead, until that one is
      // done: candidates finish in about the order they are taken, so one sleep covers many.
      std::size_t target = i;
      if (state >> 2 == 0) {
        for (std::size_t t = std::min(i + wakeAhead, count_ - 1); t > i; --t) {
          if (input_(t).volume != nullptr) {
            target = t;
            break;
          }
        }
      }
      Slot& watched = ring_[target % ringSize];
      std::uint32_t seen = target == i ? state : watched.state.load(std::memory_order_seq_cst);
      if (target != i && (seen & 3) != pending) continue;
      // A file of a few chunks is read in moments: its reports are passed on when it is done,
      // with one wake-up instead of one per chunk.
      bool wholeOnly = target != i || bytes <= quietSize;
      waitingFor_.store(wholeOnly ? target | doneOnly : i, std::memory_order_seq_cst);
      if (watched.state.load(std::memory_order_seq_cst) == seen &&
          slot.state.load(std::memory_order_seq_cst) == state) {
        futexWait(watched.state, seen);
      }
      waitingFor_.store(notWaiting, std::memory_order_relaxed);
    }
    digest = slot.digest;
    if (slot.irregular.load(std::memory_order_acquire)) {
      std::lock_guard lock(irregularMutex_);
      std::erase_if(irregular_, [&](const auto& entry) { return entry.first.first == i; });
      slot.irregular.store(false, std::memory_order_relaxed);
    }
    slot.state.store(0, std::memory_order_relaxed);
    advance(i);
    return outcome;
  }

  /// Marks candidate `i`, which is not read, as taken.
  void skip(std::size_t i) { advance(i); }

 private:
  static constexpr std::size_t ringSize = 1024;
  /// Workers waiting for room are woken once per this many candidates taken.
  static constexpr std::size_t wakeEvery = 64;
  /// How far ahead the caller looks for a candidate to sleep on.
  static constexpr std::size_t wakeAhead = 16;
  /// Files of at most this size wake the caller only when they are done.
  static constexpr std::int64_t quietSize = 4 * chunkSize;
  static constexpr std::uint64_t notWaiting = std::numeric_limits<std::uint64_t>::max();
  /// Marks a candidate in `waitingFor_` whose worker wakes the caller only when it is done.
  static constexpr std::uint64_t doneOnly = std::uint64_t{1} << 62;

  static void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
              nullptr, nullptr, 0);
  }
  static void futexWake(std::atomic<std::uint32_t>& word, int count) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count,
              nullptr, nullptr, 0);
  }

  void advance(std::size_t i) {
    consumed_.store(static_cast<std::uint32_t>(i + 1), std::memory_order_seq_cst);
    if ((i + 1) % wakeEvery == 0 && roomWaiters_.load(std::memory_order_seq_cst) > 0) {
      futexWake(consumed_, std::numeric_limits<int>::max());
    }
  }


  struct alignas(64) Slot {
    /// Reports made so far, shifted left by 2, and the outcome in the low 2 bits.
    std::atomic<std::uint32_t> state{0};
    /// Some report of this candidate is kept aside in `irregular_`.
    std::atomic<bool> irregular{false};
    Digest digest{};
  };

  /// Makes the slot's new state visible and wakes the caller if it sleeps on this candidate.
  void publish(Slot& slot, std::size_t i, std::uint32_t state) {
    slot.state.store(state, std::memory_order_seq_cst);
    std::uint64_t waiting = waitingFor_.load(std::memory_order_seq_cst);
    if (waiting == i || (waiting == (i | doneOnly) && (state & 3) != pending)) {
      futexWake(slot.state, 1);
    }
  }

  /// The `k`th byte report of a file of `bytes` as a whole read makes it.
  static std::int64_t regularReport(std::uint32_t k, std::int64_t bytes) {
    if (k == 0) return 0;
    if (static_cast<std::int64_t>(k) > bytes / chunkSize) return bytes;
    return static_cast<std::int64_t>(k) * chunkSize;
  }

  std::int64_t reportValue(Slot& slot, std::size_t i, std::uint32_t k, std::int64_t bytes) {
    if (slot.irregular.load(std::memory_order_acquire)) {
      std::lock_guard lock(irregularMutex_);
      if (auto it = irregular_.find({i, k}); it != irregular_.end()) return it->second;
    }
    return regularReport(k, bytes);
  }

  /// Candidates one worker takes at a time and reads side by side, their chunks hashed in one
  /// loop: as many as the processor hashes best at once (see `Sha256Lanes`).
  static constexpr std::size_t maxBatch = Sha256Lanes::maxLanes;
  const std::size_t batchSize = Sha256Lanes::preferredLanes();

  struct Reporter {
    ContentReader* reader;
    Slot* slot;
    std::size_t i;
    std::int64_t bytes;
    std::uint32_t made;
    void operator()(std::int64_t read) {
      if (read != regularReport(made, bytes)) {
        std::lock_guard lock(reader->irregularMutex_);
        reader->irregular_[{i, made}] = read;
        slot->irregular.store(true, std::memory_order_release);
      }
      ++made;
      reader->publish(*slot, i, made << 2 | pending);
    }
  };

  void work() {
    using Task = DuplicateFinder::VolumeReader::Task;
    std::array<Task, maxBatch> tasks;
    std::array<Reporter, maxBatch> reporters;
    for (std::size_t k = 0; k < maxBatch; ++k) {
      tasks[k].report = [reporter = &reporters[k]](std::int64_t read) { (*reporter)(read); };
    }
    // Every candidate taken ends with an outcome, cancelled ones too: the caller may sleep on
    // any of them.
    while (true) {
      // The next candidates, at most a batch of them and no more bytes than an equal share of
      // what is left per reader (at least one candidate): a few large files are spread over the
      // readers instead of being hashed side by side on one, and the last batches shrink.
      std::size_t first = next_.load(std::memory_order_relaxed);
      std::size_t end;
      do {
        if (first >= count_) return;
        std::uint64_t share = bytesFrom_[first] / threads_;
        end = first + 1;
        std::size_t last = std::min(first + batchSize, count_);
        while (end < last && bytesFrom_[first] - bytesFrom_[end + 1] <= share) ++end;
      } while (!next_.compare_exchange_weak(first, end, std::memory_order_relaxed));
      std::uint32_t consumed = consumed_.load(std::memory_order_acquire);
      while (end - 1 >= consumed + ringSize) {
        // The caller wakes sleepers every `wakeEvery` candidates and when it stops.
        roomWaiters_.fetch_add(1, std::memory_order_seq_cst);
        if (consumed_.load(std::memory_order_seq_cst) == consumed) futexWait(consumed_, consumed);
        roomWaiters_.fetch_sub(1, std::memory_order_seq_cst);
        consumed = consumed_.load(std::memory_order_acquire);
      }
      std::size_t taken = 0;
      for (std::size_t i = first; i < end; ++i) {
        Input input = input_(i);
        if (input.volume == nullptr) continue;
        Task& task = tasks[taken];
        task.reader = input.volume;
        task.path.clear();
        input.index->appendPath(input.row, task.path);
        task.bytes = input.bytes;
        reporters[taken] = Reporter{this, &ring_[i % ringSize], i, input.bytes, 0};
        ++taken;
      }
      bool cancelledBefore = stop_.stop_requested();
      if (!cancelledBefore) {
        DuplicateFinder::VolumeReader::digestTogether(std::span(tasks.data(), taken),
                                                      stop_.get_token());
      }
      for (std::size_t k = 0; k < taken; ++k) {
        Reporter& reporter = reporters[k];
        Outcome outcome = cancelled;
        if (!cancelledBefore) {
          if (!tasks[k].error) {
            reporter.slot->digest = tasks[k].digest;
            outcome = digested;
          } else {
            try {
              std::rethrow_exception(tasks[k].error);
            } catch (const CancellationError&) {
              outcome = cancelled;
            } catch (...) {
              // Counted as unavailable; the reason reaches no one.
              outcome = failed;
            }
            tasks[k].error = nullptr;
          }
        }
        publish(*reporter.slot, reporter.i, reporter.made << 2 | outcome);
      }
    }
  }

  const std::size_t count_;
  const std::function<Input(std::size_t)> input_;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> stopLink_;
  std::array<Slot, ringSize> ring_;
  std::atomic<std::size_t> next_{0};
  std::size_t threads_ = 1;
  /// Sizes of the candidates from each one to the last, summed (held at the largest value).
  std::vector<std::uint64_t> bytesFrom_;
  /// Candidates the caller has taken; workers stay fewer than `ringSize` ahead of it.
  std::atomic<std::uint32_t> consumed_{0};
  /// Workers asleep until the caller takes more candidates.
  std::atomic<std::uint32_t> roomWaiters_{0};
  /// The candidate the caller sleeps on (with `doneOnly` when it waits for its end), or
  /// `notWaiting`.
  std::atomic<std::uint64_t> waitingFor_{notWaiting};
  std::mutex irregularMutex_;
  std::map<std::pair<std::size_t, std::uint32_t>, std::int64_t> irregular_;  // by irregularMutex_
  std::vector<std::thread> workers_;
};

}  // namespace

DuplicateFinder::Report DuplicateFinder::find(Mode mode, const std::vector<Source>& sources,
                                              const Volumes& volumes,
                                              const ProgressCallback& progress,
                                              std::stop_token stop) {
  auto report = [&](Phase phase, std::int64_t processed, std::int64_t total) {
    progress(Progress(phase, processed, total, std::nullopt, std::nullopt, std::nullopt));
  };

  // 1. Indexing: every row of every source, in catalogue order. Rows are numbered across the
  // sources in that order, so a candidate is its number and lists of numbers keep catalogue order.
  // The rows are visited in parallel parts; the reports of every 128th row follow in order.
  const Candidates candidates(sources);
  const std::int64_t rowTotal = static_cast<std::int64_t>(candidates.rowCount());
  report(Phase::indexing, 0, rowTotal);
  auto reportIndexing = [&] {
    for (std::int64_t k = 128; k <= rowTotal; k += 128) {
      report(Phase::indexing, k, rowTotal);
      // A one-thread walk would check before its next row.
      if (k < rowTotal) checkCancellation(stop);
    }
  };
  auto isCandidate = [](const Index& index, Position row) {
    return isCandidateKind(index.kind(row)) && index.bytes(row) >= 0;
  };
  auto candidateItem = [&](std::uint32_t c) {
    return itemOf(sources[candidates[c].source], candidates[c].row);
  };

  // 2, 3. Candidate sets: lists of candidate numbers, each in catalogue order.
  std::vector<std::vector<std::uint32_t>> sets;
  Fingerprints fingerprints;
  Report result;
  if (mode == Mode::name) {
    // Each part files its candidates by the top byte of their key's hash; each bucket is then
    // sorted and split into sets on its own, the buckets spread over the threads.
    constexpr std::size_t bucketCount = 256;
    const std::size_t parts = parallelParts(candidates.rowCount(), 65536);
    std::vector<std::vector<std::vector<std::uint64_t>>> filed(
        parts, std::vector<std::vector<std::uint64_t>>(bucketCount));
    parallelRanges(candidates.rowCount(), 65536,
                   [&](std::size_t part, std::size_t begin, std::size_t end) {
                     auto& buckets = filed[part];
                     for (std::size_t g = begin; g < end; ++g) {
                       checkCancellation(stop);
                       Candidate c = candidates[static_cast<std::uint32_t>(g)];
                       const Index& index = sources[c.source].index;
                       if (!isCandidate(index, c.row)) continue;
                       std::uint32_t hash = nameKeyHash(index.name(c.row), index.bytes(c.row));
                       buckets[hash >> 24].push_back(std::uint64_t{hash} << 32 | g);
                     }
                   });
    reportIndexing();
    std::vector<std::vector<std::vector<std::uint32_t>>> bucketSets(bucketCount);
    parallelRanges(bucketCount, 1, [&](std::size_t begin, std::size_t end) {
      std::vector<std::uint64_t> entries;
      std::vector<std::pair<std::string, std::uint32_t>> run;
      for (std::size_t b = begin; b < end; ++b) {
        checkCancellation(stop);
        entries.clear();
        for (const auto& part : filed) entries.insert(entries.end(), part[b].begin(), part[b].end());
        std::sort(entries.begin(), entries.end());
        for (std::size_t i = 0; i < entries.size();) {
          std::size_t j = i + 1;
          while (j < entries.size() && entries[j] >> 32 == entries[i] >> 32) ++j;
          if (j - i >= 2) {
            // Equal hashes: split the run by the exact key, keeping catalogue order.
            run.clear();
            for (std::size_t k = i; k < j; ++k) {
              auto g = static_cast<std::uint32_t>(entries[k]);
              const Index& index = sources[candidates[g].source].index;
              run.emplace_back(nameKey(index.name(candidates[g].row)) + '\0' +
                                   std::to_string(index.bytes(candidates[g].row)),
                               g);
            }
            std::stable_sort(run.begin(), run.end(),
                             [](const auto& x, const auto& y) { return x.first < y.first; });
            for (std::size_t a = 0; a < run.size();) {
              std::size_t z = a + 1;
              while (z < run.size() && run[z].first == run[a].first) ++z;
              if (z - a >= 2) {
                std::vector<std::uint32_t> set;
                for (std::size_t k = a; k < z; ++k) set.push_back(run[k].second);
                std::sort(set.begin(), set.end());
                bucketSets[b].push_back(std::move(set));
              }
              a = z;
            }
          }
          i = j;
        }
      }
    });
    filed.clear();
    for (auto& list : bucketSets) {
      for (auto& set : list) sets.push_back(std::move(set));
    }
  } else {
    // Sizes shared by two or more candidates, largest first; candidates in catalogue order.
    std::vector<std::vector<std::pair<std::uint64_t, std::uint32_t>>> partSizes(
        parallelParts(candidates.rowCount(), 65536));
    parallelRanges(candidates.rowCount(), 65536,
                   [&](std::size_t part, std::size_t begin, std::size_t end) {
                     for (std::size_t g = begin; g < end; ++g) {
                       checkCancellation(stop);
                       Candidate c = candidates[static_cast<std::uint32_t>(g)];
                       const Index& index = sources[c.source].index;
                       if (!isCandidate(index, c.row)) continue;
                       partSizes[part].emplace_back(
                           static_cast<std::uint64_t>(largest - index.bytes(c.row)),
                           static_cast<std::uint32_t>(g));
                     }
                   });
    reportIndexing();
    std::vector<std::pair<std::uint64_t, std::uint32_t>> bySize;
    for (auto& part : partSizes) bySize.insert(bySize.end(), part.begin(), part.end());
    partSizes.clear();
    sortPairs(bySize);
    std::vector<std::pair<std::size_t, std::size_t>> sizeRuns;
    std::int64_t checkTotal = 0;
    for (std::size_t i = 0; i < bySize.size();) {
      std::size_t j = i + 1;
      while (j < bySize.size() && bySize[j].first == bySize[i].first) ++j;
      if (j - i >= 2) {
        sizeRuns.emplace_back(i, j);
        checkTotal += static_cast<std::int64_t>(j - i);
      }
      i = j;
    }
    report(Phase::checking, 0, checkTotal);

    // One reader per connected disk, and the candidates in the order they are checked, each
    // with its row, size and reader looked up once: the readers and the caller's waits ask often.
    std::vector<std::unique_ptr<VolumeReader>> readers(sources.size());
    for (std::size_t s = 0; s < sources.size(); ++s) {
      if (auto it = volumes.find(sources[s].id); it != volumes.end()) {
        readers[s] = std::make_unique<VolumeReader>(it->second);
      }
    }
    std::vector<std::uint32_t> order;
    std::vector<ContentReader::Input> inputs;
    order.reserve(static_cast<std::size_t>(checkTotal));
    inputs.reserve(static_cast<std::size_t>(checkTotal));
    for (auto [begin, end] : sizeRuns) {
      for (std::size_t k = begin; k < end; ++k) {
        order.push_back(bySize[k].second);
        Candidate candidate = candidates[bySize[k].second];
        inputs.push_back(ContentReader::Input{&sources[candidate.source].index, candidate.row,
                                              largest - static_cast<std::int64_t>(bySize[k].first),
                                              readers[candidate.source].get()});
      }
    }
    ContentReader reader(
        order.size(), [&](std::size_t i) { return inputs[i]; }, stop);
    std::int64_t processed = 0;
    std::size_t next = 0;
    // The digests of one size, in candidate order; sorted, equal digests lie together. Reused
    // from size to size, so a size costs no allocation of its own.
    std::vector<std::pair<Digest, std::uint32_t>> digested;
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    // The report made while a file is read, its name's storage reused from file to file.
    Progress reading(Phase::checking, 0, checkTotal, std::string(), 0, 0);
    for (auto [begin, end] : sizeRuns) {
      digested.clear();
      for (std::size_t k = begin; k < end; ++k, ++next) {
        checkCancellation(stop);
        const ContentReader::Input& input = inputs[next];
        if (input.volume == nullptr) {
          ++result.unavailable;
          reader.skip(next);
        } else {
          reading.processed = processed;
          reading.fileName->assign(input.index->name(input.row));
          reading.fileSize = input.bytes;
          Digest digest;
          auto outcome = reader.take(next, input.bytes, digest, [&](std::int64_t read) {
            reading.fileBytesRead = read;
            progress(reading);
          });
          if (outcome == ContentReader::cancelled) throw CancellationError();
          if (outcome == ContentReader::digested) {
            ++result.checked;
            digested.emplace_back(digest, order[next]);
          } else {
            ++result.unavailable;
          }
        }
        ++processed;
        report(Phase::checking, processed, checkTotal);
      }
      // Candidate numbers grow in candidate order, so sorting by digest, then number, keeps each
      // list in candidate order; the lists follow in the order of their first candidates.
      std::sort(digested.begin(), digested.end());
      runs.clear();
      for (std::size_t i = 0; i < digested.size();) {
        std::size_t j = i + 1;
        while (j < digested.size() && digested[j].first == digested[i].first) ++j;
        if (j - i >= 2) runs.emplace_back(i, j);
        i = j;
      }
      std::sort(runs.begin(), runs.end(), [&](const auto& a, const auto& b) {
        return digested[a.first].second < digested[b.first].second;
      });
      for (auto [i, j] : runs) {
        std::vector<std::uint32_t> list;
        list.reserve(j - i);
        for (std::size_t k = i; k < j; ++k) {
          std::uint32_t c = digested[k].second;
          const Source& source = sources[candidates[c].source];
          fingerprints.emplace(Location{source.id, source.index.path(candidates[c].row)}, digested[k].first);
          list.push_back(c);
        }
        sets.push_back(std::move(list));
      }
    }
  }

  // 4. Folders.
  std::vector<FolderMatch> folderMatches =
      matchingFolders(mode, sources, volumes, fingerprints, progress, stop);
  report(Phase::results, 0, 0);

  // 5. Folder groups, with the aliases that fold their contents onto one representative.
  Aliases aliases;
  std::unordered_set<Location> retained;
  std::vector<Group> groups;
  for (auto& match : folderMatches) {
    checkCancellation(stop);
    std::vector<Item> items = distinct(std::move(match.items), aliases);
    if (items.size() < 2) continue;
    Location representative = canonical(items.front(), aliases);
    retained.insert(representative);
    for (std::size_t i = 1; i < items.size(); ++i) {
      aliases[canonical(items[i], aliases)] = representative;
    }
    groups.push_back(Group(Group::Kind::folder, std::move(items), match.proof.files));
  }

  // 6. File groups and totals.
  for (const auto& set : sets) {
    checkCancellation(stop);
    std::int64_t size = sources[candidates[set.front()].source].index.bytes(candidates[set.front()].row);
    std::int64_t count = 0;
    std::vector<Item> visible;
    for (std::uint32_t c : set) {
      const Index& index = sources[candidates[c].source].index;
      Item item = candidateItem(c);
      if (!index.hidden(candidates[c].row)) {
        ++count;
        visible.push_back(std::move(item));
      } else if (isWithinFolderMatch(item, aliases, retained)) {
        ++count;
      }
    }
    if (count >= 2) {
      result.totals.files += count;
      result.totals.extraFiles += count - 1;
      result.totals.bytes = addHeld(result.totals.bytes, multiplyHeld(size, count));
      result.totals.extraBytes = addHeld(result.totals.extraBytes, multiplyHeld(size, count - 1));
    }
    if (visible.size() >= 2) {
      std::vector<Item> items = distinct(std::move(visible), aliases);
      if (items.size() >= 2) groups.push_back(Group(Group::Kind::file, std::move(items), 1));
    }
  }

  // 7, 8. The group order and the category lists.
  std::stable_sort(groups.begin(), groups.end(),
                   [&](const Group& a, const Group& b) { return groupPrecedes(a, b, stop); });
  result.groups = std::move(groups);
  indexByCategory(result.groups, result);
  return result;
}

}  // namespace brisek
