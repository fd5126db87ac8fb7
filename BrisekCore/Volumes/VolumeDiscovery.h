#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BrisekCore/Volumes/MountedVolume.h"

namespace brisek {

/// Finds the mounted local volumes and maps what the user picked to a volume and a path.
///
/// The mount table comes from libmount (/proc/self/mountinfo); a volume's identity, label and
/// removable flag from libudev, or straight from the file system's superblock through libblkid
/// where no udev database exists; its capacity from statvfs. Listed are mounts backed by a block
/// device (fuseblk included) whose file system has a UUID; pseudo file systems, network
/// mounts, squashfs images and bind mounts of a subtree are not. A btrfs subvolume mounted at a
/// place of its own is a volume of its own, identified by the subvolume's UUID, so that two
/// subvolumes of one file system are two volumes.
///
/// Stateless: every call reads the system afresh. `mounted()` may block on a slow device, so
/// callers run it on a background thread; any thread may call any operation.
struct VolumeDiscovery {
  VolumeDiscovery() = delete;

  /// Every listed volume, internal ones first, each group by name in the file manager's order.
  /// A mount whose facts cannot be read is left out; never fails.
  static std::vector<MountedVolume> mounted();
  /// The same from the mount table in the file `mountTable`, in the form of
  /// /proc/self/mountinfo; nothing when it does not read (the fuzz target feeds it other
  /// tables).
  static std::vector<MountedVolume> mounted(const std::filesystem::path& mountTable);

  /// The one volume with exactly this identity, or nothing when there is none or more than one
  /// (a cloned disk mounted twice).
  static std::optional<MountedVolume> uniqueMatch(std::string_view identity,
                                                  const std::vector<MountedVolume>& volumes);

  /// The volume among `volumes` that holds the picked item and the item's path on it. A picked
  /// symbolic link stands for its target. Throws `BrisekError::invalidPath()` for an item that
  /// is neither a folder nor a regular file, `BrisekError::unsupportedVolume()` when no volume
  /// holds it or its volume's identity is not unique, and the POSIX errors of realpath, lstat
  /// and statfs.
  static std::pair<MountedVolume, std::string> source(const std::filesystem::path& picked,
                                                      const std::vector<MountedVolume>& volumes);

  /// Sorts a list into the listing order (stable): internal volumes before external ones, each
  /// group by name with `text::compareLocalized`.
  static void order(std::vector<MountedVolume>& volumes);
};

}  // namespace brisek
