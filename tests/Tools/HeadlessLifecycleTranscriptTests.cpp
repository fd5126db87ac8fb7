// The library lifecycle and volume watching through brisek-headless, as the program and the page
// use them: start-up, registering a disk, unmounting and mounting it again, the library panels.

#include <gtest/gtest.h>

#include "BrisekCore/Library/LibraryStore.h"
#include "TempDir.h"
#include "Tools/HeadlessTranscript.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;

const json::Value changeHook = json::parse(R"({"hook":"brisekDidChange"})");

// The change hooks written between the replies to input lines `after` and `before`.
int hooksBetween(const test::HeadlessRun& run, std::size_t after, std::size_t before) {
  int from = run.position(after);
  int to = run.position(before);
  EXPECT_GE(from, 0) << after;
  EXPECT_GT(to, from) << before;
  int hooks = 0;
  for (int i = from + 1; i < to; ++i) hooks += run.lines[i] == changeHook;
  return hooks;
}

TEST(HeadlessLifecycleTranscript, RegisterUnmountRemountAndTheLibraryPanels) {
  test::TempDir temp;
  fs::create_directories(temp.path() / "films");
  fs::create_directories(temp.path() / "books");
  auto library = temp.path() / "Медиатека.brisek";
  LibraryStore::create(library);
  std::string books = "bbbb-0002=" + (temp.path() / "books").native() + ",name=Книги,removable";

  auto run = test::runHeadless(
      {"--library", library.native(), "--volume",
       "aaaa-0001=" + (temp.path() / "films").native() + ",name=Фильмы", "--volume", books},
      {
          R"({"command":"state"})",                                       // 1
          R"({"command":"register","identity":"bbbb-0002"})",             // 2
          "--settle",                                                     // 3
          R"({"command":"state"})",                                       // 4
          "--unmount bbbb-0002",                                          // 5
          R"({"command":"state"})",                                       // 6
          "--settle",                                                     // 7
          "--mount " + books,                                             // 8
          "--settle",                                                     // 9
          R"({"command":"state"})",                                       // 10
          R"({"command":"volumes"})",                                     // 11
          R"({"command":"cancelDraft"})",                                 // 12
          R"({"command":"cancelRelink"})",                                // 13
          R"({"panel":null})",                                            // 14
          R"({"command":"openLibrary"})",                                 // 15
          "--settle",                                                     // 16
          R"({"panel":")" + (temp.path() / "Новая").native() + "\"}",     // 17
          R"({"command":"createLibrary"})",                               // 18
          "--settle",                                                     // 19
          R"({"command":"state"})",                                       // 20
          R"({"panel":")" + (library / "library.json").native() + "\"}",  // 21
          R"({"command":"openLibrary"})",                                 // 22
          "--settle",                                                     // 23
          R"({"command":"state"})",                                       // 24
      },
      temp.path());
  ASSERT_EQ(run.status, 0);

  // Start-up reopened the library and discovered both volumes before the first request.
  json::Value start = run.reply(1)["value"];
  EXPECT_EQ(start["library"], "Медиатека");
  EXPECT_TRUE(start["disks"].empty());
  ASSERT_EQ(start["choices"].size(), 2u);
  ASSERT_EQ(run.position(1), 2);
  EXPECT_EQ(run.lines[0], changeHook) << "the library reopened";
  EXPECT_EQ(run.lines[1], changeHook) << "the volumes discovered";

  // Registering told the page before its reply; the disk's first check, which found no snapshot
  // file, when its scan began, when the scan was published and when the check ended (before or
  // after the reply was written).
  json::Value id = run.reply(2)["value"];
  ASSERT_TRUE(id.is_string());
  EXPECT_EQ(run.lines[run.position(2) - 1], changeHook);
  EXPECT_EQ(hooksBetween(run, 1, 4), 4);
  json::Value registered = run.reply(4)["value"];
  ASSERT_EQ(registered["disks"].size(), 1u);
  EXPECT_EQ(registered["disks"][0]["disk"]["id"], id);
  EXPECT_EQ(registered["disks"][0]["disk"]["name"], "Книги");
  EXPECT_EQ(registered["disks"][0]["disk"]["internalDisk"], false);
  EXPECT_EQ(registered["disks"][0]["online"], true);
  EXPECT_EQ(registered["disks"][0]["checking"], false);
  EXPECT_EQ(registered["disks"][0]["changes"]["mode"], "full");
  EXPECT_EQ(registered["choices"][1]["registered"], id);

  // The unmount took the volume away at once; the discovery it asked for found nothing new.
  json::Value unmounted = run.reply(6)["value"];
  EXPECT_EQ(unmounted["disks"][0]["online"], false);
  ASSERT_EQ(unmounted["choices"].size(), 1u);
  EXPECT_EQ(unmounted["choices"][0]["identity"], "aaaa-0001");
  EXPECT_EQ(hooksBetween(run, 4, 6), 1);

  // Mounted again: discovered, checked again, online.
  EXPECT_EQ(hooksBetween(run, 6, 10), 2) << "the discovery and the new first check";
  json::Value remounted = run.reply(10)["value"];
  EXPECT_EQ(remounted["disks"][0]["online"], true);
  EXPECT_EQ(remounted["disks"][0]["checking"], false);
  EXPECT_FALSE(remounted["disks"][0].contains("error"));
  EXPECT_EQ(remounted["choices"].size(), 2u);
  EXPECT_EQ(remounted["generation"], start["generation"]);

  for (std::size_t line : {11u, 12u, 13u}) EXPECT_EQ(run.reply(line)["value"], true) << line;
  EXPECT_EQ(run.reply(15)["value"], false) << "the open panel was cancelled";
  EXPECT_EQ(run.reply(18)["value"], true);
  json::Value created = run.reply(20)["value"];
  EXPECT_EQ(created["library"], "Новая");
  EXPECT_TRUE(created["disks"].empty());
  EXPECT_NE(created["generation"], start["generation"]);
  EXPECT_TRUE(fs::exists(temp.path() / "Новая.brisek" / "library.json"));

  // The picked "library.json" opened its library again, with its disk checked anew.
  EXPECT_EQ(run.reply(22)["value"], true);
  json::Value reopened = run.reply(24)["value"];
  EXPECT_EQ(reopened["library"], "Медиатека");
  ASSERT_EQ(reopened["disks"].size(), 1u);
  EXPECT_EQ(reopened["disks"][0]["online"], true);
  EXPECT_EQ(hooksBetween(run, 20, 24), 2) << "opened, and the first check of its disk";
}

TEST(HeadlessLifecycleTranscript, ALastLibraryThatIsGoneLeavesItsTextInTheState) {
  test::TempDir temp;
  auto run = test::runHeadless(
      {"--library", (temp.path() / "Пропала.brisek").native()},
      {R"({"command":"state"})", R"({"command":"register","identity":"x"})"}, temp.path());
  ASSERT_EQ(run.status, 0);
  json::Value state = run.reply(1)["value"];
  EXPECT_FALSE(state.contains("library"));
  EXPECT_EQ(state["libraryError"],
            "Последняя библиотека недоступна. Откройте её снова или создайте новую.");
  EXPECT_EQ(run.lines[0], changeHook) << "the page hears of the failed reopening";
  EXPECT_EQ(run.reply(2)["error"], "Том отключён или был переподключён. Выберите его снова.");
}

}  // namespace
}  // namespace brisek
