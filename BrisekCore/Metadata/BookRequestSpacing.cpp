/*
 * Hands out request slots one second apart. A caller books its slot under the mutex and then waits
 * for it with the mutex released, so others can book later slots meanwhile.
 */
#include "BrisekCore/Metadata/BookRequestSpacing.h"

#include <chrono>
#include <ctime>

#include "BrisekCore/Support/Cancellation.h"

namespace brisek {

double BookRequestSpacing::bootSeconds() {
  timespec time{};
  clock_gettime(CLOCK_BOOTTIME, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

BookRequestSpacing::BookRequestSpacing(std::function<double()> clock) : clock_(std::move(clock)) {}

void BookRequestSpacing::wait(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  double now = clock_();
  double slot = next_.value_or(now);
  // After an idle spell the stored slot lies in the past. With next_ at 5.0 and now at 9.3, the
  // caller goes at 9.3 and next_ becomes 10.3.
  if (slot < now) slot = now;
  next_ = slot + 1.0;
  // Sleep in short steps against the given clock, so that time spent suspended counts too.
  while (true) {
    if (stop.stop_requested()) throw CancellationError();
    double remaining = slot - clock_();
    if (remaining <= 0) return;
    auto step = std::chrono::duration<double>(remaining < 0.25 ? remaining : 0.25);
    // The predicate stays false, so notifications cannot end a step early; the loop decides again
    // from the clock.
    sleeping_.wait_for(lock, stop, std::chrono::duration_cast<std::chrono::nanoseconds>(step),
                       [] { return false; });
  }
}

std::optional<double> BookRequestSpacing::next() const {
  std::lock_guard lock(mutex_);
  return next_;
}

}  // namespace brisek
