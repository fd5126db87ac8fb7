// The live listing: a card's source as it is on the disk right now, from lstat facts, without a
// scan or a snapshot.

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>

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

struct ListedItem {
  std::string name;
  bool folder;
  std::string sortKey;
};

// The folder's direct items with their folder flags (from d_type, else lstat), hidden ones
// included, in the order the file system gives them.
std::vector<ListedItem> listFolder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throwErrno();
  DIR* stream = ::fdopendir(fd.get());
  if (stream == nullptr) throwErrno();
  int descriptor = fd.release();
  std::vector<ListedItem> items;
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
    items.push_back({std::string(name), isFolder, {}});
  }
  return items;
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
  std::vector<ListedItem> items = listFolder(folder);
  // Names that the localized order calls the same (equal keys) keep the listing order.
  for (auto& item : items) item.sortKey = text::localizedSortKey(item.name);
  std::stable_sort(items.begin(), items.end(), [](const ListedItem& a, const ListedItem& b) {
    if (a.folder != b.folder) return a.folder;
    return a.sortKey < b.sortKey;
  });

  std::int64_t total = static_cast<std::int64_t>(items.size());
  std::int64_t start = std::clamp<std::int64_t>(offset, 0, total);
  std::int64_t length = std::clamp<std::int64_t>(limit, 0, total - start);
  std::int64_t end = start + length;
  EntryPage page;
  page.total = total;
  page.nextOffset = end;
  KindMemo memo;
  std::string base = folder.native();
  if (base.empty() || base.back() != '/') base.push_back('/');
  for (std::int64_t index = start; index < end; ++index) {
    const ListedItem& item = items[static_cast<std::size_t>(index)];
    FileInfo info(std::filesystem::path(base + item.name));
    if (info.device() != volume.device) continue;
    if (info.isDirectory() &&
        MountedVolume::fileSystemIDAt(base + item.name) != volume.fileSystemID) {
      continue;
    }
    // A name that is not valid UTF-8 cannot be sent to the page; like an item of another
    // volume it is counted but gets no row.
    if (!text::isValidUtf8(item.name)) continue;
    std::string rowPath = path.empty() ? item.name : std::string(path) + "/" + item.name;
    page.rows.push_back(liveRow(std::move(rowPath), item.name, kind(item.name, info, memo), info));
  }
  return page;
}

}  // namespace brisek
