// "importCatalogFiles": the cards of a planned catalogue selection, with the covers of folders on
// connected disks, added in one write of the library.

#include <coroutine>
#include <exception>
#include <utility>

#include "BrisekApp/CardWorkflows/FolderCover.h"
#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/VolumeDiscovery.h"

namespace brisek {

namespace {

// The cards of a plan and their staged covers by card id.
struct BuiltCards {
  // In plan order: disk by disk, then each disk's entries as planned.
  std::vector<Media> cards;
  // Holds only folders whose cover was staged; a card missing here is saved without one.
  std::unordered_map<Uuid, std::filesystem::path> covers;
};

}  // namespace

// Takes the first text that is not empty after trimming: a blank suggested title with the name "
// a.mkv " gives "a.mkv", and a blank name too gives `untitledCard`.
std::string Controller::importedTitle(const Entry& entry) {
  std::string title(text::trimmed(entry.suggestedTitle()));
  if (title.empty()) title = text::trimmed(entry.name);
  if (title.empty()) title = untitledCard;
  return title;
}

Task<FileImportReport> Controller::importCatalogFiles(json::Value body) {
  if (importingFiles) throw CancellationError();
  if (!store) throw BrisekError::invalidLibrary();
  Topic topic(PageArguments::field("rubric", body), PageArguments::field("category", body));
  // Set after the checks that can throw, since only the code below the try block puts the flag and
  // the counter back. No wait lies between the test of the flag and this line.
  importingFiles = true;
  ++libraryWritesInProgress;
  // Lets the code after a wait tell whether the controller's `lifetime_` is still held before it
  // uses members.
  std::weak_ptr<char> life = lifetime_;
  std::optional<ImportStaging> staging;
  std::exception_ptr failure;
  FileImportReport report;
  std::shared_ptr<const FileImportPlan> plan;
  try {
    if (body.is_object() && body.contains("plan")) {
      std::optional<Uuid> named = PageArguments::uuid("plan", body);
      // Only the plan kept last can be imported by id; an older preview's id is refused.
      if (!filePlan || !named || !(*named == filePlan->id)) throw BrisekError::catalogChanged();
      plan = filePlan;
    } else {
      plan = co_await prepareCatalogImport(body);
      if (life.expired()) throw CancellationError();
    }

    // Runs parallel to `plan->disks`, so index i means the same disk in both. A disk without a
    // match still gets its cards, but no covers.
    std::vector<std::optional<MountedVolume>> mounts;
    for (const Disk& disk : plan->disks) {
      mounts.push_back(VolumeDiscovery::uniqueMatch(disk.volumeID, volumes));
    }
    staging.emplace(store->snapshots());
    auto work = [plan, topic, mounts = std::move(mounts),
                 staging = *staging](std::stop_token stop) {
      BuiltCards built;
      for (std::size_t i = 0; i < plan->disks.size(); ++i) {
        const Disk& disk = plan->disks[i];
        auto planned = plan->entries.find(disk.id);
        // A disk whose snapshot could not be read is in the plan without entries.
        if (planned == plan->entries.end()) continue;
        for (const Entry& entry : planned->second) {
          checkCancellation(stop);
          Media card(disk.id, entry.path, importedTitle(entry), "", topic, "", std::nullopt,
                     entry.stats, entry.kind);
          if (entry.isFolder() && mounts[i]) {
            std::optional<std::filesystem::path> cover =
                stageFolderCover(*mounts[i], entry.path, staging, card.id.text() + ".jpg");
            if (cover) built.covers.emplace(card.id, std::move(*cover));
          }
          built.cards.push_back(std::move(card));
        }
      }
      return built;
    };
    BuiltCards built = co_await catalogWork(std::move(work));
    if (life.expired() || generation != plan->generation) throw CancellationError();
    LibraryTurn turn = co_await libraryTurn();
    // Checked once the turn is held, as a scan may have replaced a snapshot while covers were
    // staged or the turn was awaited.
    for (const SnapshotKey& key : plan->revisions) {
      if (snapshotKey(key.id) != key) throw BrisekError::catalogChanged();
    }

    // Counted before the cards are moved into `save`.
    auto count = static_cast<std::int64_t>(built.cards.size());
    auto save = [cards = std::move(built.cards), disks = plan->disks,
                 covers = std::move(built.covers)](LibraryStore& target) mutable {
      return target.saveCatalogMedia(std::move(cards), disks, covers);
    };
    std::int64_t added = co_await writeLibrary(turn, std::move(save));
    releaseOnWorker(std::move(filePlan));
    if (added > 0) sendChange();
    // Cards the save did not add count as already added: with 10 built, 9 added and 2 known from
    // planning, the report says 2 + 10 - 9 = 3.
    report = FileImportReport{added, plan->alreadyAdded + count - added, plan->unavailable,
                              plan->nested};
  } catch (...) {
    // Kept for later because a handler cannot contain `co_await`, and the staging folder has to be
    // removed first.
    failure = std::current_exception();
  }

  // The staging folder goes whatever the outcome; removing many covers takes the disk's time.
  if (staging) {
    auto removal = [folder = *staging] { folder.remove(); };
    co_await catalogWork(std::move(removal));
  }
  if (!life.expired()) {
    importingFiles = false;
    --libraryWritesInProgress;
    releaseOnWorker(std::move(plan));
  }
  if (failure) std::rethrow_exception(failure);
  co_return report;
}

Task<PageValue> Controller::commandImportCatalogFiles(const std::string&, const json::Value& body) {
  FileImportReport report = co_await importCatalogFiles(body);
  co_return encode(report);
}

}  // namespace brisek
