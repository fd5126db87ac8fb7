// Making a library the open one: the library panels, opening and creating, and cancelling what
// belonged to the previous library.

#include <coroutine>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"

namespace brisek {

namespace {

constexpr std::string_view libraryType = "app.brisek.library";
constexpr std::string_view libraryExtension = ".brisek";

// One panel of the panel runner awaited by a task. The runner answers on a later turn of the
// main context; the task resumes on the turn after that, never inside the runner's callback.
class PanelAnswer {
 public:
  PanelAnswer(std::shared_ptr<PanelRunner> runner, PanelRequest request)
      : runner_(std::move(runner)), request_(std::move(request)) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    runner_->run(request_, [chosen = chosen_, handle](std::optional<std::filesystem::path> at) {
      *chosen = std::move(at);
      MainContext::post([handle] { handle.resume(); });
    });
  }
  std::optional<std::filesystem::path> await_resume() { return std::move(*chosen_); }

 private:
  std::shared_ptr<PanelRunner> runner_;
  PanelRequest request_;
  std::shared_ptr<std::optional<std::filesystem::path>> chosen_ =
      std::make_shared<std::optional<std::filesystem::path>>();
};

// The disks that the cards' sources lie on, each once, in the order of first use.
std::vector<Uuid> sourceDisks(const Library& library) {
  std::vector<Uuid> disks;
  std::unordered_set<Uuid> seen;
  for (const Media& card : library.media) {
    if (seen.insert(card.diskID).second) disks.push_back(card.diskID);
    if (!card.additionalSources) continue;
    for (const MediaSource& source : *card.additionalSources) {
      if (seen.insert(source.diskID).second) disks.push_back(source.diskID);
    }
  }
  return disks;
}

}  // namespace

// ---- Panels -------------------------------------------------------------------------------------

PanelRequest Controller::createLibraryPanel() {
  PanelRequest panel;
  panel.kind = PanelRequest::Kind::save;
  panel.title = "Создать библиотеку";
  panel.prompt = "Создать";
  panel.proposedName = "Моя медиатека";
  panel.createFolders = true;
  panel.contentTypes = {std::string(libraryType)};
  return panel;
}

PanelRequest Controller::openLibraryPanel() {
  PanelRequest panel;
  panel.kind = PanelRequest::Kind::open;
  panel.title = "Открыть библиотеку";
  panel.prompt = "Открыть";
  panel.chooseFiles = true;
  panel.chooseFolders = true;
  panel.contentTypes = {std::string(libraryType), "public.json"};
  return panel;
}

std::filesystem::path Controller::libraryLocation(std::filesystem::path chosen) {
  // Compared in ASCII: a letter outside it that folds to one of "brisek" (the Kelvin sign) does
  // not make a name a library's, so such a name gets the real extension.
  std::string extension = chosen.extension().string();
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (extension != libraryExtension) chosen += libraryExtension;
  return chosen;
}

Task<std::optional<std::filesystem::path>> Controller::run(PanelRequest panel) {
  {
    std::shared_ptr<MainWindow> mainWindow = window.lock();
    if (!mainWindow || mainWindow->hasAttachedSheet()) co_return std::nullopt;
  }
  PanelAnswer answer(services.panels, std::move(panel));
  co_return co_await answer;
}

// ---- Choosing a library -------------------------------------------------------------------------

Task<bool> Controller::selectLibrary(bool create) {
  PanelRequest panel = create ? createLibraryPanel() : openLibraryPanel();
  std::optional<std::filesystem::path> chosen = co_await run(std::move(panel));
  if (!chosen) co_return false;
  std::weak_ptr<char> life = lifetime_;
  // Making the folder (with its fsyncs) and reading a large "library.json" take the disk's
  // time, so both run off the main thread; nothing of the controller changes until the new
  // store is made current.
  std::shared_ptr<LibraryStore> opened;
  if (create) {
    std::filesystem::path folder = libraryLocation(std::move(*chosen));
    auto work = [folder] { return std::shared_ptr<LibraryStore>(LibraryStore::create(folder)); };
    opened = co_await runInBackground(WorkPriority::userInitiated, std::move(work));
  } else {
    std::filesystem::path picked = std::move(*chosen);
    auto work = [picked] { return std::shared_ptr<LibraryStore>(LibraryStore::open(picked)); };
    opened = co_await runInBackground(WorkPriority::userInitiated, std::move(work));
  }
  if (life.expired()) throw CancellationError();
  setLibrary(std::move(opened));
  co_return true;
}

void Controller::showLibraryPanel(bool create) {
  std::weak_ptr<char> life = lifetime_;
  spawn([this, life, create]() -> Task<void> {
    std::exception_ptr failure;
    try {
      co_await selectLibrary(create);
    } catch (const CancellationError&) {
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && !life.expired()) showNotice(PageBridge::errorText(failure));
  });
}

Task<PageValue> Controller::commandSelectLibrary(const std::string& command, const json::Value&) {
  co_return PageValue::boolean(co_await selectLibrary(command == "createLibrary"));
}

// ---- Making a library current -----------------------------------------------------------------

void Controller::setLibrary(std::shared_ptr<LibraryStore> newStore) {
  cancelLibraryWork();
  if (descriptionPanel) {
    descriptionPanel->close();
    descriptionPanel.reset();
  }
  store = std::move(newStore);
  providerCleanup = MetadataService::distantPast;
  purgeProviderCacheIfDue();
  generation = Uuid::random();
  libraryError.reset();
  std::error_code failed;
  std::filesystem::path folder = std::filesystem::absolute(store->folder(), failed);
  services.defaults->setString(previousLibraryKey, (failed ? store->folder() : folder).native());

  std::vector<Uuid> disks = sourceDisks(store->library());
  sourceCheck = spawn([this, disks = std::move(disks), checkGeneration = generation,
                       checkStore = store, life = std::weak_ptr<char>(lifetime_)] {
    return checkSources(disks, checkGeneration, checkStore, life);
  });
  beginInitialScans();
  sendChange();
}

Task<void> Controller::checkSources(std::vector<Uuid> disks, Uuid checkGeneration,
                                    std::shared_ptr<LibraryStore> checkStore,
                                    std::weak_ptr<char> life) {
  if (life.expired()) co_return;
  for (const Uuid& disk : disks) {
    if (currentStopToken().stop_requested() || generation != checkGeneration) co_return;
    SharedSnapshot saved;
    try {
      saved = co_await snapshot(disk);
    } catch (...) {
      // A snapshot that cannot be loaded is skipped; a cancelled load ends the check below.
      saved = nullptr;
    }
    if (life.expired() || currentStopToken().stop_requested()) co_return;
    if (!saved || generation != checkGeneration) continue;
    bool changed = false;
    try {
      LibraryTurn turn = co_await libraryTurn();
      if (store != checkStore || currentStopToken().stop_requested()) co_return;
      auto reconcile = [disk, saved](LibraryStore& target) {
        return target.reconcileMedia(disk, *saved, false);
      };
      changed = co_await writeLibrary(turn, std::move(reconcile));
    } catch (...) {
      // The cards stay as they were; the next scan of the disk reconciles them again. A check
      // superseded by another library ends below.
    }
    if (life.expired() || currentStopToken().stop_requested()) co_return;
    if (changed) sendChange();
  }
}

// ---- Cancelling ---------------------------------------------------------------------------------

void Controller::cancelLibraryWork() {
  if (sourceCheck.valid()) sourceCheck.cancel();
  sourceCheck = Task<void>();
  cancelRelink();
  for (auto& [disk, job] : jobs) {
    if (job.task.valid()) job.task.cancel();
  }
  jobs.clear();
  watchers.clear();
  completedScans.clear();
  packedFiles.clear();
  snapshotCache.invalidate([](const SnapshotKey&) { return true; });
  snapshotRevision.clear();
  checkedInitially.clear();
  initialChecks.clear();
  errors.clear();
  cancelDraft();
  // The catalogue sessions: the indexes, their builds and failures, the running searches and
  // the kept outcomes, none of which can be of the next library.
  fileIndex.clear();
  for (auto& [key, build] : fileIndexTasks) build.cancel();
  fileIndexTasks.clear();
  failedFileIndexes.clear();
  if (fileQuery) fileQuery->cancel();
  fileQuery.reset();
  fileQueryID.reset();
  fileResults.reset();
  cancelDuplicates();
  duplicateResult.reset();
  releaseOnWorker(std::move(filePlan));
}

void Controller::cancelDraft() {
  // The draft request answers null once it sees its token gone; its capture stops early.
  if (draftRead.valid()) draftRead.cancel();
  draftRead = Task<SharedSnapshot>();
  draftRequest.reset();
  draftProgress.reset();
  // A captured tree can hold a whole disk: the last reference is let go on a worker, where
  // freeing it does not stall the main thread.
  if (draft && draft->scope) {
    runtime.workers().submit(WorkPriority::utility,
                             [doomed = std::move(draft->scope)]() mutable { doomed.reset(); });
  }
  draft.reset();
  // Hits and batch choices belong to the draft or batch they were made for, and a card's hits
  // go with them: a new draft starts from a fresh search.
  metadataResults.clear();
  batchEnrichments.clear();
  // The batch ends with its draft; its preparation stops before its next row.
  if (batchPreparation.valid()) batchPreparation.cancel();
  batchPreparation = Task<PreparedBatch>();
  if (batch) {
    runtime.workers().submit(
        WorkPriority::utility,
        [doomed = std::make_shared<Batch>(std::move(*batch))]() mutable { doomed.reset(); });
    batch.reset();
  }
}

void Controller::cancelRelink() {
  // The token goes first: the relink notices at its next check that it no longer holds it.
  relinkRequest.reset();
  if (relinkCapture.valid()) relinkCapture.cancel();
  relinkCapture = Task<RelinkCapture>();
}

Task<PageValue> Controller::commandCancelDraft(const std::string&, const json::Value&) {
  cancelDraft();
  co_return PageValue::boolean(true);
}

Task<PageValue> Controller::commandCancelRelink(const std::string&, const json::Value&) {
  cancelRelink();
  co_return PageValue::boolean(true);
}

}  // namespace brisek
