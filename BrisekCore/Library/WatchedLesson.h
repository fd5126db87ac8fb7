#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "BrisekCore/Support/Json.h"

namespace brisek {

/// A watched file of a card with several sources: its path relative to the source folder ("" for
/// a source that is itself the file) and its size in bytes when it was marked. A lesson names no
/// source, so one mark covers the file at that relative path with that size in every source.
///
/// Ordered by `relativePath` (byte order, which is code-point order for UTF-8), then by `bytes`.
/// A plain value; any thread may use it.
struct WatchedLesson {
  std::string relativePath;
  std::int64_t bytes = 0;

  friend bool operator==(const WatchedLesson&, const WatchedLesson&) = default;
  friend std::strong_ordering operator<=>(const WatchedLesson&, const WatchedLesson&) = default;

  BRISEK_JSON_FIELDS(WatchedLesson, relativePath, bytes)
};

}  // namespace brisek

template <>
struct std::hash<brisek::WatchedLesson> {
  std::size_t operator()(const brisek::WatchedLesson& lesson) const noexcept {
    return std::hash<std::string>{}(lesson.relativePath) * 31 +
           std::hash<std::int64_t>{}(lesson.bytes);
  }
};
