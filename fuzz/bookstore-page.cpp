// The bookstore's book pages: the JSON-LD records found by the script scan, the page read as
// HTML without its scripts, and the two texts taken from it, made into a hit.

#include "BrisekCore/Metadata/LitresCatalog.h"
#include "BrisekCore/Metadata/MetadataProvider.h"
#include "Catalogue.h"

using namespace brisek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Catalogue& catalogue = fuzz::Catalogue::shared("text/html");
  std::string_view page = fuzz::bytes(data, size);
  for (const auto& block : LitresCatalog::jsonLD(page)) {
    fuzz::require(page.find(block) != std::string_view::npos, "a JSON-LD block is page text");
  }
  fuzz::require(LitresCatalog::removingScripts(page).size() <= page.size(),
                "removing scripts never adds text");

  catalogue.session->body = std::string(page);
  ProviderMetadata stored;
  stored.provider = MetadataProvider::litres;
  stored.identifier = "123456";
  stored.link = "https://" + catalogue.service.settings().storeHost +
                "/book/anna-example/sample-book-123456/";
  fuzz::refused([&] { fuzz::checkMatch(catalogue.service.refetch(stored, "", {})); });
  return 0;
}
