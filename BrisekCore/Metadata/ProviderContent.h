#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BrisekCore/Support/Json.h"

namespace brisek {

/// Descriptive data taken from a provider record. What goes into each field is set by each
/// provider's mapping.
struct ProviderContent {
  std::string title{};
  std::string author{};
  std::string year{};
  std::string description{};
  std::vector<std::string> genres{};
  std::optional<double> rating = std::nullopt;
  std::optional<std::int64_t> votes = std::nullopt;
  std::int64_t scale = 0;
  std::optional<std::string> isbn = std::nullopt;
  std::optional<std::string> edition = std::nullopt;

  friend bool operator==(const ProviderContent&, const ProviderContent&) = default;

  BRISEK_JSON_FIELDS(ProviderContent, title, author, year, description, genres, rating, votes,
                     scale, isbn, edition)
};

}  // namespace brisek
