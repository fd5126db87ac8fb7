#pragma once

#include <compare>
#include <ctime>

namespace brisek {

/// A point in time, kept as seconds since 2001-01-01 00:00:00 UTC in a double.
///
/// The library and snapshot files store exactly this number, so a date read from a file and
/// written again keeps every bit. Replies to the page convert it to milliseconds since 1970.
/// A plain value; any thread may use it.
struct Date {
  /// Seconds between 1970-01-01 and 2001-01-01.
  static constexpr double unixOffset = 978307200.0;

  double secondsSince2001 = 0;

  static Date now();
  static constexpr Date fromUnixSeconds(double seconds) { return Date{seconds - unixOffset}; }
  /// Seconds plus nanoseconds of a stat time, as a date; the one way file times become dates.
  static Date fromTimespec(const timespec& time) {
    return fromUnixSeconds(static_cast<double>(time.tv_sec) +
                           static_cast<double>(time.tv_nsec) / 1'000'000'000.0);
  }

  constexpr double unixSeconds() const { return secondsSince2001 + unixOffset; }
  constexpr double unixMilliseconds() const { return unixSeconds() * 1000.0; }
  constexpr Date adding(double seconds) const { return Date{secondsSince2001 + seconds}; }

  friend constexpr auto operator<=>(const Date&, const Date&) = default;
};

}  // namespace brisek
