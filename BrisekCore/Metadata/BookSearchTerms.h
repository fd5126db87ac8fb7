#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "BrisekCore/Metadata/MetadataMatch.h"

namespace brisek {

/// A book title and author cleaned for a catalogue search: white space collapsed, a trailing
/// e-book archive tag removed, an author in a parenthesis after an edition note moved out of the
/// title, and the title without its edition note kept apart as the broader title the book
/// searches fall back to. Shared by the query derivation and the two book catalogue clients.
/// A plain value; safe on any thread.
struct BookSearchTerms {
  /// The cleaned title, edition note kept.
  std::string title;
  /// The cleaned title without a trailing edition note.
  std::string bookTitle;
  /// The cleaned author, or the author found in a trailing parenthesis of the title.
  std::string author;

  BookSearchTerms(std::string_view rawTitle, std::string_view rawAuthor);

  /// Underscores become blanks, runs of white space one blank, ends trimmed; then the first
  /// `limit` user-perceived characters.
  static std::string normalized(std::string_view text, std::size_t limit);
  /// The Latin transliteration without diacritics (letter case kept) and without the prime
  /// signs U+02B9 and U+02BA.
  static std::string latin(std::string_view text);
  /// The lower-cased words of the transliterated text longer than two characters.
  static std::set<std::string> authorWords(std::string_view text);
  /// The matches ordered by the number of author words they share with `author`, most first;
  /// equal scores keep their order. Unchanged when `author` has no words.
  std::vector<MetadataMatch> rankByAuthor(std::vector<MetadataMatch> matches) const;
};

}  // namespace brisek
