#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace brisek {

/// Spaces the requests to the Open Library catalogue at least one second apart, slot by slot, in
/// the order in which callers arrive: the slot is taken before the caller sleeps, so callers that
/// come while another one waits get the following seconds, never the same one.
///
/// Shared by every copy of a `MetadataService`; any thread may call `wait`, several at once.
class BookRequestSpacing {
 public:
  /// Seconds on a clock that keeps counting while the computer sleeps (CLOCK_BOOTTIME).
  static double bootSeconds();

  /// `clock` gives now in seconds; tests may pass their own.
  explicit BookRequestSpacing(std::function<double()> clock = &BookRequestSpacing::bootSeconds);

  /// Returns when the caller's slot has come. Throws `CancellationError` when `stop` is triggered
  /// while waiting; the slot taken is not given back.
  void wait(std::stop_token stop);

  /// The slot the next caller would get, for tests; absent before the first caller.
  std::optional<double> next() const;

 private:
  std::function<double()> clock_;
  mutable std::mutex mutex_;
  std::condition_variable_any sleeping_;
  std::optional<double> next_;  // guarded by mutex_
};

}  // namespace brisek
