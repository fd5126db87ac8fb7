#pragma once

// The one controller of the application: everything the page works with.
//
// The controller lives on the main thread of its runtime (Runtime.h) and is made once by the
// program (or by a test, with its own runtime and services). It holds the open library, the
// mounted volumes, scans and their progress, the snapshot cache, the sessions of the card and
// catalogue workflows and the link to the page. It reaches the desktop only through its services
// (Services.h); the shell attaches the main window and the web view once it has made them.
//
// Its members are spread over the folders of the subsystems that specify them, one file per
// command group, so that a command is found by its group: the core in `Controller/`
// (CommandTable.cpp lists every command), the card workflows in `CardWorkflows/`, the catalogue
// and duplicate sessions in `CatalogSessions/`.
//
// How to add a page command:
//   1. Declare its handler below among the command handlers, in the block of its group:
//        Task<PageValue> commandName(const std::string& command, const json::Value& body);
//      The handler reads its arguments with `PageArguments` (leniently: a value of another kind
//      counts as absent), does the work (`co_await` background work through `runInBackground` or
//      `catalogWork`), and answers a plain value (`PageValue::boolean`, `::string`, `::integer`,
//      `::null`) or a record through `encode`. It throws `BrisekError` for the page's error text
//      and `CancellationError` for a superseded request (answered null).
//   2. Define it in the file of its group (one file per group of commands).
//   3. Add its row to the table in CommandTable.cpp, at its place in the page's command order.
//      Only a working command gets a row; a name without a row is answered as unknown.
//   4. Test it through `execute` and add it to a headless transcript.
// State that lives beyond one request is a field below, in the block of its group; what a new
// library must cancel or clear is added to `cancelLibraryWork()`, what must postpone an update
// to `editingBlocksUpdate()` or `libraryWorkBlocksUpdate()`.
//
// Threads: every member runs on the main thread, and only there are the fields read and written;
// background work captures values, never the controller. The fields are public so that every
// group's file and the tests reach them; only the controller's own members change them.

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "BrisekApp/Controller/PageBridge.h"
#include "BrisekApp/Controller/Runtime.h"
#include "BrisekApp/Controller/Task.h"
#include "BrisekApp/Records/BatchImport.h"
#include "BrisekApp/Records/CardDrafts.h"
#include "BrisekApp/Records/CatalogSessions.h"
#include "BrisekApp/Records/MetadataRecords.h"
#include "BrisekApp/Records/ScanJob.h"
#include "BrisekApp/Records/ScanProgressBuffer.h"
#include "BrisekApp/Records/ViewState.h"
#include "BrisekApp/Services/Services.h"
#include "BrisekCore/Library/LibraryStore.h"
#include "BrisekCore/Library/MediaSource.h"
#include "BrisekCore/Metadata/MetadataService.h"
#include "BrisekCore/Metadata/MetadataSettings.h"
#include "BrisekCore/Metadata/ProviderAttachment.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Date.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Uuid.h"
#include "BrisekCore/Volumes/EntryPage.h"
#include "BrisekCore/Volumes/Snapshot.h"
#include "BrisekCore/Volumes/SnapshotCache.h"
#include "BrisekCore/Volumes/SnapshotChanges.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "BrisekCore/Volumes/VolumeEvents.h"

namespace brisek {

/// Settings of the controller: addresses that are the implementation's to choose.
struct ControllerSettings {
  /// The online catalogues.
  MetadataSettings metadata = MetadataSettings::standard();
  /// The hosts whose pages "metadataLink" opens, each compared whole and exactly as written: the
  /// film catalogue's site and its API service's site, TMDB, Google Books and Open Library.
  std::vector<std::string> linkHosts;

  /// The program's settings.
  static ControllerSettings standard();
  /// The program's settings with the catalogues at `metadata`: the links opened are then those
  /// of these catalogue hosts.
  static ControllerSettings forCatalogues(MetadataSettings metadata);
};

class Controller {
 public:
  /// What a cached snapshot stands for: a disk's or a card source's stored snapshot of one
  /// library generation at one revision.
  struct SnapshotKey {
    enum class Kind { disk, media };
    Uuid generation;
    Uuid id;
    Kind kind = Kind::disk;
    std::optional<Uuid> revision;
    friend bool operator==(const SnapshotKey&, const SnapshotKey&) = default;
  };
  struct SnapshotKeyHash {
    std::size_t operator()(const SnapshotKey& key) const noexcept;
  };
  using SnapshotCacheType = SnapshotCache<SnapshotKey, SnapshotKeyHash>;

  /// The progress of a draft's capture, shown beside the disk scans.
  struct DraftProgress {
    /// The draft request's token.
    Uuid id;
    /// The name of the volume being read.
    std::string disk;
    std::shared_ptr<ScanProgressBuffer> state;
  };

  /// The texts of the update blockers.
  static constexpr std::string_view editingBlocker =
      "Сохраните изменения или закройте открытое редактирование.";
  static constexpr std::string_view libraryWorkBlocker =
      "Дождитесь завершения работы с библиотекой или отмените слепок.";
  /// The page hooks.
  static constexpr std::string_view changeHook = "window.brisekDidChange?.()";
  static constexpr std::string_view noticeHook = "window.brisekDidNotice?.()";
  /// The user-defaults key of the library opened last.
  static constexpr std::string_view previousLibraryKey = "previousLibrary";
  /// What the page shows when the library opened last cannot be opened again at start.
  static constexpr std::string_view previousLibraryError =
      "Последняя библиотека недоступна. Откройте её снова или создайте новую.";
  /// The disk error of a scan whose volume went away or was mounted again.
  static constexpr std::string_view volumeGoneError = "Том отключился во время чтения.";
  /// The interval of the volume refresh and provider purge.
  static constexpr std::chrono::milliseconds refreshInterval{3000};
  /// How long `stop()` waits at most for background work to end.
  static constexpr std::chrono::milliseconds stopWaitLimit{3000};

  /// Builds the memory state only: a new generation, empty tables, the snapshot cache sized by
  /// the machine's physical memory (read once) and the catalogue client. Touches no file,
  /// default or network. Main thread of `runtime`, which must outlive the controller.
  Controller(Runtime& runtime, Services services,
             ControllerSettings settings = ControllerSettings::standard());
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // ---- The shell's side ----------------------------------------------------------------------

  /// The main window and the web view, once the shell has made them; held weakly.
  void attachWindow(std::weak_ptr<MainWindow> mainWindow, std::weak_ptr<PageHost> page);

  // ---- Start-up and shut-down (Lifetime.cpp) -------------------------------------------------

  /// Called once, after the window is attached: reopens the library named under
  /// "previousLibrary" in the background (a failure leaves `previousLibraryError` in the view
  /// state), follows mounts and unmounts, starts the 3-second refresh timer and the reaction to
  /// memory pressure (a warning keeps one cached snapshot, a critical event none), and starts
  /// the first discovery of the mounted volumes. Returns at once.
  void start();
  /// Called once, when the program ends: ends the timer, the memory-pressure and volume
  /// subscriptions, cancels a running discovery and the reopening, cancels all library work,
  /// and then runs the main context until no background job is queued or running and nothing
  /// waits for the main thread, for at most `limit`. Answers whether everything ended in time;
  /// when not, jobs may still run on worker threads, and the program should end without running
  /// static destructors (`_exit`). Saves nothing.
  bool stop(std::chrono::milliseconds limit = stopWaitLimit);

  // ---- Requests: the dispatcher (CommandTable.cpp) -------------------------------------------

  /// Answers one page request: matches `command` against the command table (exactly: case and
  /// blanks count) and runs its handler with the whole body. Throws `BrisekError::missingItem()`
  /// for a command without a row, and whatever the handler throws.
  Task<PageValue> execute(std::string command, json::Value body);
  /// The executor of a `PageBridge` serving this controller, which must outlive its requests.
  PageBridge::Executor executor();

  /// The registered disk with that id. Throws `BrisekError::invalidLibrary()` without a library
  /// and `BrisekError::missingItem()` when no disk has the id.
  const Disk& disk(const Uuid& id) const;
  /// The card with that id; the same errors.
  const Media& item(const Uuid& id) const;

  // ---- The object and its hooks (Controller.cpp) ---------------------------------------------

  /// The snapshot cache's byte budget for a machine with that much physical memory: an eighth of
  /// it, at most 1,200,000,000, above 5,119,999,999 bytes, else 640,000,000.
  static std::int64_t snapshotCacheBudget(std::uint64_t physicalMemory);
  /// The most snapshots the cache keeps.
  static constexpr std::int64_t snapshotCacheMaximum = 4;

  /// Why a downloaded update must wait: the editing text, then the library-work text, each when
  /// it applies; empty when the program may restart now.
  std::vector<std::string> updateBlockers() const;
  /// Keeps `text` for the "notice" command (replacing one not fetched yet) and tells the page.
  void showNotice(std::string text);
  /// Tells the page that what it shows changed.
  void sendChange();
  /// Evaluates a hook script in the page when there is one.
  void evaluateHook(std::string_view script);
  /// Purges the open library's expired provider data, at most once a minute, in a task of its
  /// own through the turn of library writes; nothing when no card has provider data.
  void purgeProviderCacheIfDue();

  // ---- View state and scan statuses (ViewState.cpp) ------------------------------------------

  /// The whole view state, encoded.
  PageValue state() const;
  /// The view state's record; it shows the library's cards and topics in place, so it is valid
  /// until the library next changes.
  ViewState viewState() const;
  /// The progress of every running scan and of a draft's capture, encoded.
  PageValue scanStatuses() const;

  // ---- Library lifecycle (LibraryLifecycle.cpp) ----------------------------------------------

  /// The panel that asks where to make a new library, and the one that picks a library folder
  /// or the "library.json" inside one.
  static PanelRequest createLibraryPanel();
  static PanelRequest openLibraryPanel();
  /// Where a library chosen in the create panel is made: the chosen location with the extension
  /// ".brisek" appended, unless its extension is that already in any letter case.
  static std::filesystem::path libraryLocation(std::filesystem::path chosen);

  /// Shows the create or the open panel, then creates or opens the chosen library (in the
  /// background) and makes it current. Answers false when nothing was chosen (cancelled, no main
  /// window, a sheet shown already). Throws what creating or opening throws; the open library
  /// then stays as it was.
  Task<bool> selectLibrary(bool create);
  /// `selectLibrary` for the menu: its error becomes a notice. Returns at once.
  void showLibraryPanel(bool create);
  /// Shows a panel as a sheet on the main window and answers the chosen location; nothing when
  /// the user cancelled, when the main window is gone or when it shows a sheet already (then no
  /// panel is shown). Never throws.
  Task<std::optional<std::filesystem::path>> run(PanelRequest panel);

  /// Makes `store` the open library: cancels the previous library's work, starts a new
  /// generation, remembers the folder under "previousLibrary", checks the cards' sources against
  /// the saved snapshots in the background, starts the first checks of mounted disks and tells
  /// the page. Never throws.
  void setLibrary(std::shared_ptr<LibraryStore> store);
  /// Cancels and clears everything tied to the open library; evaluates no hook.
  void cancelLibraryWork();
  /// Ends the open card draft or batch import and its work.
  void cancelDraft();
  /// Ends a relink in progress.
  void cancelRelink();

  // ---- Volume watching and disk registration (VolumeWatching.cpp) ----------------------------

  /// Starts one discovery of the mounted volumes in the background unless one runs (the request
  /// is dropped then, not queued); its list is applied with `updateVolumes`.
  void refreshVolumes();
  /// Applies a volume list: nothing at all when it equals the current one; otherwise stops the
  /// scan and drops the watcher of every disk whose volume is gone or mounted anew, re-arms the
  /// first check of every disk mounted anew, starts first checks and tells the page.
  void updateVolumes(std::vector<MountedVolume> list);
  /// Applies the current list less the volumes mounted at `root` (compared as decoded paths).
  void removeMount(const std::filesystem::path& root);
  /// Registers the mounted volume with that identity as a disk of the open library (the
  /// registered disk when there is one already), starts first checks and tells the page; answers
  /// the disk's id. Throws `BrisekError::disconnected()` when no volume or several carry the
  /// identity, `BrisekError::invalidLibrary()` without a library, and the write error of
  /// "library.json" (the library is unchanged then).
  Task<Uuid> registerVolume(std::string identity);
  /// Starts the first check of every registered disk whose volume is mounted and that has not
  /// been checked since: a disk without a snapshot file gets a scan. Fires no hook itself.
  void beginInitialScans();

  // ---- Scan orchestration (ScanOrchestration.cpp) --------------------------------------------

  /// The disk error of a scan cancelled by the page.
  static constexpr std::string_view scanCancelledError = "Создание слепка отменено.";
  /// The beginning of the disk error of a scan published whose cards could not be updated.
  static constexpr std::string_view cardsNotUpdatedError =
      "Слепок сохранён. Не удалось обновить данные карточек: ";

  /// Starts a scan of the disk in the background unless one runs, and tells the page; returns
  /// at once. The scan takes the disk's previous snapshot from the cache (else from its file),
  /// asks the disk's event-journal watcher (made here when the disk has none) which folders
  /// changed, and then finds nothing changed, rescans only those folders, or scans the whole
  /// volume; it stages the new snapshot file, checks that the same volume is still mounted and
  /// hands over to `publish`. Throws `BrisekError::disconnected()` when the disk's volume is not
  /// mounted (or is ambiguous), `BrisekError::invalidLibrary()` without a library.
  void startScan(const Disk& disk, bool forceFull);
  /// Installs the finished scan with `token`: moves the staged file over the disk's snapshot
  /// file, gives the disk a new revision, caches the snapshot under it, records its changes,
  /// commits the journal's checkpoint (when nothing was skipped), reconciles the cards with it
  /// and ends the scan. Throws `CancellationError` when the scan is no longer the disk's current
  /// one or its volume is no longer the same mount, the errors of `disk`, and the error of the
  /// rename (the old file, revision and cache are then unchanged and the staged file is left to
  /// the caller). A failure to update the cards is not thrown: it becomes the disk's error.
  /// `layout` is the staged file's, kept for the next rescan.
  Task<void> publish(SharedSnapshot snapshot, std::filesystem::path staged, Uuid diskID, Uuid token,
                     std::optional<VolumeEvents::Checkpoint> checkpoint,
                     std::shared_ptr<const SnapshotStore::PackedLayout> layout = nullptr);
  /// Ends the scan with `token` that found nothing changed: incremental changes of zero.
  void finishUnchanged(const Uuid& diskID, const Uuid& token);
  /// Ends the scan with `token`, if it is still the disk's current one, leaving `message` as the
  /// disk's error (none: clears it), and tells the page.
  void endScan(const Uuid& diskID, const Uuid& token, std::optional<std::string> message);
  /// Cancels the disk's scan, if one runs, leaving `scanCancelledError`, and tells the page.
  void cancelScan(const Uuid& diskID);
  /// What a scan takes with it when it starts (ScanOrchestration.cpp).
  struct ScanPlan;

  // ---- Snapshot access (SnapshotAccess.cpp) ----------------------------------------------------

  /// The key of the stored snapshot of a disk or a card source as this controller knows it now.
  SnapshotKey snapshotKey(const Uuid& id) const;
  /// The card source with that id in the open library (a card's id names its primary source).
  std::optional<MediaSource> storedMediaSource(const Uuid& id) const;
  /// The stored snapshot of a disk or a card source, through the snapshot cache (loaded in the
  /// background on a miss); null when there is none. Loads again while the key changes under
  /// the load. Throws `BrisekError::invalidLibrary()` without a library, `CancellationError`
  /// when another library was opened meanwhile, and the load's error of an unreadable file.
  Task<SharedSnapshot> snapshot(Uuid id);
  /// The snapshot in which a card source is browsed: its disk's, when that one holds the
  /// source's path, is not older than the source's link and the source is not marked missing;
  /// else the source's own stored snapshot. Errors of the disk's snapshot count as "no disk
  /// snapshot"; those of the source's own are thrown.
  Task<SharedSnapshot> savedSnapshot(MediaSource source);
  /// The paths of the card sources on the disk of `id` (a disk, or a card source standing for
  /// its disk), when the request asks to hide the folders that cards cover; else none.
  PathSet snapshotCardPaths(const Uuid& id, const json::Value& body) const;

  /// The most rows of one snapshot page, of one level of a reveal, and of a search page.
  static constexpr std::int64_t snapshotPageSize = 250;
  static constexpr std::int64_t snapshotSearchPageSize = 100;
  /// The most user-perceived characters of a snapshot search text.
  static constexpr std::size_t snapshotQueryLength = 180;

  // ---- Card drafts (CardWorkflows/) ------------------------------------------------------------

  /// Opens the one card draft (CardDrafts.cpp), ending the open one first: from the card named
  /// by "id", from the entry at "path" of the saved snapshot of "disk" (or of the card source
  /// named by "scope" on that disk), or from a file or folder the user picks now, captured in
  /// the background with its progress shown by "scanProgress". `forBatch` picks folders only and
  /// skips the duplicate check, the book fields and the folder cover. Answers the view of the
  /// new draft, or nothing when the picker was cancelled or could not be shown. Throws
  /// `BrisekError` (`invalidLibrary`, `missingItem`, `invalidPath`, `duplicateMedia`), the
  /// errors of the snapshot load, the volume lookup and the capture, and `CancellationError`
  /// when the request was superseded or another library was opened.
  Task<std::optional<DraftView>> makeDraft(json::Value body, bool forBatch);
  /// The open panel of a draft's picker.
  static PanelRequest draftPanel(bool forBatch);

  /// The metadata of the book file at `path` on `volume`, cover included, read in the background
  /// (DraftBooks.cpp); nothing without a volume, for a file that is no supported book, or when
  /// it cannot be resolved or read. Never throws.
  Task<std::optional<BookFileMetadata>> bookMetadata(std::optional<MountedVolume> volume,
                                                     std::string path);
  /// "readDraftBook": reads the open file draft's book again and keeps its fields (and its
  /// cover as the poster). Nothing when the file yields nothing (the draft is unchanged then).
  /// Throws `BrisekError::missingItem()` for no draft, another draft's id or a folder draft,
  /// `BrisekError::disconnected()` when no volume holds the file, and `CancellationError` when
  /// the draft or the library changed during the read.
  Task<std::optional<BookFields>> readDraftBook(json::Value body);

  /// The longest description a card may have, in UTF-16 code units.
  static constexpr std::size_t maxDescriptionUnits = 10'000;
  /// "saveMedia": turns the open draft and the form in `body` into a card (DraftSaving.cpp):
  /// stages the draft's captured snapshot in the background, publishes it under the card's id
  /// just before the library is written (withdrawn when the write fails), registers a new disk,
  /// ends the draft, starts the first scan of a new disk and tells the page. Answers the card's
  /// id. Throws the form's and the store's `BrisekError`s, the staging and publishing errors,
  /// and `CancellationError` when the draft or the library changed during the staging; on any
  /// failure the draft stays open and unchanged.
  Task<Uuid> saveDraft(json::Value body);

  /// "pickPoster": lets the user pick an image and makes its poster form (prepared in the
  /// background) the draft's new poster (DraftPosters.cpp). Answers false when nothing was
  /// picked. Throws `BrisekError::missingItem()` when `draftID` is not the open draft's id,
  /// before the panel or after the conversion, and `BrisekError::invalidPoster()`.
  Task<bool> pickPoster(Uuid draftID);
  /// The open panel of "pickPoster".
  static PanelRequest posterPanel();

  // ---- Batch import (CardWorkflows/) -----------------------------------------------------------

  /// "prepareBatch" (BatchPreparation.cpp): takes the open folder draft named by "draft", else
  /// opens a new draft for a batch (`makeDraft` with `forBatch`), and lists the folder's
  /// importable entries, directly inside it and in its whole subtree, in the background into
  /// `batch`. Answers the draft's view, or nothing when the picker was cancelled. Throws
  /// `BrisekError::invalidPath()` for a draft that is no folder, `BrisekError::missingItem()`
  /// when the draft's snapshot is gone, the errors of `makeDraft` and `snapshot`, and
  /// `CancellationError` when the draft or the library changed during the listing.
  Task<std::optional<DraftView>> prepareBatch(json::Value body);
  /// "batchPage": 150 rows of the batch named by "id" from "offset", with the marks of the rows
  /// that cards use and the count of the others over the whole list. Throws
  /// `BrisekError::missingItem()` for no batch or another id, `BrisekError::invalidLibrary()`.
  BatchPage batchPage(const json::Value& body) const;
  /// "importBatch" (BatchImport.cpp): one card per row that the request chooses and no card
  /// uses, categorised by its rules, prepared in the background (book fields, folder covers,
  /// the folders' own snapshots) and saved with one library write; ends the draft and the batch.
  /// Answers the number of cards added. Throws `BrisekError::missingItem()` for no batch or
  /// another id, `BrisekError::invalidLibrary()`, a card's own error (a blank title), the
  /// staging, publishing and store errors (the library then unchanged, the batch kept), and
  /// `CancellationError` when an import runs already, or the draft, the batch or the library
  /// ended during the preparation.
  Task<std::int64_t> importBatch(json::Value body);
  /// The id of the library disk with the volume identity of a batch's disk, else that disk's
  /// own id. Requires an open library.
  Uuid batchDiskID(const Disk& batchDisk) const;
  /// The paths of all card sources on the disk `diskID` (primary and further sources).
  PathSet sourcePathsOn(const Uuid& diskID) const;

  // ---- Catalogue and duplicate sessions (CatalogSessions/) -------------------------------------

  /// The catalogue index of a disk's stored snapshot under its current key (FileIndexCache.cpp):
  /// from the cache, by joining the build running for the key, or by starting one. Nothing when
  /// the disk has no stored snapshot. A build is shared by every caller of its key and is not
  /// cancelled when a caller is; only `cancelLibraryWork` cancels it. Throws
  /// `BrisekError::missingItem()` when a build under the current key failed before, the error
  /// of the first failure, and `CancellationError` when the library changed or the build was
  /// cancelled.
  Task<std::optional<FileCatalog::Index>> indexedFiles(Uuid diskID);

  /// The most rows of a page of catalogue results and of a branch.
  static constexpr std::int64_t filesPageSize = 150;
  static constexpr std::int64_t filesBranchSize = 120;
  /// Runs one catalogue search over every registered disk (FileSearch.cpp), superseding the one
  /// running, keeps its results for the follow-up commands and answers its page at "offset".
  /// Throws the decoding error of a bad "query", `BrisekError::invalidPath()` for a "query" that
  /// is no object, `BrisekError::invalidLibrary()` without a library and `CancellationError`
  /// when a newer search started or another library was opened.
  Task<FileCatalogPage> searchFiles(json::Value body);
  /// Decodes a page value that must be a JSON object (or array): `BrisekError::invalidPath()`
  /// for anything else, the decoding error otherwise.
  template <class T>
  static T decodeCatalogPayload(const json::Value& value) {
    if (!value.is_object() && !value.is_array()) throw BrisekError::invalidPath();
    return json::decode<T>(value);
  }

  /// Runs one duplicate search over every registered disk (DuplicateSessions.cpp), cancelling
  /// the one running, and answers its first page. Throws `BrisekError::invalidLibrary()`
  /// without a library, `BrisekError::catalogChanged()` when a disk's snapshot key changed
  /// during the search (the kept result stays), and `CancellationError` when it was cancelled
  /// or superseded.
  Task<DuplicatePage> findDuplicates(DuplicateFinder::Mode mode, bool grouped);
  /// Cancels the running duplicate search; the kept result stays.
  void cancelDuplicates();
  /// One page of `result`: 25 groups from `offset` (clamped to the last page) in the report's
  /// order, in category order when `grouped`, or of one category only.
  static DuplicatePage duplicatePage(const DuplicateResult& result, std::int64_t offset,
                                     bool grouped,
                                     std::optional<DuplicateFinder::Group::Category> category);

  // ---- Card edits: the description panel (CardWorkflows/DescriptionCommand.cpp) ------------

  /// The text that the description panel shows for `card`: its own description when not empty;
  /// else, when it has provider metadata whose content is still valid at `now`, that content's
  /// description (even an empty one); else `visible`, the text the page shows for the card.
  static std::string descriptionText(const Media& card, std::string visible, Date now);
  /// Shows the description of the card named by "id" in a new description panel over the main
  /// window, closing the open one first; the text is `descriptionText` with the "visible" text
  /// of the request (empty when absent or not a string). An empty text shows nothing and leaves
  /// an open panel open. Writes nothing and tells the page nothing. Throws
  /// `BrisekError::missingItem()` for a bad "id" or an unknown card and
  /// `BrisekError::invalidLibrary()` without a library.
  void readDescription(const json::Value& body);
  // ---- Metadata commands (CardWorkflows/) -----------------------------------------------------

  /// A search empties the remembered hits first when they are more than this many.
  static constexpr std::size_t metadataResultsLimit = 150;

  /// What a metadata target lives on: its disk, the relative path of its file or folder, its
  /// title and its author.
  struct MetadataSource {
    Disk disk;
    std::string path;
    std::string title;
    std::string author;
  };
  /// The target of a request (MetadataTargets.cpp): "target" naming a place exactly, then for a
  /// batch row "path" (`BrisekError::invalidPath()` when it breaks the relative-path rule), then
  /// "id". Throws `BrisekError::missingItem()` for a missing or unknown place or id.
  static MetadataTarget metadataTarget(const json::Value& body);
  /// The provider named by "provider": the film catalogue, Open Library or the bookstore. Throws
  /// `MetadataError::legacyProvider()` for the older providers and `BrisekError::missingItem()`
  /// for anything else.
  static MetadataProvider metadataProvider(const json::Value& body);
  /// What `target` names now. Throws `BrisekError::invalidLibrary()` for a card without a
  /// library and `BrisekError::missingItem()` when the card, its disk, the draft or the batch
  /// row is gone or is another.
  MetadataSource metadataSource(const MetadataTarget& target) const;
  /// Completes `match` in the background (details, artwork, the storage rule) and stores the
  /// attachment on `target`: on the open draft or batch row without a write, or on the card in
  /// one library write followed by the change hook (MetadataApply.cpp). Throws the target's
  /// errors (checked before and after the background work), a bookstore attachment's error, the
  /// store's write error, and `CancellationError` when another library was opened meanwhile.
  Task<MetadataApplied> applyMetadata(MetadataMatch match, MetadataTarget target, bool loadDetails,
                                      bool showLitresCover);
  /// The stored key of `provider` read from `keys`, or absent when none is stored; blocks, so only
  /// background work calls it. Throws `MetadataError::credential` when the store fails or there
  /// is none.
  static std::optional<std::string> storedKey(const std::shared_ptr<KeyStore>& keys,
                                              MetadataProvider provider);
  // ---- Card edits, merging, live file pages and sources (CardWorkflows/) ------------------------

  /// A note added to or changed on a card (CardEdits.cpp): "text" (trimmed) becomes the text of
  /// the card's note "note" when it has one, else of a new note dated now. An empty text changes
  /// nothing and is not checked further. Answers whether the library changed. Throws
  /// `BrisekError::missingItem()` for a bad "id" or an unknown card,
  /// `BrisekError::invalidLibrary()` without a library, and the write error.
  Task<bool> saveNote(json::Value body);
  /// Sets ("rating" an integer) or clears ("rating" null) the card's rating and answers it.
  /// Throws `BrisekError::invalidRating()` for another "rating" (before the library is looked
  /// at) and for one outside 1 to 10, the card errors of `item` and the write error.
  Task<std::optional<std::int64_t>> rateMedia(json::Value body);
  /// Marks ("watched" true) or unmarks a file ("path", relative to the volume root) of a card
  /// source ("source", else the primary one) with its size ("bytes") and answers "watched".
  /// Reads "id", "path", "watched" and "bytes" in this order: `BrisekError::missingItem()`,
  /// `invalidPath()`, `missingItem()`, `missingItem()`; then the card's and the marking's errors.
  Task<bool> markMediaFile(json::Value body);
  /// Deletes the card, then its sources' stored snapshot files, revisions and cached snapshots.
  /// Throws the errors of `item` and of the library write (nothing else is done then).
  Task<void> deleteMedia(Uuid id);
  /// Merges the card "other" into the card "id" (the union's rules are the store's), with the
  /// stored snapshots of the sources that have watched files, and drops the kept catalogue
  /// results. Throws `BrisekError::invalidLibrary()` without a library, `missingItem()` for a bad
  /// or unknown card (or the same card twice), `catalogChanged()` when another library was opened
  /// or either card's sources changed while the snapshots loaded, and the store's errors.
  Task<void> mergeMedia(json::Value body);
  /// The most rows of a live page of a folder source.
  static constexpr std::int64_t filePageSize = 200;
  /// One page of what lies in a card source now ("path" within the source, from "offset"),
  /// listed from its mounted volume on a worker: a folder's entries, or the one row of a file
  /// source. Nothing when the source is marked missing, its volume is not (uniquely) mounted, or
  /// another library was opened or the volume unmounted or remounted during the listing. Throws
  /// the card errors, `BrisekError::invalidPath()` for a "path" outside the source (checked only
  /// once the volume is found), and the listing's errors.
  Task<std::optional<EntryPage>> filePage(json::Value body);

  /// The source of `card` named by the request's "source" (the primary one when it names none or
  /// is no UUID). Throws `BrisekError::missingItem()` when the card has no source with that id.
  static MediaSource mediaSource(const Media& card, const json::Value& body);

  /// What the capture of a relink hands back: the picked item's volume as it was when the capture
  /// began, the snapshot of the item, and the staging file that holds it.
  struct RelinkCapture {
    MountedVolume volume;
    SharedSnapshot snapshot;
    std::filesystem::path staged;
  };
  /// The open panel of a relink ("addMediaSource" when `adding`) for a card of that kind.
  static PanelRequest relinkPanel(bool adding, bool folderCard);
  /// Points a card source ("source", else the primary one) at a location the user picks, or adds
  /// the location as a further source when `adding` (SourceRelinking.cpp). One at a time: false at
  /// once while another runs, and false when nothing was picked. The picked item is captured and
  /// staged on a worker, published under a new snapshot id and given to the store; the old
  /// source's file goes once the library is written. Throws the card and disk errors,
  /// `BrisekError::sourceKindMismatch()`, `disconnected()`, the capture's and the store's errors,
  /// and `CancellationError` when `cancelRelink` or another library ended it.
  Task<bool> relinkMedia(json::Value body, bool adding);

  /// Makes the folder of the open new-card draft "id" a further source of the folder card
  /// "target" instead of a card of its own, and ends the draft; answers the target's id. The
  /// folder's part comes from the draft's capture, else from the stored snapshot it was read
  /// from. Throws `BrisekError::missingItem()` for no such draft (or one of a card or a file), a
  /// bad or unknown target and a snapshot without the folder, `sourceKindMismatch()` for a file
  /// card, `catalogChanged()` when the draft, the snapshot or the card's sources changed during
  /// the waits, and the store's errors; the draft stays open on every failure.
  Task<Uuid> addDraftSource(json::Value body);
  /// Adds a file or folder of a disk's stored snapshot ("disk", "path") to the card "id" as a
  /// further source (ExtraSources.cpp), when the disk's revision is still "revision". Throws
  /// `BrisekError::invalidPath()` for a bad "path" (the root too) or "disk",
  /// `catalogChanged()` when the revision or the card's sources changed or the disk has no
  /// stored snapshot, the card and disk errors, `sourceKindMismatch()`, the store's errors.
  Task<void> addSnapshotSource(json::Value body);
  /// The registered disks that have a stored snapshot file, in library order. Throws
  /// `BrisekError::invalidLibrary()` without a library and `CancellationError` when another
  /// library was opened meanwhile.
  Task<std::vector<Uuid>> disksWithSnapshots();

  // ---- Catalogue import and opening files (CatalogSessions/) ---------------------------------

  /// The catalogue locations of a selection, by disk, each path once. Paths are told apart by
  /// their exact bytes, so that two names on one disk that differ only in Unicode normalisation
  /// stay two locations.
  using PathsByDisk = std::unordered_map<Uuid, std::vector<std::string>>;

  /// What an import of a catalogue selection will add and what it leaves out
  /// (CatalogImportPlanning.cpp). Never sent to the page. Invariant: the number of planned
  /// entries plus `alreadyAdded`, `unavailable` and `nested` is the number of distinct selected
  /// locations.
  struct FileImportPlan {
    /// New for every plan.
    Uuid id;
    /// The library generation when planning began.
    Uuid generation;
    /// One key per disk of `disks`, in that order, each taken just before the disk's snapshot
    /// was loaded; the plan holds while every key is still current.
    std::vector<SnapshotKey> revisions;
    /// The registered disks holding a selected location, in library order.
    std::vector<Disk> disks;
    /// By disk, the entries that become cards, in plain path order; none for a disk without a
    /// readable snapshot.
    std::unordered_map<Uuid, std::vector<Entry>> entries;
    /// Usable locations that were a card source when planning began.
    std::int64_t alreadyAdded = 0;
    /// Locations that cannot become a card: an unregistered disk, no snapshot, the volume root,
    /// an invalid path, no entry, a link or another kind.
    std::int64_t unavailable = 0;
    /// Usable locations inside a planned folder of the same disk.
    std::int64_t nested = 0;
  };

  /// One disk's share of a plan.
  struct DiskImportPlan {
    std::vector<Entry> entries;
    std::int64_t alreadyAdded = 0;
    /// Already added plus every candidate, nested ones included.
    std::int64_t usable = 0;
    std::int64_t nested = 0;
  };
  /// The rules of one disk over its distinct selected `paths`: a path is usable when it is not
  /// the root and its snapshot entry is a folder or an importable file; usable ones at a card
  /// location (`cardPaths`, the disk's card source paths) are already added; the other
  /// candidates are planned unless a candidate folder lies above them (an ancestor look-up per
  /// level). The planned entries come in plain path order (by their NFC forms, then by their
  /// bytes). Pure; any thread; a large selection is shared out over several threads of its own.
  /// Throws `CancellationError` when `stop` is requested.
  static DiskImportPlan planDiskImport(const std::vector<std::string>& paths,
                                       const Snapshot& snapshot,
                                       const std::vector<std::string>& cardPaths,
                                       std::stop_token stop = {});
  /// The selection of "all": every match of `results` without a card whose kind can become a
  /// card, less `excluded`. Pure; any thread; many matches are shared out over several threads
  /// of its own. Throws `CancellationError`.
  static PathsByDisk selectAll(const FileCatalog::Results& results, const PathsByDisk& excluded,
                               std::stop_token stop = {});

  /// Plans an import from the request's selection: "all" with the kept results' "id" less
  /// "exclude", else "include". Throws `BrisekError::invalidLibrary()` without a library,
  /// `catalogChanged()` for "all" without kept results or with another id, or when a planned
  /// disk's snapshot key changed meanwhile, `missingItem()` for "all" without a UUID "id",
  /// `invalidPath()` for a location list that is no JSON array or object and its decoding
  /// error, and `CancellationError` when another library was opened or the request cancelled.
  /// `body` is read on a worker while the main thread goes on (a selection can hold 100,000
  /// locations): it must outlive the task and stay unchanged until it ends.
  /// The plan is shared, not copied, on its way to its callers: it can hold 100,000 entries.
  Task<std::shared_ptr<const FileImportPlan>> prepareCatalogImport(const json::Value& body);
  /// Plans, keeps the plan in `filePlan` (a failure keeps the previous one) and answers its
  /// summary with the first 12 entries as examples. `body` as for `prepareCatalogImport`.
  Task<FileImportPreview> previewCatalogImport(const json::Value& body);
  /// The title of a card made from a catalogue entry whose name gives none.
  static constexpr std::string_view untitledCard = "Без названия";
  /// The title of a card imported from `entry`: its suggested title trimmed, else its name
  /// trimmed, else `untitledCard`.
  static std::string importedTitle(const Entry& entry);
  /// Adds a card for every entry of the kept plan named by "plan", or of a plan made afresh from
  /// the request's selection when there is no "plan", with the topic of "rubric" and "category"
  /// and, for folders on connected disks, their covers (CatalogImport.cpp). The cards and
  /// covers are made on a worker, the covers staged in a folder of their own that goes at the
  /// end; the plan's generation and snapshot keys are checked again, and the cards saved in one
  /// write of the library. Throws `CancellationError` while another import runs or when another
  /// library was opened, `BrisekError::invalidLibrary()`, `catalogChanged()` for a "plan" that is
  /// not the kept plan's id or when a planned disk's key changed, the planning errors, and the
  /// errors of making a card, writing a cover and saving.
  Task<FileImportReport> importCatalogFiles(json::Value body);
  /// Opens a file or folder of a registered, connected disk in its default application
  /// (OpenFile.cpp): the path is resolved on a worker against a fresh discovery that must show
  /// the very mount the controller knows, which is compared again before the file is handed to
  /// the workspace. Throws `BrisekError::missingItem()` for a bad "id", an unknown disk or a
  /// file the workspace would not open, `invalidLibrary()`, `invalidPath()` for a bad "path" or
  /// a link on the way, `disconnected()` when the volume is not mounted, ambiguous, or mounted
  /// anew or another library was opened meanwhile, and the system error of a missing file.
  Task<void> openFile(json::Value body);

  // ---- Poster URL scheme (PosterScheme.cpp) --------------------------------------------------

  /// The scheme of the URLs through which the page loads posters and provider artwork.
  static constexpr std::string_view posterScheme = "brisek-poster";
  /// The most bytes of one served file; the library's posters are JPEGs of at most 800 pixels.
  static constexpr std::size_t maxPosterBytes = 32 * 1024 * 1024;
  /// The bytes of the card poster or provider artwork that the poster URL `url` names in the
  /// open library ("brisek-poster://library/" + name), or nothing for every failure alike: no
  /// URL, a host other than "library", no open library, a name that neither
  /// `LibraryStore::posterURL` nor `LibraryStore::providerPosterURL` accepts, a file that cannot
  /// be read. Only the host and the last path component (percent-decoded) are read. The names
  /// are looked up at the call; the file is then read on a worker, beneath the library folder
  /// without following a link, a regular file only, with read(2). Never throws.
  Task<std::optional<std::string>> posterData(std::string url);

  // ---- Library writes (LibraryWrites.cpp) ------------------------------------------------------
  //
  // Every change of "library.json" goes through two steps, so that writes never overlap, keep
  // the order in which commands asked for them, and encode and write the document off the main
  // thread:
  //
  //   LibraryTurn turn = co_await libraryTurn();     // FIFO; no suspension when nobody writes
  //   ...checks and main-thread steps (currency checks, renaming a staged snapshot)...
  //   co_await writeLibrary(turn, [values](LibraryStore& store) { store.saveMedia(...); });
  //
  // The operation runs on a worker against the store held then; the main thread meanwhile reads
  // the last committed document. Lambdas with captures by copy are named before the `co_await`
  // (see Task.h on GCC 12).

  /// What the turn's holders and waiters share; outlives the controller while a turn is held.
  struct LibraryTurnQueue {
    bool held = false;
    std::deque<std::coroutine_handle<>> waiting;
    /// Hands the turn to the next waiter (resumed on a later turn of the main context), else
    /// frees it.
    void release();
  };
  /// The right to write the library, held by one task at a time until it is destroyed.
  class LibraryTurn {
   public:
    explicit LibraryTurn(std::shared_ptr<LibraryTurnQueue> queue) : queue_(std::move(queue)) {}
    LibraryTurn(LibraryTurn&& other) noexcept = default;
    LibraryTurn& operator=(LibraryTurn&&) = delete;
    LibraryTurn(const LibraryTurn&) = delete;
    LibraryTurn& operator=(const LibraryTurn&) = delete;
    ~LibraryTurn() {
      if (queue_) queue_->release();
    }

   private:
    std::shared_ptr<LibraryTurnQueue> queue_;
  };
  /// The awaitable of `libraryTurn`.
  class LibraryTurnWait {
   public:
    LibraryTurnWait(Controller& controller, std::shared_ptr<LibraryTurnQueue> queue,
                    std::weak_ptr<char> life)
        : controller_(&controller),
          queue_(std::move(queue)),
          life_(std::move(life)),
          startGeneration_(controller.generation) {}
    bool await_ready();
    void await_suspend(std::coroutine_handle<> handle);
    LibraryTurn await_resume();

   private:
    Controller* controller_;
    std::shared_ptr<LibraryTurnQueue> queue_;
    std::weak_ptr<char> life_;
    Uuid startGeneration_;
    bool suspended_ = false;
  };
  /// Waits for the turn to write the library, granted in the order asked and at once (without
  /// suspending) when no write is in flight. Throws `CancellationError` when it had to wait and
  /// meanwhile another library was opened or the controller ended (the turn passes on).
  LibraryTurnWait libraryTurn() { return LibraryTurnWait(*this, libraryTurns, lifetime_); }
  /// Runs `operation` with the open store on a worker, in a deferred operation of the store, and
  /// commits what it wrote on the main thread; the replaced document is freed on a worker.
  /// `libraryWritesInProgress` counts the write meanwhile. When the operation throws, runs
  /// `onFailure` (main thread) and throws the operation's error. Throws
  /// `BrisekError::invalidLibrary()` without a library, and `CancellationError` after a
  /// successful write when another library was opened or the controller ended meanwhile: the
  /// caller's later steps must not touch the new library. `turn` must be held.
  Task<void> writeLibrary(const LibraryTurn& turn, std::function<void(LibraryStore&)> operation,
                          std::function<void()> onFailure = {});
  /// `writeLibrary` for an operation that answers a value.
  template <class Operation>
  requires(!std::is_void_v<std::invoke_result_t<Operation&, LibraryStore&>>)
      Task<std::invoke_result_t<Operation&, LibraryStore&>> writeLibrary(
          const LibraryTurn& turn, Operation operation, std::function<void()> onFailure = {}) {
    using Result = std::invoke_result_t<Operation&, LibraryStore&>;
    auto result = std::make_shared<std::optional<Result>>();
    std::function<void(LibraryStore&)> run =
        [result, operation = std::move(operation)](LibraryStore& target) mutable {
          result->emplace(operation(target));
        };
    co_await writeLibrary(turn, std::move(run), std::move(onFailure));
    co_return std::move(**result);
  }
  /// The provider purge as a task of its own through the turn (`purgeProviderCacheIfDue`).
  Task<void> purgeProviderCache(std::optional<MetadataProvider> provider, Date now);

  // ---- Fields ---------------------------------------------------------------------------------
  // In the order of the controller's field table; a group's fields come with its members.

  Runtime& runtime;
  Services services;
  const ControllerSettings settings;

  /// The open library; replaced by `setLibrary`, never closed. Work that outlives a request
  /// holds its own reference.
  std::shared_ptr<LibraryStore> store;
  /// The text the page shows when reopening the last library failed.
  std::optional<std::string> libraryError;
  /// The current library generation: long work notes it and drops its result when it changed.
  Uuid generation;
  /// The mounted volumes as last discovered, in listing order.
  std::vector<MountedVolume> volumes;
  /// The running discovery; left set when it was cancelled, so that none starts after `stop`.
  Task<void> discovery;
  /// The running scan of each disk.
  std::unordered_map<Uuid, ScanJob> jobs;
  /// The event-journal watcher of each disk; dropping one stops its event source.
  std::unordered_map<Uuid, std::shared_ptr<VolumeEvents>> watchers;
  /// The changes found by the last finished scan of each disk.
  std::unordered_map<Uuid, SnapshotChanges> completedScans;
  /// The layout of each disk's snapshot file as a scan of this session wrote it, with the
  /// snapshot it was written from: a rescan from that snapshot copies the unchanged parts of
  /// the file instead of encoding and compressing them again.
  struct PackedFile {
    std::weak_ptr<const Snapshot> snapshot;
    std::shared_ptr<const SnapshotStore::PackedLayout> layout;
  };
  std::unordered_map<Uuid, PackedFile> packedFiles;
  /// The last error text of each disk.
  std::unordered_map<Uuid, std::string> errors;
  /// The disks whose first check has started since their volume was last mounted.
  std::unordered_set<Uuid> checkedInitially;
  /// The disks whose first check runs.
  std::unordered_set<Uuid> initialChecks;
  /// Loaded snapshots.
  SnapshotCacheType snapshotCache;
  /// Per disk, card or source, a new random UUID each time its stored snapshot changes.
  std::unordered_map<Uuid, Uuid> snapshotRevision;
  /// The check of the open library's card sources against the saved snapshots.
  Task<void> sourceCheck;
  /// The request id of the relink in progress.
  std::optional<Uuid> relinkRequest;
  /// The capture of the relink in progress; an empty handle when none runs.
  Task<RelinkCapture> relinkCapture;
  /// The online catalogues.
  MetadataService metadataService;
  /// The earliest moment of the next purge of expired provider data.
  Date providerCleanup;
  /// The progress of a draft's capture, while one runs.
  std::optional<DraftProgress> draftProgress;
  /// The repeating refresh timer, the volume observer and the memory-pressure subscription,
  /// while started.
  std::unique_ptr<Subscription> timer;
  std::unique_ptr<Subscription> volumeObserver;
  std::unique_ptr<Subscription> memoryPressure;
  /// The reopening of the library opened last, started by `start`.
  Task<void> reopening;
  /// A notice waiting for the page.
  std::optional<std::string> notice;
  /// The open description panel.
  std::unique_ptr<DescriptionPanel> descriptionPanel;
  /// The page has an edit open.
  bool hasOpenEditor = false;
  /// The long library writes running.
  int libraryWritesInProgress = 0;
  /// The turn of library writes (LibraryWrites.cpp).
  std::shared_ptr<LibraryTurnQueue> libraryTurns = std::make_shared<LibraryTurnQueue>();

  // Card drafts.
  /// The open card draft.
  std::optional<Draft> draft;
  /// The token of the draft request that owns the draft work now.
  std::optional<Uuid> draftRequest;
  /// The running capture of a picked file or folder for a draft.
  Task<SharedSnapshot> draftRead;

  // Batch import.
  /// The batch of the open folder draft, ended with the draft.
  std::optional<Batch> batch;
  /// The preparation of the running batch import; at most one runs.
  Task<PreparedBatch> batchPreparation;
  /// Provider data chosen for rows of the open batch, by row path; handed to the batch import.
  std::unordered_map<std::string, ProviderAttachment> batchEnrichments;

  // Catalogue and duplicate sessions.
  /// What a disk's index was built from, and the index (none: the disk had no stored snapshot).
  struct FileIndexEntry {
    SnapshotKey key;
    std::optional<FileCatalog::Index> index;
  };
  /// The last index built for each disk.
  std::unordered_map<Uuid, FileIndexEntry> fileIndex;
  /// The index builds running, one per key.
  std::unordered_map<SnapshotKey, Task<std::optional<FileCatalog::Index>>, SnapshotKeyHash>
      fileIndexTasks;
  /// Per disk, the key under which its last index build failed.
  std::unordered_map<Uuid, SnapshotKey> failedFileIndexes;
  /// Index builds started since the controller was made (a figure for tests and benchmarks).
  std::uint64_t fileIndexBuilds = 0;
  /// The running catalogue search and the request id of the latest one.
  std::optional<Task<FileCatalogView>> fileQuery;
  std::optional<Uuid> fileQueryID;
  /// The results of the last successful catalogue search, shared with the work that pages them.
  std::shared_ptr<const FileCatalog::Results> fileResults;
  /// The running duplicate search, its request id and its progress.
  std::optional<Task<DuplicateResult>> duplicateTask;
  std::optional<Uuid> duplicateRequest;
  std::shared_ptr<DuplicateProgressBuffer> duplicateProgress;
  /// The result of the last successful duplicate search.
  std::shared_ptr<const DuplicateResult> duplicateResult;

  // Metadata commands.
  /// A remembered search hit with the target it was searched for.
  struct MetadataHit {
    MetadataTarget target;
    MetadataMatch match;
  };
  /// Every hit of every search, under the id the page names it by; emptied whole (by a search
  /// past `metadataResultsLimit`, by `cancelDraft` and when the film key is removed), never one
  /// by one.
  std::unordered_map<Uuid, MetadataHit> metadataResults;

  // Catalogue import.
  /// The plan of the last successful preview, for the import that follows it.
  std::shared_ptr<const FileImportPlan> filePlan;
  /// An import runs; a second one is answered as cancelled.
  bool importingFiles = false;
  /// Lets the last reference to a plan or a selection go on a worker: freeing 100,000 entries
  /// takes the main thread tens of milliseconds.
  template <class T>
  void releaseOnWorker(std::shared_ptr<T> held) {
    if (!held) return;
    runtime.workers().submit(WorkPriority::utility,
                             [doomed = std::move(held)]() mutable { doomed.reset(); });
  }

  /// The main window and the web view; absent until the shell attaches them and once gone.
  std::weak_ptr<MainWindow> window;
  std::weak_ptr<PageHost> webView;

 private:
  /// The size of the last "state" answer.
  mutable std::size_t lastStateBytes_ = 0;

  /// Held weakly by the controller's own tasks and callbacks, which end without touching the
  /// controller once it is gone.
  std::shared_ptr<char> lifetime_ = std::make_shared<char>();

  // ---- Tasks of the lifecycle and of volume watching ------------------------------------------
  Task<void> reopenPreviousLibrary(std::filesystem::path folder, Uuid startGeneration,
                                   std::weak_ptr<char> life);
  Task<void> checkSources(std::vector<Uuid> disks, Uuid checkGeneration,
                          std::shared_ptr<LibraryStore> checkStore, std::weak_ptr<char> life);
  Task<void> discover(std::weak_ptr<char> life);
  Task<void> firstCheck(Disk disk, Uuid checkGeneration, std::weak_ptr<char> life);

  // ---- The scan task ---------------------------------------------------------------------------
  Task<void> runScan(std::shared_ptr<const ScanPlan> plan, SharedSnapshot cached,
                     std::weak_ptr<char> life);

  // ---- Tasks of the catalogue and duplicate sessions -------------------------------------------
  Task<std::optional<FileCatalog::Index>> buildFileIndex(SnapshotKey key, Uuid diskID,
                                                         std::weak_ptr<char> life);
  Task<FileCatalogView> runFileSearch(std::shared_ptr<LibraryStore> searchStore,
                                      Uuid searchGeneration, FileCatalog::Query query,
                                      std::weak_ptr<char> life);
  Task<DuplicateResult> runDuplicateSearch(std::vector<Disk> disks,
                                           std::shared_ptr<DuplicateProgressBuffer> buffer,
                                           DuplicateFinder::Mode mode, Uuid request,
                                           std::weak_ptr<char> life);
  /// The kept catalogue results named by the request's "id"; `BrisekError::catalogChanged()`
  /// when there are none or they are others.
  std::shared_ptr<const FileCatalog::Results> namedFileResults(const json::Value& body) const;
  /// The kept duplicate result named by the request's "id", likewise.
  std::shared_ptr<const DuplicateResult> namedDuplicateResult(const json::Value& body) const;

  // ---- Update blockers: each group adds its condition ---------------------------------------
  bool editingBlocksUpdate() const;
  bool libraryWorkBlocksUpdate() const;

  // ---- Command handlers, by group -------------------------------------------------------------
  struct CommandRow {
    std::string_view name;
    Task<PageValue> (Controller::*handler)(const std::string& command, const json::Value& body);
  };
  /// The command table (CommandTable.cpp).
  static std::span<const CommandRow> commandTable();

  // View state and scan statuses (ViewState.cpp).
  Task<PageValue> commandState(const std::string& command, const json::Value& body);
  Task<PageValue> commandScanProgress(const std::string& command, const json::Value& body);

  // Library lifecycle (LibraryLifecycle.cpp): "createLibrary" and "openLibrary" share one.
  Task<PageValue> commandSelectLibrary(const std::string& command, const json::Value& body);
  Task<PageValue> commandCancelDraft(const std::string& command, const json::Value& body);
  Task<PageValue> commandCancelRelink(const std::string& command, const json::Value& body);

  // Volume watching and disk registration (VolumeWatching.cpp).
  Task<PageValue> commandVolumes(const std::string& command, const json::Value& body);
  Task<PageValue> commandRegister(const std::string& command, const json::Value& body);

  // Scan orchestration (ScanOrchestration.cpp).
  Task<PageValue> commandScan(const std::string& command, const json::Value& body);
  Task<PageValue> commandCancelScan(const std::string& command, const json::Value& body);

  // Snapshot access (SnapshotAccess.cpp).
  Task<PageValue> commandSnapshot(const std::string& command, const json::Value& body);
  Task<PageValue> commandSnapshotPage(const std::string& command, const json::Value& body);
  Task<PageValue> commandSnapshotReveal(const std::string& command, const json::Value& body);
  Task<PageValue> commandSnapshotSearch(const std::string& command, const json::Value& body);
  Task<PageValue> commandSnapshotEntry(const std::string& command, const json::Value& body);
  Task<PageValue> commandCompactSnapshots(const std::string& command, const json::Value& body);

  // Catalogue search (FileSearch.cpp).
  Task<PageValue> commandFilesSearch(const std::string& command, const json::Value& body);
  Task<PageValue> commandFilesPage(const std::string& command, const json::Value& body);
  /// "filesBranch" and "filesFolderLevel".
  Task<PageValue> commandFilesBranch(const std::string& command, const json::Value& body);

  // Duplicate search (DuplicateSessions.cpp).
  Task<PageValue> commandDuplicatesSearch(const std::string& command, const json::Value& body);
  Task<PageValue> commandDuplicatesCancel(const std::string& command, const json::Value& body);
  Task<PageValue> commandDuplicatesProgress(const std::string& command, const json::Value& body);
  Task<PageValue> commandDuplicatesPage(const std::string& command, const json::Value& body);
  Task<PageValue> commandDuplicatesMembers(const std::string& command, const json::Value& body);

  // Catalogue import and opening files (CatalogImportPlanning.cpp, CatalogImport.cpp,
  // OpenFile.cpp).
  Task<PageValue> commandFilesPreviewImport(const std::string& command, const json::Value& body);
  Task<PageValue> commandImportCatalogFiles(const std::string& command, const json::Value& body);
  Task<PageValue> commandOpenFile(const std::string& command, const json::Value& body);

  // Theme, window, notice and link commands (WindowCommands.cpp).
  Task<PageValue> commandSetTheme(const std::string& command, const json::Value& body);
  Task<PageValue> commandMetadataLink(const std::string& command, const json::Value& body);
  Task<PageValue> commandChromeGeometry(const std::string& command, const json::Value& body);
  Task<PageValue> commandNotice(const std::string& command, const json::Value& body);
  /// Whether "metadataLink" may open `url`.
  bool linkAllowed(std::string_view url) const;

  // The description panel (CardWorkflows/DescriptionCommand.cpp).
  Task<PageValue> commandReadDescription(const std::string& command, const json::Value& body);
  // Metadata targets and search (CardWorkflows/MetadataTargets.cpp).
  Task<PageValue> commandMetadataSuggestion(const std::string& command, const json::Value& body);
  Task<PageValue> commandMetadataSearch(const std::string& command, const json::Value& body);
  Task<PageValue> commandMetadataPreview(const std::string& command, const json::Value& body);
  /// The hit named by "match", remembered for the request's own target;
  /// `BrisekError::missingItem()` otherwise (the target reader's own errors pass through).
  MetadataHit& rememberedHit(const json::Value& body);

  // Applying metadata (CardWorkflows/MetadataApply.cpp).
  Task<PageValue> commandMetadataSelect(const std::string& command, const json::Value& body);
  Task<PageValue> commandMetadataRefetch(const std::string& command, const json::Value& body);

  // Provider keys and settings (CardWorkflows/ProviderKeys.cpp).
  Task<PageValue> commandMetadataSettings(const std::string& command, const json::Value& body);
  /// "metadataKey" and "metadataRemoveKey".
  Task<PageValue> commandMetadataKey(const std::string& command, const json::Value& body);
  // Card edits, merging, live file pages and sources (CardWorkflows/).
  Task<PageValue> commandSaveNote(const std::string& command, const json::Value& body);
  Task<PageValue> commandRateMedia(const std::string& command, const json::Value& body);
  Task<PageValue> commandMarkMediaFile(const std::string& command, const json::Value& body);
  Task<PageValue> commandDeleteMedia(const std::string& command, const json::Value& body);
  Task<PageValue> commandMergeMedia(const std::string& command, const json::Value& body);
  Task<PageValue> commandFilePage(const std::string& command, const json::Value& body);
  /// "relinkMedia" and "addMediaSource".
  Task<PageValue> commandRelinkMedia(const std::string& command, const json::Value& body);
  Task<PageValue> commandAddDraftSource(const std::string& command, const json::Value& body);
  Task<PageValue> commandAddSnapshotSource(const std::string& command, const json::Value& body);
  Task<PageValue> commandSnapshotDisks(const std::string& command, const json::Value& body);
  /// The shared end of adding a source from a stored snapshot: checks that `path` of `snapshot`
  /// fits `card`, stages its part on a worker, publishes it under a new id and lets the store
  /// add the source. `validate` throws when what the caller read has changed; it runs first and
  /// again after the waits.
  Task<void> attachSavedSource(Media card, Disk disk, std::string path, SharedSnapshot snapshot,
                               std::function<void()> validate);

  // Topic and draft poster commands (TopicCommands.cpp).
  Task<PageValue> commandSaveTopic(const std::string& command, const json::Value& body);

  // Card drafts (CardWorkflows/).
  Task<PageValue> commandDraft(const std::string& command, const json::Value& body);
  Task<PageValue> commandReadDraftBook(const std::string& command, const json::Value& body);
  Task<PageValue> commandSaveMedia(const std::string& command, const json::Value& body);
  Task<PageValue> commandPickPoster(const std::string& command, const json::Value& body);
  Task<PageValue> commandRemovePoster(const std::string& command, const json::Value& body);
  // Batch import (CardWorkflows/).
  Task<PageValue> commandPrepareBatch(const std::string& command, const json::Value& body);
  Task<PageValue> commandBatchPage(const std::string& command, const json::Value& body);
  Task<PageValue> commandImportBatch(const std::string& command, const json::Value& body);
  /// The open draft when its id is `id`; else `BrisekError::missingItem()`.
  Draft& openDraft(const Uuid& id);
};

}  // namespace brisek
