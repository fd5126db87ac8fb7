// Further sources taken from what the library holds already: a file or folder of a disk's
// stored snapshot becomes a source of a card without the disk being read. The part of the
// snapshot is cut out and staged on a worker; after every wait the caller's check tells whether
// what it read is still current.

#include <coroutine>

#include "BrisekApp/CardWorkflows/CardWorkSupport.h"
#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Volumes/SnapshotStore.h"

namespace brisek {

namespace {

struct StagedScope {
  SharedSnapshot scope;
  std::filesystem::path staged;
};

}  // namespace

Task<void> Controller::attachSavedSource(Media card, Disk disk, std::string path,
                                         SharedSnapshot snapshot, std::function<void()> validate) {
  validate();
  const Entry* entry = snapshot->entry(path);
  if (entry == nullptr) throw BrisekError::missingItem();
  if (!card_work::fitsCard(card, *entry)) throw BrisekError::sourceKindMismatch();
  if (!store) throw BrisekError::invalidLibrary();
  std::filesystem::path folder = store->snapshots();
  card_work::LibraryWrite write(*this);

  auto work = [snapshot, path, folder](std::stop_token stop) {
    std::optional<Snapshot> scope = snapshot->scope(path, stop);
    if (!scope) throw BrisekError::missingItem();
    auto shared = std::make_shared<const Snapshot>(std::move(*scope));
    std::filesystem::path staged = SnapshotStore::stage(*shared, folder, stop);
    return StagedScope{std::move(shared), std::move(staged)};
  };
  StagedScope cut = co_await catalogWork(std::move(work));
  card_work::StagingFile staged(cut.staged);

  SharedSnapshot primary;
  try {
    primary = co_await savedSnapshot(card.sources().front());
  } catch (...) {
    primary = nullptr;
  }

  checkTaskCancellation();
  validate();
  std::optional<LibraryTurn> turn;
  try {
    turn.emplace(co_await libraryTurn());
  } catch (const CancellationError&) {
    // Another library was opened while a write went first: a change, as `validate` reports it.
    throw BrisekError::catalogChanged();
  }
  validate();
  if (item(card.id).sources() != card.sources()) throw BrisekError::catalogChanged();

  Uuid sourceID = Uuid::random();
  SnapshotStore::publish(staged.path(), sourceID, folder);
  staged.published();
  // The entry stays in its snapshot, which the operation holds while it reads it.
  auto relink = [cardID = card.id, disk, snapshot, entry, sourceID, primary](LibraryStore& open) {
    open.relinkMedia(cardID, disk, *entry, sourceID, std::nullopt, true, primary.get());
  };
  auto withdraw = [&] { SnapshotStore::discard(sourceID, folder); };
  co_await writeLibrary(*turn, std::move(relink), withdraw);
  // The id is new: no revision changes and nothing cached stands for it yet.
  snapshotCache.insert(std::move(cut.scope), snapshotKey(sourceID));
}

Task<Uuid> Controller::addDraftSource(json::Value body) {
  if (!draft) throw BrisekError::missingItem();
  Uuid draftID = PageArguments::id(body);
  if (draft->id != draftID || draft->item || draft->kind != EntryKind::folder) {
    throw BrisekError::missingItem();
  }
  std::optional<Uuid> target = Uuid::parse(PageArguments::field("target", body));
  if (!target) throw BrisekError::missingItem();
  Media card = item(*target);
  if (!card.isFolder()) throw BrisekError::sourceKindMismatch();
  if (!store) throw BrisekError::invalidLibrary();
  Uuid startGeneration = generation;
  // What the draft holds is copied: the draft may end or change while this waits.
  Disk draftDisk = draft->disk;
  std::string path = draft->path;

  // A picked folder was captured when the draft was made; one read from a stored snapshot is
  // read again, and must still be the same snapshot when it is used.
  SharedSnapshot source = draft->scope;
  std::optional<SnapshotKey> key;
  if (!source) {
    Uuid savedID = draft->snapshotID.value_or(draftDisk.id);
    key = snapshotKey(savedID);
    source = co_await snapshot(savedID);
    if (!source) throw BrisekError::missingItem();
  }
  Disk recorded = draftDisk;
  for (const Disk& known : store->library().disks) {
    if (known.volumeID == draftDisk.volumeID) {
      recorded = known;
      break;
    }
  }
  auto validate = [this, startGeneration, draftID, key] {
    bool current = generation == startGeneration && draft && draft->id == draftID &&
                   (!key || snapshotKey(key->id) == *key);
    if (!current) throw BrisekError::catalogChanged();
  };
  co_await attachSavedSource(std::move(card), std::move(recorded), std::move(path),
                             std::move(source), std::move(validate));
  cancelDraft();
  refreshVolumes();
  beginInitialScans();
  sendChange();
  co_return *target;
}

Task<void> Controller::addSnapshotSource(json::Value body) {
  Uuid cardID = PageArguments::id(body);
  Media card = item(cardID);
  std::string path = PageArguments::path(body);
  if (path.empty()) throw BrisekError::invalidPath();
  std::optional<Uuid> diskID = Uuid::parse(PageArguments::field("disk", body));
  if (!diskID) throw BrisekError::invalidPath();
  Disk source = disk(*diskID);
  // The page names the revision of the snapshot it showed; a newer scan makes it pick again.
  SnapshotKey key = snapshotKey(*diskID);
  if (key.revision != PageArguments::uuid("revision", body)) throw BrisekError::catalogChanged();
  SharedSnapshot saved = co_await snapshot(*diskID);
  if (!saved) throw BrisekError::catalogChanged();
  Uuid id = *diskID;
  auto validate = [this, id, key] {
    if (snapshotKey(id) != key) throw BrisekError::catalogChanged();
  };
  co_await attachSavedSource(std::move(card), std::move(source), std::move(path), std::move(saved),
                             std::move(validate));
  sendChange();
}

Task<std::vector<Uuid>> Controller::disksWithSnapshots() {
  if (!store) throw BrisekError::invalidLibrary();
  Uuid startGeneration = generation;
  std::vector<Uuid> disks;
  for (const Disk& registered : store->library().disks) disks.push_back(registered.id);
  auto work = [disks = std::move(disks), folder = store->snapshots()] {
    std::vector<Uuid> kept;
    for (const Uuid& id : disks) {
      if (SnapshotStore::exists(id, folder)) kept.push_back(id);
    }
    return kept;
  };
  std::vector<Uuid> kept = co_await runInBackground(WorkPriority::utility, std::move(work));
  if (generation != startGeneration) throw CancellationError();
  co_return kept;
}

// ---- Commands -----------------------------------------------------------------------------------

Task<PageValue> Controller::commandAddDraftSource(const std::string&, const json::Value& body) {
  Uuid target = co_await addDraftSource(body);
  co_return PageValue::string(target.text());
}

Task<PageValue> Controller::commandAddSnapshotSource(const std::string&, const json::Value& body) {
  co_await addSnapshotSource(body);
  co_return PageValue::boolean(true);
}

Task<PageValue> Controller::commandSnapshotDisks(const std::string&, const json::Value&) {
  std::vector<Uuid> disks = co_await disksWithSnapshots();
  co_return encode(disks);
}

}  // namespace brisek
