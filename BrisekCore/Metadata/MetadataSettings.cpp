/*
 * Fills in the hosts the program talks to; the certificate file and connection overrides keep
 * their empty defaults.
 */
#include "BrisekCore/Metadata/MetadataSettings.h"

namespace brisek {

MetadataSettings MetadataSettings::standard() {
  MetadataSettings settings;
  settings.filmApiHost = "api.poiskkino.dev";
  settings.filmSiteHost = "www.poiskkino.dev";
  // The array in the header holds exactly five hosts; `isArtworkURL` compares them with a
  // lower-cased host, so write them in lower case.
  settings.filmPosterHosts = {"image.poiskkino.dev", "st.poiskkino.dev", "posters.poiskkino.dev",
                              "img.poiskkino.dev", "avatars.poiskkino.dev"};
  settings.bookApiHost = "openlibrary.org";
  settings.bookCoverHost = "covers.openlibrary.org";
  settings.storeHost = "www.litres.ru";
  settings.storeCoverHost = "cdn.litres.ru";
  settings.makerAddress = "https://brisek.app";
  return settings;
}

}  // namespace brisek
