// The controller's core commands through brisek-headless, as the page sends them.

#include <gtest/gtest.h>

#include "BrisekCore/Library/LibraryStore.h"
#include "BrisekCore/Volumes/MountedVolume.h"
#include "TempDir.h"
#include "Tools/HeadlessTranscript.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;

TEST(HeadlessCoreTranscript, StateThemeTopicsAndHooksOverALibraryWithTwoFolderVolumes) {
  test::TempDir temp;
  fs::create_directories(temp.path() / "films");
  fs::create_directories(temp.path() / "books");
  auto library = temp.path() / "Медиатека.brisek";
  Uuid registered;
  {
    auto store = LibraryStore::create(library);
    MountedVolume films("aaaa-0001", "Фильмы", true, std::nullopt, temp.path() / "films", "x");
    store->update([&](Library& document) {
      registered = document.registerVolume(films).id;
      document.save(Media(registered, "Сталкер", "Сталкер", "Тарковский", Topic("Кино", ""), "",
                          std::nullopt, MediaStats(), EntryKind::folder));
    });
  }

  auto run = test::runHeadless(
      {"--library", library.native(), "--volume",
       "aaaa-0001=" + (temp.path() / "films").native() + ",name=Фильмы", "--volume",
       "bbbb-0002=" + (temp.path() / "books").native() + ",name=Книги,removable"},
      {
          R"({"command":"state"})",                                            // 1
          R"({"command":"setTheme","theme":"dark"})",                          // 2
          R"({"command":"saveTopic","rubric":" Книги ","category":"Проза"})",  // 3
          R"({"command":"saveTopic","rubric":"Книги","category":"Проза"})",    // 4
          R"({"command":"saveTopic","rubric":"  "})",                          // 5
          // The topics are written on a worker: "state" shows them once both writes are done.
          "--settle",                 // 6
          "--unmount aaaa-0001",      // 7
          R"({"command":"state"})",   // 8
          R"({"command":"State"})",   // 9
          R"({"command":"notice"})",  // 10
      },
      temp.path());
  ASSERT_EQ(run.status, 0);

  // Opening the library at start told the page first.
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines[0], json::parse(R"({"hook":"brisekDidChange"})"));

  json::Value state = run.reply(1)["value"];
  EXPECT_EQ(state["library"], "Медиатека");
  EXPECT_EQ(state["theme"], "light");
  ASSERT_EQ(state["media"].size(), 1u);
  EXPECT_EQ(state["media"][0]["title"], "Сталкер");
  ASSERT_EQ(state["disks"].size(), 1u);
  EXPECT_EQ(state["disks"][0]["disk"]["id"], registered.text());
  EXPECT_EQ(state["disks"][0]["online"], true);
  ASSERT_EQ(state["choices"].size(), 2u);
  EXPECT_EQ(state["choices"][0]["registered"], registered.text());
  EXPECT_EQ(state["choices"][1]["name"], "Книги");
  EXPECT_EQ(state["choices"][1]["internalDisk"], false);
  EXPECT_FALSE(state["choices"][1].contains("registered"));

  EXPECT_EQ(run.reply(2)["value"], "dark");
  // Each saved topic fires the change hook before its reply.
  for (std::size_t line : {3u, 4u}) {
    int at = run.position(line);
    ASSERT_GT(at, 0);
    EXPECT_EQ(run.reply(line)["value"], true);
    EXPECT_EQ(run.lines[at - 1], json::parse(R"({"hook":"brisekDidChange"})")) << line;
  }
  EXPECT_EQ(run.reply(5)["error"], "Укажите название.");

  json::Value after = run.reply(8)["value"];
  EXPECT_EQ(after["theme"], "dark");
  EXPECT_EQ(after["topics"], json::parse(R"([{"rubric":"Кино","category":""},
                                             {"rubric":"Книги","category":"Проза"}])"));
  EXPECT_EQ(after["disks"][0]["online"], false) << "its volume was unmounted";
  ASSERT_EQ(after["choices"].size(), 1u);
  EXPECT_EQ(after["choices"][0]["identity"], "bbbb-0002");
  EXPECT_EQ(after["generation"], state["generation"]);

  EXPECT_EQ(run.reply(9)["error"], "Элемент больше не доступен.");
  EXPECT_TRUE(run.reply(10)["value"].is_null());
  // Five hooks at start (the library reopened, the volumes discovered, the registered disk's
  // first check ended, and the scan it started began and ended), one per saved topic and one for
  // the unmount: nothing else told the page.
  int hooks = 0;
  for (const auto& line : run.lines) hooks += line.contains("hook");
  EXPECT_EQ(hooks, 8);
  EXPECT_EQ(LibraryStore::open(library)->library().topics.size(), 2u);
}

}  // namespace
}  // namespace brisek
