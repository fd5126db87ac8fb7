#pragma once

#include "BrisekApp/Services/Services.h"

namespace brisek {

/// The mounted volumes of the system: discovery and picked items through the engine's
/// `VolumeDiscovery`, notifications from libmount's monitor of the mount table.
///
/// A subscription watches the kernel's mount table (/proc/self/mountinfo) from the main context
/// that was the thread's default when it was made. At every change it reads the table again and
/// compares mount points: each mount point that is gone is reported as unmounted (decoded, as
/// the table escapes blanks and other bytes), and one mount report follows when any mount point
/// is new. Reading the table takes well under a millisecond for a few hundred mounts.
class SystemVolumes : public Volumes {
 public:
  std::vector<MountedVolume> mounted() override;
  std::pair<MountedVolume, std::string> source(const std::filesystem::path& picked,
                                               const std::vector<MountedVolume>& volumes) override;
  std::unique_ptr<Subscription> observe(Observer observer) override;
};

}  // namespace brisek
