#pragma once

#include <filesystem>
#include <optional>

#include "BrisekCore/Metadata/BookFileMetadata.h"

namespace brisek {

/// The FB2 reader: a plain ".fb2" file read with a byte limit, or the first ".fb2" member of a
/// ".fb2.zip" archive extracted through the "unzip" child process, parsed with `BookXML`.
struct Fb2Reader {
  Fb2Reader() = delete;

  /// The raw record of the book at `file`, or nothing when it cannot be read. A cover is looked
  /// for only when `includeCover` is true, and a cover that cannot be had only leaves it absent.
  /// Never throws (except std::bad_alloc); any thread.
  static std::optional<BookFileMetadata> read(const std::filesystem::path& file,
                                              bool includeCover);
};

}  // namespace brisek
