// The library document ("library.json"), as the store opens it: a document that decodes must
// write back, and what it writes must read back to the same text.

#include "BrisekCore/Library/Library.h"
#include "BrisekCore/Support/Json.h"
#include "FuzzSupport.h"

using namespace brisek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Library library;
  try {
    library = json::decodeText<Library>(fuzz::bytes(data, size));
  } catch (const json::DecodingError&) {
    return 0;
  }
  std::string text;
  try {
    text = json::encodeText(library);
  } catch (const json::EncodingError&) {
    fuzz::require(false, "a document that opens can be saved");
  }
  // The writer puts whole doubles without ".0", so the two are compared as values.
  std::string dumped = json::dump(json::encode(library));
  if (json::parse(text) != json::parse(dumped)) {
    fuzz::requireEqual(text, dumped, "the direct writer and the value agree");
  }
  Library again = json::decodeText<Library>(text);
  fuzz::requireEqual(json::encodeText(again), text, "a saved document reads back the same");
  return 0;
}
