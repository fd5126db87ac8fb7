// MOBI and AZW3 books: the Palm database header, record 0 with the MOBI header and EXTH block,
// and the cover record, every offset taken from the file.

#include "BookFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brisek::fuzz::readBookFile("book.mobi", data, size);
  return 0;
}
