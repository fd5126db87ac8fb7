// Catalogue searches over every registered disk: "filesSearch" runs one, keeping its results,
// and "filesPage", "filesBranch" and "filesFolderLevel" answer from the kept results.

#include <coroutine>
#include <exception>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Volumes/RelativePath.h"
#include "BrisekCore/Volumes/VolumeDiscovery.h"

namespace brisek {

namespace {

// Every card source's location, mapped to its card: cards in library order, each card's sources
// primary first; the first card at a location keeps it.
FileCatalog::CardMap cardMap(const Library& library) {
  FileCatalog::CardMap cards;
  for (const Media& card : library.media) {
    for (const MediaSource& source : card.sources()) {
      cards.emplace(FileCatalog::Location{source.diskID, source.path}, card.id);
    }
  }
  return cards;
}

}  // namespace

// Runs one search at a time and keeps its results for the paging commands. The query is decoded
// and the store checked before the running search is cancelled, so a request that fails there
// leaves that search alone.
Task<FileCatalogPage> Controller::searchFiles(json::Value body) {
  const json::Value* given = PageArguments::entry("query", body);
  FileCatalog::Query query =
      decodeCatalogPayload<FileCatalog::Query>(given != nullptr ? *given : json::Value::object());
  if (!store) throw BrisekError::invalidLibrary();
  Uuid searchGeneration = generation;
  std::shared_ptr<LibraryStore> searchStore = store;
  // Forgets the remembered failures, so indexedFiles builds those disks again instead of throwing
  // at once.
  if (PageArguments::boolean("retry", body) == true) failedFileIndexes.clear();
  std::int64_t offset = PageArguments::integer("offset", body).value_or(0);

  Uuid request = Uuid::random();
  if (fileQuery) fileQuery->cancel();
  Task<FileCatalogView> task = spawn([this, searchStore, searchGeneration, query = std::move(query),
                                      life = std::weak_ptr<char>(lifetime_)] {
    return runFileSearch(searchStore, searchGeneration, query, life);
  });
  fileQueryID = request;
  fileQuery = task;
  try {
    FileCatalogView view = co_await task;
    // A newer search has stored its own id by now, or the generation has moved. Either way
    // fileResults keeps what it held.
    if (generation != searchGeneration || fileQueryID != request) throw CancellationError();
    fileResults = std::move(view.results);
    FileCatalogPage reply{fileResults->page(offset, filesPageSize), fileResults->roots(),
                          view.snapshots, view.unreadable};
    if (fileQueryID == request) fileQuery.reset();
    co_return reply;
  } catch (...) {
    // A search that was replaced must not clear the task of the one that replaced it.
    if (fileQueryID == request) fileQuery.reset();
    throw;
  }
}

// Gathers the index of each disk in turn, then searches them together on a worker. The store is
// passed in, so the disks and the cards come from the one the search began with.
Task<FileCatalogView> Controller::runFileSearch(std::shared_ptr<LibraryStore> searchStore,
                                                Uuid searchGeneration, FileCatalog::Query query,
                                                std::weak_ptr<char> life) {
  if (life.expired()) throw CancellationError();
  std::vector<Disk> disks = searchStore->library().disks;
  std::vector<FileCatalog::Source> sources;
  std::int64_t unreadable = 0;
  for (const Disk& disk : disks) {
    checkTaskCancellation();
    // indexedFiles works on the controller's current state, while the disk list belongs to the
    // generation the search started in. Once that has moved, the two may no longer fit together.
    if (generation != searchGeneration) throw CancellationError();
    std::optional<FileCatalog::Index> index;
    try {
      index = co_await indexedFiles(disk.id);
    } catch (const CancellationError&) {
      throw CancellationError();
    } catch (...) {
      // A disk whose snapshot cannot be indexed is counted, and the others are searched.
      ++unreadable;
    }
    // Has to come before volumes is read, as the controller may have gone during the wait.
    if (life.expired()) throw CancellationError();
    // Also skips a disk without an index, which is not an error: of four disks, one failing and
    // one without an index, two are searched and one is reported unreadable.
    if (!index) continue;
    bool online = VolumeDiscovery::uniqueMatch(disk.volumeID, volumes).has_value();
    sources.emplace_back(disk.id, disk.name, online, std::move(*index));
  }
  checkTaskCancellation();
  // The card map is built here, while the closure is made, so the worker doesn't read the library.
  // The lambda is mutable because moving from a const capture would copy every source.
  auto work = [query = std::move(query), sources = std::move(sources),
               cards = cardMap(searchStore->library())](std::stop_token stop) mutable {
    return FileCatalog::search(query, std::move(sources), cards, std::move(stop));
  };
  FileCatalog::Results results = co_await catalogWork(std::move(work));
  // Read before the results are moved into the view on the next line.
  auto snapshots = static_cast<std::int64_t>(results.sources.size());
  co_return FileCatalogView{std::make_shared<const FileCatalog::Results>(std::move(results)),
                            snapshots, unreadable};
}

// Answers only for the id of the kept results; a caller with an older id gets catalogChanged. The
// shared pointer lets a worker go on using them after a new search has replaced them.
std::shared_ptr<const FileCatalog::Results> Controller::namedFileResults(
    const json::Value& body) const {
  if (!fileResults) throw BrisekError::catalogChanged();
  Uuid id = PageArguments::id(body);
  if (!(id == fileResults->id)) throw BrisekError::catalogChanged();
  return fileResults;
}

// ---- Commands -----------------------------------------------------------------------------------

Task<PageValue> Controller::commandFilesSearch(const std::string&, const json::Value& body) {
  FileCatalogPage reply = co_await searchFiles(body);
  co_return encode(reply);
}

Task<PageValue> Controller::commandFilesPage(const std::string&, const json::Value& body) {
  std::shared_ptr<const FileCatalog::Results> results = namedFileResults(body);
  std::int64_t offset = PageArguments::integer("offset", body).value_or(0);
  co_return encode(results->page(offset, filesPageSize));
}

Task<PageValue> Controller::commandFilesBranch(const std::string& command,
                                               const json::Value& body) {
  std::shared_ptr<const FileCatalog::Results> results = namedFileResults(body);
  const json::Value* given = PageArguments::entry("location", body);
  FileCatalog::Location location = decodeCatalogPayload<FileCatalog::Location>(
      given != nullptr ? *given : json::Value::object());
  // The path comes from the page, so it is checked before any work is queued.
  if (!RelativePath::isValid(location.path)) throw BrisekError::invalidPath();
  std::int64_t offset = PageArguments::integer("offset", body).value_or(0);
  bool browsing = PageArguments::boolean("browsing", body).value_or(false);
  // One handler serves both commands, told apart by name. The folder level ignores offset and
  // browsing.
  bool levelOnly = command == "filesFolderLevel";
  // The walk of a large folder takes time: it runs on a worker, over the shared results.
  auto work = [results = std::move(results), location = std::move(location), offset, browsing,
               levelOnly](std::stop_token stop) {
    if (levelOnly) return encode(results->folders(location, std::move(stop)));
    return encode(results->branch(location, offset, filesBranchSize, browsing, std::move(stop)));
  };
  co_return co_await catalogWork(std::move(work));
}

}  // namespace brisek
