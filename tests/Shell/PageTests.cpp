// The page in the real web view: the bridge's replies, the initial theme, the navigation policy,
// frames and posters.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fstream>

#include "BrisekCore/Library/LibraryStore.h"
#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Support/Uuid.h"
#include "Shell/ShellFixture.h"

namespace brisek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A JPEG of that width (and half its height).
std::string jpeg(int width) {
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, width / 2);
  gdk_pixbuf_fill(image, 0x4c469dff);
  char* bytes = nullptr;
  gsize length = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(image, &bytes, &length, "jpeg", nullptr, nullptr));
  std::string out(bytes, length);
  g_free(bytes);
  g_object_unref(image);
  return out;
}

TEST_F(PageTest, RequestsAreAnsweredWithTheirValueNullOrErrorText) {
  showPage();
  EXPECT_EQ(send(R"({command: "setTheme", theme: "light"})"), json::parse(R"({"value":"light"})"));
  EXPECT_EQ(send(R"({command: "notice"})"), json::parse(R"({"value":null})"));
  EXPECT_EQ(send(R"({command: "setTheme", theme: "Dark"})"),
            json::parse(R"({"error":"Элемент больше не доступен."})"));
  // A value with nesting, as the controller wrote it.
  json::Value state = send(R"({command: "state"})");
  ASSERT_TRUE(state.contains("value")) << state.dump();
  EXPECT_EQ(state["value"]["theme"], "light");
  EXPECT_TRUE(state["value"]["disks"].is_array());

  // Messages that are no request are refused with the same text and never reach the controller.
  for (const char* body :
       {"[1]", "'state'", "7", "undefined", "{}", "{command: 7}", "{command: {name: 'state'}}"}) {
    EXPECT_EQ(send(body), json::parse(R"({"error":"Элемент больше не доступен."})")) << body;
  }
  EXPECT_EQ(defaults->string(appearanceKey), "light");
}

TEST_F(PageTest, PageHooksReachThePage) {
  showPage();
  controller->showNotice("Диск отключён.");
  controller->sendChange();
  EXPECT_TRUE(pumpUntil([&] { return run("return hooks.length").get<int>() == 2; }));
  EXPECT_EQ(run("return hooks"), json::parse(R"(["notice","change"])"));
  EXPECT_EQ(send(R"({command: "notice"})"), json::parse(R"({"value":"Диск отключён."})"));
}

TEST_F(PageTest, InitialThemeIsDarkOnlyAfterAStoredDark) {
  struct Case {
    std::optional<std::string> stored;
    const char* initial;
  };
  for (const Case& c : {Case{"dark", "dark"}, Case{"light", "light"}, Case{"Dark", "light"},
                        Case{std::nullopt, "light"}}) {
    defaults = std::make_shared<MemoryDefaults>();
    if (c.stored) defaults->setString(appearanceKey, *c.stored);
    controller->services.defaults = defaults;
    showPage();
    // As the page's first line saw it, and as it stays.
    EXPECT_EQ(run("return firstLineTheme"), c.initial) << c.stored.value_or("none");
    EXPECT_EQ(run("return window.brisekInitialTheme"), c.initial);
  }
}

TEST_F(PageTest, NavigationsAwayFromTheEntryFileAreRefusedAndThePageStays) {
  showPage();
  json::Value marker = run("return marker");
  std::string entry = webkit_web_view_get_uri(host->view());
  for (const char* link : {"external", "otherFile", "withQuery", "withFragment", "newWindow"}) {
    run(std::string("document.getElementById('") + link + "').click(); return true;");
    pumpFor(300ms);
    EXPECT_EQ(run("return marker"), marker) << link;
    EXPECT_EQ(run("return location.href"), entry) << link;
    EXPECT_EQ(webkit_web_view_get_uri(host->view()), entry) << link;
  }
  run("location.assign('other.html'); return true;");
  pumpFor(300ms);
  EXPECT_EQ(run("return marker"), marker);
  // No window was opened for the page.
  EXPECT_EQ(shownWindows(GTK_TYPE_WINDOW).size(), 1u);
}

TEST_F(PageTest, FramesNeverLoadSoNothingInThemReachesTheBridge) {
  showPage();
  // The test page holds three frames (itself, another file and inline content), each of which
  // would set the theme to dark the moment it ran.
  pumpFor(1s);
  EXPECT_EQ(defaults->string(appearanceKey), std::nullopt);
  EXPECT_TRUE(shell->themes.empty());
  json::Value frames =
      run("return [...document.querySelectorAll('iframe')].map((frame) => {"
          "  try { return frame.contentDocument?.body?.textContent ?? ''; }"
          "  catch (error) { return 'unreachable'; } });");
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& frame : frames) EXPECT_NE(frame, "frame") << frames.dump();
}

TEST_F(PageTest, PostersAreServedFromTheLibraryAndEveryOtherNameFails) {
  std::shared_ptr<LibraryStore> store = LibraryStore::create(temp.path() / "Films.brisek");
  std::string poster = "poster_" + Uuid::random().text() + ".jpg";
  files::writeAtomically(store->postersFolder() / poster, jpeg(40));
  // A poster name that is a link to a picture outside the library.
  std::string linked = "poster_" + Uuid::random().text() + ".jpg";
  files::writeAtomically(temp.path() / "outside.jpg", jpeg(60));
  fs::create_symlink(temp.path() / "outside.jpg", store->postersFolder() / linked);
  // A poster name whose file is no poster of this library but a folder.
  std::string folder = "poster_" + Uuid::random().text() + ".jpg";
  fs::create_directory(store->postersFolder() / folder);

  showPage();
  auto load = [&](const std::string& url) { return run("return await loadImage('" + url + "')"); };
  // No library open yet.
  EXPECT_EQ(load("brisek-poster://library/" + poster), "error");
  controller->setLibrary(store);
  EXPECT_EQ(load("brisek-poster://library/" + poster), 40);
  EXPECT_EQ(load("brisek-poster://library/any/path/" + poster + "?size=2#x"), 40);
  for (const std::string& url : std::vector<std::string>{
           "brisek-poster://other/" + poster,
           "brisek-poster://library/" + linked,
           "brisek-poster://library/" + folder,
           "brisek-poster://library/..%2F..%2Foutside.jpg",
           "brisek-poster://library/Posters%2F" + poster,
           "brisek-poster://library/poster_%00" + poster.substr(7),
           "brisek-poster://library/..",
           "brisek-poster://library/provider_" + Uuid::random().text() + ".jpg",
       }) {
    EXPECT_EQ(load(url), "error") << url;
  }
}

}  // namespace
}  // namespace brisek::test
