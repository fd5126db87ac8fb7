/*
 * Moves whole progress values in and out under one lock, so no reader sees a half-written one.
 */
#include "BrisekApp/Records/ScanProgressBuffer.h"

#include "BrisekCore/Support/Clock.h"

namespace brisek {

ScanProgressBuffer::ScanProgressBuffer() : start(monotonicSeconds()) {}

ScanProgress ScanProgressBuffer::read() const {
  std::lock_guard guard(lock_);
  // The returned copy is made before `guard` unlocks.
  return value_;
}

void ScanProgressBuffer::write(ScanProgress value) {
  std::lock_guard guard(lock_);
  value_ = std::move(value);
}

}  // namespace brisek
