#include "BrisekCore/Volumes/VolumeDiscovery.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <libmount/libmount.h>
#include <libudev.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Support/Uuid.h"
#include "BrisekCore/Volumes/RelativePath.h"

namespace brisek {

namespace {

/// What the device of a mount tells about its file system.
struct DeviceFacts {
  std::optional<std::string> uuid;
  std::optional<std::string> label;
  bool removable = false;
};

/// Text as UTF-8, malformed sequences replaced by U+FFFD: names end up in JSON.
std::string validUtf8(std::string_view bytes) {
  if (text::isValidUtf8(bytes)) return std::string(bytes);
  std::string result;
  std::size_t index = 0;
  while (index < bytes.size()) text::appendUtf8(result, text::nextCodePoint(bytes, index));
  return result;
}

/// The UUID text in lower case, whatever its shape; nothing for an empty one or one of zeros.
std::optional<std::string> identityText(const char* uuid) {
  if (uuid == nullptr) return std::nullopt;
  std::string text(uuid);
  bool meaningful = false;
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != '0' && c != '-') meaningful = true;
  }
  if (!meaningful) return std::nullopt;
  return text;
}

/// udev's encoded property values escape unsafe bytes as "\xNN".
std::string decodeUdevText(std::string_view encoded) {
  std::string result;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '\\' && i + 3 < encoded.size() && encoded[i + 1] == 'x') {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int high = hex(encoded[i + 2]);
      int low = hex(encoded[i + 3]);
      if (high >= 0 && low >= 0) {
        result.push_back(static_cast<char>(high * 16 + low));
        i += 3;
        continue;
      }
    }
    result.push_back(encoded[i]);
  }
  return result;
}

struct UdevDeleter {
  void operator()(udev* handle) const { udev_unref(handle); }
  void operator()(udev_device* device) const { udev_device_unref(device); }
};
using UdevDevice = std::unique_ptr<udev_device, UdevDeleter>;

/// The superblock's UUID and label read by libblkid: the way when udev has no database (no
/// udevd, a container) or has not probed the device.
void probeSuperblock(const char* deviceNode, DeviceFacts& facts) {
  if (deviceNode == nullptr) return;
  blkid_probe probe = blkid_new_probe_from_filename(deviceNode);
  if (probe == nullptr) return;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL);
  if (blkid_do_safeprobe(probe) == 0) {
    const char* value = nullptr;
    if (blkid_probe_lookup_value(probe, "UUID", &value, nullptr) == 0) {
      facts.uuid = identityText(value);
    }
    if (!facts.label && blkid_probe_lookup_value(probe, "LABEL", &value, nullptr) == 0 &&
        value != nullptr && *value != '\0') {
      facts.label = value;
    }
  }
  blkid_free_probe(probe);
}

DeviceFacts deviceFacts(udev* context, dev_t devno, const char* sourcePath) {
  DeviceFacts facts;
  UdevDevice device(context ? udev_device_new_from_devnum(context, 'b', devno) : nullptr);
  const char* deviceNode = sourcePath;
  if (device) {
    facts.uuid = identityText(udev_device_get_property_value(device.get(), "ID_FS_UUID"));
    if (const char* encoded = udev_device_get_property_value(device.get(), "ID_FS_LABEL_ENC");
        encoded != nullptr && *encoded != '\0') {
      facts.label = decodeUdevText(encoded);
    } else if (const char* label = udev_device_get_property_value(device.get(), "ID_FS_LABEL");
               label != nullptr && *label != '\0') {
      facts.label = label;
    }
    // The removable flag belongs to the whole disk, not to its partitions; the bus is read from
    // sysfs so that it is known without udev's database as well.
    udev_device* disk = device.get();
    const char* type = udev_device_get_devtype(disk);
    if (type != nullptr && std::strcmp(type, "partition") == 0) {
      if (udev_device* parent =
              udev_device_get_parent_with_subsystem_devtype(disk, "block", "disk")) {
        disk = parent;
      }
    }
    const char* removable = udev_device_get_sysattr_value(disk, "removable");
    const char* bus = udev_device_get_property_value(device.get(), "ID_BUS");
    facts.removable =
        (removable != nullptr && std::strcmp(removable, "1") == 0) ||
        (bus != nullptr && (std::strcmp(bus, "usb") == 0 || std::strcmp(bus, "ieee1394") == 0)) ||
        udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", nullptr) != nullptr;
    if (const char* node = udev_device_get_devnode(device.get())) deviceNode = node;
  }
  if (!facts.uuid) probeSuperblock(deviceNode, facts);
  return facts;
}

/// The block device behind a mount, or 0 when it has none (pseudo and network file systems).
dev_t blockDevice(libmnt_fs* fs) {
  if (const char* source = mnt_fs_get_srcpath(fs);
      source != nullptr && std::strncmp(source, "/dev/", 5) == 0) {
    struct stat record;
    if (::stat(source, &record) == 0 && S_ISBLK(record.st_mode)) return record.st_rdev;
  }
  dev_t devno = mnt_fs_get_devno(fs);
  if (major(devno) == 0) return 0;
  std::string sysfs =
      "/sys/dev/block/" + std::to_string(major(devno)) + ":" + std::to_string(minor(devno));
  return ::access(sysfs.c_str(), F_OK) == 0 ? devno : 0;
}

/// The identity of the btrfs subvolume mounted at `mountPoint`: its own UUID, which no other
/// subvolume of the file system shares. Nothing when the mount point is not the root of a
/// subvolume (a bind mount of a folder inside one) or the subvolume has no UUID. The ioctl needs
/// no privileges.
std::optional<std::string> subvolumeIdentity(const char* mountPoint) {
  int fd = ::open(mountPoint, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> identity;
  struct stat record;
  btrfs_ioctl_get_subvol_info_args info{};
  // The root folder of every subvolume is inode 256, and no other folder is. The ioctl may
  // answer a success with a positive number.
  if (::fstat(fd, &record) == 0 && record.st_ino == BTRFS_FIRST_FREE_OBJECTID &&
      ::ioctl(fd, BTRFS_IOC_GET_SUBVOL_INFO, &info) >= 0 && info.treeid != 0) {
    Uuid::Bytes bytes;
    static_assert(sizeof info.uuid == sizeof bytes);
    std::memcpy(bytes.data(), info.uuid, sizeof bytes);
    identity = identityText(Uuid(bytes).text().c_str());
  }
  ::close(fd);
  return identity;
}

/// False when another mount now covers `target`, so that what lies there is not this mount.
bool showsThisMount(libmnt_fs* fs, const char* target, const MountedVolume& volume, bool btrfs) {
  struct statx facts;
  if (::statx(AT_FDCWD, target, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID, &facts) == 0 &&
      (facts.stx_mask & STATX_MNT_ID) != 0) {
    return facts.stx_mnt_id == static_cast<std::uint64_t>(mnt_fs_get_id(fs));
  }
  // Kernels before 5.8 give no mount ID: compare devices instead, except on btrfs, where each
  // subvolume has a device number of its own that the mount table does not show.
  dev_t listed = mnt_fs_get_devno(fs);
  return btrfs || listed == 0 || volume.device == static_cast<std::uint64_t>(listed);
}

std::optional<MountedVolume> describe(libmnt_fs* fs, udev* context) {
  const char* target = mnt_fs_get_target(fs);
  const char* fsRoot = mnt_fs_get_root(fs);
  const char* type = mnt_fs_get_fstype(fs);
  if (target == nullptr) return std::nullopt;
  if (mnt_fs_is_pseudofs(fs) || mnt_fs_is_netfs(fs) || mnt_fs_is_swaparea(fs)) return std::nullopt;
  if (type != nullptr && std::strcmp(type, "squashfs") == 0) return std::nullopt;
  // A mount of less than the whole file system is a bind mount of a subtree, which shows a part
  // of a volume listed at its own root, or a btrfs subvolume, which is a volume of its own.
  const bool btrfs = type != nullptr && std::strcmp(type, "btrfs") == 0;
  const bool wholeFileSystem = fsRoot == nullptr || std::strcmp(fsRoot, "/") == 0;
  if (!wholeFileSystem && !btrfs) return std::nullopt;
  dev_t devno = blockDevice(fs);
  if (devno == 0) return std::nullopt;

  DeviceFacts facts = deviceFacts(context, devno, mnt_fs_get_srcpath(fs));
  if (!wholeFileSystem) facts.uuid = subvolumeIdentity(target);
  if (!facts.uuid) return std::nullopt;

  std::filesystem::path mountPoint(target);
  std::string name;
  if (facts.label) {
    name = validUtf8(*facts.label);
  } else {
    std::string last = mountPoint.filename().native();
    name = last.empty() ? mountPoint.native() : validUtf8(last);
  }
  std::optional<std::int64_t> capacity;
  struct statvfs space;
  if (::statvfs(target, &space) == 0) {
    capacity =
        static_cast<std::int64_t>(space.f_blocks) * static_cast<std::int64_t>(space.f_frsize);
  }
  try {
    MountedVolume volume(*facts.uuid, std::move(name), !facts.removable, capacity, mountPoint,
                         std::to_string(mnt_fs_get_id(fs)));
    // A mount hidden under a later mount at the same place would otherwise borrow the facts of
    // the one on top.
    if (!showsThisMount(fs, target, volume, btrfs)) return std::nullopt;
    return volume;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<MountedVolume> VolumeDiscovery::mounted() { return mounted("/proc/self/mountinfo"); }

std::vector<MountedVolume> VolumeDiscovery::mounted(const std::filesystem::path& mountTable) {
  std::vector<MountedVolume> volumes;
  std::unique_ptr<libmnt_table, decltype(&mnt_unref_table)> table(mnt_new_table(),
                                                                  &mnt_unref_table);
  if (!table || mnt_table_parse_file(table.get(), mountTable.c_str()) != 0) return volumes;
  std::unique_ptr<udev, UdevDeleter> context(udev_new());
  std::unique_ptr<libmnt_iter, decltype(&mnt_free_iter)> iterator(mnt_new_iter(MNT_ITER_FORWARD),
                                                                  &mnt_free_iter);
  if (!iterator) return volumes;
  libmnt_fs* fs = nullptr;
  while (mnt_table_next_fs(table.get(), iterator.get(), &fs) == 0) {
    if (auto volume = describe(fs, context.get())) volumes.push_back(std::move(*volume));
  }
  order(volumes);
  return volumes;
}

void VolumeDiscovery::order(std::vector<MountedVolume>& volumes) {
  std::stable_sort(volumes.begin(), volumes.end(),
                   [](const MountedVolume& a, const MountedVolume& b) {
                     if (a.internalDisk != b.internalDisk) return a.internalDisk;
                     return text::compareLocalized(a.name, b.name) < 0;
                   });
}

std::optional<MountedVolume> VolumeDiscovery::uniqueMatch(
    std::string_view identity, const std::vector<MountedVolume>& volumes) {
  const MountedVolume* found = nullptr;
  for (const auto& volume : volumes) {
    if (volume.identity != identity) continue;
    if (found != nullptr) return std::nullopt;
    found = &volume;
  }
  if (found == nullptr) return std::nullopt;
  return *found;
}

std::pair<MountedVolume, std::string> VolumeDiscovery::source(
    const std::filesystem::path& picked, const std::vector<MountedVolume>& volumes) {
  std::filesystem::path real = RelativePath::canonicalDirectory(picked);
  FileInfo info(real);
  if (!info.isDirectory() && !info.isRegularFile()) throw BrisekError::invalidPath();
  std::filesystem::path folder = info.isDirectory() ? real : real.parent_path();
  FileInfo folderInfo = info.isDirectory() ? info : FileInfo(folder);
  if (volumes.empty()) throw BrisekError::unsupportedVolume();
  for (const auto& volume : volumes) {
    if (folderInfo.device() != volume.device) continue;
    if (folderInfo.isDirectory() && MountedVolume::fileSystemIDAt(folder) != volume.fileSystemID) {
      continue;
    }
    if (!uniqueMatch(volume.identity, volumes)) throw BrisekError::unsupportedVolume();
    try {
      return {volume, RelativePath::relative(real, volume.root)};
    } catch (const BrisekError&) {
      // Not under this volume's root: a bind mount elsewhere of the same file system.
    }
  }
  throw BrisekError::unsupportedVolume();
}

}  // namespace brisek
