#pragma once

#include <map>
#include <string>

#include "BrisekApp/Services/Services.h"

namespace brisek {

/// User defaults kept in memory only, for the headless host and tests. Counts its writes.
class MemoryDefaults : public UserDefaults {
 public:
  std::optional<std::string> string(std::string_view key) const override {
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void setString(std::string_view key, std::string_view value) override {
    values_[std::string(key)] = std::string(value);
    ++writes_;
  }
  int writes() const { return writes_; }

 private:
  std::map<std::string, std::string> values_;
  int writes_ = 0;
};

}  // namespace brisek
