#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "BrisekCore/Support/Date.h"
#include "BrisekCore/Volumes/FileSignature.h"

namespace brisek {

/// The facts of one file-system item as one stat record, exactly as lstat(2) or fstat(2) filled
/// it (or as a traversal copied it). A fixed-size value: copying and reading it costs no system
/// call. The device number is the kernel's 64-bit `dev_t` and stays 64-bit.
struct FileInfo {
  enum class Type { directory, regular, link, other };

  struct stat value {};

  FileInfo() = default;
  explicit FileInfo(const struct stat& record) : value(record) {}
  /// lstat(2) of `path`: a symbolic link gives the facts of the link itself. Throws the POSIX
  /// error of the call (ENOENT for a missing item), EIO when errno is no known code.
  explicit FileInfo(const std::filesystem::path& path);
  /// fstat(2) of an open descriptor, with the same errors.
  static FileInfo ofDescriptor(int fd);

  std::uint64_t device() const { return static_cast<std::uint64_t>(value.st_dev); }
  Type type() const;
  bool isDirectory() const { return type() == Type::directory; }
  bool isRegularFile() const { return type() == Type::regular; }
  bool isSymbolicLink() const { return type() == Type::link; }
  std::uint64_t inode() const { return static_cast<std::uint64_t>(value.st_ino); }
  std::int64_t size() const { return static_cast<std::int64_t>(value.st_size); }
  const timespec& modificationTime() const { return value.st_mtim; }
  const timespec& changeTime() const { return value.st_ctim; }

  /// The modification time as a date: seconds plus nanoseconds / 1e9 since 1970.
  Date modified() const { return Date::fromTimespec(value.st_mtim); }
  /// The signature of a regular file with a non-zero inode and a change time of at least one
  /// second; nothing for every other item.
  std::optional<FileSignature> signature() const;
};

}  // namespace brisek
