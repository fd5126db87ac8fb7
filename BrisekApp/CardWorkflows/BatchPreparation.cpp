// Preparing a batch import ("prepareBatch"): the folder draft it imports from, and the folder's
// importable entries listed once; and the pages of those entries ("batchPage").

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Support/BrisekError.h"

namespace brisek {

// Turns a folder draft into the controller's batch, which batchPage then serves in slices under
// the draft's id. A request naming the open draft reuses it; otherwise makeDraft opens one, and a
// dismissed panel ends in an empty answer. The entries are listed on a worker, so the draft is
// checked again before the finished batch replaces the old one in one step.
Task<std::optional<DraftView>> Controller::prepareBatch(json::Value body) {
  const Uuid startGeneration = generation;

  std::optional<DraftView> answer;
  std::optional<Uuid> named = PageArguments::uuid("draft", body);
  if (named && draft && draft->id == *named) {
    answer = DraftView(*draft, false);
    answer->item.reset();
    answer->book.reset();
  } else {
    answer = co_await makeDraft(body, true);
    if (!answer) co_return std::nullopt;
  }
  // A reused draft may stand for a single file, which has no entries to list. The id comparison
  // ties everything read below to the draft in the answer.
  if (!draft || draft->id != answer->id || draft->kind != EntryKind::folder) {
    throw BrisekError::invalidPath();
  }
  const Uuid draftID = draft->id;
  const std::string path = draft->path;
  const bool ownScope = draft->scope != nullptr;
  // With disk D, no scope of its own and snapshotID D this is true, and the batch gets no scope.
  // With a card source's snapshotID it is false, and the loaded snapshot becomes the scope.
  const bool diskSnapshot = !ownScope && draft->snapshotID == draft->disk.id;

  SharedSnapshot listed = draft->scope;
  if (!listed) {
    listed = co_await snapshot(draft->snapshotID.value_or(draft->disk.id));
    if (!listed) throw BrisekError::missingItem();
  }
  const bool hideService = PageArguments::boolean("hideService", body) == true;

  using Lists = std::pair<std::vector<Entry>, std::vector<Entry>>;
  // Holds copies only, because the draft can be replaced while a worker runs this. The first list
  // becomes the batch's direct rows, the second its nested ones.
  auto list = [listed, path, hideService]() -> Lists {
    return {listed->importableEntries(path, false, hideService, true),
            listed->importableEntries(path, true, hideService, true)};
  };
  Lists lists = co_await runInBackground(WorkPriority::userInitiated, std::move(list));
  if (generation != startGeneration || !draft || draft->id != draftID) throw CancellationError();

  Batch made;
  made.id = draftID;
  made.disk = draft->disk;
  made.direct = std::make_shared<const std::vector<Entry>>(std::move(lists.first));
  made.nested = std::make_shared<const std::vector<Entry>>(std::move(lists.second));
  // The import cuts each folder card's own snapshot out of this scope; without one it stages none.
  if (!diskSnapshot) made.scope = std::move(listed);
  // The replaced batch's lists can be long: they are let go on a worker.
  if (batch) {
    runtime.workers().submit(
        WorkPriority::utility,
        [doomed = std::make_shared<Batch>(std::move(*batch))]() mutable { doomed.reset(); });
  }
  batch = std::move(made);
  co_return answer;
}

// Finds the library's disk by volume, so that a freshly made Disk with a new id still meets the
// cards stored under the known one. Needs an open store: the callers check that first.
Uuid Controller::batchDiskID(const Disk& batchDisk) const {
  for (const Disk& known : store->library().disks) {
    if (known.volumeID == batchDisk.volumeID) return known.id;
  }
  return batchDisk.id;
}

BatchPage Controller::batchPage(const json::Value& body) const {
  if (!batch) throw BrisekError::missingItem();
  if (PageArguments::id(body) != batch->id) throw BrisekError::missingItem();
  if (!store) throw BrisekError::invalidLibrary();

  PathSet cardPaths = sourcePathsOn(batchDiskID(batch->disk));
  const std::vector<Entry>& list = batch->list(PageArguments::boolean("recursive", body) == true);
  const auto total = static_cast<std::int64_t>(list.size());
  // An offset outside the list is no error: with 250 entries, 900 becomes 250 and gives no rows,
  // and -5 becomes 0.
  std::int64_t start = std::clamp<std::int64_t>(
      PageArguments::integer<std::int64_t>("offset", body).value_or(0), 0, total);
  std::int64_t end = std::min(start + BatchPage::size, total);

  BatchPage page;
  page.total = total;
  // This is where the next page starts, not where this one did; it equals the total once the list
  // is used up.
  page.offset = end;
  page.rows.reserve(static_cast<std::size_t>(end - start));
  for (std::int64_t index = start; index < end; ++index) {
    const Entry& entry = list[static_cast<std::size_t>(index)];
    page.rows.push_back(BatchRow{entry, cardPaths.contains(entry.path)});
  }
  // Counted over the whole list, not just this page's rows.
  page.eligible =
      static_cast<std::int64_t>(std::count_if(list.begin(), list.end(), [&](const Entry& entry) {
        return !cardPaths.contains(entry.path);
      }));
  return page;
}

Task<PageValue> Controller::commandPrepareBatch(const std::string&, const json::Value& body) {
  std::optional<DraftView> view = co_await prepareBatch(body);
  co_return view ? encode(*view) : PageValue::null();
}

Task<PageValue> Controller::commandBatchPage(const std::string&, const json::Value& body) {
  co_return encode(batchPage(body));
}

}  // namespace brisek
