#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "BrisekCore/Metadata/MetadataProvider.h"
#include "BrisekCore/Support/Json.h"

namespace brisek {

/// What to search for in an online catalogue: the search form's four texts, always trimmed of
/// white space and line breaks at both ends. Sent to the page as the suggested query (keys
/// "title", "author", "year", "isbn", always all four) and taken by every provider search.
/// A plain value; safe on any thread.
struct MetadataQuery {
  std::string title{};
  /// The film suggestion leaves it empty.
  std::string author{};
  std::string year{};
  /// ISBN digits, or any text the user typed.
  std::string isbn{};

  MetadataQuery() = default;
  /// Stores each text trimmed.
  MetadataQuery(std::string_view title, std::string_view author, std::string_view year,
                std::string_view isbn);

  /// The query proposed for a file or folder name or path. Film providers (`poiskKino`, `tmdb`)
  /// take a title and a year from the name; book providers read the book file at `localURL`
  /// when one is given (without its cover; this blocks) and fall back to the name. Never throws.
  static MetadataQuery suggestion(std::string_view filename, std::string_view author,
                                  const std::optional<std::filesystem::path>& localURL,
                                  MetadataProvider provider);
  /// The query proposed from edited book fields: title and author cleaned as book terms.
  static MetadataQuery bookSuggestion(std::string_view title, std::string_view author,
                                      std::string_view year, std::string_view isbn);

  /// The first valid ISBN in `text`, as its digits and an upper-case "X" only, or nothing.
  /// Candidates are ten characters (the last may be "x" or "X") or thirteen beginning with 978
  /// or 979, single spaces or hyphens allowed after each digit, not touching another digit; a
  /// candidate counts when its ISBN-10 (weights 10 to 1, modulo 11) or ISBN-13 (weights 1 and
  /// 3, modulo 10) check holds. Linear in the length of the text; pure, any thread.
  static std::optional<std::string> findISBN(std::string_view text);

  friend bool operator==(const MetadataQuery&, const MetadataQuery&) = default;

  BRISEK_JSON_FIELDS(MetadataQuery, title, author, year, isbn)
};

/// The text trimmed of white space and line breaks at both ends, or nothing when that leaves it
/// empty.
std::optional<std::string> nonEmpty(std::string_view text);

}  // namespace brisek
