// The live listing: a card's source as it is on the disk right now, from lstat facts, without a
// scan or a snapshot.

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>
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

/// A folder's direct items, hidden ones included, in the order the file system gives them. The
/// names lie one after another in one string: a folder of 100,000 items is two allocations, not
/// 100,000.
struct Listing {
  struct Item {
    std::size_t start;
    std::size_t length;
    bool folder;
  };
  std::string names;
  std::vector<Item> items;

  std::string_view name(std::size_t index) const {
    const Item& item = items[index];
    return std::string_view(names).substr(item.start, item.length);
  }
};

// The folder flags come from d_type, else from lstat.
Listing listFolder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throwErrno();
  DIR* stream = ::fdopendir(fd.get());
  if (stream == nullptr) throwErrno();
  int descriptor = fd.release();
  Listing listing;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      int error = errno;
      ::closedir(stream);
      if (error != 0) throwPosixError(error);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isFolder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat facts;
      isFolder = ::fstatat(descriptor, entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(facts.st_mode);
    }
    listing.items.push_back({listing.names.size(), name.size(), isFolder});
    listing.names.append(name);
  }
  return listing;
}

// Up to this many items from the top, a window is picked by comparing names directly: the first
// pages of a large folder then cost about one comparison per item. Deeper windows first give
// every name its sort key, which is cheaper than the comparisons a selection in the middle needs.
constexpr std::size_t directSelectionLimit = 1000;

/// The indexes of the items at positions [start, end) of the folder's order: folders first, then
/// the localized order of names; names that order calls the same keep the listing order. Only
/// that window is put in order.
std::vector<std::size_t> orderedWindow(const Listing& listing, std::size_t start, std::size_t end) {
  if (start >= end) return {};
  std::size_t count = listing.items.size();
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (end <= directSelectionLimit) {
    auto before = [&](std::size_t a, std::size_t b) {
      if (listing.items[a].folder != listing.items[b].folder) return listing.items[a].folder;
      int compared = text::compareLocalized(listing.name(a), listing.name(b));
      return compared != 0 ? compared < 0 : a < b;
    };
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(end), order.end(),
                      before);
  } else {
    std::string keys;
    std::vector<std::pair<std::size_t, std::size_t>> spans(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t at = keys.size();
      text::appendLocalizedSortKey(keys, listing.name(i));
      spans[i] = {at, keys.size() - at};
    }
    auto key = [&](std::size_t i) {
      return std::string_view(keys).substr(spans[i].first, spans[i].second);
    };
    auto before = [&](std::size_t a, std::size_t b) {
      if (listing.items[a].folder != listing.items[b].folder) return listing.items[a].folder;
      int compared = key(a).compare(key(b));
      return compared != 0 ? compared < 0 : a < b;
    };
    auto first = order.begin() + static_cast<std::ptrdiff_t>(start);
    if (start > 0) std::nth_element(order.begin(), first, order.end(), before);
    std::partial_sort(first, order.begin() + static_cast<std::ptrdiff_t>(end), order.end(), before);
  }
  return std::vector<std::size_t>(order.begin() + static_cast<std::ptrdiff_t>(start),
                                  order.begin() + static_cast<std::ptrdiff_t>(end));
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
  Listing listing = listFolder(folder);

  std::int64_t total = static_cast<std::int64_t>(listing.items.size());
  std::int64_t start = std::clamp<std::int64_t>(offset, 0, total);
  std::int64_t length = std::clamp<std::int64_t>(limit, 0, total - start);
  std::int64_t end = start + length;
  EntryPage page;
  page.total = total;
  page.nextOffset = end;
  KindMemo memo;
  std::string base = folder.native();
  if (base.empty() || base.back() != '/') base.push_back('/');
  for (std::size_t index :
       orderedWindow(listing, static_cast<std::size_t>(start), static_cast<std::size_t>(end))) {
    std::string name(listing.name(index));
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
