// Creating and opening libraries through the page commands with scripted panels, and what making
// another library current cancels and checks.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "App/ControllerFixture.h"
#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekCore/Support/FileIO.h"
#include "Volumes/SnapshotTestTree.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;
using test::ControllerTest;
using test::saveSnapshot;

// Drives one Controller per test and compares what it holds afterwards: store, generation,
// defaults, the scripts run on the page and the state kept per disk. Most tests queue a panel
// answer first, then send a JSON command and read its value or error; the rest call the controller
// directly. A successful change replaces the store and generation, remembers the folder and runs
// the change hook, while a refused one must leave the four as they were. Work started by a library
// ends later than the call that cancels it, so such tests keep the task and pump the runtime until
// it is done.
const std::string invalidLibraryText = "Не удалось открыть библиотеку «Бризека».";
const std::string existingText = "По этому имени уже существует файл или папка.";
// Copied into a std::string so that it compares with the vectors of strings that page->scripts
// holds.
const std::string changeHook(Controller::changeHook);

TEST_F(ControllerTest, CreateLibraryMakesTheChosenFolderWithOneExtension) {
  struct Case {
    const char* chosen;
    const char* made;
    const char* name;
  };
  // The extension is recognised in any letter case and kept as typed. Another extension belongs to
  // the name: "Архив.json" becomes the folder "Архив.json.brisek" and the library is called
  // "Архив.json".
  const Case cases[] = {
      {"Моя медиатека", "Моя медиатека.brisek", "Моя медиатека"},
      {"Фильмы.BRISEK", "Фильмы.BRISEK", "Фильмы"},
      {"Книги.Brisek", "Книги.Brisek", "Книги"},
      {"Архив.json", "Архив.json.brisek", "Архив.json"},
  };
  for (const auto& c : cases) {
    // Emptied for each case, because the check at the end of the loop expects exactly one hook
    // from this creation.
    page->scripts.clear();
    Uuid before = controller->generation;
    panels->answer(temp.path() / c.chosen);
    EXPECT_EQ(value(R"({"command":"createLibrary"})"), true) << c.chosen;
    ASSERT_TRUE(fs::is_regular_file(temp.path() / c.made / "library.json")) << c.made;
    EXPECT_EQ(controller->store->library().name, c.name);
    EXPECT_NE(controller->generation, before);
    // The remembered path is that of the folder made, not the one chosen: "Моя медиатека" is
    // stored with ".brisek" added.
    EXPECT_EQ(defaults->string(Controller::previousLibraryKey), (temp.path() / c.made).native());
    // The new library told the page before the reply went out.
    EXPECT_EQ(page->scripts, std::vector<std::string>{changeHook}) << c.chosen;
  }
  ASSERT_EQ(panels->shown().size(), std::size(cases));
  // The proposed name carries no extension; the command adds it once the user has chosen.
  const PanelRequest& panel = panels->shown().front();
  EXPECT_EQ(panel.kind, PanelRequest::Kind::save);
  EXPECT_EQ(panel.title, "Создать библиотеку");
  EXPECT_EQ(panel.prompt, "Создать");
  EXPECT_EQ(panel.proposedName, "Моя медиатека");
  EXPECT_TRUE(panel.createFolders);
  EXPECT_EQ(panel.contentTypes, std::vector<std::string>{"app.brisek.library"});
}

TEST_F(ControllerTest, NoPanelNoLibraryChangeWhenCancelledRefusedOrTaken) {
  auto store = openNewLibrary("Открытая");
  // The baselines are read after the library is open, because opening it writes its path to the
  // defaults and makes a generation of its own.
  Uuid generation = controller->generation;
  int writes = defaults->writes();
  // The stores are compared as pointers, so even the same folder opened anew would fail here.
  auto unchanged = [&](const char* what) {
    EXPECT_EQ(controller->store, store) << what;
    EXPECT_EQ(controller->generation, generation) << what;
    EXPECT_EQ(defaults->writes(), writes) << what;
    EXPECT_TRUE(page->scripts.empty()) << what;
  };

  // The user cancels either panel.
  for (const char* command : {"createLibrary", "openLibrary"}) {
    // An empty answer stands for a cancelled panel. The command must then reply false, which is a
    // value and not an error.
    panels->answer(std::nullopt);
    EXPECT_EQ(value(std::string(R"({"command":")") + command + "\"}"), false) << command;
    unchanged(command);
  }
  EXPECT_EQ(panels->shown().size(), 2u);
  EXPECT_EQ(panels->shown()[1].kind, PanelRequest::Kind::open);

  // A sheet shown already, and a main window that is gone: false at once, no panel.
  panels->answer(temp.path() / "Новая");
  // The sheet case has to come before window.reset(), since the pointer cannot be used after it.
  window->sheet = true;
  EXPECT_EQ(value(R"({"command":"createLibrary"})"), false);
  window->sheet = false;
  window.reset();
  EXPECT_EQ(value(R"({"command":"openLibrary"})"), false);
  EXPECT_EQ(panels->shown().size(), 2u);
  // The answer queued for "Новая" is still waiting, which shows that neither command took one. A
  // panel that had opened would have used it up and left 0.
  EXPECT_EQ(panels->waitingAnswers(), 1u);
  EXPECT_FALSE(fs::exists(temp.path() / "Новая.brisek"));
  unchanged("no panel");
}

TEST_F(ControllerTest, AFailedCreateOrOpenLeavesTheOpenLibraryAndItsWork) {
  auto store = openNewLibrary("Открытая");
  Uuid generation = controller->generation;
  Uuid disk = Uuid::random();
  // A marker under a random disk id. Making another library current empties the errors, so finding
  // this entry at the end proves that no failed attempt got that far.
  controller->errors[disk] = "текст";

  // An existing name is refused and left untouched, with or without the extension typed.
  fs::create_directories(temp.path() / "Занято.brisek");
  // The file inside lets the test tell a folder left alone from one that was replaced by an empty
  // one.
  std::ofstream(temp.path() / "Занято.brisek" / "keep") << "x";
  std::ofstream(temp.path() / "Файл.brisek") << "file";
  // "Занято" and "Занято.brisek" lead to the same taken folder. "Файл" collides only after the
  // extension is added, and with a plain file, so the check must cover both kinds of entry.
  for (const char* chosen : {"Занято", "Занято.brisek", "Файл"}) {
    panels->answer(temp.path() / chosen);
    EXPECT_EQ(error(R"({"command":"createLibrary"})"), existingText) << chosen;
  }
  EXPECT_TRUE(fs::exists(temp.path() / "Занято.brisek" / "keep"));
  // Four bytes are the text "file" written above, so the file was neither truncated nor replaced.
  EXPECT_EQ(fs::file_size(temp.path() / "Файл.brisek"), 4u);

  // A folder without "library.json", a damaged one, one of another version, and a stray file.
  fs::create_directories(temp.path() / "Пусто");
  fs::create_directories(temp.path() / "Битая.brisek");
  std::ofstream(temp.path() / "Битая.brisek" / "library.json") << "{\"version\":1,";
  fs::create_directories(temp.path() / "Будущая.brisek");
  // This document is complete JSON, unlike the cut-off one above, so it has to be refused for its
  // content and not by the parser.
  std::ofstream(temp.path() / "Будущая.brisek" / "library.json")
      << R"({"version":2,"name":"x","disks":[],"topics":[],"media":[]})";
  // The open panel also accepts "public.json", so a JSON file with another name can be picked and
  // must be refused by the command itself.
  std::ofstream(temp.path() / "notes.json") << "{}";
  for (const char* picked :
       {"Пусто", "Битая.brisek", "Битая.brisek/library.json", "Будущая.brisek", "notes.json"}) {
    panels->answer(temp.path() / picked);
    EXPECT_EQ(error(R"({"command":"openLibrary"})"), invalidLibraryText) << picked;
  }
  EXPECT_EQ(controller->store, store);
  EXPECT_EQ(controller->generation, generation);
  EXPECT_EQ(controller->errors.at(disk), "текст") << "the old library's work is untouched";
  EXPECT_EQ(defaults->string(Controller::previousLibraryKey),
            (temp.path() / "Открытая.brisek").native());
  EXPECT_TRUE(page->scripts.empty());
}

TEST_F(ControllerTest, OpeningThePickedLibraryJsonOpensItsFolder) {
  {
    auto made = LibraryStore::create(temp.path() / "Архив.brisek");
    made->update([](Library& library) { library.topics.push_back(Topic("Кино", "")); });
  }
  panels->answer(temp.path() / "Архив.brisek" / "library.json");
  EXPECT_EQ(value(R"({"command":"openLibrary"})"), true);
  // Picking the file selects its parent folder, and the folder is also what the defaults remember,
  // so the next start does not depend on which of the two was picked.
  EXPECT_EQ(controller->store->folder(), temp.path() / "Архив.brisek");
  EXPECT_EQ(defaults->string(Controller::previousLibraryKey),
            (temp.path() / "Архив.brisek").native());
  json::Value state = value(R"({"command":"state"})");
  EXPECT_EQ(state["library"], "Архив");
  EXPECT_EQ(state["generation"], controller->generation.text());
  EXPECT_FALSE(state.contains("libraryError"));
  const PanelRequest& panel = panels->shown().back();
  EXPECT_EQ(panel.title, "Открыть библиотеку");
  EXPECT_EQ(panel.prompt, "Открыть");
  EXPECT_TRUE(panel.chooseFiles && panel.chooseFolders);
  EXPECT_EQ(panel.contentTypes, (std::vector<std::string>{"app.brisek.library", "public.json"}));

  // The same folder opened again is a new library generation.
  Uuid first = controller->generation;
  panels->answer(temp.path() / "Архив.brisek");
  EXPECT_EQ(value(R"({"command":"openLibrary"})"), true);
  EXPECT_NE(controller->generation, first);
}

TEST_F(ControllerTest, TheMenuPanelReportsAFailureAsANotice) {
  panels->answer(temp.path());
  // The argument chooses the panel: false opens a library, true creates one. There is no command
  // reply to carry a failure here, so the text goes to controller->notice and the page is told by
  // the notice hook.
  controller->showLibraryPanel(false);
  ASSERT_TRUE(runtime->runUntil([&] { return controller->notice.has_value(); }));
  EXPECT_EQ(controller->notice, invalidLibraryText);
  EXPECT_EQ(page->scripts, std::vector<std::string>{std::string(Controller::noticeHook)});

  panels->answer(temp.path() / "Из меню");
  controller->showLibraryPanel(true);
  // The failed attempt left the store null, so a store that appears now comes from this call. The
  // assertion also guards the dereference below.
  ASSERT_TRUE(runtime->runUntil([&] { return controller->store != nullptr; }));
  EXPECT_EQ(controller->store->library().name, "Из меню");
}

TEST_F(ControllerTest, OpeningALibraryCancelsThePreviousLibrarysWork) {
  auto store = openNewLibrary("Старая");
  auto volume = mountFolder("aaaa-0001", "disk");
  Disk disk = store->update([&](Library& library) { return library.registerVolume(volume); });
  controller->volumes = volumes->mounted();

  // A long background job of the old library, standing in for a scan: it runs until its task is
  // cancelled.
  std::atomic<bool> observed = false;
  // The job ends only through its stop token. It sets the flag before throwing, so the flag proves
  // that the cancellation reached the worker and not just the task.
  auto job = [&observed](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    observed = true;
    throw CancellationError();
  };
  // The local handle is kept because the entry in controller->jobs is erased by the library
  // change, and the task is still examined after that.
  Task<void> task =
      spawn([job]() -> Task<void> { co_await runInBackground(WorkPriority::utility, job); });
  controller->jobs[disk.id] =
      ScanJob{Uuid::random(), volume, task, std::make_shared<ScanProgressBuffer>()};
  controller->watchers[disk.id] = VolumeEvents::start(volume);
  controller->completedScans[disk.id] = SnapshotChanges(SnapshotChanges::Mode::full, 1, 0, 0);
  controller->errors[disk.id] = "Создание слепка отменено.";
  controller->snapshotRevision[disk.id] = Uuid::random();
  controller->checkedInitially.insert(disk.id);
  controller->snapshotCache.insert(std::make_shared<const Snapshot>(test::exampleTree()),
                                   controller->snapshotKey(disk.id));
  controller->draftProgress =
      Controller::DraftProgress{Uuid::random(), "Флешка", std::make_shared<ScanProgressBuffer>()};
  controller->relinkRequest = Uuid::random();
  std::vector<AppTheme> repaints;
  controller->descriptionPanel = std::make_unique<test::FakeDescriptionPanel>(repaints);
  controller->libraryError = "прежний текст";
  runtime->drain();  // the job is running

  panels->answer(temp.path() / "Новая");
  EXPECT_EQ(value(R"({"command":"createLibrary"})"), true);
  EXPECT_TRUE(controller->jobs.empty());
  EXPECT_TRUE(controller->watchers.empty());
  EXPECT_TRUE(controller->completedScans.empty());
  EXPECT_TRUE(controller->errors.empty());
  EXPECT_TRUE(controller->snapshotRevision.empty());
  EXPECT_TRUE(controller->checkedInitially.empty());
  EXPECT_EQ(controller->snapshotCache.residentCount(), 0u);
  EXPECT_FALSE(controller->draftProgress);
  EXPECT_FALSE(controller->relinkRequest);
  EXPECT_FALSE(controller->descriptionPanel);
  EXPECT_FALSE(controller->libraryError);
  EXPECT_TRUE(task.isCancelled());
  // Cancelling only asks the job to stop, so isCancelled() holds before the worker has finished.
  // The wait is also needed because the job refers to the local flag, which must outlive it.
  ASSERT_TRUE(runtime->runUntil([&] { return observed.load() && task.isDone(); }));

  json::Value state = value(R"({"command":"state"})");
  EXPECT_EQ(state["library"], "Новая");
  EXPECT_TRUE(state["disks"].empty());
  EXPECT_FALSE(state.contains("libraryError"));
  // The volumes stay known across libraries.
  EXPECT_EQ(state["choices"].size(), 1u);
}

TEST_F(ControllerTest, TheSourceCheckReconcilesCardsWithSavedSnapshotsOnce) {
  // Three disks: one whose saved snapshot no longer holds a card's folder, one whose snapshot
  // matches its card, one without a snapshot.
  Uuid changedDisk, sameDisk, bareDisk;
  fs::path folder = temp.path() / "Карты.brisek";
  {
    auto made = LibraryStore::create(folder);
    made->update([&](Library& library) {
      for (const char* identity : {"aaaa-0001", "bbbb-0002", "cccc-0003"}) {
        MountedVolume volume(identity, identity, true, std::nullopt, temp.path(), "x");
        library.registerVolume(volume);
      }
      // The ids are taken by position, so this relies on the disks being stored in the order of
      // the loop: "aaaa-0001" first, "cccc-0003" last.
      changedDisk = library.disks[0].id;
      sameDisk = library.disks[1].id;
      bareDisk = library.disks[2].id;
      library.save(Media(changedDisk, "Пропало", "Пропало", "", Topic(), "", std::nullopt,
                         MediaStats(), EntryKind::folder));
      library.save(Media(changedDisk, "A", "Есть", "", Topic(), "", std::nullopt, MediaStats(),
                         EntryKind::folder));
      // Without a snapshot there is nothing to compare this card with, so it must not be marked as
      // missing.
      library.save(Media(bareDisk, "A", "Без слепка", "", Topic(), "", std::nullopt, MediaStats(),
                         EntryKind::folder));
    });
    // Taken after the cards were made: a source it lacks counts as gone.
    Snapshot taken = test::exampleTree();
    taken.date = Date::now().adding(1);
    saveSnapshot(*made, changedDisk, taken);
    saveSnapshot(*made, sameDisk, taken);
  }
  std::shared_ptr<LibraryStore> store = LibraryStore::open(folder);
  int writes = 0;
  // The counter is installed after the setup has been saved, so it sees only what the check
  // writes. The bytes must still reach the file.
  store->setDocumentWriter([&](const fs::path& file, std::string_view bytes) {
    ++writes;
    files::writeAtomically(file, bytes);
  });
  controller->setLibrary(store);
  ASSERT_TRUE(runtime->runUntil([&] { return controller->sourceCheck.isDone(); }));
  EXPECT_EQ(writes, 1);
  // The first hook announces the library, the second the card that the check marked. When nothing
  // is marked, as in the second run below, only the first remains.
  EXPECT_EQ(page->scripts, (std::vector<std::string>{changeHook, changeHook}));
  const Media* gone = nullptr;
  // An unset sourceMissing counts as false, so the cards that were not marked pass whether the
  // field is absent or false.
  for (const auto& card : store->library().media) {
    if (card.title == "Пропало")
      gone = &card;
    else
      EXPECT_FALSE(card.sourceMissing.value_or(false)) << card.title;
  }
  ASSERT_NE(gone, nullptr);
  EXPECT_TRUE(gone->sourceMissing.value_or(false));
  // The check loaded through the cache: the changed disk's snapshot is resident.
  EXPECT_TRUE(controller->snapshotCache.isResident(controller->snapshotKey(changedDisk)));

  // Opened again, the cards match their snapshots: nothing is written and the page is told once.
  page->scripts.clear();
  // It is the same store object, so its counting writer is still in place and the total must stay
  // at 1.
  controller->setLibrary(store);
  ASSERT_TRUE(runtime->runUntil([&] { return controller->sourceCheck.isDone(); }));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(page->scripts, std::vector<std::string>{changeHook});
}

TEST_F(ControllerTest, ASourceCheckOfAnEarlierLibraryChangesNothing) {
  Uuid disk;
  fs::path folder = temp.path() / "Первая.brisek";
  {
    auto made = LibraryStore::create(folder);
    made->update([&](Library& library) {
      MountedVolume volume("aaaa-0001", "диск", true, std::nullopt, temp.path(), "x");
      disk = library.registerVolume(volume).id;
      library.save(Media(disk, "Пропало", "Пропало", "", Topic(), "", std::nullopt, MediaStats(),
                         EntryKind::folder));
    });
    Snapshot taken = test::exampleTree();
    // The later date matters here too: had the check run to its end, it would have marked the
    // card, so an unmarked card shows that it was stopped.
    taken.date = Date::now().adding(1);
    saveSnapshot(*made, disk, taken);
  }
  std::shared_ptr<LibraryStore> first = LibraryStore::open(folder);
  controller->setLibrary(first);
  // The handle is copied before the next library opens, because the controller's field may hold
  // another check afterwards. Waiting for it here would let it finish and mark the card.
  Task<void> check = controller->sourceCheck;
  // Another library opens before the check has loaded its snapshot.
  openNewLibrary("Вторая");
  EXPECT_TRUE(check.isCancelled());
  ASSERT_TRUE(runtime->runUntil([&] { return check.isDone(); }));
  settle();
  // Both the document in memory and the one read again from disk are checked, since a late result
  // could show up in either.
  EXPECT_FALSE(first->library().media[0].sourceMissing.value_or(false));
  EXPECT_FALSE(LibraryStore::open(folder)->library().media[0].sourceMissing.value_or(false));
  EXPECT_TRUE(page->scripts.empty());
}

TEST_F(ControllerTest, CancelDraftAndCancelRelinkClearWhatTheyOwn) {
  EXPECT_EQ(value(R"({"command":"cancelDraft"})"), true) << "with no draft open";
  EXPECT_EQ(value(R"({"command":"cancelRelink"})"), true) << "with no relink running";
  // Both are set together, so that clearing the relink can be seen to leave the draft's progress
  // alone before cancelDraft removes it.
  controller->draftProgress =
      Controller::DraftProgress{Uuid::random(), "Флешка", std::make_shared<ScanProgressBuffer>()};
  controller->relinkRequest = Uuid::random();
  EXPECT_EQ(value(R"({"command":"cancelRelink"})"), true);
  EXPECT_FALSE(controller->relinkRequest);
  EXPECT_TRUE(controller->draftProgress);
  EXPECT_EQ(value(R"({"command":"cancelDraft"})"), true);
  EXPECT_FALSE(controller->draftProgress);
  EXPECT_TRUE(page->scripts.empty());
}

}  // namespace
}  // namespace brisek
