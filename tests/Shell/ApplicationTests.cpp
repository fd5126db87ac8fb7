// The whole application: launch, the main window, the missing page, second launches and
// libraries handed over on the command line, panels as sheets.

#include "BrisekApp/Shell/ApplicationMenu.h"
#include "BrisekApp/Shell/BrisekWindow.h"
#include "BrisekApp/Shell/GtkPanels.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Library/LibraryStore.h"
#include "BrisekApp/Updates/UpdateController.h"
#include "Shell/ShellFixture.h"

namespace brisek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(ApplicationTest, WithoutThePageAnAlertSaysSoAndTheProgramEnds) {
  makeApplication(false);
  int status = runApplication(
      [&] {
        std::vector<GtkWindow*> alerts = shownWindows(GTK_TYPE_MESSAGE_DIALOG);
        ASSERT_EQ(alerts.size(), 1u);
        // g_object_get hands over a copy of the string, which has to be freed with g_free.
        char* text = nullptr;
        g_object_get(alerts[0], "text", &text, nullptr);
        EXPECT_STREQ(text, Application::missingResourcesText);
        g_free(text);
        // The menu's page hook does nothing without a page.
        g_action_group_activate_action(G_ACTION_GROUP(application->gtkApplication()),
                                       "metadata-settings", nullptr);
        // Closing the alert ends the program; nothing else does.
        gtk_dialog_response(GTK_DIALOG(alerts[0]), 0);
      },
      {}, false);
  // The run ends with status 0 even though the application never got as far as a window or a page.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(application->window(), nullptr);
  EXPECT_EQ(application->webView(), nullptr);
  EXPECT_FALSE(application->launched());
}

TEST_F(ApplicationTest, MainWindowShowsThePageAtItsSizeAndTellsItTheWindowMode) {
  runApplication([&] {
    ASSERT_NE(application->window(), nullptr);
    GtkWindow* window = application->window()->gtkWindow();
    EXPECT_STREQ(gtk_window_get_title(window), "Бризек");
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
    EXPECT_EQ(application->entryPoint(), testEntryFile());
    // Scripts can be run in the page only once it has loaded, so this comes before the first run
    // call.
    waitForLoad(application->webView()->view());
    // The hook reaches the page asynchronously, so its record is polled for and not read once.
    EXPECT_TRUE(pumpUntil([&] { return run("return hooks.includes('mode:false')") == true; }));
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, 1340);
    EXPECT_EQ(height, 850);
    // The page cannot be made smaller than the minimum.
    gtk_window_resize(window, 300, 200);
    // Waits a fixed time because there is no event to wait for: the test has to see that the size
    // did not fall below the minimum after the request was handled.
    pumpFor(300ms);
    // Measures the page's widget and not the window, so that window decorations cannot make up for
    // a page that is too small.
    GtkWidget* page = application->webView()->widget();
    EXPECT_GE(gtk_widget_get_allocated_width(page), 740);
    EXPECT_GE(gtk_widget_get_allocated_height(page), 530);
    EXPECT_TRUE(application->launched());
  });
}

TEST_F(ApplicationTest, MainWindowRemembersItsFrame) {
  // Stored before the application starts, since the frame is restored at launch. The order is x,
  // y, width, height: position 120, 90 and size 900 by 700.
  defaults->setString(BrisekWindow::frameKey, "120 90 900 700");
  runApplication([&] {
    GtkWindow* window = application->window()->gtkWindow();
    // The window manager may apply the size some time after the window appears, hence the polling.
    // The position is read only once the size has settled.
    EXPECT_TRUE(pumpUntil([&] {
      int width = 0, height = 0;
      gtk_window_get_size(window, &width, &height);
      return width == 900 && height == 700;
    }));
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    EXPECT_EQ(x, 120);
    EXPECT_EQ(y, 90);
    gtk_window_resize(window, 1000, 750);
    gtk_window_move(window, 200, 100);
    // The resize and the move must both end up in one stored string. On failure the last stored
    // value is printed, or "none" if there is no value.
    EXPECT_TRUE(pumpUntil(
        [&] { return defaults->string(BrisekWindow::frameKey) == "200 100 1000 750"; }, 5s))
        << defaults->string(BrisekWindow::frameKey).value_or("none");
  });
}

TEST_F(ApplicationTest, ClosingHidesTheWindowAndASecondLaunchShowsTheSamePageAgain) {
  runApplication([&] {
    WebKitWebView* view = application->webView()->view();
    waitForLoad(view);
    // Kept to be compared after the second launch; a different value would mean the page was
    // loaded anew.
    json::Value marker = run("return marker");
    // Clears what was recorded during launch, so that later checks see only the hooks called after
    // this point.
    run("hooks.length = 0; return true;");
    GtkWindow* window = application->window()->gtkWindow();
    gtk_window_close(window);
    EXPECT_TRUE(pumpUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }));

    // The second launch itself ends with 0, while the window it brings back belongs to the first
    // one.
    EXPECT_EQ(launchProgram({}), 0);
    EXPECT_TRUE(pumpUntil([&] { return gtk_widget_get_visible(GTK_WIDGET(window)); }));
    // The same pointers show that closing only hid the window and did not destroy it or its web
    // view.
    EXPECT_EQ(application->window()->gtkWindow(), window);
    EXPECT_EQ(application->webView()->view(), view);
    // The same page, not loaded again, told the window's mode once more (and again when the
    // window becomes the active one).
    EXPECT_EQ(run("return marker"), marker);
    EXPECT_TRUE(pumpUntil([&] { return run("return hooks.length").get<int>() >= 1; }));
    // every() is also true for an empty array, so this check means something only after the wait
    // for at least one hook above.
    EXPECT_EQ(run("return hooks.every((hook) => hook === 'mode:false')"), true)
        << run("return hooks").dump();
  });
}

TEST_F(ApplicationTest, LibraryFolderOnTheCommandLineIsOpened) {
  fs::path folder = temp.path() / "Films.brisek";
  // The library has to exist on disk before launch, because its folder is handed over as a
  // command-line argument.
  LibraryStore::create(folder);
  runApplication(
      [&] {
        Controller& controller = application->controller();
        EXPECT_TRUE(pumpUntil([&] { return controller.store != nullptr; }));
        // A timed-out wait is only recorded as a failure and the test goes on, so this guards the
        // dereference below.
        ASSERT_NE(controller.store, nullptr);
        EXPECT_EQ(controller.store->folder(), folder);
        EXPECT_NE(application->window(), nullptr);
      },
      {folder.native()});
}

TEST_F(ApplicationTest, SecondLaunchOpensTheFirstLibraryAndABrokenOneBecomesANotice) {
  fs::path films = temp.path() / "Films.brisek";
  fs::path books = temp.path() / "Books.brisek";
  LibraryStore::create(films);
  LibraryStore::create(books);
  // An empty folder with the right extension but no library inside.
  fs::create_directories(temp.path() / "Broken.brisek");
  runApplication([&] {
    Controller& controller = application->controller();
    waitForLoad(application->webView()->view());
    run("hooks.length = 0; return true;");

    // Two libraries are handed over and only the first in argument order becomes the open one.
    EXPECT_EQ(launchProgram({films.native(), books.native()}), 0);
    EXPECT_TRUE(pumpUntil([&] { return controller.store != nullptr; }));
    ASSERT_NE(controller.store, nullptr);
    EXPECT_EQ(controller.store->folder(), films);

    EXPECT_EQ(launchProgram({(temp.path() / "Broken.brisek").native()}), 0);
    EXPECT_TRUE(pumpUntil([&] { return controller.notice.has_value(); }));
    EXPECT_EQ(controller.notice, BrisekError::invalidLibrary().errorDescription());
    // A library that fails to open leaves the one already open in place.
    EXPECT_EQ(controller.store->folder(), films);
    EXPECT_TRUE(pumpUntil([&] { return run("return hooks.includes('notice')") == true; }));
    // Read without waiting. The hooks pile up since they were cleared above, so the change from
    // opening the first library must be there by the time the notice is.
    EXPECT_TRUE(run("return hooks.includes('change')").get<bool>());
  });
}

TEST_F(ApplicationTest, RepliesComeBackWhenTheirWorkEndsAndAPanelIsASheet) {
  runApplication([&] {
    waitForLoad(application->webView()->view());
    // The first request waits for its panel; the second is answered meanwhile.
    run("window.replies = [];"
        "send({command: 'createLibrary'}).then((reply) => replies.push(['create', reply]));"
        "send({command: 'state'}).then((reply) => replies.push(['state', reply.value.theme]));"
        "return true;");
    // Exactly one reply while the panel is open. It is the one sent second, so an open panel does
    // not block other requests.
    EXPECT_TRUE(pumpUntil([&] { return run("return replies.length").get<int>() == 1; }));
    EXPECT_EQ(run("return replies"), json::parse(R"([["state","light"]])"));

    std::vector<GtkWindow*> dialogs = shownWindows(GTK_TYPE_FILE_CHOOSER_DIALOG);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(gtk_window_get_transient_for(dialogs[0]), application->window()->gtkWindow());
    EXPECT_STREQ(gtk_window_get_title(dialogs[0]), "Создать библиотеку");
    EXPECT_EQ(application->controller().updateBlockers().size(), 1u) << "the sheet holds updates";
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialogs[0]);
    // A folder inside the test's temporary directory, so the new library is created there and not
    // wherever the chooser would start.
    gtk_file_chooser_set_current_folder(chooser, temp.path().c_str());
    gtk_file_chooser_set_current_name(chooser, "Фильмы");
    // The chooser loads its folder asynchronously; accepting before it has settled could return
    // another location.
    pumpFor(200ms);
    gtk_dialog_response(GTK_DIALOG(dialogs[0]), GTK_RESPONSE_ACCEPT);
    EXPECT_TRUE(pumpUntil([&] { return run("return replies.length").get<int>() == 2; }));
    EXPECT_EQ(run("return replies[1]"), json::parse(R"(["create",{"value":true}])"));
    ASSERT_NE(application->controller().store, nullptr);
    // The name was given without an extension: "Фильмы" becomes "Фильмы.brisek".
    EXPECT_EQ(application->controller().store->folder(), temp.path() / "Фильмы.brisek");
    // Ending the panel also lifts the hold on updates; otherwise an update could never be
    // installed after a library was created.
    EXPECT_TRUE(application->controller().updateBlockers().empty());
  });
}

TEST_F(ApplicationTest, PanelsAreSheetsOnTheMainWindowOneAtATime) {
  fs::path chosen = temp.path() / "Chosen";
  fs::create_directories(chosen);
  runApplication([&] {
    PanelRunner& panels = *application->controller().services.panels;
    BrisekWindow& window = *application->window();
    PanelRequest request;
    request.title = "Открыть библиотеку";
    request.prompt = "Открыть";
    request.chooseFiles = true;
    request.chooseFolders = true;
    // The outer optional tells whether the callback has run, the inner one what it was given. A
    // cancelled panel thus gives an outer value that holds nullopt, which differs from no answer
    // yet.
    std::optional<std::optional<fs::path>> first, second;
    panels.run(request, [&](std::optional<fs::path> location) { first = location; });
    // True as soon as run returns, with no pumping: this is what lets the next request see that
    // the window is taken.
    EXPECT_TRUE(window.hasAttachedSheet());
    panels.run(request, [&](std::optional<fs::path> location) { second = location; });
    EXPECT_TRUE(pumpUntil([&] { return second.has_value(); }));
    // A request made while a sheet is open is answered with no location, the same as a cancelled
    // one, and the first panel stays open.
    EXPECT_EQ(*second, std::nullopt);

    std::vector<GtkWindow*> dialogs = shownWindows(GTK_TYPE_FILE_CHOOSER_DIALOG);
    // Still one dialog, so the refused request showed none of its own.
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(gtk_window_get_transient_for(dialogs[0]), window.gtkWindow());
    EXPECT_TRUE(gtk_window_get_modal(dialogs[0]));
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialogs[0]), chosen.c_str());
    pumpFor(200ms);
    // A panel that takes both files and folders is confirmed with response 1 here, not with
    // GTK_RESPONSE_ACCEPT as in the create panel.
    gtk_dialog_response(GTK_DIALOG(dialogs[0]), 1);
    EXPECT_TRUE(pumpUntil([&] { return first.has_value(); }));
    EXPECT_EQ(*first, chosen);
    // The sheet is already detached once the answer has arrived, so the next request below gets a
    // panel of its own.
    EXPECT_FALSE(window.hasAttachedSheet());

    // Cancelled.
    std::optional<std::optional<fs::path>> third;
    panels.run(request, [&](std::optional<fs::path> location) { third = location; });
    dialogs = shownWindows(GTK_TYPE_FILE_CHOOSER_DIALOG);
    ASSERT_EQ(dialogs.size(), 1u);
    gtk_dialog_response(GTK_DIALOG(dialogs[0]), GTK_RESPONSE_CANCEL);
    EXPECT_TRUE(pumpUntil([&] { return third.has_value(); }));
    EXPECT_EQ(*third, std::nullopt);
  });
}

TEST_F(ApplicationTest, UpdateItemsFollowTheUpdateController) {
  runApplication([&] {
    GtkApplication* app = application->gtkApplication();
    GActionGroup* actions = G_ACTION_GROUP(app);
    // Collects the texts of the open alerts and destroys them, so each call reports only those
    // shown since the previous call.
    auto alertTexts = [] {
      std::vector<std::string> texts;
      for (GtkWindow* alert : shownWindows(GTK_TYPE_MESSAGE_DIALOG)) {
        char* text = nullptr;
        g_object_get(alert, "text", &text, nullptr);
        texts.emplace_back(text);
        g_free(text);
        gtk_widget_destroy(GTK_WIDGET(alert));
      }
      return texts;
    };
    // The test program is no self-contained install: the updater could not start, which the
    // check item keeps for the user and the automatic-checks item shows as disabled.
    ASSERT_TRUE(application->updater()->startFailed());
    EXPECT_TRUE(g_action_group_get_action_enabled(actions, "check-for-updates"));
    EXPECT_FALSE(g_action_group_get_action_enabled(actions, "automatic-update-checks"));
    // The returned state is a reference owned by the caller, hence the unref after reading it.
    GVariant* tick = g_action_group_get_action_state(actions, "automatic-update-checks");
    EXPECT_FALSE(g_variant_get_boolean(tick));
    g_variant_unref(tick);
    // The failed start is kept quiet at launch. It is told only when the user asks, as the end of
    // this test shows.
    EXPECT_TRUE(alertTexts().empty());

    // An installation held back by library work retitles the check item until it runs.
    application->controller().libraryWritesInProgress = 1;
    bool installed = false;
    // With one library write in progress the callback is held, not run, and an alert says so at
    // once.
    application->updater()->installWhenReady([&] { installed = true; });
    EXPECT_EQ(ApplicationMenu::title(app, "check-for-updates"),
              "Установить загруженное обновление…");
    EXPECT_EQ(alertTexts(), std::vector<std::string>{"«Бризек» пока не готов к перезапуску"});
    application->controller().libraryWritesInProgress = 0;
    // Lowering the counter does not run the held installation by itself; the user's activation of
    // the item does. It runs within this call, as the flag is checked without pumping.
    g_action_group_activate_action(actions, "check-for-updates", nullptr);
    EXPECT_TRUE(installed);
    EXPECT_EQ(ApplicationMenu::title(app, "check-for-updates"), "Проверить обновления…");

    // With nothing waiting the item shows why updates are unavailable.
    g_action_group_activate_action(actions, "check-for-updates", nullptr);
    // The same item now has its third outcome: the waiting installation was used up, so the failed
    // start is reported.
    EXPECT_EQ(alertTexts(), std::vector<std::string>{"Обновления недоступны"});
  });
}

}  // namespace
}  // namespace brisek::test
