// Duplicate searches over every registered disk: "duplicatesSearch" runs one while
// "duplicatesProgress" reads its progress and "duplicatesCancel" stops it; "duplicatesPage" and
// "duplicatesMembers" page the kept result.

#include <algorithm>
#include <coroutine>
#include <exception>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Volumes/VolumeDiscovery.h"

namespace brisek {

namespace {

using Progress = DuplicateFinder::Progress;
using Category = DuplicateFinder::Group::Category;

Progress snapshotsStep(std::size_t done, std::size_t disks) {
  return Progress(Progress::Phase::snapshots, static_cast<std::int64_t>(done),
                  static_cast<std::int64_t>(disks), std::nullopt, std::nullopt, std::nullopt);
}

// Keys come out in the order of the given disks, so two lists taken for the same disks compare as
// a whole: one moved key makes them unequal.
std::vector<Controller::SnapshotKey> keysOf(const Controller& controller,
                                            const std::vector<Disk>& disks) {
  std::vector<Controller::SnapshotKey> keys;
  keys.reserve(disks.size());
  for (const Disk& disk : disks) keys.push_back(controller.snapshotKey(disk.id));
  return keys;
}

}  // namespace

// Starts a search that replaces any running one, waits for it and answers with its first page. The
// new result is stored only after every check below has passed, so a failed or cancelled search
// leaves duplicateResult as it was.
Task<DuplicatePage> Controller::findDuplicates(DuplicateFinder::Mode mode, bool grouped) {
  if (!store) throw BrisekError::invalidLibrary();
  Uuid searchGeneration = generation;
  // Must come before the new id is stored, because it clears duplicateRequest and
  // duplicateProgress along with the old task.
  cancelDuplicates();
  Uuid request = Uuid::random();
  duplicateRequest = request;
  auto buffer = std::make_shared<DuplicateProgressBuffer>();
  duplicateProgress = buffer;
  // A copy, so that both calls of keysOf and the search itself use the same list even if the
  // library changes during the wait.
  std::vector<Disk> disks = store->library().disks;
  std::vector<SnapshotKey> keys = keysOf(*this, disks);
  buffer->write(snapshotsStep(0, disks.size()));

  // The weak pointer lets the coroutine notice that the controller is gone before it touches a
  // member.
  Task<DuplicateResult> task =
      spawn([this, disks, buffer, mode, request, life = std::weak_ptr<char>(lifetime_)] {
        return runDuplicateSearch(disks, buffer, mode, request, life);
      });
  duplicateTask = task;
  // Clears the task and the progress only while this request is still the current one. A later
  // search has already put its own there, and those must survive the end of this one.
  auto leave = [this, request] {
    if (duplicateRequest == request) {
      duplicateTask.reset();
      duplicateProgress.reset();
    }
  };
  try {
    DuplicateResult result = co_await task;
    // The id differs after a newer search and is empty after a cancel, so a result that arrives
    // late is discarded in both cases.
    if (generation != searchGeneration || duplicateRequest != request) throw CancellationError();
    // A disk rescanned or no longer registered meanwhile: the groups may name files that are
    // gone, so the result is dropped and the former one kept.
    if (keysOf(*this, disks) != keys) throw BrisekError::catalogChanged();
    duplicateResult = std::make_shared<const DuplicateResult>(std::move(result));
    DuplicatePage page = duplicatePage(*duplicateResult, 0, grouped, std::nullopt);
    leave();
    co_return page;
  } catch (...) {
    leave();
    throw;
  }
}

// Fetches the index of each disk in turn, then compares them all in one job on a worker. With five
// disks, of which one fails and one has no index, the result reports three snapshots and one
// unreadable.
Task<DuplicateResult> Controller::runDuplicateSearch(
    std::vector<Disk> disks, std::shared_ptr<DuplicateProgressBuffer> buffer,
    DuplicateFinder::Mode mode, Uuid request, std::weak_ptr<char> life) {
  if (life.expired()) throw CancellationError();
  std::vector<FileCatalog::Source> sources;
  DuplicateFinder::Volumes volumeMap;
  std::int64_t unreadable = 0;
  for (std::size_t i = 0; i < disks.size(); ++i) {
    const Disk& disk = disks[i];
    checkTaskCancellation();
    std::optional<FileCatalog::Index> index;
    // The cancellation is held back so that the progress step below is written first, then
    // rethrown.
    std::exception_ptr cancelled;
    try {
      index = co_await indexedFiles(disk.id);
    } catch (const CancellationError&) {
      cancelled = std::make_exception_ptr(CancellationError());
    } catch (...) {
      ++unreadable;
    }
    buffer->write(snapshotsStep(i + 1, disks.size()));
    if (cancelled) std::rethrow_exception(cancelled);
    // The controller may have gone during the wait, so this has to precede the read of volumes.
    if (life.expired()) throw CancellationError();
    // Skips a disk that failed, already counted above, and one that simply has no index, which is
    // not counted as unreadable.
    if (!index) continue;
    std::optional<MountedVolume> volume = VolumeDiscovery::uniqueMatch(disk.volumeID, volumes);
    // A disk without a matching mounted volume still takes part as a source, but it is flagged as
    // such and has no entry in the map.
    if (volume) volumeMap.insert_or_assign(disk.id, *volume);
    sources.emplace_back(disk.id, disk.name, volume.has_value(), std::move(*index));
  }
  checkTaskCancellation();
  // Counted before the sources are moved into the work below, since their size can't be relied on
  // afterwards.
  auto snapshots = static_cast<std::int64_t>(sources.size());
  // The closure shares ownership of the buffer, so progress can still be written after the
  // controller has let go of it.
  auto work = [mode, sources = std::move(sources), volumeMap = std::move(volumeMap),
               buffer](std::stop_token stop) {
    return DuplicateFinder::find(
        mode, sources, volumeMap, [&buffer](const Progress& progress) { buffer->write(progress); },
        std::move(stop));
  };
  DuplicateFinder::Report report = co_await catalogWork(std::move(work));
  co_return DuplicateResult{request, std::move(report), snapshots, unreadable};
}

// Clearing the id matters as much as cancelling the task: findDuplicates then rejects the result
// even if the task had already finished. The kept result stays available for paging.
void Controller::cancelDuplicates() {
  if (duplicateTask) duplicateTask->cancel();
  duplicateTask.reset();
  duplicateRequest.reset();
  duplicateProgress.reset();
}

// Builds one page from a finished result. A category takes precedence over grouped; with neither,
// order stays null and the groups are paged as they stand in the report.
DuplicatePage Controller::duplicatePage(const DuplicateResult& result, std::int64_t offset,
                                        bool grouped, std::optional<Category> category) {
  const DuplicateFinder::Report& report = result.report;
  const std::vector<std::size_t>* order = nullptr;
  // Stands in for a category without groups, which must give zero matches. A null order would page
  // every group instead.
  static const std::vector<std::size_t> none;
  if (category) {
    auto found = report.groupsByType.find(*category);
    order = found != report.groupsByType.end() ? &found->second : &none;
  } else if (grouped) {
    order = &report.groupedOrder;
  }
  auto matching = static_cast<std::int64_t>(order ? order->size() : report.groups.size());
  const std::int64_t size = DuplicatePage::groupsPerPage;
  std::int64_t start = 0;
  // An offset past the end falls back to the start of the last page. If a page held 50 groups and
  // 120 matched, 119 / 50 * 50 gives 100, so an offset of 500 becomes 100. Smaller offsets are
  // kept and not rounded to a page boundary.
  if (matching > 0) start = std::clamp<std::int64_t>(offset, 0, (matching - 1) / size * size);

  DuplicatePage page;
  page.id = result.id;
  page.offset = start;
  // Counts all groups whatever the filter, while matching counts only those in the chosen order.
  page.total = static_cast<std::int64_t>(report.groups.size());
  page.matching = matching;
  for (Category each : DuplicateFinder::Group::allCases) {
    if (auto found = report.groupsByType.find(each); found != report.groupsByType.end()) {
      page.categories.push_back({each, static_cast<std::int64_t>(found->second.size())});
    }
  }
  page.totals = report.totals;
  page.checked = report.checked;
  page.unavailable = report.unavailable;
  page.snapshots = result.snapshots;
  page.unreadable = result.unreadable;
  for (std::int64_t p = start; p < std::min(matching, start + size); ++p) {
    // Turns a position in the chosen order into an index into report.groups. That index goes out
    // with the group and is what commandDuplicatesMembers expects as "group", so it must not
    // depend on the order.
    std::size_t g = order ? (*order)[static_cast<std::size_t>(p)] : static_cast<std::size_t>(p);
    const DuplicateFinder::Group& group = report.groups[g];
    const auto& items = group.items();
    auto shown = std::min<std::size_t>(items.size(), DuplicatePage::itemsShown);
    page.groups.push_back(
        {static_cast<std::int64_t>(g), group.kind(), group.category(), group.bytes(),
         group.fileCount(), static_cast<std::int64_t>(items.size()),
         std::vector<DuplicateFinder::Item>(items.begin(), items.begin() + shown)});
  }
  return page;
}

// Returns the kept result only if the body names its id. The shared pointer keeps that result
// alive for the caller even when a new search replaces it.
std::shared_ptr<const DuplicateResult> Controller::namedDuplicateResult(
    const json::Value& body) const {
  if (!duplicateResult) throw BrisekError::catalogChanged();
  Uuid id = PageArguments::id(body);
  if (!(id == duplicateResult->id)) throw BrisekError::catalogChanged();
  return duplicateResult;
}

// ---- Commands -----------------------------------------------------------------------------------

Task<PageValue> Controller::commandDuplicatesSearch(const std::string&, const json::Value& body) {
  std::optional<std::string> named = PageArguments::text("mode", body);
  DuplicateFinder::Mode mode;
  if (named == "name") {
    mode = DuplicateFinder::Mode::name;
  } else if (named == "content") {
    mode = DuplicateFinder::Mode::content;
  } else {
    throw BrisekError::missingItem();
  }
  bool grouped = PageArguments::boolean("grouped", body).value_or(false);
  DuplicatePage page = co_await findDuplicates(mode, grouped);
  co_return encode(page);
}

Task<PageValue> Controller::commandDuplicatesCancel(const std::string&, const json::Value&) {
  cancelDuplicates();
  co_return PageValue::boolean(true);
}

Task<PageValue> Controller::commandDuplicatesProgress(const std::string&, const json::Value&) {
  // Null means that no search is running, as the buffer is dropped when a search ends or is
  // cancelled.
  if (!duplicateProgress) co_return PageValue::null();
  co_return encode(duplicateProgress->read());
}

Task<PageValue> Controller::commandDuplicatesPage(const std::string&, const json::Value& body) {
  std::shared_ptr<const DuplicateResult> result = namedDuplicateResult(body);
  std::int64_t offset = PageArguments::integer("offset", body).value_or(0);
  // An unknown category, or a value of another kind, pages all groups.
  std::optional<Category> category;
  if (std::optional<std::string> named = PageArguments::text("category", body)) {
    category = json::fromRawValue<Category>(*named);
  }
  bool grouped = PageArguments::boolean("grouped", body).value_or(false);
  co_return encode(duplicatePage(*result, offset, grouped, category));
}

Task<PageValue> Controller::commandDuplicatesMembers(const std::string&, const json::Value& body) {
  std::shared_ptr<const DuplicateResult> result = namedDuplicateResult(body);
  std::int64_t offset = PageArguments::integer("offset", body).value_or(0);
  std::optional<std::int64_t> group = PageArguments::integer("group", body);
  const auto& groups = result->report.groups;
  // Checked while still signed: a negative index would turn into a huge one in the cast below.
  if (!group || *group < 0 || *group >= static_cast<std::int64_t>(groups.size())) {
    throw BrisekError::missingItem();
  }
  const auto& items = groups[static_cast<std::size_t>(*group)].items();
  auto count = static_cast<std::int64_t>(items.size());
  // Unlike the paging of groups, an offset past the end gives an empty list: with 10 items and an
  // offset of 25, start and end are both 10.
  std::int64_t start = std::clamp<std::int64_t>(offset, 0, count);
  std::int64_t end = std::min(count, start + DuplicatePage::membersPerPage);
  std::vector<DuplicateFinder::Item> members(items.begin() + start, items.begin() + end);
  co_return encode(members);
}

}  // namespace brisek
