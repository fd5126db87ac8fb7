#include "BrisekCore/Catalog/DuplicateFinder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>

#include "BrisekCore/Library/BrisekError.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/ParallelRanges.h"
#include "BrisekCore/Support/Posix.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/FileInfo.h"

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

/// SHA-256 through OpenSSL's EVP interface.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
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
    return digest;
  }

 private:
  EVP_MD_CTX* context_;
};

struct DigestHash {
  std::size_t operator()(const Digest& digest) const noexcept {
    std::size_t value;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
  }
};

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

/// The name-mode key of a file name: its composed form, lower-cased without a locale, composed
/// again so that canonically equivalent keys are equal bytes.
std::string nameKey(std::string_view name) {
  if (text::isAscii(name)) {
    std::string key(name);
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return key;
  }
  std::string key = text::lowercased(text::nfc(name));
  if (!text::isNfc(key)) key = text::nfc(key);
  return key;
}

std::string_view parentOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

struct Candidate {
  std::uint32_t source;
  Position row;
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
  // Read-ahead advice pays only for files of several chunks; small files skip the call.
  if (first.size() > chunkSize) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 hash;
  report(0);
  const std::int64_t size = first.size();
  std::int64_t remaining = size;
  char* buffer = remaining > 0 ? readBuffer() : nullptr;
  while (remaining > 0) {
    checkCancellation(stop);
    std::size_t want = static_cast<std::size_t>(std::min(remaining, chunkSize));
    std::size_t got = 0;
    // One chunk may take several reads; a read of nothing means the file became shorter. The
    // chunk goes through a buffer that stays in the core's cache between the copy and the hash.
    while (got < want) {
      ssize_t n = ::read(fd.get(), buffer, std::min(want - got, pieceSize));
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
  FileInfo second = FileInfo::ofDescriptor(fd.get());
  if (!isPlainFile(second) || !sameFacts(first, second)) throw BrisekError::invalidPath();
  FileInfo third = inResolveSlot([&] { return FileInfo(volume.resolve(item.path)); });
  if (!isPlainFile(third) || !sameFacts(first, third)) throw BrisekError::invalidPath();
  return hash.finish();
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

std::vector<DuplicateFinder::FolderMatch> DuplicateFinder::matchingFolders(
    Mode mode, const std::vector<Source>& sources, const Volumes& volumes,
    const Fingerprints& fingerprints, const ProgressCallback& progress,
    const std::stop_token& stop) {
  std::int64_t folderTotal = 0;
  for (const auto& source : sources) {
    for (Position p = 0; p < source.index.size(); ++p) {
      if (source.index.kind(p) == EntryKind::folder) ++folderTotal;
    }
  }
  progress(Progress(Phase::folders, 0, folderTotal, std::nullopt, std::nullopt, std::nullopt));
  std::unordered_map<Digest, FolderMatch, DigestHash> matches;
  std::int64_t seen = 0;

  for (const auto& source : sources) {
    const Index& index = source.index;
    struct Folder {
      std::string path;
      Position row;
      std::string composed;  // the composed path when it differs from `path`
      std::string_view plain() const { return composed.empty() ? std::string_view(path) : composed; }
    };
    std::vector<Folder> folders;
    for (Position p = 0; p < index.size(); ++p) {
      if (index.kind(p) == EntryKind::folder) {
        Folder folder{index.path(p), p, {}};
        if (!text::isNfc(folder.path)) folder.composed = text::nfc(folder.path);
        folders.push_back(std::move(folder));
      }
    }
    // Deepest first: a folder's path is a proper prefix of its descendants' paths. Plain order
    // compares composed forms, made once per folder above.
    std::stable_sort(folders.begin(), folders.end(), [&](const Folder& a, const Folder& b) {
      checkCancellation(stop);
      return a.plain().compare(b.plain()) > 0;
    });
    const MountedVolume* volume = nullptr;
    if (auto it = volumes.find(source.id); it != volumes.end()) volume = &it->second;

    std::unordered_map<std::string, FolderProof> proofs;
    std::vector<Position> children;
    std::vector<std::pair<std::string_view, Position>> namedChildren;
    std::vector<std::string> composedNames;
    std::string childPath;
    std::string proofBytes;
    for (const auto& folder : folders) {
      checkCancellation(stop);
      ++seen;
      if (seen % 32 == 0 || seen == folderTotal) {
        progress(Progress(Phase::folders, seen, folderTotal, std::nullopt, std::nullopt,
                          std::nullopt));
      }
      if (index.skipped(folder.row) != 0) continue;
      children.clear();
      if (auto list = index.children(folder.path)) {
        for (Position child : *list) {
          if (mode == Mode::name && index.kind(child) != EntryKind::folder) {
            std::string_view name = index.name(child);
            if (name == ".DS_Store" || name.starts_with("._")) continue;
          }
          children.push_back(child);
        }
      }
      // Plain order of the names: their composed forms, made once per child.
      namedChildren.clear();
      composedNames.clear();
      composedNames.reserve(children.size());
      for (Position child : children) {
        std::string_view name = index.name(child);
        if (!text::isAscii(name) && !text::isNfc(name)) {
          composedNames.push_back(text::nfc(name));
          name = composedNames.back();
        }
        namedChildren.emplace_back(name, child);
      }
      std::stable_sort(namedChildren.begin(), namedChildren.end(),
                       [&](const auto& a, const auto& b) {
                         checkCancellation(stop);
                         return a.first.compare(b.first) < 0;
                       });
      // The bytes of the proof, hashed in one go once the folder is proven.
      proofBytes.clear();
      FolderProof proof;
      proof.nodes = 1;
      bool proven = true;
      for (const auto& [composedName, child] : namedChildren) {
        checkCancellation(stop);
        proofBytes.append(composedName);
        EntryKind kind = index.kind(child);
        proofBytes.push_back('\0');
        if (kind == EntryKind::folder) {
          proofBytes.push_back('\1');
          childPath.clear();
          index.appendPath(child, childPath);
          auto it = proofs.find(childPath);
          if (it == proofs.end()) {
            proven = false;
            break;
          }
          proofBytes.append(reinterpret_cast<const char*>(it->second.fingerprint.data()),
                            it->second.fingerprint.size());
          proof.files += it->second.files;
          proof.nodes += it->second.nodes;
          proof.bytes = addHeld(proof.bytes, it->second.bytes);
        } else if (isCandidateKind(kind)) {
          proofBytes.push_back('\2');
          std::int64_t bytes = index.bytes(child);
          if (bytes < 0 || index.skipped(child) != 0) {
            proven = false;
            break;
          }
          if (mode == Mode::name) {
            for (int i = 0; i < 8; ++i) {
              proofBytes.push_back(static_cast<char>(static_cast<std::uint64_t>(bytes) >> (56 - 8 * i)));
            }
          } else {
            childPath.clear();
            index.appendPath(child, childPath);
            auto it = fingerprints.find(Location{source.id, childPath});
            if (it == fingerprints.end()) {
              proven = false;
              break;
            }
            proofBytes.append(reinterpret_cast<const char*>(it->second.data()), it->second.size());
          }
          proof.files += 1;
          proof.nodes += 1;
          proof.bytes = addHeld(proof.bytes, bytes);
        } else {
          proven = false;  // a link or another kind of item
          break;
        }
      }
      if (!proven) continue;
      if (mode == Mode::content) {
        std::vector<std::string_view> names;
        names.reserve(children.size());
        for (Position child : children) names.push_back(index.name(child));
        if (volume == nullptr || !directoryMatches(folder.path, names, *volume)) continue;
      }
      Sha256 hash;
      hash.update(proofBytes);
      proof.fingerprint = hash.finish();
      proofs[folder.path] = proof;
      if (proof.files >= 1 && !index.hidden(folder.row)) {
        Item item{source.id, folder.path, std::string(index.name(folder.row)),
                  index.modified(folder.row), proof.bytes, EntryKind::folder};
        auto [it, inserted] = matches.try_emplace(proof.fingerprint, FolderMatch{proof, {}});
        it->second.items.push_back(std::move(item));
      }
    }
  }

  std::vector<FolderMatch> result;
  for (auto& [fingerprint, match] : matches) {
    if (match.items.size() >= 2) result.push_back(std::move(match));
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

/// Digests the candidates of content mode on worker threads, a bounded window ahead of the
/// caller, and hands each one's byte reports and outcome back in candidate order.
class ContentReader {
 public:
  struct Job {
    Item item;
    const MountedVolume* volume = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int64_t> reports;  // guarded by mutex
    bool done = false;                  // guarded by mutex
    bool cancelled = false;
    std::optional<Digest> digest;
  };

  ContentReader(std::vector<std::unique_ptr<Job>>& jobs, std::stop_token stop)
      : jobs_(jobs), stopLink_(stop, [this] { stop_.request_stop(); }) {
    std::size_t count = std::min<std::size_t>(workerCount(), jobs.size());
    for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
  }
  ~ContentReader() {
    stop_.request_stop();
    {
      std::lock_guard lock(windowMutex_);
      closing_ = true;
    }
    window_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  /// Called by the owner after it has consumed job `index`.
  void consumed(std::size_t index) {
    bool wake;
    {
      std::lock_guard lock(windowMutex_);
      consumed_ = index + 1;
      wake = waiting_ > 0;
    }
    // Workers wait only when the window is full: most files pass without waking anyone.
    if (wake) window_.notify_all();
  }

 private:
  static constexpr std::size_t windowSize = 256;

  void work() {
    while (true) {
      std::size_t index = next_.fetch_add(1);
      if (index >= jobs_.size()) return;
      {
        std::unique_lock lock(windowMutex_);
        ++waiting_;
        window_.wait(lock, [&] { return closing_ || index < consumed_ + windowSize; });
        --waiting_;
        if (closing_) return;
      }
      Job& job = *jobs_[index];
      if (job.volume != nullptr && !stop_.stop_requested()) {
        try {
          job.digest = DuplicateFinder::digest(
              job.item, *job.volume,
              [&](std::int64_t read) {
                {
                  std::lock_guard lock(job.mutex);
                  job.reports.push_back(read);
                }
                job.changed.notify_one();
              },
              stop_.get_token());
        } catch (const CancellationError&) {
          job.cancelled = true;
        } catch (...) {
          // Counted as unavailable; the reason reaches no one.
        }
      } else if (job.volume != nullptr) {
        job.cancelled = true;
      }
      {
        std::lock_guard lock(job.mutex);
        job.done = true;
      }
      job.changed.notify_one();
    }
  }

  std::vector<std::unique_ptr<Job>>& jobs_;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> stopLink_;
  std::atomic<std::size_t> next_{0};
  std::mutex windowMutex_;
  std::condition_variable window_;
  std::size_t consumed_ = 0;  // guarded by windowMutex_
  std::size_t waiting_ = 0;   // workers waiting for the window; guarded by windowMutex_
  bool closing_ = false;      // guarded by windowMutex_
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

  // 1. Indexing: every row of every source, in catalogue order.
  std::int64_t rowTotal = 0;
  for (const auto& source : sources) rowTotal += static_cast<std::int64_t>(source.index.size());
  report(Phase::indexing, 0, rowTotal);
  std::vector<Candidate> candidates;
  std::int64_t seen = 0;
  for (std::uint32_t s = 0; s < sources.size(); ++s) {
    const Index& index = sources[s].index;
    for (Position p = 0; p < index.size(); ++p) {
      checkCancellation(stop);
      ++seen;
      if (seen % 128 == 0) report(Phase::indexing, seen, rowTotal);
      if (isCandidateKind(index.kind(p)) && index.bytes(p) >= 0) candidates.push_back({s, p});
    }
  }
  auto candidateItem = [&](std::uint32_t c) {
    return itemOf(sources[candidates[c].source], candidates[c].row);
  };

  // 2, 3. Candidate sets: lists of candidate positions, each in catalogue order.
  std::vector<std::vector<std::uint32_t>> sets;
  Fingerprints fingerprints;
  Report result;
  if (mode == Mode::name) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(candidates.size());
    parallelRanges(candidates.size(), 50'000, [&](std::size_t begin, std::size_t end) {
      for (std::size_t c = begin; c < end; ++c) {
        const Index& index = sources[candidates[c].source].index;
        Position row = candidates[c].row;
        std::uint64_t hash = std::hash<std::string>{}(nameKey(index.name(row)));
        hash ^= static_cast<std::uint64_t>(index.bytes(row)) * 0x9E3779B97F4A7C15ull;
        hash = (hash ^ (hash >> 29)) * 0xBF58476D1CE4E5B9ull;
        keyed[c] = {hash ^ (hash >> 32), static_cast<std::uint32_t>(c)};
      }
    });
    checkCancellation(stop);
    sortPairs(keyed);
    checkCancellation(stop);
    for (std::size_t i = 0; i < keyed.size();) {
      std::size_t j = i + 1;
      while (j < keyed.size() && keyed[j].first == keyed[i].first) ++j;
      if (j - i >= 2) {
        // Equal hashes: split the run by the exact key, keeping catalogue order.
        std::vector<std::pair<std::string, std::uint32_t>> run;
        for (std::size_t k = i; k < j; ++k) {
          std::uint32_t c = keyed[k].second;
          const Index& index = sources[candidates[c].source].index;
          run.emplace_back(nameKey(index.name(candidates[c].row)) + '\0' +
                               std::to_string(index.bytes(candidates[c].row)),
                           c);
        }
        std::stable_sort(run.begin(), run.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t a = 0; a < run.size();) {
          std::size_t b = a + 1;
          while (b < run.size() && run[b].first == run[a].first) ++b;
          if (b - a >= 2) {
            std::vector<std::uint32_t> set;
            for (std::size_t k = a; k < b; ++k) set.push_back(run[k].second);
            std::sort(set.begin(), set.end());
            sets.push_back(std::move(set));
          }
          a = b;
        }
      }
      i = j;
    }
  } else {
    // Sizes shared by two or more candidates, largest first; candidates in catalogue order.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> bySize(candidates.size());
    for (std::uint32_t c = 0; c < candidates.size(); ++c) {
      auto bytes = sources[candidates[c].source].index.bytes(candidates[c].row);
      bySize[c] = {static_cast<std::uint64_t>(largest - bytes), c};
    }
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

    std::vector<std::unique_ptr<ContentReader::Job>> jobs;
    jobs.reserve(static_cast<std::size_t>(checkTotal));
    for (auto [begin, end] : sizeRuns) {
      for (std::size_t k = begin; k < end; ++k) {
        auto job = std::make_unique<ContentReader::Job>();
        job->item = candidateItem(bySize[k].second);
        if (auto it = volumes.find(job->item.diskID); it != volumes.end()) {
          job->volume = &it->second;
        }
        jobs.push_back(std::move(job));
      }
    }
    ContentReader reader(jobs, stop);
    std::int64_t processed = 0;
    std::size_t jobIndex = 0;
    for (auto [begin, end] : sizeRuns) {
      std::unordered_map<Digest, std::vector<std::uint32_t>, DigestHash> byDigest;
      std::vector<Digest> digestOrder;
      for (std::size_t k = begin; k < end; ++k, ++jobIndex) {
        checkCancellation(stop);
        ContentReader::Job& job = *jobs[jobIndex];
        if (job.volume == nullptr) {
          ++result.unavailable;
        } else {
          std::size_t delivered = 0;
          while (true) {
            std::vector<std::int64_t> fresh;
            bool done;
            {
              std::unique_lock lock(job.mutex);
              job.changed.wait(lock, [&] { return job.done || job.reports.size() > delivered; });
              fresh.assign(job.reports.begin() + static_cast<std::ptrdiff_t>(delivered),
                           job.reports.end());
              done = job.done;
            }
            delivered += fresh.size();
            for (auto read : fresh) {
              progress(Progress(Phase::checking, processed, checkTotal, job.item.name, read,
                                job.item.bytes));
            }
            if (done) {
              std::lock_guard lock(job.mutex);
              if (job.reports.size() == delivered) break;
            }
          }
          if (job.cancelled) throw CancellationError();
          if (job.digest) {
            ++result.checked;
            auto [it, inserted] = byDigest.try_emplace(*job.digest);
            if (inserted) digestOrder.push_back(*job.digest);
            it->second.push_back(bySize[k].second);
          } else {
            ++result.unavailable;
          }
        }
        reader.consumed(jobIndex);
        job.item = Item{};
        ++processed;
        report(Phase::checking, processed, checkTotal);
      }
      for (const auto& digest : digestOrder) {
        auto& list = byDigest[digest];
        if (list.size() < 2) continue;
        for (std::uint32_t c : list) {
          const Source& source = sources[candidates[c].source];
          fingerprints.emplace(Location{source.id, source.index.path(candidates[c].row)}, digest);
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
