// The view state and the scan statuses: what "state" and "scanProgress" answer. Both only read
// the controller; every answer is built and encoded afresh.

#include "BrisekApp/Records/ViewState.h"

#include "BrisekApp/Controller/Controller.h"
#include "BrisekCore/Support/Clock.h"
#include "BrisekCore/Volumes/VolumeDiscovery.h"

namespace brisek {

namespace {

ScanStatus statusOf(Uuid id, std::string disk, const ScanProgressBuffer& buffer, double now) {
  return ScanStatus{id, std::move(disk), now - buffer.start, buffer.read()};
}

}  // namespace

PageValue Controller::state() const {
  // The answer holds every card: room for one of the last one's size is made at once, from the
  // storage of an earlier large answer where one is kept, so that a text of tens of megabytes
  // is neither copied as it grows nor filled before it is written.
  PageValue answer = encode(viewState(), lastStateBytes_);
  lastStateBytes_ = answer.json.size();
  return answer;
}

ViewState Controller::viewState() const {
  static const std::vector<Disk> noDisks;
  const Library* library = store ? &store->library() : nullptr;
  const std::vector<Disk>& disks = library ? library->disks : noDisks;

  ViewState view;
  view.generation = generation;
  view.theme = currentTheme(*services.defaults);
  if (library) {
    view.library = library->name;
    view.media = library->media;
    view.topics = library->topics;
  }

  view.choices.reserve(volumes.size());
  for (const auto& volume : volumes) {
    Choice choice;
    choice.identity = volume.identity;
    choice.name = volume.name;
    choice.internalDisk = volume.internalDisk;
    choice.capacity = volume.capacity;
    choice.root = volume.root.native();
    for (const auto& disk : disks) {
      if (disk.volumeID == volume.identity) {
        choice.registered = disk.id;
        break;
      }
    }
    choice.ambiguous = !VolumeDiscovery::uniqueMatch(volume.identity, volumes);
    view.choices.push_back(std::move(choice));
  }

  view.disks.reserve(disks.size());
  for (const auto& disk : disks) {
    DiskStatus status;
    status.disk = disk;
    status.online = VolumeDiscovery::uniqueMatch(disk.volumeID, volumes).has_value();
    status.scanning = jobs.count(disk.id) != 0;
    status.checking = initialChecks.count(disk.id) != 0;
    if (auto it = completedScans.find(disk.id); it != completedScans.end()) {
      status.changes = it->second;
    }
    if (auto it = snapshotRevision.find(disk.id); it != snapshotRevision.end()) {
      status.revision = it->second;
    }
    if (auto it = errors.find(disk.id); it != errors.end()) status.error = it->second;
    view.disks.push_back(std::move(status));
  }

  view.libraryError = libraryError;
  return view;
}

PageValue Controller::scanStatuses() const {
  // The monotonic clock of the buffers' start: elapsed time does not jump with the wall clock.
  double now = monotonicSeconds();
  ScanStatuses statuses;
  if (store) {
    for (const auto& disk : store->library().disks) {
      auto job = jobs.find(disk.id);
      if (job == jobs.end()) continue;
      statuses.disks.push_back(statusOf(disk.id, disk.name, *job->second.progress, now));
    }
  }
  if (draftProgress) {
    statuses.draft = statusOf(draftProgress->id, draftProgress->disk, *draftProgress->state, now);
  }
  return encode(statuses);
}

Task<PageValue> Controller::commandState(const std::string&, const json::Value&) {
  co_return state();
}

Task<PageValue> Controller::commandScanProgress(const std::string&, const json::Value&) {
  co_return scanStatuses();
}

}  // namespace brisek
