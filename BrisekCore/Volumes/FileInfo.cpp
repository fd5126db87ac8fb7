/*
 * Fills a stat record from a path or an open descriptor and derives the item's type and content
 * signature from it, throwing when the system call fails.
 */
#include "BrisekCore/Volumes/FileInfo.h"

#include "BrisekCore/Support/Posix.h"

namespace brisek {

FileInfo::FileInfo(const std::filesystem::path& path) {
  if (::lstat(path.c_str(), &value) != 0) throwErrno();
}

FileInfo FileInfo::ofDescriptor(int fd) {
  FileInfo info;
  if (::fstat(fd, &info.value) != 0) throwErrno();
  return info;
}

FileInfo::Type FileInfo::type() const {
  // The mask strips the permission bits, which would otherwise keep the cases from matching.
  switch (value.st_mode & S_IFMT) {
    case S_IFDIR: return Type::directory;
    case S_IFREG: return Type::regular;
    case S_IFLNK: return Type::link;
    default: return Type::other;
  }
}

std::optional<FileSignature> FileInfo::signature() const {
  // Only whole seconds count here: 0 s and 999999999 ns give nothing.
  if (!isRegularFile() || inode() == 0 || value.st_ctim.tv_sec < 1) return std::nullopt;
  return FileSignature{
      .inode = inode(),
      .bytes = size(),
      .modifiedSeconds = static_cast<std::int64_t>(value.st_mtim.tv_sec),
      .modifiedNanos = static_cast<std::int64_t>(value.st_mtim.tv_nsec),
      .changedSeconds = static_cast<std::int64_t>(value.st_ctim.tv_sec),
      .changedNanos = static_cast<std::int64_t>(value.st_ctim.tv_nsec),
  };
}

}  // namespace brisek
