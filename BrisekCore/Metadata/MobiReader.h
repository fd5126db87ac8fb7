#pragma once

#include <filesystem>
#include <optional>

#include "BrisekCore/Metadata/BookFileMetadata.h"

namespace brisek {

/// The MOBI and AZW3 reader: the Palm database header, record 0 with its MOBI header and EXTH
/// block, and on request the cover record, each read with a byte limit; the book text is never
/// read. All offsets come from the file and are checked against what was read.
struct MobiReader {
  MobiReader() = delete;

  /// The raw record of the book at `file`, or nothing when it cannot be read. A cover is looked
  /// for only when `includeCover` is true, and a cover that cannot be had only leaves it absent.
  /// Never throws (except std::bad_alloc); any thread.
  static std::optional<BookFileMetadata> read(const std::filesystem::path& file,
                                              bool includeCover);
};

}  // namespace brisek
