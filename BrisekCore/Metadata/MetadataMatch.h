#pragma once

#include <optional>
#include <string>

#include "BrisekCore/Metadata/ProviderMetadata.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Url.h"

namespace brisek {

/// One search hit of an online catalogue: the provider record and, when the catalogue names one,
/// the address of its poster or cover. The catalogue clients make it; the controller sends it to
/// the page and hands the chosen one back for details and artwork. The poster is fetched only
/// through the checks of `MetadataService::artwork`. A plain value; both fields are fixed when
/// the hit is made.
struct MetadataMatch {
  ProviderMetadata details{};
  /// An absolute URL.
  std::optional<std::string> posterURL = std::nullopt;

  friend bool operator==(const MetadataMatch&, const MetadataMatch&) = default;

  BRISEK_JSON_FIELDS(MetadataMatch, details, posterURL)

  static void jsonValidate(const MetadataMatch& value) {
    if (value.posterURL && !Url::parse(*value.posterURL)) {
      throw json::DecodingError("posterURL", "the text is not a URL");
    }
  }
};

}  // namespace brisek
