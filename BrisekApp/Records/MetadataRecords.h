#pragma once

// The records of the metadata commands: what a command works on (its target), the hits the page
// receives from a search ("metadataSearch", "metadataPreview") and the outcome of applying one
// ("metadataSelect", "metadataRefetch").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BrisekCore/Metadata/MetadataMatch.h"
#include "BrisekCore/Metadata/ProviderMetadata.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Uuid.h"

namespace brisek {

/// What a metadata command works on: a saved card, the open card draft, or one row of the open
/// batch. Rebuilt from every request and compared with the target a hit was searched for; never
/// sent to the page.
struct MetadataTarget {
  enum class Place { card, draft, batch };
  Place place = Place::card;
  /// The card's id, the draft's id, or the batch's id (that of its folder draft).
  Uuid id;
  /// The batch row's path relative to the volume root; absent for the other places.
  std::optional<std::string> path;

  /// The place named exactly (case counts) "card", "draft" or "batch"; nothing otherwise.
  static std::optional<Place> placeNamed(std::string_view text) {
    if (text == "card") return Place::card;
    if (text == "draft") return Place::draft;
    if (text == "batch") return Place::batch;
    return std::nullopt;
  }

  friend bool operator==(const MetadataTarget&, const MetadataTarget&) = default;
};

/// One remembered search hit, under the id by which the page names it.
struct SearchResult {
  Uuid id;
  MetadataMatch match;
  BRISEK_JSON_FIELDS(SearchResult, id, match)
};

/// The reply of "metadataSearch".
struct SearchResults {
  std::vector<SearchResult> matches;
  bool missingISBN = false;
  bool broaderEditionSearch = false;
  std::optional<std::string> bookTitle;
  BRISEK_JSON_FIELDS(SearchResults, matches, missingISBN, broaderEditionSearch, bookTitle)
};

/// The reply of "metadataSelect" and "metadataRefetch": the provider record as it was applied
/// (its content also when that will not be kept), whether its content survives the storage rule
/// now, and a text about a step that failed or a limit met.
struct MetadataApplied {
  ProviderMetadata metadata;
  bool persistent = false;
  std::optional<std::string> warning;
  BRISEK_JSON_FIELDS(MetadataApplied, metadata, persistent, warning)

  /// The warning when the provider lets only its link be kept: its label and this text.
  static constexpr std::string_view linkOnlySuffix =
      " разрешил сохранить только ссылку на источник.";
};

}  // namespace brisek
