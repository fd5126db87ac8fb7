/*
 * Sets up the controller's state in memory and answers the small questions asked of it: which disk
 * or card an id names, and whether an update must wait. Look-ups go through the open store and
 * throw when there is none. Messages to the page all pass through one weakly held page and are
 * dropped once it is gone.
 */
#include "BrisekApp/Controller/Controller.h"

#include <algorithm>

#include "BrisekCore/Support/BrisekError.h"

namespace brisek {

ControllerSettings ControllerSettings::standard() {
  ControllerSettings settings;
  settings.linkHosts = {settings.metadata.filmSiteHost, settings.metadata.filmApiHost,
                        "www.themoviedb.org", "books.google.com", settings.metadata.bookApiHost};
  return settings;
}

// Equal keys give equal hashes; an absent revision skips its step, and an overflow of the unsigned
// value wraps.
std::size_t Controller::SnapshotKeyHash::operator()(const SnapshotKey& key) const noexcept {
  std::hash<Uuid> hash;
  std::size_t value = hash(key.generation) * 31 + hash(key.id);
  value = value * 31 + static_cast<std::size_t>(key.kind);
  if (key.revision) value = value * 31 + hash(*key.revision);
  return value;
}

// The two cases meet at 5,120,000,000 bytes, whose eighth is 640,000,000. With 8,000,000,000 the
// budget is 1,000,000,000; from 9,600,000,000 on, the cap of 1,200,000,000 holds.
std::int64_t Controller::snapshotCacheBudget(std::uint64_t physicalMemory) {
  if (physicalMemory > 5'119'999'999ull) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(physicalMemory / 8, 1'200'000'000));
  }
  return 640'000'000;
}

namespace {

// The cache's loads run on the runtime's workers at utility priority and hand back on its main
// thread.
Controller::SnapshotCacheType::Executors cacheExecutors(Runtime& runtime) {
  Runtime* owner = &runtime;
  return {[owner](std::function<void()> job) {
            owner->workers().submit(WorkPriority::utility, std::move(job));
          },
          [owner](std::function<void()> job) { owner->post(std::move(job)); }};
}

}  // namespace

// Members are initialised in their declaration order, so `services` and `settings` are filled
// before the cache and the catalogue client need them. The later initialisers say `this->` because
// the plain names would mean the parameters, already moved from.
Controller::Controller(Runtime& runtime, Services services, ControllerSettings settings)
    : runtime(runtime),
      services(std::move(services)),
      settings(std::move(settings)),
      generation(Uuid::random()),
      snapshotCache(snapshotCacheBudget(this->services.machine->physicalMemory()),
                    snapshotCacheMaximum, cacheExecutors(runtime)),
      metadataService(this->settings.metadata),
      providerCleanup(MetadataService::distantPast) {
  runtime.assertMainThread("Controller");
}

Controller::~Controller() = default;

void Controller::attachWindow(std::weak_ptr<MainWindow> mainWindow, std::weak_ptr<PageHost> page) {
  window = std::move(mainWindow);
  webView = std::move(page);
}

const Disk& Controller::disk(const Uuid& id) const {
  if (!store) throw BrisekError::invalidLibrary();
  const Disk* found = store->library().findDisk(id);
  if (found == nullptr) throw BrisekError::missingItem();
  // Refers to the library's own record, not a copy, so it must not be kept across a change of
  // library.
  return *found;
}

const Media& Controller::item(const Uuid& id) const {
  if (!store) throw BrisekError::invalidLibrary();
  const Media* found = store->library().findMedia(id);
  if (found == nullptr) throw BrisekError::missingItem();
  return *found;
}

// ---- Update blockers --------------------------------------------------------------------------

std::vector<std::string> Controller::updateBlockers() const {
  std::vector<std::string> texts;
  if (editingBlocksUpdate()) texts.emplace_back(editingBlocker);
  if (libraryWorkBlocksUpdate()) texts.emplace_back(libraryWorkBlocker);
  return texts;
}

bool Controller::editingBlocksUpdate() const {
  if (hasOpenEditor) return true;
  // A request counts even before its draft exists, so an update also waits while one is being
  // made.
  if (draft || draftRequest) return true;
  auto mainWindow = window.lock();
  return mainWindow && mainWindow->hasAttachedSheet();
}

bool Controller::libraryWorkBlocksUpdate() const {
  return !jobs.empty() || libraryWritesInProgress >= 1;
}

// ---- Hooks and notices ------------------------------------------------------------------------

void Controller::evaluateHook(std::string_view script) {
  if (auto page = webView.lock()) page->evaluate(script);
}

void Controller::sendChange() { evaluateHook(changeHook); }

void Controller::showNotice(std::string text) {
  // Stored before the hook runs, so that the page finds the text when it asks.
  notice = std::move(text);
  evaluateHook(noticeHook);
}

}  // namespace brisek
