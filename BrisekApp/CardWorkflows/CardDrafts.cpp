// Opening the one card draft: from a card, from an entry of a saved snapshot, or from a file or
// folder the user picks now and that is captured in the background.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Imaging/PosterImage.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Volumes/Location.h"
#include "BrisekCore/Volumes/SnapshotReader.h"
#include "BrisekCore/Volumes/VolumeDiscovery.h"

namespace brisek {

namespace {

// Clears the request's token, capture and progress on every way out of a draft request, unless
// a newer request owns them by then.
class DraftRequestExit {
 public:
  DraftRequestExit(Controller& controller, Uuid token, std::weak_ptr<char> life)
      : controller_(controller), token_(token), life_(std::move(life)) {}
  DraftRequestExit(const DraftRequestExit&) = delete;
  DraftRequestExit& operator=(const DraftRequestExit&) = delete;
  ~DraftRequestExit() {
    // The lifetime is tested first: once it has expired, the controller reference must not be
    // touched. A different token means that a newer request owns the three fields.
    if (life_.expired() || controller_.draftRequest != token_) return;
    controller_.draftRead = Task<SharedSnapshot>();
    controller_.draftRequest.reset();
    controller_.draftProgress.reset();
  }

 private:
  Controller& controller_;
  Uuid token_;
  std::weak_ptr<char> life_;
};

// Whether some card has a source (primary or further) at the location.
bool locationUsed(const Library& library, const FileCatalog::Location& location) {
  for (const Media& card : library.media) {
    if (card.source(location)) return true;
  }
  return false;
}

}  // namespace

PanelRequest Controller::draftPanel(bool forBatch) {
  PanelRequest panel;
  panel.kind = PanelRequest::Kind::open;
  panel.title = forBatch ? "Выбрать папку для импорта" : "Выбрать файл или папку";
  panel.prompt = "Выбрать";
  panel.chooseFiles = !forBatch;
  panel.chooseFolders = true;
  return panel;
}

// Builds the draft from the first of three origins that the body names: a card ("id"), a snapshot
// entry ("disk" with a path), or else the user's pick in a panel. The result stays local until the
// last check, so a request that fails or is overtaken never installs a half-made draft. Only a
// dismissed panel gives an empty answer; other failures throw.
Task<std::optional<DraftView>> Controller::makeDraft(json::Value body, bool forBatch) {
  cancelDraft();
  const Uuid startGeneration = generation;
  const Uuid token = Uuid::random();
  draftRequest = token;
  DraftRequestExit exit(*this, token, lifetime_);
  // A wait lets other requests run, and a newer one puts its own token in draftRequest. This is
  // therefore asked again after waits, before their results are used.
  auto current = [&] { return generation == startGeneration && draftRequest == token; };

  std::optional<Draft> made;
  if (std::optional<Uuid> cardID = PageArguments::uuid("id", body)) {
    const Media& card = item(*cardID);
    made = Draft::ofCard(card, disk(card.diskID));
  } else if (std::optional<Uuid> diskID = PageArguments::uuid("disk", body)) {
    std::string path = PageArguments::path(body);
    Disk entryDisk = disk(*diskID);
    // A scope names a card's or source's own snapshot only when that source is on this disk.
    Uuid snapshotID = *diskID;
    if (std::optional<Uuid> scope = PageArguments::uuid("scope", body)) {
      std::optional<MediaSource> source = storedMediaSource(*scope);
      // A scope that is unknown or lies on another disk is no error: the disk's own snapshot is
      // read instead.
      if (source && source->diskID == *diskID) snapshotID = *scope;
    }
    SharedSnapshot saved = co_await snapshot(snapshotID);
    // The entry is read while `saved` still holds the snapshot it was found in.
    const Entry* entry = saved ? saved->entry(path) : nullptr;
    // A batch can start only from a folder; a single card also from a file that can be imported.
    if (entry == nullptr || !(entry->isFolder() || (!forBatch && entry->canImportFile()))) {
      throw BrisekError::missingItem();
    }
    made = Draft::ofEntry(std::move(entryDisk), std::move(path), *entry, snapshotID);
  } else {
    std::optional<std::filesystem::path> picked = co_await run(draftPanel(forBatch));
    if (!picked) co_return std::nullopt;
    if (!current()) throw CancellationError();

    std::shared_ptr<Volumes> source = services.volumes;
    // Takes the shared volumes service and the path by value, since it runs on a worker and must
    // not reach into the controller.
    auto lookup = [source, at = std::move(*picked)] {
      return source->source(at, source->mounted());
    };
    std::pair<MountedVolume, std::string> located =
        co_await runInBackground(WorkPriority::userInitiated, std::move(lookup));
    MountedVolume volume = std::move(located.first);
    std::string path = std::move(located.second);
    if (!current()) throw CancellationError();
    if (!store) throw BrisekError::invalidLibrary();

    // A volume the library already knows keeps its stored disk and id, so the duplicate check and
    // the snapshot cache below see the same disk. Otherwise a new Disk is made.
    std::optional<Disk> captureDisk;
    for (const Disk& known : store->library().disks) {
      if (known.volumeID == volume.identity) {
        captureDisk = known;
        break;
      }
    }
    if (!captureDisk) captureDisk = Disk(volume);

    // Only a copy already in memory helps the capture: a draft never loads the disk's snapshot.
    auto buffer = std::make_shared<ScanProgressBuffer>();
    SharedSnapshot previous = snapshotCache.ready(snapshotKey(captureDisk->id));
    // The buffer is shared: the capture writes its progress into it on a worker, and the
    // controller reaches the same buffer through draftProgress.
    draftProgress = DraftProgress{token, volume.name, buffer};
    // Capturing `previous` by value keeps that snapshot alive for the raw pointer handed to the
    // reader, even if the cache drops it meanwhile.
    auto capture = [volume, path, previous, buffer](std::stop_token stop) -> SharedSnapshot {
      SnapshotReader::Report report = [buffer](const ScanProgress& progress) {
        buffer->write(progress);
      };
      return std::make_shared<const Snapshot>(
          SnapshotReader::capture(volume, path, previous.get(), report, std::move(stop)));
    };
    // A task of its own, so that ending the draft cancels the capture and nothing else.
    draftRead = spawn([capture = std::move(capture)]() mutable -> Task<SharedSnapshot> {
      co_return co_await runInBackground(WorkPriority::userInitiated, std::move(capture));
    });
    // Waits on a copy, because the draftRead member can be reset or replaced by a newer request
    // during the wait.
    Task<SharedSnapshot> reading = draftRead;
    SharedSnapshot captured = co_await reading;
    made = Draft::ofCapture(std::move(*captureDisk), path, std::move(captured), volume);
  }

  // Covers all three origins, whichever of them waited, before the library is consulted.
  if (!current()) throw CancellationError();
  if (!store) throw BrisekError::invalidLibrary();
  // A draft opened from a card already has its item, and a batch makes its cards later. Neither is
  // checked for duplicates or given a found cover here, so a batch may start from a folder that is
  // itself a card's source.
  bool newCard = !forBatch && !made->item;
  if (newCard && locationUsed(store->library(), {made->disk.id, made->path})) {
    throw BrisekError::duplicateMedia();
  }
  // A captured draft normally brings its volume along; the others look for a mounted one. It may
  // stay empty, and then no folder cover is searched for.
  if (!made->volume) made->volume = VolumeDiscovery::uniqueMatch(made->disk.volumeID, volumes);

  bool foundFolderCover = false;
  if (newCard && made->kind != EntryKind::folder) {
    std::optional<BookFileMetadata> book = co_await bookMetadata(made->volume, made->path);
    if (book) {
      made->bookFields = BookFields(*book);
      if (book->cover) made->poster = PosterEdit::replace(std::move(*book->cover));
    }
  } else if (newCard && made->volume) {
    auto find = [volume = *made->volume, path = made->path] {
      return PosterImage::folderCover(volume, path);
    };
    std::optional<std::string> cover =
        co_await runInBackground(WorkPriority::userInitiated, std::move(find));
    if (cover) {
      made->poster = PosterEdit::replace(std::move(*cover));
      // Set only for a picture found in the folder, so the view can tell it from a book file's
      // embedded cover, which leaves this false.
      foundFolderCover = true;
    }
  }
  // Reading the book or searching for the cover waited again, so a newer request may have taken
  // over since the check above.
  if (!current()) throw CancellationError();

  draft = std::move(made);
  co_return DraftView(*draft, foundFolderCover);
}

Task<PageValue> Controller::commandDraft(const std::string&, const json::Value& body) {
  std::optional<DraftView> view = co_await makeDraft(body, false);
  co_return view ? encode(*view) : PageValue::null();
}

// Refuses an id left over from a replaced draft. The reference points into the controller's one
// draft, so it must not be kept across a wait, during which that draft can be replaced or ended.
Draft& Controller::openDraft(const Uuid& id) {
  if (!draft || draft->id != id) throw BrisekError::missingItem();
  return *draft;
}

}  // namespace brisek
