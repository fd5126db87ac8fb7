#pragma once

#include <optional>
#include <string>

#include "BrisekCore/Metadata/MetadataProvider.h"

namespace brisek {

/// The users' API keys of the online catalogues, kept in the Secret Service (the desktop's
/// keyring, through libsecret): one item per provider with the attributes "service" =
/// "app.brisek.metadata" and "account" = the provider's raw value. There is no plain-text
/// fallback: where no Secret Service answers, every operation fails.
///
/// The calls are synchronous and may block (D-Bus round trips, an unlock prompt); call them from
/// background work, any thread. No state is kept here.
class MetadataKeys {
 public:
  static constexpr const char* service = "app.brisek.metadata";

  /// The stored key, or absent when there is none (or its bytes are not UTF-8). Throws
  /// `MetadataError::credential` when the Secret Service fails or cannot be reached.
  static std::optional<std::string> read(MetadataProvider provider);
  /// Stores `key` unchanged, replacing the provider's item, or deletes the item when `key` is
  /// absent (deleting a missing item is no error). Throws `MetadataError::credential`.
  static void write(const std::optional<std::string>& key, MetadataProvider provider);
};

}  // namespace brisek
