// "readDescription" through brisek-headless, as the page sends it.

#include <gtest/gtest.h>

#include "BrisekCore/Library/LibraryStore.h"
#include "BrisekCore/Volumes/MountedVolume.h"
#include "TempDir.h"
#include "Tools/HeadlessTranscript.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;

// Drives one run through a fixed script and then checks the order of its output lines. Two cards
// cover both sources of text: one has a stored formatted description, the other has none and
// depends on the "visible" text sent with the request.
TEST(HeadlessDescriptionTranscript,
     PanelsOpenReplaceEachOtherFollowTheThemeAndCloseWithTheLibrary) {
  test::TempDir temp;
  fs::create_directories(temp.path() / "films");
  auto library = temp.path() / "Медиатека.brisek";
  Media formatted(Uuid(), "Сталкер", "Сталкер", "", Topic(), "Зона\n• Комната", std::nullopt,
                  MediaStats(), EntryKind::folder);
  // Two blocks matching the two lines of the plain description; the panel line below reports them
  // as "blocks":2.
  formatted.descriptionFormat =
      std::vector<DescriptionBlock>{{DescriptionBlock::Kind::heading, 0, 0, {{"Зона", 0}}},
                                    {DescriptionBlock::Kind::bullet, 0, 0, {{"Комната", 1}}}};
  Media plain(Uuid(), "Солярис", "Солярис", "", Topic(), "", std::nullopt, MediaStats(),
              EntryKind::folder);
  {
    auto store = LibraryStore::create(library);
    MountedVolume films("aaaa-0001", "Фильмы", true, std::nullopt, temp.path() / "films", "x");
    // Both cards were built with a placeholder disk id, so the registered disk's id must be set
    // before they are saved.
    store->update([&](Library& document) {
      Uuid disk = document.registerVolume(films).id;
      formatted.diskID = plain.diskID = disk;
      document.save(formatted);
      document.save(plain);
    });
  }
  std::string stalker = R"({"command":"readDescription","id":")" + formatted.id.text() + "\"";
  std::string solaris = R"({"command":"readDescription","id":")" + plain.id.text() + "\"";
  // Replies are looked up by the number of the input line, and "--settle" and the panel answer
  // count too. Settling first keeps the start-up hooks out of the range checked at the end.
  auto run = test::runHeadless(
      {"--library", library.native(), "--volume", "aaaa-0001=" + (temp.path() / "films").native()},
      {
          "--settle",                                                   // 1
          stalker + R"(,"visible":"не нужен"})",                        // 2
          solaris + R"(,"visible":"Текст страницы"})",                  // 3
          solaris + "}",                                                // 4
          R"({"command":"setTheme","theme":"dark"})",                   // 5
          R"({"command":"readDescription","id":"нет"})",                // 6
          "{\"panel\":\"" + (temp.path() / "Другая").native() + "\"}",  // 7
          R"({"command":"createLibrary"})",                             // 8
      },
      temp.path());
  ASSERT_EQ(run.status, 0);

  // Index of the first output line equal to the whole JSON value, or -1 when there is none.
  auto at = [&](const json::Value& wanted) {
    for (std::size_t i = 0; i < run.lines.size(); ++i) {
      if (run.lines[i] == wanted) return static_cast<int>(i);
    }
    return -1;
  };
  int shown =
      at(json::parse(R"({"descriptionPanel":"Сталкер","body":"Зона\n• Комната","blocks":2})"));
  int closed = at(json::parse(R"({"descriptionPanelClosed":"Сталкер"})"));
  // The card has no description, so the body is the page's "visible" text, with 0 blocks.
  int second =
      at(json::parse(R"({"descriptionPanel":"Солярис","body":"Текст страницы","blocks":0})"));
  // A missing line gives -1, which would pass the next comparison and then serve as the loop's
  // start index.
  ASSERT_GE(shown, 0);
  EXPECT_LT(shown, run.position(2));
  EXPECT_EQ(run.reply(2)["value"], true);
  // The first panel closes before the second one is shown.
  EXPECT_LT(shown, closed);
  EXPECT_LT(closed, second);
  EXPECT_LT(second, run.position(3));
  // Nothing to show: no panel, and the open one stays, to be repainted for the theme.
  EXPECT_EQ(run.reply(4)["value"], true);
  // Exactly one line stands between the two replies, so the index below is the repaint.
  ASSERT_EQ(run.position(5), run.position(4) + 2);
  EXPECT_EQ(run.lines[run.position(4) + 1],
            json::parse(R"({"descriptionPanelTheme":"dark","title":"Солярис"})"));
  EXPECT_EQ(run.reply(5)["value"], "dark");
  EXPECT_EQ(run.reply(6)["error"], "Элемент больше не доступен.");
  // Another library closes the panel.
  EXPECT_EQ(run.reply(8)["value"], true);
  EXPECT_GE(at(json::parse(R"({"descriptionPanelClosed":"Солярис"})")), 0);
  // Showing descriptions told the page nothing.
  for (int i = shown; i < run.position(6); ++i) {
    // The range ends before "createLibrary", since opening a library does fire the change hook.
    EXPECT_FALSE(run.lines[i].contains("hook")) << run.lines[i].dump();
  }
}

}  // namespace
}  // namespace brisek
