#pragma once

#include <optional>
#include <string>
#include <utility>

#include "BrisekCore/Metadata/ProviderMetadata.h"
#include "BrisekCore/Support/Date.h"

namespace brisek {

/// Data of an online catalogue to attach to a card when it is saved: the provider record, the
/// image downloaded for it (a JPEG) with its expiry, and whether a bookstore cover is to be shown
/// as the card's cover. Never stored as such; the library store turns it into the card's
/// `external`, `bookPoster` and artwork file. A plain value.
struct ProviderAttachment {
  ProviderMetadata metadata;
  std::optional<std::string> image;
  /// Until when the image may be kept; absent means no limit (except for `googleBooks`).
  std::optional<Date> expiresAt;
  /// The only field changed after making: the card workflows clear it when the user picks a
  /// poster of their own.
  bool showCover = true;

  ProviderAttachment() = default;
  ProviderAttachment(ProviderMetadata metadata, std::optional<std::string> image,
                     std::optional<Date> expiresAt)
      : metadata(std::move(metadata)), image(std::move(image)), expiresAt(expiresAt) {}
};

}  // namespace brisek
