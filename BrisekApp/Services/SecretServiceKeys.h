#pragma once

#include "BrisekApp/Services/Services.h"
#include "BrisekCore/Metadata/MetadataKeys.h"

namespace brisek {

/// The program's key store: the desktop's Secret Service (`MetadataKeys`), with no plain-text
/// fallback. Any thread; blocks for D-Bus.
class SecretServiceKeys : public KeyStore {
 public:
  std::optional<std::string> read(MetadataProvider provider) override {
    return MetadataKeys::read(provider);
  }
  void write(const std::optional<std::string>& key, MetadataProvider provider) override {
    MetadataKeys::write(key, provider);
  }
};

}  // namespace brisek
