#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>

#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Uuid.h"

namespace brisek {

/// The facts of a mounted volume that a new disk keeps: its persistent identity, its name, the
/// internal flag and its capacity in bytes (absent when the system did not tell).
template <class Volume>
concept DiskVolumeFacts = requires(const Volume& volume) {
  { volume.identity } -> std::convertible_to<std::string>;
  { volume.name } -> std::convertible_to<std::string>;
  { volume.internalDisk } -> std::convertible_to<bool>;
  { volume.capacity } -> std::convertible_to<std::optional<std::int64_t>>;
};

/// One volume the library knows, connected or not. Stored in "library.json" in the library's
/// list of disks; a mounted volume is recognised as this disk by `volumeID`.
///
/// A plain value without equality: its users compare `id` or `volumeID`. Any thread may use it.
struct Disk {
  /// The disk's identity inside the library.
  Uuid id;
  /// The volume's persistent identity (the `identity` of the volume when the disk was made).
  std::string volumeID;
  /// The volume's name when the disk was made.
  std::string name;
  bool internalDisk = false;
  /// Capacity in bytes; absent when the volume did not tell.
  std::optional<std::int64_t> capacity;

  Disk() = default;

  /// A new disk for a mounted volume: a fresh random id and the volume's identity, name,
  /// internal flag and capacity. The volume's root and mount facts are not kept.
  template <DiskVolumeFacts Volume>
  explicit Disk(const Volume& volume)
      : id(Uuid::random()),
        volumeID(volume.identity),
        name(volume.name),
        internalDisk(volume.internalDisk),
        capacity(volume.capacity) {}

  BRISEK_JSON_FIELDS(Disk, id, volumeID, name, internalDisk, capacity)
};

}  // namespace brisek
