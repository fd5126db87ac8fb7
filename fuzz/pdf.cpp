// PDF books: the document information dictionary read through poppler from the bytes read.

#include "BookFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brisek::fuzz::readBookFile("book.pdf", data, size);
  return 0;
}
