// "readDescription": which text the description panel shows, and how panels replace each other.

#include "App/ControllerFixture.h"

namespace brisek::test {
namespace {

// The command answers with this one text both for an id that cannot be read and for a readable id
// that no card has.
constexpr const char* missingItemText = "Элемент больше не доступен.";

class DescriptionCommandTest : public ControllerTest {
 protected:
  /// Adds `card` to the open library (opening one the first time) and answers the request body
  /// naming it, with `arguments` added.
  std::string withCard(Media card, const std::string& arguments = "") {
    // The library and its volume are made once per test. Later calls reuse the store and `disk`,
    // so cards added one after another sit on the same volume.
    if (!controller->store) {
      auto store = openNewLibrary();
      auto volume = mountFolder("0001-0001", "disk");
      disk = store->update([&](Library& library) { return library.registerVolume(volume).id; });
    }
    // `card()` has already run when the first call gets here, so the card was built while `disk`
    // was still unset. Without this line it would be saved under an id that no registered volume
    // has.
    card.diskID = disk;
    controller->store->update([&](Library& library) { library.save(card); });
    // `arguments` is pasted directly after the id, so it must be empty or begin with a comma:
    // `,"visible":42` gives `{"command":"readDescription","id":"…","visible":42}`.
    return R"({"command":"readDescription","id":")" + card.id.text() + "\"" + arguments + "}";
  }
  Media card(std::string description, std::string title = "Солярис") {
    // The counter gives each card of a test its own value here ("film1", "film2"), so cards on the
    // same disk stay distinct even when their titles are equal.
    return Media(disk, "film" + std::to_string(++cards), std::move(title), "", Topic(),
                 std::move(description), std::nullopt, MediaStats(), EntryKind::folder);
  }
  /// Provider metadata whose content, with `description`, expires `seconds` from the clock.
  ProviderMetadata provider(std::string description, double seconds) {
    ProviderContent content{"Солярис"};
    content.description = std::move(description);
    // The expiry is counted from the test's clock, which stands still unless a test moves it. With
    // `seconds` 0 the content therefore expires at exactly the moment the command runs.
    return ProviderMetadata{MetadataProvider::poiskKino, "1", "https://www.poiskkino.dev/film/1",
                            content, machine->clock.adding(seconds)};
  }

  Uuid disk;
  int cards = 0;
};

TEST_F(DescriptionCommandTest, TextIsTheCardsOwnThenValidProviderContentThenThePagesText) {
  struct Case {
    const char* name;
    std::string own;
    std::optional<double> providerExpiry;  // seconds from now; absent: no provider metadata
    std::string providerText;
    // It is raw JSON, so a string carries its own quotes, and a number or null can be sent as
    // well.
    std::string visibleArgument;  // the "visible" member as written in the request
    std::optional<std::string> shown;
  };
  // The rows go down the order of preference. Valid provider content ends the search even when its
  // description is empty, while expired content is passed over for the page's text. An expiry of 0
  // seconds already counts as expired, so content is valid only strictly before that moment.
  const Case cases[] = {
      {"own description first", "Своё описание", 60, "Описание каталога", R"("Страница")",
       "Своё описание"},
      {"valid provider content", "", 60, "Описание каталога", R"("Страница")", "Описание каталога"},
      {"valid provider content with an empty description opens nothing", "", 60, "",
       R"("Страница")", std::nullopt},
      {"expired provider content gives the page's text", "", -1, "Описание каталога",
       R"("Страница")", "Страница"},
      {"content expiring right now has expired", "", 0, "Описание каталога", R"("Страница")",
       "Страница"},
      {"no provider metadata", "", std::nullopt, "", R"("  Страница  ")", "  Страница  "},
      {"visible of another type counts as empty", "", std::nullopt, "", "42", std::nullopt},
      {"nothing at all", "", std::nullopt, "", "null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one fixture, so panels noted by earlier rows must go before the count below
    // can speak for this row alone.
    shell->descriptions.clear();
    Media made = card(c.own);
    if (c.providerExpiry) made.external = provider(c.providerText, *c.providerExpiry);
    std::string body = withCard(made, std::string(R"(,"visible":)") + c.visibleArgument);
    // The answer is true even when no panel opens, so only the shell's notes tell the two outcomes
    // apart.
    EXPECT_EQ(value(body), true);
    if (c.shown) {
      ASSERT_EQ(shell->descriptions.size(), 1u);
      EXPECT_EQ(shell->descriptions[0].body, *c.shown);
      EXPECT_EQ(shell->descriptions[0].title, "Солярис");
    } else {
      EXPECT_TRUE(shell->descriptions.empty());
    }
    EXPECT_TRUE(page->scripts.empty()) << "no change hook";
  }
}

// The body and its formatting are chosen separately: here the text comes from the provider, while
// the format is still the card's own.
TEST_F(DescriptionCommandTest, CardsFormattingIsPassedWhateverTheTextCameFrom) {
  DescriptionBlock heading{DescriptionBlock::Kind::heading, 0, 0, {{"Сюжет", 0}}};
  Media made = card("");
  made.descriptionFormat = std::vector<DescriptionBlock>{heading};
  made.external = provider("Описание каталога", 60);
  EXPECT_EQ(value(withCard(made)), true);
  ASSERT_EQ(shell->descriptions.size(), 1u);
  EXPECT_EQ(shell->descriptions[0].body, "Описание каталога");
  EXPECT_EQ(shell->descriptions[0].format, made.descriptionFormat);
}

TEST_F(DescriptionCommandTest, NewPanelReplacesTheOpenOneAndAnEmptyTextLeavesItOpen) {
  EXPECT_EQ(value(withCard(card("Первое"))), true);
  EXPECT_EQ(shell->panelEvents, (std::vector<std::string>{"show Солярис"}));

  Media second = card("Второе", "Сталкер");
  Media empty = card("", "Пусто");
  // Both cards are saved before the next command, and the returned bodies are dropped. The copies
  // saved keep the ids of `second` and `empty`, so the requests below can name them.
  withCard(second);
  withCard(empty);
  EXPECT_EQ(value(R"({"command":"readDescription","id":")" + second.id.text() + "\"}"), true);
  // The old panel is closed before the new one is shown.
  EXPECT_EQ(shell->panelEvents,
            (std::vector<std::string>{"show Солярис", "close Солярис", "show Сталкер"}));

  EXPECT_EQ(value(R"({"command":"readDescription","id":")" + empty.id.text() + "\"}"), true);
  // Still three events: a card without text answers true but neither closes the open panel nor
  // shows another.
  EXPECT_EQ(shell->panelEvents.size(), 3u);
  ASSERT_TRUE(controller->descriptionPanel);
  // A theme change reaches the panel that the controller holds. The title in the last event proves
  // that this is still the second card's panel.
  EXPECT_EQ(value(R"({"command":"setTheme","theme":"dark"})"), "dark");
  EXPECT_EQ(shell->panelEvents.back(), "theme Сталкер");
}

TEST_F(DescriptionCommandTest, BadIdentifiersAndAMissingLibraryFail) {
  // Without an open library the command fails with the library's error, before it matters whether
  // the card exists.
  EXPECT_EQ(error(R"({"command":"readDescription","id":")" + Uuid::random().text() + "\"}"),
            "Не удалось открыть библиотеку «Бризека».");
  openNewLibrary();
  // The id is missing, a number, not a UUID, and a UUID that no card has. The last two also send
  // the page's text, which shows that it is no substitute for a card that cannot be found.
  const std::string bodies[] = {
      R"({"command":"readDescription"})", R"({"command":"readDescription","id":42})",
      R"({"command":"readDescription","id":"не UUID","visible":"Текст"})",
      R"({"command":"readDescription","id":")" + Uuid::random().text() + R"(","visible":"Текст"})"};
  for (const std::string& body : bodies) {
    EXPECT_EQ(error(body), missingItemText) << body;
  }
  EXPECT_TRUE(shell->descriptions.empty());
  EXPECT_TRUE(page->scripts.empty());
}

}  // namespace
}  // namespace brisek::test
