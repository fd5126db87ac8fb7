#pragma once

#include <memory>

#include "BrisekApp/Controller/Task.h"
#include "BrisekApp/Records/ScanProgressBuffer.h"
#include "BrisekCore/Support/Uuid.h"
#include "BrisekCore/Volumes/MountedVolume.h"

namespace brisek {

/// The record of one running disk scan, kept by the controller under the disk's id from the
/// moment the scan starts until it ends or is cancelled; removing the record and cancelling its
/// task always go together.
///
/// A plain value, made whole when the scan starts and never changed in place; touched only on the
/// main thread (its `progress` buffer is the part shared with the scan's background work).
struct ScanJob {
  /// Identifies this run: every hand-back of the scan to the main thread carries it and is
  /// ignored unless the disk's job still has this token.
  Uuid token;
  /// The disk's volume when the scan started.
  MountedVolume volume;
  /// The scan task; it reports its outcome itself and never fails.
  Task<void> task;
  /// The scan's live progress.
  std::shared_ptr<ScanProgressBuffer> progress;
};

}  // namespace brisek
