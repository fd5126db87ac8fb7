#include "BrisekCore/Volumes/SnapshotReader.h"

#include <gio/gio.h>
#include <malloc.h>
#include <sys/statfs.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <utility>

#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/Clock.h"
#include "BrisekCore/Support/LibraryMessages.h"
#include "BrisekCore/Support/Posix.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/MediaDuration.h"
#include "BrisekCore/Volumes/RelativePath.h"
#include "BrisekCore/Volumes/VolumeTraversal.h"

namespace brisek {

namespace {

constexpr std::array<std::string_view, 15> kAudioExtensions = {
    "aac", "ac3", "aif", "aiff", "alac", "caf", "flac", "m4a",
    "m4b", "mp3", "oga", "ogg", "opus", "wav", "wma"};
constexpr std::array<std::string_view, 13> kVideoExtensions = {
    "avi", "m2ts", "m4v", "mkv", "mov", "mp4", "mpe", "mpeg", "mpg", "mts", "vob", "webm", "wmv"};
constexpr std::array<std::string_view, 8> kImageExtensions = {
    "avif", "gif", "heic", "jpeg", "jpg", "png", "tiff", "webp"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string lowerExtension(std::string_view extension) {
  if (!text::isAscii(extension)) return text::lowercased(extension);
  std::string lower(extension);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// A text that can be stored for a name that is not valid UTF-8: its invalid bytes replaced.
std::string storableForm(std::string_view bytes) {
  std::string out;
  for (std::size_t index = 0; index < bytes.size();) {
    text::appendUtf8(out, text::nextCodePoint(bytes, index));
  }
  return out;
}

Entry makeEntry(std::string path, std::string name, EntryKind kind, const FileInfo& info) {
  Entry entry;
  entry.path = std::move(path);
  entry.name = std::move(name);
  entry.kind = kind;
  entry.modified = info.modified();
  switch (kind) {
    case EntryKind::folder: break;
    case EntryKind::link:
    case EntryKind::other: entry.stats.files = 1; break;
    default:
      entry.stats.bytes = std::max<std::int64_t>(info.size(), 0);
      entry.stats.files = 1;
      break;
  }
  return entry;
}

bool isAudioOrVideo(EntryKind kind) { return kind == EntryKind::audio || kind == EntryKind::video; }

bool usableSeconds(double seconds) { return std::isfinite(seconds) && !(seconds < 0); }

void addStats(MediaStats& target, const Entry& entry) {
  target.bytes += entry.stats.bytes;
  target.seconds += entry.stats.seconds;
  target.files += entry.stats.files;
  target.folders += entry.stats.folders + (entry.isFolder() ? 1 : 0);
  target.mediaFiles += entry.stats.mediaFiles;
  target.unknownDurations += entry.stats.unknownDurations;
  target.skipped += entry.stats.skipped;
}

// The children order: folders first, then the file manager's order of names (equal sort keys
// exactly where it calls two names the same), then the plain order of the paths (bytes last, so
// that two spellings of one name keep a fixed order).
struct ChildKey {
  bool folder;
  std::string sortKey;
  const Entry* entry;
  std::uint32_t index;
};

bool childBefore(const ChildKey& a, const ChildKey& b) {
  if (a.folder != b.folder) return a.folder;
  if (int order = a.sortKey.compare(b.sortKey); order != 0) return order < 0;
  if (int order = text::comparePlain(a.entry->path, b.entry->path); order != 0) return order < 0;
  return a.entry->path < b.entry->path;
}

// Sorts every list of `lists` (store indices of one folder's children, `children` in all) into
// the children order, and calls `handOver(i)` on this thread for every list i in order once it
// is sorted. The lists are disjoint, so worker threads sort them in place side by side while
// this thread hands over the lists sorted so far; the name keys, the costly part, are made per
// list and dropped after it.
template <class HandOver>
void sortChildLists(const Snapshot& snapshot, const std::vector<std::vector<std::uint32_t>*>& lists,
                    std::size_t children, const std::stop_token& stop, HandOver&& handOver) {
  // Small groups are taken in runs so that the counter is not a point of contention.
  constexpr std::size_t kRun = 64;
  std::size_t groups = lists.size();
  std::size_t runs = (groups + kRun - 1) / kRun;
  std::atomic<std::size_t> nextRun{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::mutex lock;  // guards `failure`, `sorted` and `working`
  std::condition_variable progress;
  std::vector<bool> sorted(runs, false);
  unsigned working = 0;
  auto sortRun = [&](std::size_t run, std::vector<ChildKey>& keys) {
    for (std::size_t group = run * kRun; group < std::min(groups, (run + 1) * kRun); ++group) {
      std::vector<std::uint32_t>& list = *lists[group];
      if (list.size() < 2) continue;
      keys.clear();
      for (std::uint32_t index : list) {
        const Entry& child = snapshot.entryAt(index);
        keys.push_back({child.isFolder(), text::localizedSortKey(child.name), &child, index});
      }
      std::sort(keys.begin(), keys.end(), childBefore);
      for (std::size_t i = 0; i < list.size(); ++i) list[i] = keys[i].index;
    }
  };
  auto work = [&] {
    std::vector<ChildKey> keys;
    try {
      while (!failed.load(std::memory_order_relaxed) && !stop.stop_requested()) {
        std::size_t run = nextRun.fetch_add(1, std::memory_order_relaxed);
        if (run >= runs) break;
        sortRun(run, keys);
        std::lock_guard guard(lock);
        sorted[run] = true;
        progress.notify_one();
      }
    } catch (...) {
      std::lock_guard guard(lock);
      if (!failure) failure = std::current_exception();
      failed = true;
    }
    std::lock_guard guard(lock);
    --working;
    progress.notify_one();
  };
  unsigned threads = children < 4096 ? 1 : std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  if (threads == 1) {
    std::vector<ChildKey> keys;
    for (std::size_t run = 0; run < runs; ++run) {
      checkCancellation(stop);
      sortRun(run, keys);
    }
    for (std::size_t group = 0; group < groups; ++group) handOver(group);
    return;
  }
  std::vector<std::jthread> helpers;
  try {
    for (unsigned i = 0; i < threads; ++i) {
      {
        std::lock_guard guard(lock);
        ++working;
      }
      helpers.emplace_back(work);
    }
    for (std::size_t run = 0; run < runs; ++run) {
      {
        std::unique_lock guard(lock);
        progress.wait(guard, [&] { return sorted[run] || working == 0; });
        if (!sorted[run]) break;
      }
      for (std::size_t group = run * kRun; group < std::min(groups, (run + 1) * kRun); ++group) {
        handOver(group);
      }
    }
  } catch (...) {
    failed = true;
    throw;
  }
  helpers.clear();
  if (failure) std::rethrow_exception(failure);
  checkCancellation(stop);
}

// True when the file system ID `id` has the text form `expected` of
// `MountedVolume::fileSystemIDAt`. The walk asks it for every folder, so the ID is compared
// without making texts.
bool isFileSystem(const fsid_t& id, std::string_view expected) {
  std::array<char, 32> text;
  char* end = std::to_chars(text.data(), text.data() + 12, id.__val[0]).ptr;
  *end++ = ':';
  end = std::to_chars(end, end + 12, id.__val[1]).ptr;
  return std::string_view(text.data(), static_cast<std::size_t>(end - text.data())) == expected;
}

// The inodes of the folders a walk has recorded, asked once per folder (a folder comes again only
// through a loop of bind mounts): open addressing over a flat table, without an allocation per
// folder.
class InodeSet {
 public:
  /// Adds `inode`; false when it was there already.
  bool insert(std::uint64_t inode) {
    if (inode == 0) return !std::exchange(hasZero_, true);
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = mix(inode) & mask;; slot = (slot + 1) & mask) {
      if (slots_[slot] == inode) return false;
      if (slots_[slot] == 0) {
        slots_[slot] = inode;
        ++count_;
        return true;
      }
    }
  }

 private:
  static std::size_t mix(std::uint64_t value) {
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdull;
    value ^= value >> 33;
    return static_cast<std::size_t>(value);
  }
  void grow() {
    std::vector<std::uint64_t> old(std::max<std::size_t>(64, slots_.size() * 2));
    old.swap(slots_);
    std::size_t mask = slots_.size() - 1;
    for (std::uint64_t inode : old) {
      if (inode == 0) continue;
      std::size_t slot = mix(inode) & mask;
      while (slots_[slot] != 0) slot = (slot + 1) & mask;
      slots_[slot] = inode;
    }
  }

  std::vector<std::uint64_t> slots_;
  std::size_t count_ = 0;
  bool hasZero_ = false;
};

// The kinds of the short ASCII extensions a scan met last, in front of its memo: a scan asks
// for the kind of every file, and hashing the extension for the memo cost more than the rest of
// the look-up. Only what `SnapshotReader::kind` answered is kept, so the answers are the same.
class KindCache {
 public:
  EntryKind kind(std::string_view name, const FileInfo& info, SnapshotReader::KindMemo& memo) {
    if (info.type() != FileInfo::Type::regular) return SnapshotReader::kind(name, info, memo);
    std::string_view extension = SnapshotReader::pathExtension(name);
    if (extension.size() > kLength) return SnapshotReader::kind(name, info, memo);
    Slot key{};
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < extension.size(); ++i) {
      char c = extension[i];
      if (static_cast<unsigned char>(c) >= 0x80) return SnapshotReader::kind(name, info, memo);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      key.text[i] = c;
      hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    key.length = static_cast<std::uint8_t>(extension.size());
    Slot& slot = slots_[hash % slots_.size()];
    if (slot.filled && slot.length == key.length &&
        std::memcmp(slot.text.data(), key.text.data(), kLength) == 0) {
      return slot.kind;
    }
    key.kind = SnapshotReader::kind(name, info, memo);
    key.filled = true;
    slot = key;
    return key.kind;
  }

 private:
  static constexpr std::size_t kLength = 16;
  struct Slot {
    std::array<char, kLength> text;
    std::uint8_t length;
    bool filled;
    EntryKind kind;
  };
  std::array<Slot, 64> slots_{};
};

}  // namespace

std::string_view SnapshotReader::pathExtension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

EntryKind SnapshotReader::regularKind(std::string_view extension) {
  if (extension.empty()) return EntryKind::file;
  if (contains(kAudioExtensions, extension)) return EntryKind::audio;
  if (contains(kVideoExtensions, extension)) return EntryKind::video;
  if (contains(kImageExtensions, extension)) return EntryKind::image;
  std::string probe = "x." + std::string(extension);
  LibraryMessages::route();
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(probe.c_str(), nullptr, 0, &uncertain);
  if (type == nullptr) return EntryKind::file;
  EntryKind kind = EntryKind::file;
  if (!g_content_type_is_unknown(type)) {
    gchar* mime = g_content_type_get_mime_type(type);
    std::string_view mimeType = mime != nullptr ? mime : "";
    if (startsWith(mimeType, "audio/")) {
      kind = EntryKind::audio;
    } else if (startsWith(mimeType, "video/")) {
      kind = EntryKind::video;
    } else if (startsWith(mimeType, "image/")) {
      kind = EntryKind::image;
    }
    g_free(mime);
  }
  g_free(type);
  return kind;
}

EntryKind SnapshotReader::kind(std::string_view name, const FileInfo& info, KindMemo& memo) {
  switch (info.type()) {
    case FileInfo::Type::directory: return EntryKind::folder;
    case FileInfo::Type::link: return EntryKind::link;
    case FileInfo::Type::other: return EntryKind::other;
    case FileInfo::Type::regular: break;
  }
  std::string_view extension = pathExtension(name);
  // Short ASCII extensions (nearly all of them) are lower-cased on the stack: the memo is asked
  // once per file, and a scan meets a million files.
  std::array<char, 16> buffer;
  std::string lowered;
  std::string_view key;
  if (extension.size() <= buffer.size() && text::isAscii(extension)) {
    for (std::size_t i = 0; i < extension.size(); ++i) {
      char c = extension[i];
      buffer[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    key = std::string_view(buffer.data(), extension.size());
  } else {
    lowered = lowerExtension(extension);
    key = lowered;
  }
  if (auto found = memo.find(key); found != memo.end()) return found->second;
  EntryKind result = regularKind(key);
  memo.emplace(std::string(key), result);
  return result;
}

bool SnapshotReader::isLocalReadFailure(const std::error_code& error) {
  if (error.category() != std::generic_category() && error.category() != std::system_category()) {
    return false;
  }
  int code = error.value();
  return code == EACCES || code == EPERM || code == ENOENT || code == ENOTDIR;
}

std::optional<double> SnapshotReader::measureDuration(const std::filesystem::path& url,
                                                      std::stop_token stop) {
  return MediaDuration::measure(url, std::move(stop));
}

Entry* SnapshotReader::skippedTarget(Snapshot& snapshot, std::string_view scanned,
                                     std::string_view unreadable) {
  std::string_view place = unreadable;
  while (true) {
    if (place == scanned) return nullptr;
    if (Entry* entry = snapshot.findMutable(place)) return entry;
    // The unreadable places all lie below the scanned folder; should one ever not, the climb
    // still ends at the volume root and counts it on the scan's root.
    if (place.empty()) return nullptr;
    std::size_t slash = place.rfind('/');
    place = slash == std::string_view::npos ? std::string_view() : place.substr(0, slash);
  }
}

Snapshot SnapshotReader::capture(const MountedVolume& volume, std::string_view path,
                                 const Snapshot* previous, const Report& report,
                                 std::stop_token stop) {
  std::filesystem::path url = volume.resolve(path);
  FileInfo info(url);
  if (info.isDirectory()) {
    return scan(volume, path, previous, 4, measureDuration, report, std::move(stop));
  }
  if (!info.isRegularFile()) throw BrisekError::invalidPath();
  std::string name = url.filename().string();
  KindMemo memo;
  EntryKind itemKind = kind(name, info, memo);
  std::optional<FileSignature> signature = info.signature();

  std::optional<double> seconds;
  if (isAudioOrVideo(itemKind)) {
    if (report) {
      ScanProgress progress;
      progress.phase = ScanProgress::Phase::measuring;
      progress.path = std::string(path);
      progress.files = 1;
      progress.bytes = info.size();
      progress.media = 1;
      report(progress);
    }
    const Entry* stored = previous != nullptr ? previous->entry(path) : nullptr;
    // A stored duration is taken over only when it is a usable number, as in a folder scan: a
    // damaged snapshot file must not put a negative or endless duration into a new snapshot.
    if (signature && stored != nullptr && stored->durationSignature == signature &&
        stored->stats.unknownDurations == 0 && usableSeconds(stored->stats.seconds)) {
      seconds = stored->stats.seconds;
    } else {
      std::optional<double> measured = measureDuration(url, stop);
      if (measured && usableSeconds(*measured)) seconds = *measured;
    }
  }
  checkCancellation(stop);
  FileInfo fresh(url);
  if (!fresh.isRegularFile() || fresh.signature() != signature) {
    throw BrisekError::scanFailed(BrisekError::fileChangedWhileReading);
  }
  Entry entry = makeEntry(std::string(path), std::move(name), itemKind, info);
  if (isAudioOrVideo(itemKind)) {
    entry.stats.mediaFiles = 1;
    if (seconds) {
      entry.stats.seconds = *seconds;
    } else {
      entry.stats.unknownDurations = 1;
    }
  }
  entry.durationSignature = signature;
  return Snapshot(Date::now(), std::move(entry));
}

Snapshot SnapshotReader::scan(const MountedVolume& volume, std::string_view path,
                              const Snapshot* previous, int maxConcurrentMeasurements,
                              const Measure& measure, const Report& report,
                              std::stop_token stop, FolderWatch* folders) {
  checkCancellation(stop);
  std::filesystem::path url = volume.resolve(path);
  FileInfo info(url);
  if (!info.isDirectory()) throw BrisekError::invalidPath();

  InodeSet visitedFolders;
  visitedFolders.insert(info.inode());
  KindMemo memo;
  KindCache kinds;
  Snapshot snapshot;
  Entry root = makeEntry(std::string(path),
                         path.empty() ? volume.name : url.filename().native(),
                         EntryKind::folder, info);

  ScanProgressReporter reporter;
  reporter.send = report;
  reporter.phaseStart = monotonicSeconds();
  reporter.progress.phase = ScanProgress::Phase::enumerating;
  reporter.emit(true);

  PathSet unreadable;
  // The store indices of the files to measure; when nothing can be measured, only their count
  // and the first one's path, for the phase's reports.
  const bool measuring = canMeasure(measure);
  std::vector<std::uint32_t> candidates;
  std::size_t unmeasured = 0;
  std::string firstUnmeasured;
  // The children of every recorded folder, in walk order, as record indices (the snapshot's
  // store order) in walk order, and the record index of each such folder; the scanned folder's
  // own list apart. Filled as the walk goes, they become the children lists: no index of
  // parents and no regrouping after the walk.
  std::deque<std::vector<std::uint32_t>> childrenOf;
  std::vector<std::uint32_t> folderIndex;
  std::vector<std::uint32_t> rootChildren;
  std::uint32_t recorded = 0;
  // The recorded folders on the way down to the current record, the scanned folder first.
  struct Ancestor {
    std::string path;
    std::vector<std::uint32_t>* children;
  };
  std::vector<Ancestor> ancestors{{std::string(path), &rootChildren}};

  const std::string& rootPath = volume.root.native();
  std::string prefix = rootPath == "/" ? "/" : rootPath + "/";
  // Readers on every core read folders ahead while this one records, so that it makes no
  // system call per item (bench/scan and bench/scan_side_by_side.sh).
  auto walk =
      std::make_unique<VolumeTraversal>(url.native(), VolumeTraversal::automatic, folders);
  VolumeTraversal& traversal = *walk;

  while (const VolumeTraversal::Record* record = traversal.next()) {
    checkCancellation(stop);
    if (record->top) {
      if (record->error) throw std::system_error(record->error);
      continue;
    }
    if (!startsWith(record->absolutePath, prefix)) throw BrisekError::invalidPath();
    std::string_view rel = std::string_view(record->absolutePath).substr(prefix.size());

    if (!text::isValidUtf8(record->name)) {
      // Such a name cannot be stored or sent: the item counts as an unreadable place, under a
      // storable form of its path, and nothing below it is read.
      unreadable.insert(storableForm(rel));
      if (record->directory) traversal.skipCurrent();
      continue;
    }

    double now = monotonicSeconds();
    if (now - reporter.lastReport >= ScanProgressReporter::interval) {
      reporter.progress.path.assign(rel);
      reporter.progress.skipped = static_cast<std::int64_t>(unreadable.size());
      reporter.emit(false, now);
    }

    if (record->error) {
      if (!isLocalReadFailure(record->error)) throw std::system_error(record->error);
      unreadable.emplace(rel);
      // A folder that could not be entered comes a second time, right after its own record.
      if (recorded > 0 && snapshot.entryAt(recorded - 1).path == rel) continue;
      if (!record->info) continue;
    }
    if (!record->info) continue;
    const FileInfo& itemInfo = *record->info;
    if (itemInfo.device() != volume.device) {
      if (record->directory) traversal.skipCurrent();
      continue;
    }
    if (itemInfo.isDirectory()) {
      // A folder read ahead already was opened and checked to be this item: the file system
      // of that descriptor is the one statfs(2) of its path gives. Other folders are asked
      // through the walk, which reaches them also where their paths are too long to use.
      fsid_t fileSystem;
      if (int failure = traversal.fileSystemOfCurrent(fileSystem); failure != 0) {
        std::error_code error = posixError(failure).code();
        if (!isLocalReadFailure(error)) throw std::system_error(error);
        unreadable.emplace(rel);
        if (record->directory) traversal.skipCurrent();
        continue;
      }
      if (!isFileSystem(fileSystem, volume.fileSystemID)) {
        if (record->directory) traversal.skipCurrent();
        continue;
      }
    }

    EntryKind itemKind = kinds.kind(record->name, itemInfo, memo);
    Entry entry = makeEntry(std::string(rel), std::string(record->name), itemKind, itemInfo);
    ScanProgress& progress = reporter.progress;
    if (itemKind == EntryKind::folder) {
      if (!visitedFolders.insert(itemInfo.inode())) traversal.skipCurrent();
      progress.folders += 1;
    } else {
      progress.files += 1;
      progress.bytes += entry.stats.bytes;
    }
    if (isAudioOrVideo(itemKind)) {
      progress.media += 1;
      entry.stats.mediaFiles = 1;
      std::optional<FileSignature> signature = itemInfo.signature();
      const Entry* stored = previous != nullptr ? previous->entry(rel) : nullptr;
      if (signature && stored != nullptr && stored->durationSignature == signature &&
          stored->kind == itemKind && stored->stats.unknownDurations == 0 &&
          usableSeconds(stored->stats.seconds)) {
        progress.reused += 1;
        entry.stats.seconds = stored->stats.seconds;
      } else {
        entry.stats.unknownDurations = 1;
        if (measuring) {
          candidates.push_back(recorded);
        } else if (unmeasured++ == 0) {
          firstUnmeasured = entry.path;
        }
      }
      entry.durationSignature = signature;
    }

    std::size_t slash = rel.rfind('/');
    std::string_view parentPath = slash == std::string_view::npos ? std::string_view()
                                                                  : rel.substr(0, slash);
    while (ancestors.size() > 1 && ancestors.back().path != parentPath) ancestors.pop_back();
    std::uint32_t index = recorded++;
    ancestors.back().children->push_back(index);
    if (itemKind == EntryKind::folder) {
      // A deque: growing it keeps the lists that ancestors point to in place.
      childrenOf.emplace_back();
      folderIndex.push_back(index);
      ancestors.push_back({entry.path, &childrenOf.back()});
    }
    // Paths of one walk are distinct, so the index is built once, at the end, when the walk's
    // working memory is gone (a look-up before that builds it itself).
    snapshot.appendEntry(std::move(entry));
  }
  ancestors.clear();
  visitedFolders = {};
  // The readers and what they hold go before the organize pass needs memory of its own, and
  // the memory they freed goes back to the system: each reader's allocator arena keeps its own
  // (about 3 MB in all on a million entries; the trim takes a millisecond).
  walk.reset();
  ::malloc_trim(0);

  reporter.progress.skipped = static_cast<std::int64_t>(unreadable.size());
  int limit = std::clamp(maxConcurrentMeasurements, 1, 8);
  measureCandidates(candidates, prefix, limit, measure, snapshot, reporter, stop);
  candidates = {};
  if (unmeasured > 0) {
    // Nothing can be measured: the phase is reported as one in which every measurement ended
    // at once without a duration.
    reporter.phaseStart = monotonicSeconds();
    reporter.progress.phase = ScanProgress::Phase::measuring;
    reporter.progress.path = std::move(firstUnmeasured);
    reporter.progress.remaining.reset();
    reporter.emit(true);
    reporter.progress.measured += static_cast<std::int64_t>(unmeasured);
    reporter.progress.path.clear();
    reporter.emit(true);
  }

  // Organize.
  checkCancellation(stop);
  reporter.phaseStart = monotonicSeconds();
  reporter.progress.phase = ScanProgress::Phase::organizing;
  reporter.progress.path.clear();
  reporter.progress.remaining.reset();
  reporter.emit(true);

  for (const std::string& place : unreadable) {
    Entry* target = skippedTarget(snapshot, path, place);
    (target != nullptr ? target : &root)->stats.skipped += 1;
  }

  // The path index is built on a thread of its own while the totals are summed and the lists
  // sorted and handed over, which touch no part of it (Snapshot::indexAppended).
  std::exception_ptr indexFailure;
  std::jthread indexer([&snapshot, &indexFailure] {
    try {
      snapshot.indexAppended();
    } catch (...) {
      indexFailure = std::current_exception();
    }
  });

  // Store indices are record indices: the walk only appends. Folders come later in walk order
  // than their parents, so summing them from the last one up completes every folder before it
  // is added to its own parent; each folder takes its children from the last one up.
  auto sumChildren = [&](MediaStats& target, const std::vector<std::uint32_t>& children) {
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
      addStats(target, snapshot.entryAt(*child));
    }
  };
  for (std::size_t folder = childrenOf.size(); folder-- > 0;) {
    if ((folder & 255) == 0) checkCancellation(stop);
    sumChildren(snapshot.entryAt(folderIndex[folder]).stats, childrenOf[folder]);
  }
  sumChildren(root.stats, rootChildren);

  // Children lists: every list sorted once, several lists at a time, and handed over in walk
  // order of their folders as they come, the scanned folder's last.
  {
    std::vector<std::vector<std::uint32_t>*> lists;
    lists.reserve(childrenOf.size() + 1);
    for (auto& list : childrenOf) lists.push_back(&list);
    lists.push_back(&rootChildren);
    sortChildLists(snapshot, lists, recorded, stop, [&](std::size_t folder) {
      if (folder == childrenOf.size() || childrenOf[folder].empty()) return;
      checkCancellation(stop);
      snapshot.setChildIndices(folderIndex[folder], std::move(childrenOf[folder]));
    });
  }
  childrenOf = {};
  folderIndex = {};
  indexer.join();
  if (indexFailure) std::rethrow_exception(indexFailure);
  if (!rootChildren.empty()) snapshot.setChildIndices(path, std::move(rootChildren));

  FileInfo fresh(url);
  if (!volume.contains(url, fresh)) throw BrisekError::disconnected();

  snapshot.date = Date::now();
  snapshot.root = std::move(root);
  snapshot.unreadablePaths = std::move(unreadable);
  return snapshot;
}

}  // namespace brisek
