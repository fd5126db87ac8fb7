#pragma once

#include <string>

#include "BrisekCore/Support/Json.h"

namespace brisek {

/// The ISBN and year of a book edition; each is empty when unknown. Stored with a card under
/// "book".
struct BookReference {
  std::string isbn;
  std::string year;

  friend bool operator==(const BookReference&, const BookReference&) = default;

  BRISEK_JSON_FIELDS(BookReference, isbn, year)
};

}  // namespace brisek
