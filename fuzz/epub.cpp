// EPUB books: the ZIP members (the container, the package document and the cover) taken
// through the archive reader's child process, and the two XML documents read.

#include "BookFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brisek::fuzz::readBookFile("book.epub", data, size);
  return 0;
}
