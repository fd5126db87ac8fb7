#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BrisekApp/Services/Services.h"

namespace brisek {

/// Plain folders presented as mounted volumes, each with an identity, a name, an internal or
/// removable flag and a mount instance of the caller's choosing: the volumes of the headless
/// host and of tests. `mount` and `unmount` change the list and tell the observers at once, as
/// the system's notifications would; mounting one identity twice makes it ambiguous, and
/// mounting a folder again after an unmount makes a new mount instance.
///
/// `mounted` and `source` may run on any thread; the rest on the main thread.
class FolderVolumes : public Volumes {
 public:
  FolderVolumes();
  ~FolderVolumes() override;
  struct Folder {
    std::string identity;
    std::filesystem::path root;
    /// Empty: the folder's last path component.
    std::string name;
    bool internalDisk = true;
    std::optional<std::int64_t> capacity;
    /// Empty: "folder-" and a number counted per `FolderVolumes`.
    std::string mountInstance;
  };

  /// Presents the folder as a mounted volume, after the volumes already mounted, and reports a
  /// mount. Throws the POSIX error when the folder cannot be read.
  MountedVolume mount(Folder folder);
  /// Takes every volume of `identity` away and reports each unmount with its root; answers how
  /// many there were.
  std::size_t unmount(const std::string& identity);

  std::vector<MountedVolume> mounted() override;
  /// The picked item (a link stands for its target) on the volume whose root holds it, the
  /// deepest root first. Throws `BrisekError::invalidPath()` for an item that is neither a folder
  /// nor a regular file, `BrisekError::unsupportedVolume()` when no volume holds it or its
  /// identity is not unique among `volumes`, and the POSIX error of realpath or stat.
  std::pair<MountedVolume, std::string> source(const std::filesystem::path& picked,
                                               const std::vector<MountedVolume>& volumes) override;
  std::unique_ptr<Subscription> observe(Observer observer) override;

 private:
  struct Observers;
  void notify(const std::function<void(const Observer&)>& call);

  std::mutex mutex_;
  std::vector<MountedVolume> volumes_;
  int mounts_ = 0;
  std::shared_ptr<Observers> observers_;
};

}  // namespace brisek
