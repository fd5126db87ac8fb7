#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "BrisekApp/Services/Services.h"
#include "BrisekCore/Metadata/MetadataError.h"

namespace brisek {

/// API keys kept in memory only, for the headless host and tests, which must never reach the
/// user's keyring. `failing` makes every call fail as an unreachable Secret Service does. Any
/// thread.
class MemoryKeys : public KeyStore {
 public:
  std::optional<std::string> read(MetadataProvider provider) override {
    std::lock_guard lock(mutex_);
    if (failing_) throw MetadataError::credential(-1);
    ++reads_;
    auto it = keys_.find(provider);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }
  void write(const std::optional<std::string>& key, MetadataProvider provider) override {
    std::lock_guard lock(mutex_);
    if (failing_) throw MetadataError::credential(-1);
    if (key) {
      keys_[provider] = *key;
    } else {
      keys_.erase(provider);
    }
  }

  void setFailing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
  }
  /// The successful reads so far.
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<MetadataProvider, std::string> keys_;  // guarded by mutex_
  bool failing_ = false;                          // guarded by mutex_
  int reads_ = 0;                                 // guarded by mutex_
};

}  // namespace brisek
