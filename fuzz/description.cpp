// A card's formatted description as the page sends it, checked against the plain description
// the card stores. The input is a JSON value; it is checked against the plain text it gives
// when it reads as blocks (which must be accepted unless a limit refuses it), that text in its
// decomposed form (canonically equivalent), and a text it does not give.

#include "BrisekCore/Library/DescriptionBlock.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Text.h"
#include "FuzzSupport.h"
#include "JsonInput.h"

using namespace brisek;

namespace {

std::optional<std::vector<DescriptionBlock>> accepted(const json::Value& value,
                                                      std::string_view description) {
  try {
    return DescriptionBlock::decode(value, description);
  } catch (const BrisekError&) {
  } catch (const json::DecodingError&) {
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<json::Value> input = fuzz::jsonInput(data, size);
  if (!input) return 0;
  const json::Value& value = *input;
  accepted(value, "");

  std::vector<DescriptionBlock> blocks;
  try {
    blocks = json::decode<std::vector<DescriptionBlock>>(value);
  } catch (const json::DecodingError&) {
    return 0;
  }
  std::string text = DescriptionBlock::plainText(blocks);
  auto result = accepted(value, text);
  if (!result) return 0;
  fuzz::require(text::canonicallyEqual(DescriptionBlock::plainText(*result), text),
                "accepted blocks give the description");
  if (text::isValidUtf8(text)) {
    fuzz::require(accepted(value, text::nfd(text)).has_value(),
                  "a canonically equivalent description is accepted");
  }
  fuzz::require(!accepted(value, text + "\x01").has_value(), "another description is refused");
  // What was accepted is stored and read back as it is.
  json::Value stored = json::parse(json::encodeText(*result));
  auto again = accepted(stored, text);
  fuzz::require(again.has_value() && *again == *result, "stored blocks read back the same");
  return 0;
}
