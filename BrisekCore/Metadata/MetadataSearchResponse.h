#pragma once

#include <optional>
#include <string>
#include <vector>

#include "BrisekCore/Metadata/MetadataMatch.h"

namespace brisek {

/// The result of one `MetadataService::search`: the hits in the order the search returns them
/// and three marks the book searches set. It has no JSON form; the controller copies it into its
/// page record of search results. A plain value.
struct MetadataSearchResponse {
  std::vector<MetadataMatch> matches{};
  /// The query asked for an ISBN, but the hits do not answer it: they were found without it, or
  /// the first hit does not carry it.
  bool missingISBN = false;
  /// The hits were found only by the title without its edition note.
  bool broaderEditionSearch = false;
  /// The title without its edition note, as the book search derived it.
  std::optional<std::string> bookTitle = std::nullopt;

  friend bool operator==(const MetadataSearchResponse&, const MetadataSearchResponse&) = default;
};

}  // namespace brisek
