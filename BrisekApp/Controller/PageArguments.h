#pragma once

// The readers of a page request's arguments. Arguments are read leniently: a value of another
// kind than the command expects counts as absent, and the command takes its default. Only `id`
// and `path` fail, because a command cannot go on without them.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Uuid.h"

namespace brisek {

/// Stateless; any thread. Every reader takes the key first and the request body second; a body
/// that is not an object has no entries.
struct PageArguments {
  PageArguments() = delete;

  /// The entry "id": a string holding a UUID in the 36-character form, either case, untrimmed.
  /// Throws `BrisekError::missingItem()` otherwise (absent, not a string, not a UUID).
  static Uuid id(const json::Value& body);
  /// The entry "path": a string that passes the relative-path rule (the empty string names the
  /// volume root), returned unchanged. Throws `BrisekError::invalidPath()` otherwise.
  static std::string path(const json::Value& body);
  /// A text field: the string trimmed of white space and line breaks at both ends (the shared
  /// trimming set); the empty string when absent or not a string. Never throws.
  static std::string field(std::string_view key, const json::Value& body);

  /// A JSON Boolean.
  static std::optional<bool> boolean(std::string_view key, const json::Value& body);
  /// A JSON number with an exact whole value within the range of `T` (7.0 reads as 7; 7.5 and
  /// 1e300 count as absent).
  template <std::integral T = std::int64_t>
  static std::optional<T> integer(std::string_view key, const json::Value& body) {
    const json::Value* value = entry(key, body);
    if (value == nullptr || !value->is_number()) return std::nullopt;
    try {
      return json::decode<T>(*value);
    } catch (const json::DecodingError&) {
      return std::nullopt;
    }
  }
  /// Any JSON number, as a double.
  static std::optional<double> number(std::string_view key, const json::Value& body);
  /// A string, unchanged.
  static std::optional<std::string> text(std::string_view key, const json::Value& body);
  /// A string holding a UUID (either case, untrimmed).
  static std::optional<Uuid> uuid(std::string_view key, const json::Value& body);

  /// The entry, or null when it is absent, is JSON null, or the body is not an object.
  static const json::Value* entry(std::string_view key, const json::Value& body);
};

}  // namespace brisek
