#pragma once

// The book-file targets: the input written as a book file of one format and read as a card's
// metadata is read, with its cover. Readers never throw but for std::bad_alloc, so any other
// exception leaves the target and is a finding.

#include <string>

#include "BrisekCore/Metadata/BookFileMetadata.h"
#include "FuzzSupport.h"

namespace brisek::fuzz {

inline void readBookFile(const char* name, const std::uint8_t* data, std::size_t size) {
  std::filesystem::path file = writeScratch(name, bytes(data, size));
  std::optional<BookFileMetadata> book = BookFileMetadata::read(file, true);
  if (!book) return;
  std::optional<BookFileMetadata> again = BookFileMetadata::normalized(*book);
  require(again.has_value(), "a normalised record stays non-empty");
  requireEqual(again->title, book->title, "a normalised title stays as it is");
  requireEqual(again->author, book->author, "a normalised author stays as it is");
  requireEqual(again->description, book->description, "a normalised description stays as it is");
  requireEqual(again->reference.isbn, book->reference.isbn, "a normalised ISBN stays as it is");
  requireEqual(again->reference.year, book->reference.year, "a normalised year stays as it is");
}

}  // namespace brisek::fuzz
