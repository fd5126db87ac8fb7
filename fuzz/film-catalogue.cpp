// Replies of the film catalogue: a search list (with and without a year filter) and one film's
// record, read into hits.

#include "BrisekCore/Metadata/MetadataProvider.h"
#include "BrisekCore/Metadata/MetadataQuery.h"
#include "Catalogue.h"

using namespace brisek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Catalogue& catalogue = fuzz::Catalogue::shared();
  catalogue.session->body = std::string(fuzz::bytes(data, size));
  const std::string key = "fuzz-key";
  fuzz::refused([&] {
    fuzz::checkResponse(catalogue.service.search(MetadataProvider::poiskKino,
                                                 MetadataQuery("Сталкер", "", "", ""), key, {}));
  });
  fuzz::refused([&] {
    fuzz::checkResponse(catalogue.service.search(
        MetadataProvider::poiskKino, MetadataQuery("Stalker", "", "1979", ""), key, {}));
  });
  fuzz::refused([&] {
    ProviderMetadata stored;
    stored.provider = MetadataProvider::poiskKino;
    stored.identifier = "301";
    stored.link = "https://" + catalogue.service.settings().filmSiteHost + "/film/301/";
    fuzz::checkMatch(catalogue.service.refetch(stored, key, {}));
  });
  return 0;
}
