// The catalogue index of each disk, built once per stored snapshot and shared by the catalogue
// and duplicate searches. A build belongs to no request: a search that is cancelled while it
// waits leaves the build running for the next one, and only `cancelLibraryWork` cancels it.

#include <coroutine>
#include <exception>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekCore/Catalog/FileCatalogIndex.h"
#include "BrisekCore/Support/BrisekError.h"

namespace brisek {

Task<std::optional<FileCatalog::Index>> Controller::indexedFiles(Uuid diskID) {
  SnapshotKey key = snapshotKey(diskID);
  if (auto cached = fileIndex.find(diskID);
      cached != fileIndex.end() && cached->second.key == key) {
    co_return cached->second.index;
  }
  if (auto failed = failedFileIndexes.find(diskID);
      failed != failedFileIndexes.end() && failed->second == key) {
    throw BrisekError::missingItem();
  }
  Task<std::optional<FileCatalog::Index>> build;
  if (auto running = fileIndexTasks.find(key); running != fileIndexTasks.end()) {
    build = running->second;
  } else {
    ++fileIndexBuilds;
    build = spawn([this, key, diskID, life = std::weak_ptr<char>(lifetime_)] {
      return buildFileIndex(key, diskID, life);
    });
    fileIndexTasks.emplace(key, build);
  }
  co_return co_await build;
}

Task<std::optional<FileCatalog::Index>> Controller::buildFileIndex(SnapshotKey key, Uuid diskID,
                                                                   std::weak_ptr<char> life) {
  if (life.expired()) throw CancellationError();
  std::optional<FileCatalog::Index> index;
  bool moved = false;
  std::exception_ptr failure;
  try {
    SharedSnapshot stored = co_await snapshot(diskID);
    // The snapshot goes into the work and is let go there: one that the cache dropped meanwhile
    // is freed on the worker.
    auto work = [stored = std::move(stored)](
                    std::stop_token stop) mutable -> std::optional<FileCatalog::Index> {
      if (!stored) return std::nullopt;
      FileCatalog::Index built = FileCatalog::Index::of(*stored, stop);
      stored.reset();
      return built;
    };
    index = co_await catalogWork(std::move(work));
    if (life.expired() || currentStopToken().stop_requested()) throw CancellationError();
    if (generation != key.generation) throw CancellationError();
    moved = snapshotKey(diskID) != key;
  } catch (const CancellationError&) {
    failure = std::make_exception_ptr(CancellationError());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!life.expired()) {
      bool cancelled = false;
      try {
        std::rethrow_exception(failure);
      } catch (const CancellationError&) {
        cancelled = true;
      } catch (...) {
      }
      // A failure is remembered only for the key it happened under; one of a key that has
      // moved meanwhile says nothing about the disk's current snapshot.
      if (!cancelled && snapshotKey(diskID) == key) failedFileIndexes[diskID] = key;
      fileIndexTasks.erase(key);
    }
    std::rethrow_exception(failure);
  }
  if (moved) {
    // A scan published a newer snapshot of the disk (or its registration changed) while this
    // one was indexed: the callers waiting for this key get the current index instead.
    std::optional<FileCatalog::Index> current;
    try {
      current = co_await indexedFiles(diskID);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!life.expired()) fileIndexTasks.erase(key);
    if (failure) std::rethrow_exception(failure);
    co_return current;
  }
  fileIndex.insert_or_assign(diskID, FileIndexEntry{key, index});
  fileIndexTasks.erase(key);
  co_return index;
}

}  // namespace brisek
