// Relinking a card source to a location the user picks, and adding a picked location as a
// further source. One relink runs at a time; its token in `relinkRequest` and the library
// generation tell it, after every wait, whether it still may change the library.

#include <coroutine>

#include "BrisekApp/CardWorkflows/CardWorkSupport.h"
#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Volumes/SnapshotReader.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "BrisekCore/Volumes/VolumeDiscovery.h"

namespace brisek {

namespace {

// The capture of a picked item, on a worker: the item's volume and path, its snapshot, the
// checks that it suits the card and that its volume stayed mounted, and the staging file.
Controller::RelinkCapture captureRelink(Volumes& volumeSource, const std::filesystem::path& picked,
                                        const Media& card, const std::filesystem::path& folder,
                                        std::stop_token stop) {
  auto [volume, path] = volumeSource.source(picked, volumeSource.mounted());
  auto snapshot =
      std::make_shared<const Snapshot>(SnapshotReader::capture(volume, path, nullptr, {}, stop));
  if (!card_work::fitsCard(card, snapshot->root)) throw BrisekError::sourceKindMismatch();
  std::optional<MountedVolume> now =
      VolumeDiscovery::uniqueMatch(volume.identity, volumeSource.mounted());
  if (!now || !now->isSameMount(volume)) throw BrisekError::disconnected();
  volume.resolve(path);
  std::filesystem::path staged = SnapshotStore::stage(*snapshot, folder, stop);
  return Controller::RelinkCapture{std::move(volume), std::move(snapshot), std::move(staged)};
}

}  // namespace

MediaSource Controller::mediaSource(const Media& card, const json::Value& body) {
  Uuid wanted = PageArguments::uuid("source", body).value_or(card.id);
  for (MediaSource& source : card.sources()) {
    if (source.id == wanted) return std::move(source);
  }
  throw BrisekError::missingItem();
}

PanelRequest Controller::relinkPanel(bool adding, bool folderCard) {
  PanelRequest panel;
  panel.kind = PanelRequest::Kind::open;
  if (adding) {
    panel.title = "Добавить источник";
    panel.prompt = "Добавить";
  } else {
    panel.title =
        folderCard ? "Выбрать новое расположение папки" : "Выбрать новое расположение файла";
    panel.prompt = "Привязать";
  }
  panel.chooseFolders = folderCard;
  panel.chooseFiles = !folderCard;
  return panel;
}

Task<bool> Controller::relinkMedia(json::Value body, bool adding) {
  if (relinkRequest) co_return false;
  Uuid cardID = PageArguments::id(body);
  Media card = item(cardID);
  MediaSource chosen = mediaSource(card, body);
  if (!store) throw BrisekError::invalidLibrary();

  Uuid startGeneration = generation;
  Uuid token = Uuid::random();
  relinkRequest = token;
  card_work::LibraryWrite write(*this);
  // Every way out ends the relink, unless a newer one holds the token by then.
  struct Closing {
    Controller& controller;
    Uuid token;
    ~Closing() {
      if (controller.relinkRequest == token) {
        controller.relinkRequest.reset();
        controller.relinkCapture = Task<RelinkCapture>();
      }
    }
  } closing{*this, token};
  auto superseded = [&] { return generation != startGeneration || relinkRequest != token; };

  PanelRequest panel = relinkPanel(adding, card.isFolder());
  if (std::optional<MountedVolume> volume =
          VolumeDiscovery::uniqueMatch(disk(chosen.diskID).volumeID, volumes)) {
    panel.directory = volume->root;
  }
  std::optional<std::filesystem::path> picked = co_await run(std::move(panel));
  if (!picked) co_return false;
  if (superseded()) throw CancellationError();

  // The capture is a task of its own, so that "cancelRelink" can stop it while this command
  // waits for it.
  std::filesystem::path folder = store->snapshots();
  relinkCapture = spawn([source = services.volumes, picked = std::move(*picked), card,
                         folder]() -> Task<RelinkCapture> {
    auto work = [source, picked, card, folder](std::stop_token stop) {
      return captureRelink(*source, picked, card, folder, std::move(stop));
    };
    co_return co_await runInBackground(WorkPriority::userInitiated, std::move(work));
  });
  Task<RelinkCapture> capturing = relinkCapture;
  RelinkCapture capture = co_await capturing;
  card_work::StagingFile staged(capture.staged);
  // The snapshot may be a large folder's: when it is not kept in the cache, it is freed on a
  // worker rather than here.
  struct Release {
    SharedSnapshot& snapshot;
    ~Release() {
      if (snapshot) {
        Runtime::current().workers().submit(
            WorkPriority::utility, [doomed = std::move(snapshot)]() mutable { doomed.reset(); });
      }
    }
  } release{capture.snapshot};

  SharedSnapshot primary;
  if (adding) {
    try {
      primary = co_await savedSnapshot(card.sources().front());
    } catch (...) {
      primary = nullptr;
    }
  }

  LibraryTurn turn = co_await libraryTurn();
  if (superseded()) throw CancellationError();
  bool unchanged = false;
  for (const MediaSource& source : item(cardID).sources()) {
    if (source.id == chosen.id && source.snapshotID == chosen.snapshotID) unchanged = true;
  }
  if (!unchanged) throw CancellationError();

  Disk target(capture.volume);
  for (const Disk& known : store->library().disks) {
    if (known.volumeID == capture.volume.identity) {
      target = known;
      break;
    }
  }
  Uuid snapshotID = Uuid::random();
  SnapshotStore::publish(staged.path(), snapshotID, folder);
  staged.published();
  // The snapshots go with the operation by reference count: the worker reads the picked root and
  // the primary source's tree in place.
  auto relink = [cardID, target, picked = capture.snapshot, snapshotID, replacing = chosen.id,
                 adding, primary](LibraryStore& open) {
    open.relinkMedia(cardID, target, picked->root, snapshotID, replacing, adding, primary.get());
  };
  auto withdraw = [&] { SnapshotStore::discard(snapshotID, folder); };
  co_await writeLibrary(turn, std::move(relink), withdraw);

  // The library now names the new file; the relinked source's old file is no longer needed.
  Uuid keyID = adding ? snapshotID : chosen.id;
  if (!adding) SnapshotStore::discard(chosen.snapshotID, folder);
  snapshotRevision[keyID] = Uuid::random();
  snapshotCache.invalidate([keyID](const SnapshotKey& key) {
    return key.id == keyID && key.kind == SnapshotKey::Kind::media;
  });
  snapshotCache.insert(std::move(capture.snapshot), snapshotKey(keyID));
  refreshVolumes();
  beginInitialScans();
  sendChange();
  co_return true;
}

Task<PageValue> Controller::commandRelinkMedia(const std::string& command,
                                               const json::Value& body) {
  co_return PageValue::boolean(co_await relinkMedia(body, command == "addMediaSource"));
}

}  // namespace brisek
