// The readers of a page request's arguments, on any JSON value: every reader on every key of the
// body and on keys that are absent. Only `id` and `path` may throw, and only their refusals.

#include <cstdint>
#include <string>
#include <vector>

#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/RelativePath.h"
#include "FuzzSupport.h"
#include "JsonInput.h"

using namespace brisek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<json::Value> input = fuzz::jsonInput(data, size);
  if (!input) return 0;
  const json::Value& body = *input;
  try {
    PageArguments::id(body);
  } catch (const BrisekError&) {
  }
  try {
    std::string path = PageArguments::path(body);
    fuzz::require(RelativePath::isValid(path), "a path argument passes the relative-path rule");
  } catch (const BrisekError&) {
  }

  std::vector<std::string> keys = {"", "command", "missing"};
  if (body.is_object()) {
    for (const auto& item : body.items()) keys.push_back(item.key());
  }
  for (const std::string& key : keys) {
    std::string field = PageArguments::field(key, body);
    fuzz::require(text::trimmed(field) == field, "a text field is trimmed");
    PageArguments::boolean(key, body);
    PageArguments::integer(key, body);
    PageArguments::integer<std::int32_t>(key, body);
    PageArguments::integer<std::uint8_t>(key, body);
    PageArguments::integer<std::uint64_t>(key, body);
    if (auto number = PageArguments::number(key, body)) {
      fuzz::require(PageArguments::entry(key, body) != nullptr, "a number has its entry");
    }
    PageArguments::text(key, body);
    PageArguments::uuid(key, body);
  }
  return 0;
}
