// Importing a prepared batch ("importBatch"): one new card per chosen row, enriched in the
// background with book fields, folder covers and the folder's own snapshot, and all of them
// saved with one write of the library.

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "BrisekApp/CardWorkflows/FolderCover.h"
#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Imaging/PosterImage.h"
#include "BrisekCore/Metadata/BookFileMetadata.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "BrisekCore/Volumes/VolumeDiscovery.h"

namespace brisek {

namespace {

namespace fs = std::filesystem;

// A category rule of the request: the rows it selects get its category.
struct CategoryRule {
  BatchSelection selection;
  std::string category;
};

// The request's "rules": empty unless it is an array of objects.
std::vector<CategoryRule> categoryRules(const json::Value& body) {
  std::vector<CategoryRule> rules;
  const json::Value* list = PageArguments::entry("rules", body);
  if (list == nullptr || !list->is_array()) return rules;
  for (const json::Value& rule : *list) {
    if (!rule.is_object()) return {};
    rules.push_back({BatchSelection(rule), PageArguments::field("category", rule)});
  }
  return rules;
}

// The cover of a book file in poster form; nothing when it does not decode as a picture.
std::optional<std::string> bookPoster(std::string cover) {
  try {
    return PosterImage::prepareBytes(std::move(cover));
  } catch (const CancellationError&) {
    throw;
  } catch (...) {
    return std::nullopt;
  }
}

// The background half of an import: each card's book fields and cover, and the scope snapshot
// of each folder card, staged in the import's staging folder. Stops before the next card once
// `stop` is requested.
PreparedBatch prepareCards(std::vector<Media> cards, const SharedSnapshot& scope,
                           const ImportStaging& staging, const std::optional<MountedVolume>& volume,
                           std::stop_token stop) {
  PreparedBatch prepared;
  for (Media& card : cards) {
    if (stop.stop_requested()) throw CancellationError();
    std::optional<std::string> cover;
    if (card.sourceKind.value_or(EntryKind::folder) == EntryKind::folder) {
      if (scope) {
        if (std::optional<Snapshot> own = scope->scope(card.path, stop)) {
          prepared.snapshots.emplace(card.id, SnapshotStore::stage(*own, staging.folder(), stop));
        }
      }
      if (volume) cover = PosterImage::folderCover(*volume, card.path);
    } else if (volume && BookFileMetadata::supports(card.path)) {
      std::optional<BookFileMetadata> book;
      try {
        book = BookFileMetadata::read(volume->resolve(card.path), true);
      } catch (const std::exception&) {
        // A file that cannot be resolved on the volume is imported without its book fields.
      }
      if (book) {
        if (!book->title.empty()) card.title = book->title;
        card.author = book->author;
        card.description = book->description;
        card.book = book->reference;
        if (book->cover) cover = bookPoster(std::move(*book->cover));
      }
    }
    if (cover) {
      prepared.posters.emplace(card.path, staging.write(Uuid::random().text() + ".jpg", *cover));
    }
  }
  prepared.items = std::move(cards);
  return prepared;
}

// Undoes the import's hold on every way out: the running preparation (while the batch is still
// the import's), the library-write count and the staging folder.
class BatchImportExit {
 public:
  BatchImportExit(Controller& controller, Uuid batchID, ImportStaging staging,
                  std::weak_ptr<char> life)
      : controller_(controller),
        batchID_(batchID),
        staging_(std::move(staging)),
        life_(std::move(life)) {
    ++controller_.libraryWritesInProgress;
  }
  BatchImportExit(const BatchImportExit&) = delete;
  BatchImportExit& operator=(const BatchImportExit&) = delete;
  ~BatchImportExit() {
    if (!life_.expired()) {
      if (started && controller_.batch && controller_.batch->id == batchID_) {
        controller_.batchPreparation = Task<PreparedBatch>();
      }
      --controller_.libraryWritesInProgress;
    }
    staging_.remove();
  }
  bool started = false;

 private:
  Controller& controller_;
  Uuid batchID_;
  ImportStaging staging_;
  std::weak_ptr<char> life_;
};

}  // namespace

Task<std::int64_t> Controller::importBatch(json::Value body) {
  if (!batch) throw BrisekError::missingItem();
  const Uuid id = PageArguments::id(body);
  if (id != batch->id) throw BrisekError::missingItem();
  if (batchPreparation.valid()) throw CancellationError();
  if (!store) throw BrisekError::invalidLibrary();
  const Uuid startGeneration = generation;

  Disk cardDisk = batch->disk;
  if (const Disk* known = store->library().findDisk(batchDiskID(batch->disk))) cardDisk = *known;

  const std::string rubric = PageArguments::field("rubric", body);
  const std::string category = PageArguments::field("category", body);
  const std::vector<CategoryRule> rules = categoryRules(body);
  const BatchSelection selection(body);
  const std::vector<Entry>& list = batch->list(PageArguments::boolean("recursive", body) == true);

  // The cards are made here, so that a row that makes no card fails the import before anything
  // is staged or counted.
  std::vector<Media> cards;
  {
    PathSet cardPaths = sourcePathsOn(cardDisk.id);
    for (const Entry& entry : list) {
      if (!selection.selects(entry.path) || cardPaths.contains(entry.path)) continue;
      const std::string* rowCategory = &category;
      for (auto rule = rules.rbegin(); rule != rules.rend(); ++rule) {
        if (rule->selection.selects(entry.path)) {
          rowCategory = &rule->category;
          break;
        }
      }
      cards.emplace_back(cardDisk.id, entry.path, entry.suggestedTitle(), "",
                         Topic(rubric, *rowCategory), "", std::nullopt, entry.stats, entry.kind);
    }
  }

  const fs::path snapshots = store->snapshots();
  ImportStaging staging(snapshots);
  std::optional<MountedVolume> volume = VolumeDiscovery::uniqueMatch(cardDisk.volumeID, volumes);
  if (!volume && draft) volume = draft->volume;

  BatchImportExit exit(*this, id, staging, lifetime_);
  // A task of its own, so that only ending the draft cancels the preparation, not the request.
  auto prepare = [cards = std::move(cards), scope = batch->scope, staging,
                  volume = std::move(volume)](std::stop_token stop) mutable {
    return prepareCards(std::move(cards), scope, staging, volume, std::move(stop));
  };
  batchPreparation = spawn([prepare = std::move(prepare)]() mutable -> Task<PreparedBatch> {
    co_return co_await runInBackground(WorkPriority::userInitiated, std::move(prepare));
  });
  exit.started = true;
  Task<PreparedBatch> preparing = batchPreparation;
  PreparedBatch prepared = co_await preparing;
  if (generation != startGeneration || !batch || batch->id != id) throw CancellationError();

  // Rows that became card sources during the preparation are left out.
  PathSet cardPaths = sourcePathsOn(cardDisk.id);
  std::vector<Media> remaining;
  remaining.reserve(prepared.items.size());
  for (Media& card : prepared.items) {
    if (!cardPaths.contains(card.path)) remaining.push_back(std::move(card));
  }

  // Publishing and the library write follow each other without a wait.
  std::vector<Uuid> published;
  std::int64_t added = 0;
  try {
    for (const Media& card : remaining) {
      auto staged = prepared.snapshots.find(card.id);
      if (staged == prepared.snapshots.end()) continue;
      SnapshotStore::publish(staged->second, card.id, snapshots);
      published.push_back(card.id);
    }
    added = store->saveImportedMedia(std::move(remaining), cardDisk, batchEnrichments,
                                     prepared.posters);
  } catch (...) {
    for (const Uuid& card : published) SnapshotStore::discard(card, snapshots);
    throw;
  }
  // The store skips a card whose path repeats one before it: the snapshot published for it
  // would belong to no card.
  // The saved ids are gathered once: looking each card up in the whole library would cost a pass
  // over every card per imported folder.
  if (!published.empty()) {
    std::unordered_set<Uuid> saved;
    saved.reserve(store->library().media.size());
    for (const Media& card : store->library().media) saved.insert(card.id);
    for (const Uuid& card : published) {
      if (!saved.contains(card)) SnapshotStore::discard(card, snapshots);
    }
  }

  cancelDraft();
  refreshVolumes();
  beginInitialScans();
  sendChange();
  co_return added;
}

Task<PageValue> Controller::commandImportBatch(const std::string&, const json::Value& body) {
  co_return PageValue::integer(co_await importBatch(body));
}

}  // namespace brisek
