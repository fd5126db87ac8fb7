/*
 * Each reader reaches its value through `entry` and checks the JSON type before converting, so a
 * wrong type ends as an empty result instead of a failed conversion. `id` and `path` build on
 * `uuid` and `text` and turn that empty result into an exception.
 */
#include "BrisekApp/Controller/PageArguments.h"

#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/RelativePath.h"

namespace brisek {

const json::Value* PageArguments::entry(std::string_view key, const json::Value& body) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  // Points into `body`, so it must not outlive the body or a change to it.
  return &*it;
}

Uuid PageArguments::id(const json::Value& body) {
  auto value = uuid("id", body);
  if (!value) throw BrisekError::missingItem();
  return *value;
}

std::string PageArguments::path(const json::Value& body) {
  auto value = text("path", body);
  if (!value || !RelativePath::isValid(*value)) throw BrisekError::invalidPath();
  // `*value` is not a plain local, so without the move the text would be copied.
  return std::move(*value);
}

std::string PageArguments::field(std::string_view key, const json::Value& body) {
  const json::Value* value = entry(key, body);
  if (value == nullptr || !value->is_string()) return {};
  // A string of blanks alone gives the same empty result as a missing key.
  return std::string(text::trimmed(value->get_ref<const std::string&>()));
}

std::optional<bool> PageArguments::boolean(std::string_view key, const json::Value& body) {
  const json::Value* value = entry(key, body);
  // The number 1 and the string "true" give nothing, which stays distinct from an explicit false.
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<double> PageArguments::number(std::string_view key, const json::Value& body) {
  const json::Value* value = entry(key, body);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  // Integers convert too: 7 reads as 7.0, and beyond 2^53 the value may be rounded.
  return value->get<double>();
}

std::optional<std::string> PageArguments::text(std::string_view key, const json::Value& body) {
  const json::Value* value = entry(key, body);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<Uuid> PageArguments::uuid(std::string_view key, const json::Value& body) {
  const json::Value* value = entry(key, body);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return Uuid::parse(value->get_ref<const std::string&>());
}

}  // namespace brisek
