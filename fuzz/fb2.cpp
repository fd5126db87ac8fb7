// FB2 books: one XML document with its description and an inline cover in base64.

#include "BookFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brisek::fuzz::readBookFile("book.fb2", data, size);
  return 0;
}
