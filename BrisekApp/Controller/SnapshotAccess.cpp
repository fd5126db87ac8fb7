// Stored snapshots of disks and card sources, read through the snapshot cache under keys that
// change whenever what they stand for changes.

#include <coroutine>
#include <exception>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekApp/Records/ViewState.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/SnapshotStore.h"

namespace brisek {

namespace {

// One answer of the snapshot cache awaited by a task: at once when the key is resident, else
// on a later turn after the key's shared load ended.
class CacheAnswer {
 public:
  CacheAnswer(Controller::SnapshotCacheType& cache, Controller::SnapshotKey key,
              Controller::SnapshotCacheType::Load load)
      : cache_(cache), key_(std::move(key)), load_(std::move(load)) {}

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> handle) {
    // The cache calls back while it finishes a load; the task goes on as a job of its own.
    auto outcome = outcome_;
    auto done = [outcome, handle](SharedSnapshot value, std::exception_ptr error) {
      outcome->value = std::move(value);
      outcome->error = error;
      outcome->done = true;
      if (outcome->suspended) MainContext::post([handle] { handle.resume(); });
    };
    cache_.get(key_, std::move(load_), std::move(done));
    if (outcome->done) return false;
    outcome->suspended = true;
    return true;
  }
  SharedSnapshot await_resume() {
    if (outcome_->error) std::rethrow_exception(outcome_->error);
    return std::move(outcome_->value);
  }

 private:
  struct Outcome {
    SharedSnapshot value;
    std::exception_ptr error;
    bool done = false;
    bool suspended = false;
  };
  Controller::SnapshotCacheType& cache_;
  Controller::SnapshotKey key_;
  Controller::SnapshotCacheType::Load load_;
  std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
};

// Whether a card source is browsed in its disk's snapshot: the snapshot holds the source's path,
// was taken no earlier than the source was linked (a source without a link date counts as linked
// at the distant past), and the source is not marked missing.
bool diskSnapshotShows(const Snapshot& disk, const MediaSource& source) {
  if (source.missing.value_or(false)) return false;
  if (disk.entry(source.path) == nullptr) return false;
  return !(source.linkedAt && disk.date < *source.linkedAt);
}

SnapshotView viewOf(const Snapshot& snapshot, bool scoped) {
  return SnapshotView{snapshot.date, snapshot.root, scoped, snapshot.changes};
}

}  // namespace

Controller::SnapshotKey Controller::snapshotKey(const Uuid& id) const {
  SnapshotKey key;
  key.generation = generation;
  key.id = id;
  key.kind = store && store->library().findDisk(id) != nullptr ? SnapshotKey::Kind::disk
                                                               : SnapshotKey::Kind::media;
  if (auto it = snapshotRevision.find(id); it != snapshotRevision.end()) key.revision = it->second;
  return key;
}

std::optional<MediaSource> Controller::storedMediaSource(const Uuid& id) const {
  if (!store) return std::nullopt;
  const auto& cards = store->library().media;
  for (const Media& card : cards) {
    if (card.id == id) return card.sources().front();
  }
  for (const Media& card : cards) {
    if (!card.additionalSources) continue;
    for (const MediaSource& source : *card.additionalSources) {
      if (source.id == id) return source;
    }
  }
  return std::nullopt;
}

Task<SharedSnapshot> Controller::snapshot(Uuid id) {
  // Loads again, under the new key, while a publish or a registration changes the key during
  // the load; a loop rather than a call of itself, so that a busy disk cannot deepen a stack.
  for (;;) {
    SnapshotKey key = snapshotKey(id);
    if (!store) throw BrisekError::invalidLibrary();
    std::filesystem::path folder = store->snapshots();
    Uuid file = id;
    if (key.kind == SnapshotKey::Kind::media) {
      std::optional<MediaSource> source = storedMediaSource(id);
      if (!source) co_return nullptr;
      file = source->snapshotID;
    }
    SnapshotCacheType::Load load = [folder, file](std::stop_token) -> SharedSnapshot {
      std::optional<Snapshot> loaded = SnapshotStore::load(file, folder);
      if (!loaded) return nullptr;
      return std::make_shared<const Snapshot>(std::move(*loaded));
    };
    bool again = false;
    SharedSnapshot value;
    try {
      CacheAnswer answer(snapshotCache, key, std::move(load));
      value = co_await answer;
      if (generation != key.generation) throw CancellationError();
      again = snapshotKey(id) != key;
    } catch (const CancellationError&) {
      // A load cancelled because a newer snapshot of the id was published while it ran.
      if (generation != key.generation || snapshotKey(id) == key) throw CancellationError();
      again = true;
    }
    if (!again) co_return value;
  }
}

Task<SharedSnapshot> Controller::savedSnapshot(MediaSource source) {
  SharedSnapshot disk;
  try {
    disk = co_await snapshot(source.diskID);
  } catch (...) {
    // A disk snapshot that cannot be had is no disk snapshot: the source's own is asked for.
    disk = nullptr;
  }
  if (disk && diskSnapshotShows(*disk, source)) co_return disk;
  co_return co_await snapshot(source.id);
}

PathSet Controller::snapshotCardPaths(const Uuid& id, const json::Value& body) const {
  PathSet paths;
  if (PageArguments::boolean("hideCardFolders", body) != true || !store) return paths;
  std::optional<MediaSource> named = storedMediaSource(id);
  return sourcePathsOn(named ? named->diskID : id);
}

PathSet Controller::sourcePathsOn(const Uuid& diskID) const {
  PathSet paths;
  for (const Media& card : store->library().media) {
    if (card.diskID == diskID) paths.insert(card.path);
    if (!card.additionalSources) continue;
    for (const MediaSource& source : *card.additionalSources) {
      if (source.diskID == diskID) paths.insert(source.path);
    }
  }
  return paths;
}

// ---- Commands -----------------------------------------------------------------------------------
// The listing commands work on the snapshot off the main thread: the folders that cards cover
// and the query itself take time in proportion to the cards and to the folder or the whole
// snapshot. Only values cross: the snapshot (never changed once built), the card paths and the
// arguments. Their replies are encoded there too. The snapshot is moved into the work, which
// ends on the worker: a snapshot that the cache dropped meanwhile is freed there, not here.

Task<PageValue> Controller::commandSnapshot(const std::string&, const json::Value& body) {
  Uuid id = PageArguments::id(body);
  disk(id);
  SharedSnapshot diskSnapshot = co_await snapshot(id);
  if (std::optional<Uuid> media = PageArguments::uuid("media", body)) {
    std::optional<MediaSource> source = storedMediaSource(*media);
    if (!source || !(source->diskID == id)) throw BrisekError::missingItem();
    if (!diskSnapshot || !diskSnapshotShows(*diskSnapshot, *source)) {
      SharedSnapshot own = co_await snapshot(*media);
      if (own) co_return encode(viewOf(*own, true));
    }
  }
  if (!diskSnapshot) co_return PageValue::null();
  co_return encode(viewOf(*diskSnapshot, false));
}

Task<PageValue> Controller::commandSnapshotPage(const std::string&, const json::Value& body) {
  Uuid id = PageArguments::id(body);
  std::string path = PageArguments::path(body);
  std::int64_t offset = PageArguments::integer("offset", body).value_or(0);
  bool hideService = PageArguments::boolean("hideService", body).value_or(false);
  std::optional<std::string> including = PageArguments::text("including", body);
  SharedSnapshot shown = co_await snapshot(id);
  if (!shown) co_return PageValue::null();
  auto work = [shown = std::move(shown), cardPaths = snapshotCardPaths(id, body),
               path = std::move(path), offset, hideService, including = std::move(including)] {
    PathSet hidden = shown->coveredFolders(cardPaths, hideService);
    std::optional<std::string_view> kept;
    if (including) kept = *including;
    return encode(shown->page(path, offset, snapshotPageSize, hideService, hidden, kept));
  };
  co_return co_await runInBackground(WorkPriority::userInitiated, std::move(work));
}

Task<PageValue> Controller::commandSnapshotReveal(const std::string&, const json::Value& body) {
  Uuid id = PageArguments::id(body);
  std::string path = PageArguments::path(body);
  bool hideService = PageArguments::boolean("hideService", body).value_or(false);
  bool revealHidden = PageArguments::boolean("revealHidden", body).value_or(true);
  SharedSnapshot shown = co_await snapshot(id);
  if (!shown) co_return PageValue::null();
  auto work = [shown = std::move(shown), cardPaths = snapshotCardPaths(id, body),
               path = std::move(path), hideService, revealHidden] {
    PathSet hidden = shown->coveredFolders(cardPaths, hideService);
    return encode(shown->reveal(path, snapshotPageSize, hideService, hidden, revealHidden));
  };
  co_return co_await runInBackground(WorkPriority::userInitiated, std::move(work));
}

Task<PageValue> Controller::commandSnapshotSearch(const std::string&, const json::Value& body) {
  Uuid id = PageArguments::id(body);
  std::string query(text::graphemePrefix(PageArguments::field("query", body), snapshotQueryLength));
  std::int64_t offset = PageArguments::integer("offset", body).value_or(0);
  bool hideService = PageArguments::boolean("hideService", body).value_or(false);
  SharedSnapshot shown = co_await snapshot(id);
  if (!shown) co_return PageValue::null();
  auto work = [shown = std::move(shown), cardPaths = snapshotCardPaths(id, body),
               query = std::move(query), offset, hideService](std::stop_token stop) {
    PathSet hidden = shown->coveredFolders(cardPaths, hideService);
    return encode(
        shown->search(query, offset, snapshotSearchPageSize, hideService, hidden, std::move(stop)));
  };
  co_return co_await runInBackground(WorkPriority::userInitiated, std::move(work));
}

Task<PageValue> Controller::commandSnapshotEntry(const std::string&, const json::Value& body) {
  Uuid id = PageArguments::id(body);
  std::string path = PageArguments::path(body);
  SharedSnapshot shown = co_await snapshot(id);
  const Entry* found = shown ? shown->entry(path) : nullptr;
  if (found == nullptr) co_return PageValue::null();
  co_return encode(*found);
}

Task<PageValue> Controller::commandCompactSnapshots(const std::string&, const json::Value&) {
  if (!store) throw BrisekError::invalidLibrary();
  std::filesystem::path folder = store->snapshots();
  // Counted as a library write while it runs (an update waits for it), and never cancelled: a
  // file is replaced only whole, under the publishing lock.
  ++libraryWritesInProgress;
  SnapshotStore::Compaction compaction;
  std::exception_ptr failure;
  try {
    auto work = [folder] { return SnapshotStore::compactExisting(folder); };
    compaction = co_await runInBackground(WorkPriority::utility, std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  --libraryWritesInProgress;
  if (failure) std::rethrow_exception(failure);
  co_return encode(compaction);
}

}  // namespace brisek
