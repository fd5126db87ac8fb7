/*
 * Ties a volume to the mount it was built from and turns relative paths into absolute ones that
 * stay on it. The constructor records the canonical root with its device number and statfs id;
 * resolve and contains compare fresh facts with those records. Since resolve reads the root again
 * at each call, another file system mounted there is noticed before any component is looked up.
 */
#include "BrisekCore/Volumes/MountedVolume.h"

#include <sys/vfs.h>

#include <charconv>
#include <cstring>

#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Posix.h"
#include "BrisekCore/Volumes/RelativePath.h"

namespace brisek {

// Members are initialised in declaration order, root before device and fileSystemID, so both read
// the canonical path; this->root is needed because the parameter has the same name.
MountedVolume::MountedVolume(std::string identity, std::string name, bool internalDisk,
                             std::optional<std::int64_t> capacity,
                             const std::filesystem::path& root, std::string mountInstance)
    : identity(std::move(identity)),
      name(std::move(name)),
      internalDisk(internalDisk),
      capacity(capacity),
      root(RelativePath::canonicalDirectory(root)),
      device(FileInfo(this->root).device()),
      mountInstance(std::move(mountInstance)),
      fileSystemID(fileSystemIDAt(this->root)) {}

std::string MountedVolume::fileSystemIDAt(const std::filesystem::path& path) {
  struct statfs record;
  std::memset(&record, 0, sizeof record);
  if (::statfs(path.c_str(), &record) != 0) throwErrno();
  return std::to_string(record.f_fsid.__val[0]) + ":" + std::to_string(record.f_fsid.__val[1]);
}

std::filesystem::path MountedVolume::resolve(std::string_view path) const {
  if (!RelativePath::isValid(path)) throw BrisekError::invalidPath();
  FileInfo rootInfo(root);
  if (rootInfo.device() != device) throw BrisekError::disconnected();
  if (rootInfo.isDirectory() && fileSystemIDAt(root) != fileSystemID) {
    throw BrisekError::disconnected();
  }
  std::string current = root.native();
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) {
      if (current.empty() || current.back() != '/') current.push_back('/');
      current.append(path.substr(start, slash - start));
      // Every prefix is checked before the next component is added: for a/b, first a, then a/b.
      // Lstat spares only the last component, so a link in the middle would otherwise be followed.
      FileInfo info{std::filesystem::path(current)};
      if (info.isSymbolicLink() || info.device() != rootInfo.device()) {
        throw BrisekError::invalidPath();
      }
      if (info.isDirectory() && fileSystemIDAt(current) != fileSystemID) {
        throw BrisekError::invalidPath();
      }
    }
    start = slash + 1;
  }
  return std::filesystem::path(std::move(current));
}

bool MountedVolume::contains(const std::filesystem::path& url, const FileInfo& info) const {
  if (info.device() != device) return false;
  if (!info.isDirectory()) return true;
  return fileSystemIDAt(url) == fileSystemID;
}

bool MountedVolume::isSameMount(const MountedVolume& other) const {
  return identity == other.identity && mountInstance == other.mountInstance &&
         device == other.device && root == other.root;
}

std::optional<std::int32_t> MountedVolume::eventDevice() const {
  std::string_view text = fileSystemID;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) colon = text.size();
    std::string_view piece = text.substr(start, colon - start);
    if (!piece.empty()) {
      // from_chars accepts a minus but no plus, so a leading plus is dropped; the test after it
      // keeps +-5 from being read as -5.
      if (piece.front() == '+') {
        piece.remove_prefix(1);
        if (!piece.empty() && piece.front() == '-') return std::nullopt;
      }
      std::int32_t value = 0;
      auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      // The number must fill the piece: 12x leaves a rest and 3000000000 overflows 32 bits, so
      // both give nothing.
      if (piece.empty() || error != std::errc() || end != piece.data() + piece.size()) {
        return std::nullopt;
      }
      return value;
    }
    start = colon + 1;
  }
  return std::nullopt;
}

}  // namespace brisek
