// Stored snapshots of disks and card sources, read through the snapshot cache under keys that
// change whenever what they stand for changes.

#include <coroutine>
#include <exception>

#include "BrisekApp/Controller/Controller.h"
#include "BrisekCore/Support/BrisekError.h"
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

}  // namespace brisek
