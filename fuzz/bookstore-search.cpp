// The bookstore's search result page: its cards read into hits, ranked by author, and the book
// pages of the exact title matches loaded (here the same input answers them).

#include "BrisekCore/Metadata/MetadataProvider.h"
#include "BrisekCore/Metadata/MetadataQuery.h"
#include "Catalogue.h"

using namespace brisek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Catalogue& catalogue = fuzz::Catalogue::shared("text/html");
  catalogue.session->body = std::string(fuzz::bytes(data, size));
  fuzz::refused([&] {
    fuzz::checkResponse(catalogue.service.search(
        MetadataProvider::litres, MetadataQuery("Пример книги", "Анна Пример", "", ""), "", {}));
  });
  return 0;
}
