// The editor's small commands that the dispatcher works itself: adding a topic, and marking the
// open draft's poster for removal.

#include <coroutine>
#include <utility>

#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Support/BrisekError.h"

namespace brisek {

Task<PageValue> Controller::commandSaveTopic(const std::string&, const json::Value& body) {
  Topic topic(PageArguments::field("rubric", body), PageArguments::field("category", body));
  if (topic.rubric.empty()) throw BrisekError::missingTitle();
  if (!store) throw BrisekError::invalidLibrary();
  // Written also when the topic is listed already, as every update is; a failed write leaves
  // the library as it was and fires no hook.
  LibraryTurn turn = co_await libraryTurn();
  auto add = [topic](LibraryStore& target) {
    target.update([&](Library& library) {
      for (const auto& listed : library.topics) {
        if (listed == topic) return;
      }
      library.topics.push_back(topic);
    });
  };
  co_await writeLibrary(turn, std::move(add));
  sendChange();
  co_return PageValue::boolean(true);
}

Task<PageValue> Controller::commandRemovePoster(const std::string&, const json::Value& body) {
  // Only the draft changes; the store applies the removal when the draft is saved.
  Draft& open = openDraft(PageArguments::id(body));
  open.poster = PosterEdit::remove();
  if (open.enrichment) open.enrichment->showCover = false;
  co_return PageValue::boolean(true);
}

}  // namespace brisek
