// Poster images: any bytes made into the stored poster form (decoded at reduced size within the
// pixel bound, encoded as JPEG), or refused with the poster error.

#include "BrisekCore/Imaging/PosterImage.h"
#include "BrisekCore/Support/BrisekError.h"
#include "FuzzSupport.h"

using namespace brisek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string stored;
  try {
    stored = PosterImage::prepareBytes(std::string(fuzz::bytes(data, size)));
  } catch (const BrisekError&) {
    return 0;
  }
  fuzz::require(stored.size() > 3 && stored.compare(0, 3, "\xFF\xD8\xFF") == 0,
                "a prepared poster is a JPEG");
  return 0;
}
