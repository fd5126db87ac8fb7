#pragma once

// The records that answer "state", "scanProgress" and "snapshot". Each is made fresh for one answer
// and only encoded (keys in declaration order, absent optional fields left out; see PageBridge.h).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "BrisekApp/Records/RecordList.h"
#include "BrisekApp/Services/AppTheme.h"
#include "BrisekCore/Library/Disk.h"
#include "BrisekCore/Library/Media.h"
#include "BrisekCore/Library/Topic.h"
#include "BrisekCore/Support/Date.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Uuid.h"
#include "BrisekCore/Volumes/Entry.h"
#include "BrisekCore/Volumes/ScanProgress.h"
#include "BrisekCore/Volumes/SnapshotChanges.h"

namespace brisek {

/// One registered disk of the open library, as the page shows it.
struct DiskStatus {
  Disk disk;
  /// Exactly one mounted volume carries the disk's volume identifier.
  bool online = false;
  /// A scan of the disk runs.
  bool scanning = false;
  /// The disk's first check after it was seen mounted runs.
  bool checking = false;
  /// The counts of the disk's last completed scan since the library was opened.
  std::optional<SnapshotChanges> changes;
  /// The revision of the disk's snapshot when it was last published since the library was opened.
  std::optional<Uuid> revision;
  /// The error text of the disk's last scan.
  std::optional<std::string> error;

  BRISEK_JSON_FIELDS(DiskStatus, disk, online, scanning, checking, changes, revision, error)
};

/// One mounted volume, as the page offers it for registration.
struct Choice {
  /// The volume UUID in lower case.
  std::string identity;
  std::string name;
  bool internalDisk = false;
  std::optional<std::int64_t> capacity;
  /// The file-system path of the mount point.
  std::string root;
  /// The first registered disk of the library with this volume identifier.
  std::optional<Uuid> registered;
  /// More than one mounted volume carries this identity.
  bool ambiguous = false;

  BRISEK_JSON_FIELDS(Choice, identity, name, internalDisk, capacity, root, registered, ambiguous)
};

/// The page's main view. `media` and `topics` show the open library's lists in place.
struct ViewState {
  Uuid generation;
  AppTheme theme = AppTheme::light;
  /// The open library's name; absent while no library is open.
  std::optional<std::string> library;
  std::span<const Media> media;
  std::span<const Topic> topics;
  std::vector<DiskStatus> disks;
  std::vector<Choice> choices;
  std::optional<std::string> libraryError;

  BRISEK_JSON_FIELDS(ViewState, generation, theme, library, media, topics, disks, choices,
                     libraryError)
};

/// The progress of one running disk scan, or of a draft's capture.
struct ScanStatus {
  /// The disk's id, or the draft request's token.
  Uuid id;
  /// The disk's name as the library stores it, or the name of the volume a capture reads.
  std::string disk;
  /// Seconds since the progress buffer was made.
  double elapsed = 0;
  ScanProgress update;

  BRISEK_JSON_FIELDS(ScanStatus, id, disk, elapsed, update)
};

/// The answer of "scanProgress".
struct ScanStatuses {
  /// One per running disk scan, in the library's disk order.
  std::vector<ScanStatus> disks;
  std::optional<ScanStatus> draft;

  BRISEK_JSON_FIELDS(ScanStatuses, disks, draft)
};

/// The answer of "snapshot": one stored snapshot without the entries below its root, which the
/// page asks for a folder at a time.
struct SnapshotView {
  Date date;
  Entry root;
  /// The snapshot is a card source's own stored snapshot rather than its disk's.
  bool scoped = false;
  std::optional<SnapshotChanges> changes;

  BRISEK_JSON_FIELDS(SnapshotView, date, root, scoped, changes)
};

}  // namespace brisek
