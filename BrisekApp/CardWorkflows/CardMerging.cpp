// Merging one card into another: the controller loads the stored snapshots that the union needs
// for watched files, makes sure neither card's sources changed while it waited, and lets the
// store unite the cards.

#include <coroutine>

#include "BrisekApp/CardWorkflows/CardWorkSupport.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Cancellation.h"

namespace brisek {

Task<void> Controller::mergeMedia(json::Value body) {
  if (!store) throw BrisekError::invalidLibrary();
  Uuid startGeneration = generation;
  Uuid id = PageArguments::id(body);
  std::vector<MediaSource> kept = item(id).sources();
  std::optional<Uuid> other = Uuid::parse(PageArguments::field("other", body));
  if (!other || *other == id) throw BrisekError::missingItem();
  std::vector<MediaSource> merged = item(*other).sources();

  card_work::LibraryWrite write(*this);
  // Only sources with watched files need their snapshots: the union turns their marks into
  // lessons. A snapshot that cannot be had leaves its source out, as if it had none.
  Media::SourceSnapshots snapshots;
  std::vector<MediaSource> watched;
  for (const std::vector<MediaSource>* list : {&kept, &merged}) {
    for (const MediaSource& source : *list) {
      if (source.watchedPaths && !source.watchedPaths->empty()) watched.push_back(source);
    }
  }
  for (const MediaSource& source : watched) {
    SharedSnapshot saved;
    try {
      saved = co_await savedSnapshot(source);
    } catch (...) {
      saved = nullptr;
    }
    if (saved) snapshots[source.id] = std::move(saved);
  }
  // What changed during the loads (or a write waited for) is reported as a change, not as a
  // cancellation: the page reloads and the user merges again.
  if (generation != startGeneration) throw BrisekError::catalogChanged();
  std::optional<LibraryTurn> turn;
  try {
    turn.emplace(co_await libraryTurn());
  } catch (const CancellationError&) {
    throw BrisekError::catalogChanged();
  }
  if (generation != startGeneration) throw BrisekError::catalogChanged();
  if (item(id).sources() != kept) throw BrisekError::catalogChanged();
  if (item(*other).sources() != merged) throw BrisekError::catalogChanged();

  bool takePoster = PageArguments::boolean("poster", body).value_or(false);
  bool takeRating = PageArguments::boolean("rating", body).value_or(false);
  bool takeDescription = PageArguments::boolean("description", body).value_or(false);
  auto merge = [id, other = *other, snapshots = std::move(snapshots), takePoster, takeRating,
                takeDescription](LibraryStore& target) {
    target.mergeMedia(id, other, snapshots, takePoster, takeRating, takeDescription);
  };
  co_await writeLibrary(*turn, std::move(merge));
  fileResults.reset();
  sendChange();
}

Task<PageValue> Controller::commandMergeMedia(const std::string&, const json::Value& body) {
  co_await mergeMedia(body);
  co_return PageValue::boolean(true);
}

}  // namespace brisek
