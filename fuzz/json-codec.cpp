// The JSON record codec on its own: any text, parsed and written again, and a record with a field
// of every basic kind decoded from it in both date forms. What parses must write a text that
// parses to the same value; a record that decodes must encode, its direct writer must agree with
// its value form, and it must read back the same.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "BrisekCore/Support/Date.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Uuid.h"
#include "FuzzSupport.h"
#include "JsonInput.h"

namespace {

enum class Shade { light, dark };

}  // namespace

BRISEK_JSON_ENUM(Shade, {Shade::light, "light"}, {Shade::dark, "dark"})

namespace {

using namespace brisek;

struct Inner {
  std::string name;
  std::optional<double> share;
  BRISEK_JSON_FIELDS(Inner, name, share)
};

struct Everything {
  std::optional<bool> flag;
  std::optional<std::int64_t> whole;
  std::optional<std::uint64_t> count;
  std::optional<std::int32_t> small;
  std::optional<std::uint8_t> byte;
  std::optional<double> number;
  std::optional<std::string> text;
  std::optional<Date> date;
  std::optional<Uuid> id;
  std::optional<std::filesystem::path> path;
  std::optional<Shade> shade;
  std::optional<std::vector<std::optional<std::int64_t>>> list;
  std::optional<std::vector<Inner>> inner;
  BRISEK_JSON_FIELDS(Everything, flag, whole, count, small, byte, number, text, date, id, path,
                     shade, list, inner)
};

void roundTrip(const json::Value& value, const json::Options& options) {
  Everything record;
  try {
    record = json::decode<Everything>(value, options);
  } catch (const json::DecodingError&) {
    return;
  }
  std::string text;
  try {
    text = json::encodeText(record, options);
  } catch (const json::EncodingError&) {
    fuzz::require(false, "a decoded record encodes");
  }
  // The writer puts whole doubles without ".0", so the two are compared as values.
  std::string dumped = json::dump(json::encode(record, options));
  if (json::parse(text) != json::parse(dumped)) {
    fuzz::requireEqual(text, dumped, "the direct writer and the value agree");
  }
  Everything again = json::decodeText<Everything>(text, options);
  fuzz::requireEqual(json::encodeText(again, options), text, "a record reads back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<json::Value> input = fuzz::jsonInput(data, size);
  if (!input) return 0;
  const json::Value& value = *input;
  std::string text = json::dump(value);
  fuzz::require(json::dump(json::parse(text)) == text, "a written value parses back the same");
  roundTrip(value, {json::DateEncoding::secondsSince2001});
  roundTrip(value, {json::DateEncoding::millisecondsSince1970});
  return 0;
}
