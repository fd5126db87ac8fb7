#pragma once

#include <cstdint>

#include "BrisekCore/Support/Json.h"

namespace brisek {

/// The six numbers that identify the content of a regular file closely enough to reuse an
/// expensive measurement (a media duration) or to notice that the file changed. Equal when all
/// six are equal; there is no order.
struct FileSignature {
  std::uint64_t inode = 0;
  std::int64_t bytes = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanos = 0;
  std::int64_t changedSeconds = 0;
  std::int64_t changedNanos = 0;

  friend bool operator==(const FileSignature&, const FileSignature&) = default;

  BRISEK_JSON_FIELDS(FileSignature, inode, bytes, modifiedSeconds, modifiedNanos, changedSeconds,
                     changedNanos)
};

}  // namespace brisek
