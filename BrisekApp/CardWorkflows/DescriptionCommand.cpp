// Showing a card's full description in the description panel ("readDescription").

#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"

namespace brisek {

std::string Controller::descriptionText(const Media& card, std::string visible, Date now) {
  if (!card.description.empty()) return card.description;
  if (card.external) {
    // Provider content that has expired is not shown: the page's own text stands in for it.
    // Content that is still valid counts even with an empty description.
    auto stored = card.external->forStorage(now);
    if (stored.content) return std::move(stored.content->description);
  }
  return visible;
}

void Controller::readDescription(const json::Value& body) {
  const Media& card = item(PageArguments::id(body));
  std::string visible = PageArguments::text("visible", body).value_or("");
  std::string text = descriptionText(card, std::move(visible), services.machine->now());
  // An empty text opens nothing, and leaves an open panel as it is.
  if (text.empty()) return;
  if (descriptionPanel) {
    descriptionPanel->close();
    descriptionPanel.reset();
  }
  descriptionPanel = services.shell->makeDescriptionPanel(DescriptionContent{
      card.title, std::move(text), card.descriptionFormat, currentTheme(*services.defaults)});
  descriptionPanel->show();
}

Task<PageValue> Controller::commandReadDescription(const std::string&, const json::Value& body) {
  readDescription(body);
  co_return PageValue::boolean(true);
}

}  // namespace brisek
