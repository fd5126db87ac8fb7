// The mounted volumes as the controller follows them: discovery in the background, applying a
// new list, registering a volume as a library disk, and the first check of every disk whose
// volume is seen mounted.

#include <exception>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "BrisekCore/Volumes/VolumeDiscovery.h"

namespace brisek {

namespace {

// Whether `now` is the same mount as `before`; a missing volume is the same as nothing.
bool sameMount(const std::optional<MountedVolume>& now, const MountedVolume& before) {
  return now && now->isSameMount(before);
}

// A mount point as a comparable text: the path without a trailing separator. Mount tables
// escape blanks and some other bytes; the services hand over the decoded path, and so does
// discovery, so both sides compare as the file system names them.
std::string mountPoint(const std::filesystem::path& root) {
  std::string text = root.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

void Controller::refreshVolumes() {
  if (discovery.valid()) return;
  discovery = spawn([this, life = std::weak_ptr<char>(lifetime_)] { return discover(life); });
}

Task<void> Controller::discover(std::weak_ptr<char> life) {
  auto source = services.volumes;
  auto list = [source] { return source->mounted(); };
  std::vector<MountedVolume> mounted =
      co_await runInBackground(WorkPriority::utility, std::move(list));
  // A cancelled discovery applies nothing and stays set, so that none follows it.
  if (life.expired() || currentStopToken().stop_requested()) co_return;
  updateVolumes(std::move(mounted));
  discovery = Task<void>();
}

void Controller::updateVolumes(std::vector<MountedVolume> list) {
  if (list == volumes) return;
  std::vector<MountedVolume> old = std::exchange(volumes, std::move(list));
  if (store) {
    for (const Disk& disk : store->library().disks) {
      std::optional<MountedVolume> before = VolumeDiscovery::uniqueMatch(disk.volumeID, old);
      std::optional<MountedVolume> now = VolumeDiscovery::uniqueMatch(disk.volumeID, volumes);
      if (auto job = jobs.find(disk.id); job != jobs.end() && !sameMount(now, job->second.volume)) {
        if (job->second.task.valid()) job->second.task.cancel();
        jobs.erase(job);
        errors[disk.id] = std::string(volumeGoneError);
      }
      if (auto watcher = watchers.find(disk.id);
          watcher != watchers.end() && !sameMount(now, watcher->second->volume())) {
        watchers.erase(watcher);
      }
      if (now && !(before && before->isSameMount(*now))) checkedInitially.erase(disk.id);
    }
  }
  beginInitialScans();
  sendChange();
}

void Controller::removeMount(const std::filesystem::path& root) {
  std::string gone = mountPoint(root);
  std::vector<MountedVolume> kept;
  kept.reserve(volumes.size());
  for (const auto& volume : volumes) {
    if (mountPoint(volume.root) != gone) kept.push_back(volume);
  }
  updateVolumes(std::move(kept));
}

Task<Uuid> Controller::registerVolume(std::string identity) {
  std::optional<MountedVolume> volume = VolumeDiscovery::uniqueMatch(identity, volumes);
  if (!volume) throw BrisekError::disconnected();
  if (!store) throw BrisekError::invalidLibrary();
  LibraryTurn turn = co_await libraryTurn();
  // Written also when the disk is registered already, as every update is.
  auto add = [volume = *volume](LibraryStore& target) {
    return target.update([&](Library& library) { return library.registerVolume(volume); });
  };
  Disk disk = co_await writeLibrary(turn, std::move(add));
  beginInitialScans();
  sendChange();
  co_return disk.id;
}

void Controller::beginInitialScans() {
  if (!store) return;
  for (const Disk& disk : store->library().disks) {
    if (!VolumeDiscovery::uniqueMatch(disk.volumeID, volumes)) continue;
    if (checkedInitially.count(disk.id) != 0 || initialChecks.count(disk.id) != 0) continue;
    checkedInitially.insert(disk.id);
    initialChecks.insert(disk.id);
    spawn([this, disk, checkGeneration = generation, life = std::weak_ptr<char>(lifetime_)] {
      return firstCheck(disk, checkGeneration, life);
    });
  }
}

Task<void> Controller::firstCheck(Disk disk, Uuid checkGeneration, std::weak_ptr<char> life) {
  std::exception_ptr failure;
  try {
    if (!store) throw BrisekError::invalidLibrary();
    std::filesystem::path folder = store->snapshots();
    Uuid id = disk.id;
    auto test = [folder, id] { return SnapshotStore::exists(id, folder); };
    bool saved = co_await runInBackground(WorkPriority::utility, std::move(test));
    if (life.expired()) co_return;
    if (!saved && generation == checkGeneration && jobs.count(disk.id) == 0) {
      startScan(disk, false);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (life.expired() || generation != checkGeneration) co_return;
  // The error of a check counts only while its disk is still mounted in this library.
  if (failure && VolumeDiscovery::uniqueMatch(disk.volumeID, volumes)) {
    errors[disk.id] = PageBridge::errorText(failure);
  }
  initialChecks.erase(disk.id);
  sendChange();
}

Task<PageValue> Controller::commandVolumes(const std::string&, const json::Value&) {
  refreshVolumes();
  co_return PageValue::boolean(true);
}

Task<PageValue> Controller::commandRegister(const std::string&, const json::Value& body) {
  Uuid registered = co_await registerVolume(PageArguments::field("identity", body));
  co_return PageValue::string(registered.text());
}

}  // namespace brisek
