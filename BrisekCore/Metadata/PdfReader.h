#pragma once

#include <filesystem>
#include <optional>

#include "BrisekCore/Metadata/BookFileMetadata.h"

namespace brisek {

/// The PDF reader: title, author and subject of the document information dictionary (through
/// poppler), and the text in which an ISBN may stand (title, subject and keywords). PDF files
/// give no cover and no year.
struct PdfReader {
  PdfReader() = delete;

  /// The raw record of the PDF at `file`, or nothing when it is no regular file, is larger than
  /// `BookFileMetadata::pdfLimit` or poppler cannot open it. The file is read once, through the
  /// descriptor that was checked. Never throws (except std::bad_alloc); any thread.
  static std::optional<BookFileMetadata> read(const std::filesystem::path& file);
};

}  // namespace brisek
