#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "BrisekCore/Metadata/MetadataProvider.h"
#include "BrisekCore/Metadata/ProviderContent.h"
#include "BrisekCore/Support/Date.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Url.h"

namespace brisek {

/// The link of a card (or of a search hit) to one provider record, with the expiry of its
/// content and the bookkeeping of its artwork file. Stored in "library.json" as a card's
/// "external" and sent to the page. `provider`, `identifier` and `link` are fixed when it is made.
struct ProviderMetadata {
  MetadataProvider provider = MetadataProvider::poiskKino;
  std::string identifier{};
  /// The record's public page, an absolute URL.
  std::string link{};
  std::optional<ProviderContent> content = std::nullopt;
  /// Until when `content` may be kept; absent means no limit (except for `googleBooks`).
  std::optional<Date> expiresAt = std::nullopt;
  /// File name of the artwork in the library folder's "ProviderArtwork".
  std::optional<std::string> artwork = std::nullopt;
  std::optional<Date> artworkExpiresAt = std::nullopt;
  /// Number of the record's cover image at the book catalogue.
  std::optional<std::int64_t> coverID = std::nullopt;

  /// A copy fit to be saved or shown: `content` is dropped when `expiresAt` is not later than
  /// `now`, `artwork` when `artworkExpiresAt` is not later than `now`; for `googleBooks` an
  /// absent expiry counts as expired. The expiry dates and every other field stay.
  ProviderMetadata forStorage(Date now) const {
    ProviderMetadata copy = *this;
    bool legacy = provider == MetadataProvider::googleBooks;
    auto expired = [&](const std::optional<Date>& expiry) {
      return expiry ? *expiry <= now : legacy;
    };
    if (expired(expiresAt)) copy.content.reset();
    if (expired(artworkExpiresAt)) copy.artwork.reset();
    return copy;
  }

  friend bool operator==(const ProviderMetadata&, const ProviderMetadata&) = default;

  BRISEK_JSON_FIELDS(ProviderMetadata, provider, identifier, link, content, expiresAt, artwork,
                     artworkExpiresAt, coverID)

  /// A stored "link" must read as an absolute URL; anything else fails the record.
  static void jsonValidate(const ProviderMetadata& value) {
    if (!Url::parse(value.link)) throw json::DecodingError("link", "the text is not a URL");
  }
};

}  // namespace brisek
