// Replies of the book catalogue: a search list (by ISBN, by title and author, and the broader
// searches that follow an empty list) and one work's record, read into hits.

#include "BrisekCore/Metadata/MetadataProvider.h"
#include "BrisekCore/Metadata/MetadataQuery.h"
#include "Catalogue.h"

using namespace brisek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Catalogue& catalogue = fuzz::Catalogue::shared();
  catalogue.session->body = std::string(fuzz::bytes(data, size));
  fuzz::refused([&] {
    fuzz::checkResponse(catalogue.service.search(
        MetadataProvider::openLibrary,
        MetadataQuery("Мастер и Маргарита. Издание второе", "Булгаков", "", "978-5-17-090630-7"),
        "", {}));
  });
  fuzz::refused([&] {
    ProviderMetadata stored;
    stored.provider = MetadataProvider::openLibrary;
    stored.identifier = "OL45883W";
    stored.link = "https://" + catalogue.service.settings().bookApiHost + "/works/OL45883W";
    fuzz::checkMatch(catalogue.service.refetch(stored, "", {}));
  });
  return 0;
}
