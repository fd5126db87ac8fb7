#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisek {

/// The query with which the online catalogues are searched for a card.
struct MetadataQuery {
  /// The first valid ISBN in `text`, as its digits and an upper-case "X" only, or nothing.
  /// Candidates are ten characters (the last may be "x" or "X") or thirteen beginning with 978
  /// or 979, single spaces or hyphens allowed after each digit, not touching another digit; a
  /// candidate counts when its ISBN-10 (weights 10 to 1, modulo 11) or ISBN-13 (weights 1 and
  /// 3, modulo 10) check holds. Linear in the length of the text; pure, any thread.
  static std::optional<std::string> findISBN(std::string_view text);
};

}  // namespace brisek
