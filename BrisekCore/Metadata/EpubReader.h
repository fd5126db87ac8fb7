#pragma once

#include <filesystem>
#include <optional>

#include "BrisekCore/Metadata/BookFileMetadata.h"

namespace brisek {

/// The EPUB reader: extracts "META-INF/container.xml", then the package document it names and,
/// on request, the cover image, each through the "unzip" child process with its own byte limit,
/// and reads the two documents with `BookXML`.
struct EpubReader {
  EpubReader() = delete;

  /// The raw record of the book at `file`, or nothing when it cannot be read. A cover is looked
  /// for only when `includeCover` is true, and a cover that cannot be had only leaves it absent.
  /// Never throws (except std::bad_alloc); any thread.
  static std::optional<BookFileMetadata> read(const std::filesystem::path& file,
                                              bool includeCover);
};

}  // namespace brisek
