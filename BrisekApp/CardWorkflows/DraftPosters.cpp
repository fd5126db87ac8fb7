// Draft posters: "pickPoster" makes a picked image the open draft's poster. ("removePoster" is
// one of the dispatcher's own small commands, beside "saveTopic".)

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Imaging/PosterImage.h"
#include "BrisekCore/Support/BrisekError.h"

namespace brisek {

PanelRequest Controller::posterPanel() {
  PanelRequest panel;
  panel.kind = PanelRequest::Kind::open;
  panel.title = "Выбрать обложку";
  panel.chooseFiles = true;
  panel.chooseFolders = false;
  panel.contentTypes = {"public.image"};
  return panel;
}

Task<bool> Controller::pickPoster(Uuid draftID) {
  openDraft(draftID);
  std::optional<std::filesystem::path> picked = co_await run(posterPanel());
  if (!picked) co_return false;
  // Decoding and scaling a camera picture takes far longer than a main-context turn.
  auto prepare = [file = std::move(*picked)] { return PosterImage::prepare(file); };
  std::string image = co_await runInBackground(WorkPriority::userInitiated, std::move(prepare));
  Draft& open = openDraft(draftID);
  open.poster = PosterEdit::replace(std::move(image));
  if (open.enrichment) open.enrichment->showCover = false;
  co_return true;
}

Task<PageValue> Controller::commandPickPoster(const std::string&, const json::Value& body) {
  co_return PageValue::boolean(co_await pickPoster(PageArguments::id(body)));
}

}  // namespace brisek
