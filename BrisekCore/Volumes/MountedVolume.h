#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Volumes/FileInfo.h"

namespace brisek {

/// One mounted local volume as discovery saw it: its persistent identity, its display facts and
/// the facts that pin down the mount itself (canonical root, device, mount instance, file-system
/// id). A plain value, never updated: a volume mounted again is a new value with the same
/// identity. Files of a disk are reached only through `resolve`, which never follows a symbolic
/// link and never leaves the volume.
///
/// Every member is synchronous, keeps no state and may run on any thread.
struct MountedVolume {
  /// The file-system UUID in lower case ("abcd-1234" for FAT, a serial for NTFS).
  std::string identity;
  /// Display name: the file-system label, else the last component of the mount point.
  std::string name;
  bool internalDisk = false;
  /// Total capacity in bytes; absent when the system does not report it.
  std::optional<std::int64_t> capacity;
  /// The real path of the mount point.
  std::filesystem::path root;
  /// `st_dev` of the canonical root. The kernel's device numbers are 64-bit and stay so.
  std::uint64_t device = 0;
  /// Which mount this is: the mount ID of the mount table, so that a volume mounted again is
  /// told from the mount a long task started with.
  std::string mountInstance;
  /// `fileSystemIDAt(root)`.
  std::string fileSystemID;

  /// An empty value, for decoding only.
  MountedVolume() = default;
  /// Stores the identity, name, internal flag, capacity and mount instance as given, and reads
  /// the rest from the file system: `root` is the real path of `root` (realpath), `device` its
  /// lstat device and `fileSystemID` its statfs id. Throws the POSIX error of a failing call.
  MountedVolume(std::string identity, std::string name, bool internalDisk,
                std::optional<std::int64_t> capacity, const std::filesystem::path& root,
                std::string mountInstance);

  /// The item at the relative `path` on this volume, as an absolute path. Each component is
  /// lstat'ed on the way: a symbolic link (also the last component), an item on another device
  /// or a folder of another file system gives `BrisekError::invalidPath()`; a missing item gives
  /// the POSIX error of lstat (ENOENT). Throws `BrisekError::invalidPath()` for a path that is
  /// not a valid relative path, and `BrisekError::disconnected()` when the root now lies on
  /// another device or file system (something else is mounted there).
  std::filesystem::path resolve(std::string_view path) const;

  /// True when the item at `url`, whose lstat facts are `info`, lies on this volume: the same
  /// device, and for a folder the same file-system id. Throws the POSIX error of statfs.
  bool contains(const std::filesystem::path& url, const FileInfo& info) const;

  /// The same mount: identity, mount instance, device and root equal.
  bool isSameMount(const MountedVolume& other) const;

  /// The first non-empty ":"-separated piece of `fileSystemID` as a signed 32-bit number, or
  /// nothing when there is none or it is no such number.
  std::optional<std::int32_t> eventDevice() const;

  /// The statfs(2) file-system id of `path`: its two numbers in signed decimal joined by ":".
  /// Throws the POSIX error of statfs.
  static std::string fileSystemIDAt(const std::filesystem::path& path);

  friend bool operator==(const MountedVolume&, const MountedVolume&) = default;

  BRISEK_JSON_FIELDS(MountedVolume, identity, name, internalDisk, capacity, root, device,
                     mountInstance, fileSystemID)
};

}  // namespace brisek
