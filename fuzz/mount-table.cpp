// The mount table, in the form of /proc/self/mountinfo, decoded by libmount and read into the
// mounted volumes: every volume listed has an identity, a name that is UTF-8 and an absolute
// root.

#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/VolumeDiscovery.h"
#include "FuzzSupport.h"

using namespace brisek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::filesystem::path table = fuzz::writeScratch("mountinfo", fuzz::bytes(data, size));
  for (const MountedVolume& volume : VolumeDiscovery::mounted(table)) {
    fuzz::require(!volume.identity.empty(), "a volume has an identity");
    fuzz::require(text::isValidUtf8(volume.name), "a volume's name is UTF-8");
    fuzz::require(volume.root.is_absolute(), "a volume's root is absolute");
  }
  return 0;
}
