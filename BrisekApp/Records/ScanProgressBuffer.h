#pragma once

#include <mutex>

#include "BrisekCore/Volumes/ScanProgress.h"

namespace brisek {

/// The live progress of one disk scan or one draft capture, shared by reference between the
/// background work that writes it and the main thread that copies it for the page.
///
/// `start` (seconds on the monotonic clock when the buffer was made; the page's elapsed time
/// counts from it) never changes and is read without the lock. `value` is written and read only
/// under the buffer's own lock, which is never held while another lock is taken: readers get a
/// copy. Any thread may call any member. Owned by `std::shared_ptr`: the job or capture that shows
/// it and the work that writes it each hold one, so a late write after the job ended goes into a
/// buffer that nobody reads any more.
class ScanProgressBuffer {
 public:
  /// A fresh value (preparing, empty path, all counts 0, no remaining time) and `start` now.
  ScanProgressBuffer();

  ScanProgressBuffer(const ScanProgressBuffer&) = delete;
  ScanProgressBuffer& operator=(const ScanProgressBuffer&) = delete;

  const double start;

  /// A copy of the last progress.
  ScanProgress read() const;
  /// Replaces the progress.
  void write(ScanProgress value);
  /// Changes some fields in place: `change(ScanProgress&)` runs under the lock and must not block.
  template <class F>
  void update(F&& change) {
    std::lock_guard guard(lock_);
    change(value_);
  }

 private:
  mutable std::mutex lock_;
  ScanProgress value_;
};

}  // namespace brisek
