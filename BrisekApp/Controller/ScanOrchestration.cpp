// Scans of registered disks: starting one, the scan's work on a worker, publishing its snapshot
// on the main thread, and ending or cancelling it.
//
// A scan is one task per disk (`ScanJob`). Its work runs on a worker thread and uses only what
// the task captured when it started; the main thread sees it again only when the work hands
// back, and then only while the disk's job still carries the scan's token: a scan that was
// cancelled or superseded meanwhile changes nothing. Whatever way the scan ends, the staged
// file it wrote is gone afterwards (published under the disk's id, or removed).

#include <coroutine>
#include <filesystem>
#include <string>
#include <system_error>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Volumes/SnapshotReader.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "BrisekCore/Volumes/VolumeDiscovery.h"

namespace brisek {

struct Controller::ScanPlan {
  Uuid disk;
  Uuid token;
  /// The library's snapshot folder.
  std::filesystem::path folder;
  /// The disk's volume when the scan started.
  MountedVolume volume;
  /// The disk's event-journal watcher; none when it could not be made (the scan is then full).
  std::shared_ptr<VolumeEvents> watcher;
  bool forceFull = false;
  std::shared_ptr<ScanProgressBuffer> progress;
  /// The mounted volumes, listed afresh before the snapshot is handed over.
  std::shared_ptr<Volumes> volumes;
  /// The disk's file and its layout, when this session wrote it from the cached snapshot the
  /// scan starts from.
  std::optional<SnapshotStore::PackedSource> packed;
};

namespace {

namespace fs = std::filesystem;

constexpr int scanMeasurements = 4;

// What a scan's work hands back: nothing changed (no snapshot), or the new snapshot staged,
// with the disk's file as it was linked under a staging name (`retired`).
struct ScanOutcome {
  SharedSnapshot snapshot;
  fs::path staged;
  fs::path retired;
  std::optional<VolumeEvents::Checkpoint> checkpoint;
  std::shared_ptr<const SnapshotStore::PackedLayout> layout;
};

// A staged file that is removed unless it is handed on.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  void hold(fs::path path) { path_ = std::move(path); }
  const fs::path& path() const { return path_; }
  fs::path release() { return std::exchange(path_, fs::path()); }

 private:
  fs::path path_;
};

// The previous snapshot of the disk: the cached one, else the one in its file. A file that
// exists but cannot be read now (an I/O error, no memory) is not known to be complete or not:
// `unreadable` says so, and the caller keeps it rather than replace it with a scan that skipped
// entries. A file that reads but does not decode is damaged and counts as none.
SharedSnapshot previousSnapshot(const Controller::ScanPlan& plan, SharedSnapshot cached,
                                bool& unreadable) {
  unreadable = false;
  if (cached) return cached;
  try {
    std::optional<Snapshot> loaded = SnapshotStore::load(plan.disk, plan.folder);
    if (loaded) return std::make_shared<const Snapshot>(std::move(*loaded));
  } catch (const json::DecodingError&) {
  } catch (const SnapshotStore::InflateError&) {
  } catch (...) {
    unreadable = true;
  }
  return nullptr;
}

// The changed folders rescanned and merged into the previous snapshot. The progress shows the
// counts of every folder rescanned so far.
Snapshot rescanFolders(const Controller::ScanPlan& plan, const Snapshot& previous,
                       const std::vector<std::string>& directories, std::stop_token stop) {
  std::vector<Snapshot> parts;
  parts.reserve(directories.size());
  std::int64_t files = 0;
  std::int64_t folders = 0;
  std::int64_t bytes = 0;
  for (const std::string& directory : directories) {
    SnapshotReader::Report report = [&](const ScanProgress& reported) {
      ScanProgress shown = reported;
      shown.files += files;
      shown.folders += folders;
      shown.bytes += bytes;
      plan.progress->write(std::move(shown));
    };
    Snapshot part = SnapshotReader::scan(plan.volume, directory, &previous, scanMeasurements,
                                         SnapshotReader::measureDuration, report, stop);
    files += part.root.stats.files;
    folders += part.root.stats.folders + 1;
    bytes += part.root.stats.bytes;
    parts.push_back(std::move(part));
  }
  return previous.replacing(parts, stop);
}

// The whole volume scanned and compared with the previous snapshot (every entry added without
// one). Durations of unchanged media files are taken over from the previous snapshot. The walk
// puts the watcher's watches when the watcher lent it `folders`.
Snapshot scanVolume(const Controller::ScanPlan& plan, const Snapshot* previous,
                    FolderWatch* folders, std::stop_token stop) {
  SnapshotReader::Report report = [&](const ScanProgress& reported) {
    plan.progress->write(reported);
  };
  Snapshot scanned = SnapshotReader::scan(plan.volume, "", previous, scanMeasurements,
                                          SnapshotReader::measureDuration, report, stop,
                                          folders);
  return std::move(scanned).comparing(previous, SnapshotChanges::Mode::full, stop);
}

// The scan's work, on a worker thread. `cached` is the disk's snapshot as the cache held it when
// the scan started (none when it was not resident); the work lets it go here, so that the main
// thread never frees a previous snapshot that the cache has dropped meanwhile.
ScanOutcome scanDisk(const Controller::ScanPlan& plan, SharedSnapshot cached,
                     std::stop_token stop) {
  bool previousUnreadable = false;
  bool cachedPrevious = cached != nullptr;
  SharedSnapshot previous = previousSnapshot(plan, std::move(cached), previousUnreadable);
  checkCancellation(stop);

  std::optional<VolumeEvents::Checkpoint> checkpoint;
  std::optional<Date> previousDate;
  if (previous) previousDate = previous->date;
  // A new watcher has its folders watched by this scan's walk rather than by a walk of its own
  // before it: the tree is listed once.
  std::unique_ptr<FolderWatch> folders;
  if (plan.watcher) {
    if (auto loan = plan.watcher->lendFolders()) {
      checkpoint = std::move(loan->checkpoint);
      folders = std::move(loan->folders);
    } else {
      bool force = plan.forceFull || !previous || previous->root.stats.skipped != 0;
      checkpoint = plan.watcher->checkpoint(previousDate, force);
    }
  }

  std::optional<Snapshot> snapshot;
  // Only a snapshot merged into the one the plan's file was written from may take its parts.
  bool mergedIntoPacked = false;
  if (previous && checkpoint && checkpoint->directories) {
    if (checkpoint->directories->empty()) {
      checkCancellation(stop);
      return {};
    }
    try {
      snapshot = rescanFolders(plan, *previous, *checkpoint->directories, stop);
      mergedIntoPacked = plan.packed.has_value() && cachedPrevious;
    } catch (const CancellationError&) {
      throw;
    } catch (...) {
      if (stop.stop_requested()) throw CancellationError();
      // A folder that cannot be rescanned or placed: the whole volume is scanned instead,
      // against the same previous snapshot, with a checkpoint that asks for it.
      checkpoint = plan.watcher->checkpoint(previousDate, true);
    }
  }
  if (!snapshot) snapshot = scanVolume(plan, previous.get(), folders.get(), stop);
  folders.reset();

  // A scan that skipped entries never replaces a complete snapshot.
  std::int64_t skipped = snapshot->root.stats.skipped;
  bool previousComplete = previous ? previous->root.stats.skipped == 0 : previousUnreadable;
  if (skipped >= 1 && previousComplete) {
    throw BrisekError::scanFailed("Пропущено элементов: " + std::to_string(skipped) +
                                  ". Сохранён предыдущий полный слепок.");
  }
  previous.reset();

  plan.progress->update([](ScanProgress& value) {
    value.phase = ScanProgress::Phase::saving;
    value.path.clear();
    value.remaining.reset();
  });
  StagedFile staged;
  std::shared_ptr<const SnapshotStore::PackedLayout> layout;
  staged.hold(SnapshotStore::stage(*snapshot, plan.folder, stop,
                                   mergedIntoPacked ? &*plan.packed : nullptr, &layout));
  checkCancellation(stop);
  // The disk's file as it is now gets a second name: publishing renames the new file over it on
  // the main thread, and a rename that drops the last name of a large file frees its blocks
  // there, which takes tens of milliseconds. The old file is freed with this name, on a worker.
  // Where there is no file or no hard link, the rename frees it as before.
  StagedFile retired;
  {
    fs::path linked = plan.folder / (std::string(files::pendingPrefix) + Uuid::random().text());
    std::error_code failed;
    fs::create_hard_link(SnapshotStore::fileFor(plan.disk, plan.folder), linked, failed);
    if (!failed) retired.hold(std::move(linked));
  }

  std::optional<MountedVolume> now =
      VolumeDiscovery::uniqueMatch(plan.volume.identity, plan.volumes->mounted());
  if (!now || !now->isSameMount(plan.volume)) throw BrisekError::disconnected();

  ScanOutcome outcome;
  outcome.snapshot = std::make_shared<const Snapshot>(std::move(*snapshot));
  outcome.checkpoint = std::move(checkpoint);
  outcome.layout = std::move(layout);
  outcome.staged = staged.release();
  outcome.retired = retired.release();
  return outcome;
}

}  // namespace

void Controller::startScan(const Disk& disk, bool forceFull) {
  if (jobs.count(disk.id) != 0) return;
  std::optional<MountedVolume> volume = VolumeDiscovery::uniqueMatch(disk.volumeID, volumes);
  if (!volume) throw BrisekError::disconnected();
  if (!store) throw BrisekError::invalidLibrary();

  auto plan = std::make_shared<ScanPlan>();
  plan->disk = disk.id;
  plan->token = Uuid::random();
  plan->folder = store->snapshots();
  plan->volume = *volume;
  // A watcher that cannot be made leaves the disk without one: this scan is full, and the next
  // one tries again.
  if (auto kept = watchers.find(disk.id); kept != watchers.end()) {
    plan->watcher = kept->second;
  } else if ((plan->watcher = VolumeEvents::start(*volume))) {
    watchers[disk.id] = plan->watcher;
  }
  plan->forceFull = forceFull;
  plan->progress = std::make_shared<ScanProgressBuffer>();
  plan->volumes = services.volumes;
  SharedSnapshot cached = snapshotCache.ready(snapshotKey(disk.id));
  if (auto packed = packedFiles.find(disk.id);
      cached && packed != packedFiles.end() && packed->second.snapshot.lock() == cached) {
    plan->packed = SnapshotStore::PackedSource{SnapshotStore::fileFor(disk.id, plan->folder),
                                               packed->second.layout};
  }
  errors.erase(disk.id);

  Task<void> task =
      spawn([this, plan = std::shared_ptr<const ScanPlan>(plan), cached = std::move(cached),
             life = std::weak_ptr<char>(lifetime_)]() mutable {
        return runScan(plan, std::move(cached), life);
      });
  jobs[disk.id] = ScanJob{plan->token, *volume, std::move(task), plan->progress};
  sendChange();
}

Task<void> Controller::runScan(std::shared_ptr<const ScanPlan> plan, SharedSnapshot cached,
                               std::weak_ptr<char> life) {
  Uuid disk = plan->disk;
  Uuid token = plan->token;
  fs::path staged;
  fs::path retired;
  // The new snapshot is held here until the scan ends and then let go on a worker: when it was
  // not published (a superseded scan, a failed publish) this is its last reference, and freeing
  // the snapshot of a whole disk would stall the main thread.
  SharedSnapshot finished;
  std::exception_ptr failure;
  try {
    auto work = [plan, cached = std::move(cached)](std::stop_token stop) mutable {
      return scanDisk(*plan, std::move(cached), std::move(stop));
    };
    ScanOutcome outcome = co_await runInBackground(WorkPriority::utility, std::move(work));
    staged = outcome.staged;
    retired = outcome.retired;
    finished = std::move(outcome.snapshot);
    if (!life.expired()) {
      if (!finished) {
        finishUnchanged(disk, token);
      } else {
        // Throws only up to the rename, with the staged file still to remove.
        co_await publish(finished, staged, disk, token, outcome.checkpoint,
                         std::move(outcome.layout));
        staged.clear();
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  plan.reset();
  if (finished) {
    Runtime::current().workers().submit(
        WorkPriority::utility, [doomed = std::move(finished)]() mutable { doomed.reset(); });
  }
  if (!staged.empty() || !retired.empty()) {
    auto remove = [staged, retired] {
      std::error_code ignored;
      if (!staged.empty()) fs::remove(staged, ignored);
      if (!retired.empty()) fs::remove(retired, ignored);
    };
    co_await runInBackground(WorkPriority::utility, std::move(remove));
  }
  if (!failure || life.expired()) co_return;
  auto job = jobs.find(disk);
  if (job == jobs.end() || !(job->second.token == token)) co_return;
  // Cancelling removes the job with it; a cancellation that still finds the job is the scan
  // giving up by itself.
  bool cancelled = false;
  try {
    std::rethrow_exception(failure);
  } catch (const CancellationError&) {
    cancelled = true;
  } catch (...) {
  }
  endScan(disk, token,
          cancelled ? std::string(scanCancelledError) : PageBridge::errorText(failure));
}

Task<void> Controller::publish(SharedSnapshot snapshot, fs::path staged, Uuid diskID, Uuid token,
                               std::optional<VolumeEvents::Checkpoint> checkpoint,
                               std::shared_ptr<const SnapshotStore::PackedLayout> layout) {
  auto job = jobs.find(diskID);
  if (job == jobs.end() || !(job->second.token == token)) throw CancellationError();
  const Disk& published = disk(diskID);
  std::optional<MountedVolume> volume = VolumeDiscovery::uniqueMatch(published.volumeID, volumes);
  if (!volume || !volume->isSameMount(job->second.volume)) throw CancellationError();
  if (!store) throw BrisekError::invalidLibrary();

  SnapshotStore::publish(staged, diskID, store->snapshots());
  // The disk's catalogue index and a failure of its last build were of the old file.
  fileIndex.erase(diskID);
  failedFileIndexes.erase(diskID);

  snapshotRevision[diskID] = Uuid::random();
  snapshotCache.invalidate([&](const SnapshotKey& key) {
    return key.id == diskID && key.kind == SnapshotKey::Kind::disk;
  });
  snapshotCache.insert(snapshot, snapshotKey(diskID));
  if (layout) {
    packedFiles[diskID] = PackedFile{snapshot, std::move(layout)};
  } else {
    packedFiles.erase(diskID);
  }
  if (snapshot->changes) {
    completedScans[diskID] = *snapshot->changes;
  } else {
    completedScans.erase(diskID);
  }
  if (checkpoint && snapshot->root.stats.skipped == 0) {
    if (auto watcher = watchers.find(diskID); watcher != watchers.end()) {
      watcher->second->commit(*checkpoint, snapshot->date);
    }
  }

  // The snapshot is in place; the cards follow it in a write of their own. The scan stays the
  // disk's running one until they have.
  std::weak_ptr<char> life = lifetime_;
  std::optional<std::string> message;
  try {
    if (!store) throw BrisekError::invalidLibrary();
    LibraryTurn turn = co_await libraryTurn();
    auto reconcile = [diskID, snapshot](LibraryStore& target) {
      target.reconcileMedia(diskID, *snapshot, true);
    };
    co_await writeLibrary(turn, std::move(reconcile));
  } catch (...) {
    message = std::string(cardsNotUpdatedError) + PageBridge::errorText(std::current_exception());
  }
  if (life.expired()) co_return;
  endScan(diskID, token, std::move(message));
}

void Controller::finishUnchanged(const Uuid& diskID, const Uuid& token) {
  auto job = jobs.find(diskID);
  if (job == jobs.end() || !(job->second.token == token)) return;
  completedScans[diskID] = SnapshotChanges(SnapshotChanges::Mode::incremental, 0, 0, 0);
  endScan(diskID, token, std::nullopt);
}

void Controller::endScan(const Uuid& diskID, const Uuid& token,
                         std::optional<std::string> message) {
  auto job = jobs.find(diskID);
  if (job == jobs.end() || !(job->second.token == token)) return;
  jobs.erase(job);
  if (message) {
    errors[diskID] = std::move(*message);
  } else {
    errors.erase(diskID);
  }
  sendChange();
}

void Controller::cancelScan(const Uuid& diskID) {
  auto job = jobs.find(diskID);
  if (job == jobs.end()) return;
  if (job->second.task.valid()) job->second.task.cancel();
  jobs.erase(job);
  errors[diskID] = std::string(scanCancelledError);
  sendChange();
}

Task<PageValue> Controller::commandScan(const std::string&, const json::Value& body) {
  Uuid id = PageArguments::id(body);
  const Disk& scanned = disk(id);
  startScan(scanned, PageArguments::boolean("full", body).value_or(false));
  co_return PageValue::boolean(true);
}

Task<PageValue> Controller::commandCancelScan(const std::string&, const json::Value& body) {
  cancelScan(PageArguments::id(body));
  co_return PageValue::boolean(true);
}

}  // namespace brisek
