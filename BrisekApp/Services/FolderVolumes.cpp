/*
 * Keeps a list of folders posing as mounted volumes and finds which one holds a picked path.
 * Mounting and unmounting change the list under the mutex, then call the observers with the mutex
 * released, so that an observer may ask for the list again. Subscriptions register themselves in a
 * shared list, which they keep alive even past the volumes object. Finding a picked item works
 * only on the volumes passed in, not on the stored list.
 */
#include "BrisekApp/Services/FolderVolumes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <system_error>

#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Volumes/RelativePath.h"
#include "BrisekCore/Volumes/VolumeDiscovery.h"

namespace brisek {

struct FolderVolumes::Observers {
  std::list<Observer*> list;
};

namespace {

class FolderSubscription : public Subscription {
 public:
  FolderSubscription(std::shared_ptr<void> owner, std::list<Volumes::Observer*>& list,
                     Volumes::Observer observer)
      : owner_(std::move(owner)), list_(list), observer_(std::move(observer)) {
    // The list holds the address of this object's own member, so the subscription must stay where
    // it was built; list iterators survive other insertions and removals, which lets the
    // destructor erase exactly this entry.
    position_ = list_.insert(list_.end(), &observer_);
  }
  ~FolderSubscription() override { list_.erase(position_); }

 private:
  std::shared_ptr<void> owner_;  // keeps the list alive
  std::list<Volumes::Observer*>& list_;
  Volumes::Observer observer_;
  std::list<Volumes::Observer*>::iterator position_;
};

std::filesystem::path realPath(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) throw std::system_error(errno, std::generic_category(), "realpath");
  std::filesystem::path result(resolved);
  ::free(resolved);
  return result;
}

// The part of `path` below `root`, or nothing when `path` is not `root` or inside it. Both are
// real paths, compared component by component.
std::optional<std::string> below(const std::filesystem::path& root,
                                 const std::filesystem::path& path) {
  // With root "/media/a", "/media/a/x" gives "x", the root itself gives an empty string, and
  // "/media/ab" gives nothing because the prefix compared is "/media/a/". The root "/" already
  // ends in its slash.
  const std::string& r = root.native();
  const std::string& p = path.native();
  if (p == r) return std::string();
  std::string prefix = r == "/" ? r : r + "/";
  if (p.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return p.substr(prefix.size());
}

}  // namespace

FolderVolumes::FolderVolumes() : observers_(std::make_shared<Observers>()) {}
FolderVolumes::~FolderVolumes() = default;

void FolderVolumes::notify(const std::function<void(const Observer&)>& call) {
  // An observer may end its own or another subscription: each is looked up again before its
  // call, and the list outlives the calls.
  auto observers = observers_;
  // Iterating over a copy keeps the loop valid when a callback adds or removes subscriptions; one
  // added meanwhile is first called at the next change.
  std::list<Observer*> snapshot = observers->list;
  for (Observer* observer : snapshot) {
    if (std::find(observers->list.begin(), observers->list.end(), observer) !=
        observers->list.end()) {
      call(*observer);
    }
  }
}

MountedVolume FolderVolumes::mount(Folder folder) {
  std::string name = folder.name;
  if (name.empty()) name = realPath(folder.root).filename().string();
  MountedVolume volume;
  {
    std::lock_guard lock(mutex_);
    // The counter moves only when no instance was given, so generated names run "folder-1",
    // "folder-2" and so on.
    std::string instance = folder.mountInstance.empty() ? "folder-" + std::to_string(++mounts_)
                                                        : folder.mountInstance;
    volume = MountedVolume(folder.identity, name, folder.internalDisk, folder.capacity,
                           folder.root, instance);
    volumes_.push_back(volume);
  }
  notify([](const Observer& observer) {
    if (observer.mounted) observer.mounted();
  });
  return volume;
}

std::size_t FolderVolumes::unmount(const std::string& identity) {
  std::vector<MountedVolume> gone;
  {
    std::lock_guard lock(mutex_);
    // The stable partition keeps the remaining volumes in mounting order and gathers the removed
    // ones at the end, to be copied out before they are erased.
    auto split = std::stable_partition(volumes_.begin(), volumes_.end(),
                                       [&](const auto& v) { return v.identity != identity; });
    gone.assign(split, volumes_.end());
    volumes_.erase(split, volumes_.end());
  }
  // All matching volumes have left the list before the first report, so an observer that reads it
  // sees none of them.
  for (const auto& volume : gone) {
    notify([&](const Observer& observer) {
      if (observer.unmounted) observer.unmounted(volume.root);
    });
  }
  return gone.size();
}

std::vector<MountedVolume> FolderVolumes::mounted() {
  std::lock_guard lock(mutex_);
  return volumes_;
}

std::pair<MountedVolume, std::string> FolderVolumes::source(
    const std::filesystem::path& picked, const std::vector<MountedVolume>& volumes) {
  std::filesystem::path real = realPath(picked);
  struct stat facts {};
  if (::stat(real.c_str(), &facts) != 0) throw std::system_error(errno, std::generic_category());
  if (!S_ISDIR(facts.st_mode) && !S_ISREG(facts.st_mode)) throw BrisekError::invalidPath();
  const MountedVolume* holder = nullptr;
  std::string path;
  for (const auto& volume : volumes) {
    auto inside = below(volume.root, real);
    if (!inside) continue;
    // Roots that hold the same path are prefixes of one another, so the longer is the deeper: for
    // "/media/a/x", "/media/a" (8 characters) beats "/". Equal roots keep the earlier volume.
    if (holder == nullptr || volume.root.native().size() > holder->root.native().size()) {
      holder = &volume;
      path = std::move(*inside);
    }
  }
  if (holder == nullptr || !VolumeDiscovery::uniqueMatch(holder->identity, volumes)) {
    throw BrisekError::unsupportedVolume();
  }
  if (!RelativePath::isValid(path)) throw BrisekError::invalidPath();
  return {*holder, path};
}

std::unique_ptr<Subscription> FolderVolumes::observe(Observer observer) {
  return std::make_unique<FolderSubscription>(observers_, observers_->list, std::move(observer));
}

}  // namespace brisek
