#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "BrisekCore/Metadata/BookReference.h"

namespace brisek {

/// What one book file says about itself: title, author, description, ISBN and year, and on
/// request its cover prepared as a poster. A plain value, never stored as such.
///
/// Inside a format reader the fields hold raw text (an ISBN field may hold any text containing
/// an ISBN, the year any text containing a year); `read` returns the normalised record: trimmed
/// text cut to its limits, a checked ISBN without separators, a four-digit year.
struct BookFileMetadata {
  std::string title;
  /// One author, or several joined with ", ".
  std::string author;
  /// Plain text; paragraphs separated by an empty line where the format marks them.
  std::string description;
  BookReference reference;
  /// The cover as prepared by `PosterImage::prepare` (a JPEG of at most 800 pixels).
  std::optional<std::string> cover;

  friend bool operator==(const BookFileMetadata&, const BookFileMetadata&) = default;

  // Limits kept while reading book files (bytes unless stated).
  static constexpr std::size_t zipListLimit = 64'000;
  static constexpr std::size_t containerLimit = 512'000;
  static constexpr std::size_t packageLimit = 1'000'000;
  static constexpr std::size_t coverLimit = 8'000'000;
  static constexpr std::size_t fb2Limit = 24'000'000;
  /// A PDF is read whole into memory and handed to poppler from there, which cannot be stopped
  /// once it parses: the size bound of an FB2 file is its time bound too (a hostile document of
  /// that size keeps poppler busy for seconds; one of 50 MB took half a minute).
  static constexpr std::size_t pdfLimit = 24'000'000;
  static constexpr std::size_t xmlDepthLimit = 128;
  static constexpr std::size_t xmlFieldLimit = 20'000;
  static constexpr std::size_t fb2CoverTextLimit = 11'000'000;
  static constexpr std::size_t mobiHeadLimit = 600'000;
  static constexpr std::size_t mobiRecordZeroMinimum = 24;
  static constexpr std::size_t mobiRecordZeroLimit = 2'000'000;
  static constexpr std::size_t authorLimit = 12;
  /// User-perceived characters.
  static constexpr std::size_t titleLimit = 180;
  static constexpr std::size_t descriptionLimit = 10'000;

  /// True when `path` names a file that `read` may read: it ends with ".fb2.zip" in any letter
  /// case, or its extension in any letter case is "epub", "pdf", "fb2", "mobi" or "azw3". Pure;
  /// touches no file.
  static bool supports(std::string_view path);

  /// Reads the book file at `file` with the reader of its extension and returns the normalised
  /// record; nothing when it is no regular file, no supported format, unreadable, or when every
  /// field of the normalised record is empty and there is no cover. With `includeCover` false
  /// no cover is looked for. Never throws (except std::bad_alloc); blocks for file input and,
  /// for EPUB and ".fb2.zip" files, for the "unzip" child process. Any thread.
  static std::optional<BookFileMetadata> read(const std::filesystem::path& file,
                                              bool includeCover);

  /// The normalisation `read` applies to a reader's raw record (see `read`); nothing when the
  /// result is empty.
  static std::optional<BookFileMetadata> normalized(const BookFileMetadata& raw);
};

}  // namespace brisek
