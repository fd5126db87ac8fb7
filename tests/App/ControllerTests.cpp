#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "App/ControllerFixture.h"
#include "BrisekCore/Support/FileIO.h"

namespace brisek {
namespace {

using test::ControllerTest;
using test::keys;

const std::string missingItemText = "Элемент больше не доступен.";

TEST(ControllerCacheBudget, FollowsPhysicalMemory) {
  struct Case {
    std::uint64_t memory;
    std::int64_t budget;
  };
  const Case cases[] = {
      {4'294'967'296ull, 640'000'000},   {5'119'999'999ull, 640'000'000},
      {5'120'000'000ull, 640'000'000},   {8'589'934'592ull, 1'073'741'824},
      {9'600'000'000ull, 1'200'000'000}, {68'719'476'736ull, 1'200'000'000},
      {0, 640'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Controller::snapshotCacheBudget(c.memory), c.budget) << c.memory;
  }
}

TEST_F(ControllerTest, CreationSizesTheCacheFromTheMachine) {
  machine->memory = 8'589'934'592ull;
  Controller sized(*runtime, Services{panels, shell, workspace, defaults, machine, volumes});
  EXPECT_EQ(sized.snapshotCache.budget(), 1'073'741'824);
  EXPECT_EQ(sized.snapshotCache.maximum(), 4);
  EXPECT_NE(sized.generation, controller->generation);
  EXPECT_FALSE(sized.store);
  EXPECT_EQ(defaults->writes(), 0) << "creation touches no default";
}

TEST_F(ControllerTest, UpdateBlockersNameEditingFirstAndLibraryWorkSecond) {
  const std::string editing(Controller::editingBlocker);
  const std::string work(Controller::libraryWorkBlocker);
  struct Case {
    const char* name;
    bool editor, sheet, job;
    int writes;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"nothing", false, false, false, 0, {}},
      {"open editor", true, false, false, 0, {editing}},
      {"sheet on the window", false, true, false, 0, {editing}},
      {"one long write", false, false, false, 1, {work}},
      {"a running scan", false, false, true, 0, {work}},
      {"editor and scan", true, false, true, 0, {editing, work}},
      {"sheet and writes", false, true, false, 2, {editing, work}},
  };
  for (const auto& c : cases) {
    controller->hasOpenEditor = c.editor;
    window->sheet = c.sheet;
    controller->libraryWritesInProgress = c.writes;
    controller->jobs.clear();
    if (c.job) {
      controller->jobs[Uuid::random()] =
          ScanJob{Uuid::random(), MountedVolume(), Task<void>(),
                  std::make_shared<ScanProgressBuffer>()};
    }
    EXPECT_EQ(controller->updateBlockers(), c.expected) << c.name;
  }
  // A sheet of a window that is gone blocks nothing.
  controller->jobs.clear();
  controller->hasOpenEditor = false;
  controller->libraryWritesInProgress = 0;
  window->sheet = true;
  window.reset();
  EXPECT_TRUE(controller->updateBlockers().empty());
}

TEST_F(ControllerTest, TwoNoticesBeforeAFetchLeaveOnlyTheSecond) {
  controller->showNotice("первое");
  controller->showNotice("второе");
  std::vector<std::string> hooks(2, std::string(Controller::noticeHook));
  EXPECT_EQ(page->scripts, hooks);
  EXPECT_EQ(value(R"({"command":"notice"})"), "второе");
  EXPECT_TRUE(value(R"({"command":"notice"})").is_null());

  // Without a web view the text still waits for the page.
  page.reset();
  controller->showNotice("позже");
  EXPECT_EQ(value(R"({"command":"notice"})"), "позже");
}

TEST_F(ControllerTest, ProviderDataIsPurgedAtMostOnceAMinute) {
  const Date start = machine->clock;
  std::shared_ptr<LibraryStore> store = LibraryStore::create(temp.path() / "Purge.brisek");
  auto volume = mountFolder("0001-0001", "disk");
  store->update([&](Library& library) {
    Disk disk = library.registerVolume(volume);
    for (double expiry : {10.0, 70.0}) {
      Media card(disk.id, "film" + std::to_string(int(expiry)), "Фильм", "", Topic(), "",
                 std::nullopt, MediaStats(), EntryKind::folder);
      card.external = ProviderMetadata{MetadataProvider::poiskKino, "1",
                                       "https://www.poiskkino.dev/film/1",
                                       ProviderContent{"Фильм"}, start.adding(expiry)};
      library.save(card);
    }
  });
  int writes = 0;
  store->setDocumentWriter([&](const std::filesystem::path& file, std::string_view bytes) {
    ++writes;
    files::writeAtomically(file, bytes);
  });
  auto contentKept = [&] {
    std::vector<bool> kept;
    for (const auto& card : store->library().media) kept.push_back(card.external->content.has_value());
    return kept;
  };

  controller->setLibrary(store);  // purges at once: nothing has expired yet
  settle();
  EXPECT_EQ(writes, 0);
  struct Tick {
    double at;
    int writes;
    std::vector<bool> kept;
  };
  const Tick ticks[] = {
      {30, 0, {true, true}},     // the first card expired, but the purge is not due
      {59.9, 0, {true, true}},   // still not due
      {60, 1, {false, true}},    // due: the expired content goes
      {75, 1, {false, true}},    // the second expired, not due
      {119.99, 1, {false, true}},
      {120, 2, {false, false}},
  };
  for (const auto& tick : ticks) {
    machine->clock = start.adding(tick.at);
    controller->purgeProviderCacheIfDue();
    settle();
    EXPECT_EQ(writes, tick.writes) << tick.at;
    EXPECT_EQ(contentKept(), tick.kept) << tick.at;
  }
}

TEST_F(ControllerTest, UnknownCommandNamesAreAnsweredAsMissingItems) {
  for (const char* body :
       {R"({"command":"State"})", R"({"command":" state"})", R"({"command":"state "})",
        R"({"command":""})", R"({"command":"nothing"})", R"({"command":"Volumes"})"}) {
    EXPECT_EQ(error(body), missingItemText) << body;
  }
  EXPECT_TRUE(value(R"({"command":"state"})").is_object());
}

// ---- View state and scan statuses --------------------------------------------------------------

TEST_F(ControllerTest, StateWithoutALibraryListsEveryMountedVolume) {
  mountFolder("aaaa-0001", "one");
  mountFolder("bbbb-0002", "two", false);
  controller->volumes = volumes->mounted();
  json::Value state = value(R"({"command":"state"})");
  EXPECT_EQ(keys(state), (std::vector<std::string>{"generation", "theme", "media", "topics",
                                                   "disks", "choices"}));
  EXPECT_EQ(state["generation"], controller->generation.text());
  EXPECT_EQ(state["theme"], "light");
  EXPECT_TRUE(state["media"].empty() && state["media"].is_array());
  EXPECT_TRUE(state["topics"].empty() && state["topics"].is_array());
  EXPECT_TRUE(state["disks"].empty() && state["disks"].is_array());
  ASSERT_EQ(state["choices"].size(), 2u);
  for (const auto& choice : state["choices"]) {
    EXPECT_EQ(keys(choice), (std::vector<std::string>{"identity", "name", "internalDisk", "root",
                                                      "ambiguous"}));
    EXPECT_EQ(choice["ambiguous"], false);
  }
  EXPECT_EQ(state["choices"][1]["identity"], "bbbb-0002");
  EXPECT_EQ(state["choices"][1]["name"], "two");
  EXPECT_EQ(state["choices"][1]["internalDisk"], false);
  EXPECT_EQ(state["choices"][1]["root"], std::filesystem::canonical(temp.path() / "two").native());
}

TEST_F(ControllerTest, StateOfALibraryWithCardsTopicsAndTwoDisks) {
  auto store = openNewLibrary("Медиатека");
  auto online = mountFolder("aaaa-0001", "online");
  auto clone1 = mountFolder("cccc-0003", "clone1");
  auto clone2 = mountFolder("cccc-0003", "clone2");
  auto loose = mountFolder("dddd-0004", "loose");
  MountedVolume offline("bbbb-0002", "Архив", false, 2'000'000'000, temp.path(), "gone");
  Disk first, second, cloned;
  store->update([&](Library& library) {
    first = library.registerVolume(online);
    second = library.registerVolume(offline);
    cloned = library.registerVolume(clone1);
    Media card(first.id, "Фильмы/Сталкер", "Сталкер", "Тарковский", Topic("Кино", "Драма"),
               "Описание", 9, MediaStats(), EntryKind::folder);
    library.save(card);
    library.save(Media(second.id, "", "Архив", "", Topic("Музыка", ""), "", std::nullopt,
                       MediaStats(), EntryKind::folder));
  });
  controller->volumes = volumes->mounted();
  controller->completedScans[first.id] = SnapshotChanges(SnapshotChanges::Mode::incremental, 1, 2, 3);
  Uuid revision = Uuid::random();
  controller->snapshotRevision[first.id] = revision;
  controller->errors[second.id] = "Том отключился во время чтения.";
  controller->initialChecks.insert(second.id);
  controller->jobs[first.id] = ScanJob{Uuid::random(), online, Task<void>(),
                                       std::make_shared<ScanProgressBuffer>()};
  controller->libraryError = "текст";

  json::Value state = value(R"({"command":"state"})");
  EXPECT_EQ(keys(state), (std::vector<std::string>{"generation", "theme", "library", "media",
                                                   "topics", "disks", "choices",
                                                   "libraryError"}));
  EXPECT_EQ(state["library"], "Медиатека");
  EXPECT_EQ(state["libraryError"], "текст");

  // Cards in their library-file form, dates as milliseconds since 1970, UUIDs in upper case.
  ASSERT_EQ(state["media"].size(), 2u);
  const Media& card = store->library().media[0];
  EXPECT_EQ(state["media"][0]["id"], card.id.text());
  EXPECT_EQ(state["media"][0]["diskID"], first.id.text());
  EXPECT_EQ(state["media"][0]["title"], "Сталкер");
  EXPECT_DOUBLE_EQ(state["media"][0]["createdAt"].get<double>(), card.createdAt->unixMilliseconds());
  EXPECT_EQ(state["media"][0]["rating"], 9);
  EXPECT_EQ(state["topics"], json::parse(R"([{"rubric":"Кино","category":"Драма"},
                                             {"rubric":"Музыка","category":""}])"));

  ASSERT_EQ(state["disks"].size(), 3u);
  const json::Value& a = state["disks"][0];
  EXPECT_EQ(keys(a), (std::vector<std::string>{"disk", "online", "scanning", "checking", "changes",
                                               "revision"}));
  EXPECT_EQ(keys(a["disk"]), (std::vector<std::string>{"id", "volumeID", "name", "internalDisk"}));
  EXPECT_EQ(a["online"], true);
  EXPECT_EQ(a["scanning"], true);
  EXPECT_EQ(a["checking"], false);
  EXPECT_EQ(a["changes"], json::parse(R"({"mode":"incremental","added":1,"modified":2,"removed":3})"));
  EXPECT_EQ(a["revision"], revision.text());
  const json::Value& b = state["disks"][1];
  EXPECT_EQ(keys(b), (std::vector<std::string>{"disk", "online", "scanning", "checking", "error"}));
  EXPECT_EQ(b["disk"]["capacity"], 2'000'000'000);
  EXPECT_EQ(b["online"], false);
  EXPECT_EQ(b["checking"], true);
  EXPECT_EQ(b["error"], "Том отключился во время чтения.");
  // Two mounted volumes carry the third disk's identity: it is not online.
  EXPECT_EQ(state["disks"][2]["online"], false);

  ASSERT_EQ(state["choices"].size(), 4u);
  EXPECT_EQ(state["choices"][0]["registered"], first.id.text());
  EXPECT_EQ(state["choices"][0]["ambiguous"], false);
  for (int i : {1, 2}) {
    EXPECT_EQ(state["choices"][i]["registered"], cloned.id.text());
    EXPECT_EQ(state["choices"][i]["ambiguous"], true);
  }
  EXPECT_FALSE(state["choices"][3].contains("registered"));

  // Reading consumes nothing: a second answer is the same.
  EXPECT_EQ(value(R"({"command":"state"})"), state);
}

TEST_F(ControllerTest, ScanProgressReportsRunningScansInDiskOrderAndTheDraftCapture) {
  EXPECT_EQ(value(R"({"command":"scanProgress"})"), json::parse(R"({"disks":[]})"));

  auto store = openNewLibrary();
  auto one = mountFolder("aaaa-0001", "one");
  auto two = mountFolder("bbbb-0002", "two");
  Disk first, second;
  store->update([&](Library& library) {
    first = library.registerVolume(one);
    second = library.registerVolume(two);
  });
  auto firstBuffer = std::make_shared<ScanProgressBuffer>();
  auto secondBuffer = std::make_shared<ScanProgressBuffer>();
  secondBuffer->update([](ScanProgress& progress) {
    progress.phase = ScanProgress::Phase::measuring;
    progress.path = "Фильмы";
    progress.files = 12;
    progress.remaining = 3.5;
  });
  controller->jobs[second.id] = ScanJob{Uuid::random(), two, Task<void>(), secondBuffer};
  controller->jobs[first.id] = ScanJob{Uuid::random(), one, Task<void>(), firstBuffer};
  Uuid draft = Uuid::random();
  controller->draftProgress =
      Controller::DraftProgress{draft, "Флешка", std::make_shared<ScanProgressBuffer>()};

  json::Value statuses = value(R"({"command":"scanProgress"})");
  EXPECT_EQ(keys(statuses), (std::vector<std::string>{"disks", "draft"}));
  ASSERT_EQ(statuses["disks"].size(), 2u);
  EXPECT_EQ(statuses["disks"][0]["id"], first.id.text());
  EXPECT_EQ(statuses["disks"][0]["disk"], "one");
  EXPECT_EQ(keys(statuses["disks"][0]), (std::vector<std::string>{"id", "disk", "elapsed", "update"}));
  EXPECT_EQ(statuses["disks"][0]["update"],
            json::parse(R"({"phase":"preparing","path":"","files":0,"folders":0,"bytes":0,
                            "skipped":0,"media":0,"reused":0,"measured":0})"));
  EXPECT_EQ(statuses["disks"][1]["update"]["phase"], "measuring");
  EXPECT_EQ(statuses["disks"][1]["update"]["remaining"], 3.5);
  EXPECT_EQ(statuses["draft"]["id"], draft.text());
  EXPECT_EQ(statuses["draft"]["disk"], "Флешка");

  double elapsed = statuses["disks"][0]["elapsed"].get<double>();
  EXPECT_GE(elapsed, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  json::Value later = value(R"({"command":"scanProgress"})");
  EXPECT_GE(later["disks"][0]["elapsed"].get<double>(), elapsed + 0.015);
}

// ---- Theme, window, notice and link commands ---------------------------------------------------

TEST_F(ControllerTest, SetThemeStoresAppliesAndRepaintsTheOpenPanel) {
  std::vector<AppTheme> repaints;
  controller->descriptionPanel = std::make_unique<test::FakeDescriptionPanel>(repaints);
  EXPECT_EQ(value(R"({"command":"setTheme","theme":"dark"})"), "dark");
  EXPECT_EQ(defaults->string("BrisekAppearance"), "dark");
  EXPECT_EQ(shell->themes, std::vector<AppTheme>{AppTheme::dark});
  EXPECT_EQ(repaints, std::vector<AppTheme>{AppTheme::dark});
  EXPECT_TRUE(page->scripts.empty()) << "the page applies the theme itself";
  EXPECT_EQ(value(R"({"command":"state"})")["theme"], "dark");

  for (const char* body : {R"({"command":"setTheme","theme":"DARK"})",
                           R"({"command":"setTheme","theme":1})", R"({"command":"setTheme"})",
                           R"({"command":"setTheme","theme":"light "})"}) {
    EXPECT_EQ(error(body), missingItemText) << body;
  }
  EXPECT_EQ(defaults->string("BrisekAppearance"), "dark");
  EXPECT_EQ(shell->themes.size(), 1u);
  EXPECT_EQ(value(R"({"command":"setTheme","theme":"light"})"), "light");
  EXPECT_EQ(value(R"({"command":"state"})")["theme"], "light");
}

TEST_F(ControllerTest, ChromeGeometryReachesTheWindowOnlyWhenComplete) {
  struct Case {
    const char* body;
    bool editor;
    bool reaches;
  };
  const Case cases[] = {
      {R"({"hasOpenEditor":true})", true, false},
      {R"({"x":0,"y":0,"width":0,"height":0,"header":0})", false, true},
      {R"({"x":-0.0,"y":0,"width":800,"height":52,"header":52,"hasOpenEditor":true})", true, true},
      {R"({"x":0,"y":0,"width":-1,"height":52,"header":52})", false, false},
      {R"({"x":0,"y":0,"width":800,"height":52,"header":"52"})", false, false},
      {R"({"x":0,"y":0,"width":800,"height":52})", false, false},
      {R"({"x":0,"y":0,"width":800,"height":52,"header":52,"hasOpenEditor":"yes"})", false, true},
  };
  for (const auto& c : cases) {
    controller->hasOpenEditor = !c.editor;
    window->chrome.clear();
    std::string body = std::string(R"({"command":"chromeGeometry",)") + (c.body + 1);
    EXPECT_EQ(value(body), true) << c.body;
    EXPECT_EQ(controller->hasOpenEditor, c.editor) << c.body;
    EXPECT_EQ(window->chrome.size(), c.reaches ? 1u : 0u) << c.body;
  }
  window->chrome.clear();
  value(R"({"command":"chromeGeometry","x":1,"y":2,"width":3,"height":4,"header":5})");
  ASSERT_EQ(window->chrome.size(), 1u);
  EXPECT_EQ(window->chrome[0].first, (ChromeRect{1, 2, 3, 4}));
  EXPECT_EQ(window->chrome[0].second, 5);
  // Without a window the geometry goes nowhere, and the answer is still true.
  window.reset();
  EXPECT_EQ(value(R"({"command":"chromeGeometry","x":1,"y":2,"width":3,"height":4,"header":5})"),
            true);
}

TEST_F(ControllerTest, MetadataLinkOpensOnlyAllowListedPagesAsWritten) {
  const std::string refused = "Путь выходит за пределы выбранного тома.";
  const char* allowed[] = {
      "https://www.poiskkino.dev/film/301/",
      "https://api.poiskkino.dev/documentation",
      "https://www.themoviedb.org/movie/1",
      "https://books.google.com/books?id=x",
      "https://openlibrary.org/works/OL1W",
      "https://www.litres.ru/book/avtor/kniga-123456/",
  };
  for (const char* url : allowed) {
    json::Value body{{"command", "metadataLink"}, {"url", url}};
    EXPECT_EQ(value(json::dump(body)), true) << url;
  }
  EXPECT_EQ(workspace->urls.size(), std::size(allowed));

  const char* refusedLinks[] = {
      "http://www.poiskkino.dev/film/1",
      "HTTPS://www.poiskkino.dev/film/1",
      "Https://www.poiskkino.dev/film/1",
      "https://www.poiskkino.dev:443/film/1",
      "https://www.poiskkino.dev:/film/1",
      "https://user@www.poiskkino.dev/film/1",
      "https://user:secret@www.poiskkino.dev/film/1",
      "https://WWW.POISKKINO.DEV/film/1",
      "https://%77ww.poiskkino.dev/film/1",
      "https://www.poiskkino.dev./film/1",
      "https://www.poiskkino.dev.evil.example/film/1",
      "https://evil.example/www.poiskkino.dev",
      "https://www.litres.ru/author/avtor/",
      "https://www.litres.ru:8443/book/avtor/kniga-123456/",
      "https:www.poiskkino.dev/film/1",
      "www.poiskkino.dev/film/1",
      "https://",
      "",
  };
  for (const char* url : refusedLinks) {
    json::Value body{{"command", "metadataLink"}, {"url", url}};
    EXPECT_EQ(error(json::dump(body)), refused) << url;
  }
  EXPECT_EQ(error(R"({"command":"metadataLink","url":7})"), refused);
  EXPECT_EQ(error(R"({"command":"metadataLink"})"), refused);
  EXPECT_EQ(workspace->urls.size(), std::size(allowed)) << "nothing refused was opened";

  // A link that passes but that the system does not open is answered false.
  workspace->opens = false;
  EXPECT_EQ(value(R"({"command":"metadataLink","url":"https://openlibrary.org/"})"), false);
}

// ---- Topics --------------------------------------------------------------------------------

TEST_F(ControllerTest, SaveTopicAddsEachCanonicalTopicOnceWritingEveryTime) {
  EXPECT_EQ(error(R"({"command":"saveTopic","rubric":"Кино"})"),
            "Не удалось открыть библиотеку «Бризека».");
  // A blank rubric fails first, with or without a library.
  EXPECT_EQ(error(R"({"command":"saveTopic","rubric":" \n","category":"Драма"})"),
            "Укажите название.");

  auto store = openNewLibrary();
  int writes = 0;
  store->setDocumentWriter([&](const std::filesystem::path& file, std::string_view bytes) {
    ++writes;
    files::writeAtomically(file, bytes);
  });
  EXPECT_EQ(error(R"({"command":"saveTopic","rubric":"  ","category":"Драма"})"),
            "Укажите название.");
  EXPECT_EQ(writes, 0);

  EXPECT_EQ(value(R"({"command":"saveTopic","rubric":" Кино \n"})"), true);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(page->scripts, std::vector<std::string>{std::string(Controller::changeHook)});
  // The same topic again: still one entry, written again, the page told again.
  EXPECT_EQ(value(R"({"command":"saveTopic","rubric":"Кино","category":7})"), true);
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(page->scripts.size(), 2u);
  // "Й" precomposed and as "И" with a combining breve are one topic.
  EXPECT_EQ(value("{\"command\":\"saveTopic\",\"rubric\":\"\xD0\x99oga\"}"), true);
  EXPECT_EQ(value("{\"command\":\"saveTopic\",\"rubric\":\"\xD0\x98\xCC\x86oga\"}"), true);
  // Another category, or another letter case, is another topic.
  EXPECT_EQ(value(R"({"command":"saveTopic","rubric":"Кино","category":"Драма"})"), true);
  EXPECT_EQ(value(R"({"command":"saveTopic","rubric":"кино"})"), true);

  const auto& topics = store->library().topics;
  ASSERT_EQ(topics.size(), 4u);
  EXPECT_EQ(topics[0], Topic("Кино", ""));
  EXPECT_EQ(topics[1].rubric, "\xD0\x99oga");
  EXPECT_EQ(topics[2], Topic("Кино", "Драма"));
  EXPECT_EQ(topics[3], Topic("кино", ""));
  EXPECT_EQ(LibraryStore::open(store->folder())->library().topics.size(), 4u) << "on disk too";
}

TEST_F(ControllerTest, SaveTopicThatFailsToWriteChangesNothingAndFiresNoHook) {
  auto store = openNewLibrary();
  store->setDocumentWriter([](const std::filesystem::path&, std::string_view) {
    throw std::system_error(ENOSPC, std::generic_category());
  });
  std::string text = error(R"({"command":"saveTopic","rubric":"Кино"})");
  EXPECT_EQ(text, std::system_error(ENOSPC, std::generic_category()).code().message());
  EXPECT_TRUE(store->library().topics.empty());
  EXPECT_TRUE(page->scripts.empty());
}

}  // namespace
}  // namespace brisek
