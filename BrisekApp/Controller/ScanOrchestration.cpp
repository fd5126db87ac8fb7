// Scans of registered disks. Scanning itself is not built yet: a scan that would start is
// recorded in `requestedScans`, after the checks that decide whether it may start.

#include "BrisekApp/Controller/Controller.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Volumes/VolumeDiscovery.h"

namespace brisek {

void Controller::startScan(const Disk& disk, bool) {
  if (jobs.count(disk.id) != 0) return;
  if (!VolumeDiscovery::uniqueMatch(disk.volumeID, volumes)) throw BrisekError::disconnected();
  if (!store) throw BrisekError::invalidLibrary();
  requestedScans.push_back(disk.id);
}

}  // namespace brisek
