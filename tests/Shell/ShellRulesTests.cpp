// The shell's rules that need no display: where the entry file is found, which navigations the
// web view allows, the remembered window frame.

#include <gtest/gtest.h>

#include "BrisekApp/Shell/BrisekWindow.h"
#include "BrisekApp/Shell/EntryFile.h"
#include "BrisekApp/Shell/WebViewHost.h"
#include "BrisekCore/Support/FileIO.h"
#include "TempDir.h"

namespace brisek::test {
namespace {

namespace fs = std::filesystem;

// Walks one temporary folder tree through successive states and asks the same `locations` object
// again after each change, so `find` has to look at the disk on every call. The steps build on one
// another: each new folder or page must win over the one found before it.
TEST(EntryFile, ResourcesFolderFirstThenTheFirstModuleFolder) {
  TempDir temp;
  fs::path program = temp.path() / "prefix" / "bin" / "brisek";
  EntryLocations locations = EntryLocations::forProgram(program);
  EXPECT_EQ(locations.resources, temp.path() / "prefix" / "share" / "brisek");
  ASSERT_EQ(locations.moduleFolders.size(), 3u);
  EXPECT_EQ(locations.moduleFolders[0], locations.resources);
  EXPECT_EQ(locations.moduleFolders[2], temp.path() / "prefix" / "bin");
  // The middle folder is moved into the temporary tree, so that the lookups below depend on
  // nothing outside it. No folder exists yet, hence no result.
  locations.moduleFolders[1] = temp.path() / "installed";
  EXPECT_EQ(locations.find(), std::nullopt);

  // A module folder beside the program, then one in the installed data folder, which comes
  // before it.
  fs::path besideProgram = temp.path() / "prefix" / "bin" / "Brisek_BrisekApp" / "Resources";
  fs::create_directories(besideProgram);
  // An empty page is enough: the lookup goes by the file's place, not its content.
  files::writeAtomically(besideProgram / "index.html", "");
  EXPECT_EQ(locations.find(), besideProgram / "index.html");
  fs::path installed = temp.path() / "installed" / "Brisek_BrisekApp" / "Resources";
  fs::create_directories(installed);
  EXPECT_EQ(locations.find(), std::nullopt) << "the first module folder wins, even without a page";
  files::writeAtomically(installed / "index.html", "");
  EXPECT_EQ(locations.find(), installed / "index.html");

  // "Web/index.html" in the resources folder wins over every module folder.
  fs::create_directories(locations.resources / "Web");
  files::writeAtomically(locations.resources / "Web" / "index.html", "");
  EXPECT_EQ(locations.find(), locations.resources / "Web" / "index.html");
}

// A URI is allowed only if its decoded, normalized path is the entry file and nothing else is
// attached. The same file with a query, a fragment or a host is refused.
TEST(WebViewHost, OnlyTheEntryFileItselfMayBeShown) {
  fs::path entry = "/opt/Бризек/share/brisek/Web/index.html";
  struct Case {
    const char* uri;
    bool allowed;
  };
  for (const Case& c : {
           // The escapes are the UTF-8 bytes of the folder name, `%D0%91` being "Б". In the next
           // case `./x/../` cancels out, which leaves the same path.
           Case{"file:///opt/%D0%91%D1%80%D0%B8%D0%B7%D0%B5%D0%BA/share/brisek/Web/index.html",
                true},
           Case{"file:///opt/%D0%91%D1%80%D0%B8%D0%B7%D0%B5%D0%BA/share/brisek/Web/./x/../"
                "index.html",
                true},
           Case{"file:///opt/%D0%91%D1%80%D0%B8%D0%B7%D0%B5%D0%BA/share/brisek/Web/index.html?a=1",
                false},
           Case{"file:///opt/%D0%91%D1%80%D0%B8%D0%B7%D0%B5%D0%BA/share/brisek/Web/index.html#top",
                false},
           Case{"file:///opt/%D0%91%D1%80%D0%B8%D0%B7%D0%B5%D0%BA/share/brisek/Web/other.html",
                false},
           Case{"file://host/opt/%D0%91%D1%80%D0%B8%D0%B7%D0%B5%D0%BA/share/brisek/Web/index.html",
                false},
           Case{"https://example.org/", false},
           Case{"about:blank", false},
           Case{"about:srcdoc", false},
           Case{"brisek-poster://library/index.html", false},
           Case{"", false},
       }) {
    EXPECT_EQ(WebViewHost::allowsNavigation(c.uri, entry), c.allowed) << c.uri;
  }
}

TEST(WebViewHost, InitialThemeScript) {
  EXPECT_EQ(WebViewHost::initialThemeScript(AppTheme::dark), "window.brisekInitialTheme = 'dark'");
  EXPECT_EQ(WebViewHost::initialThemeScript(AppTheme::light),
            "window.brisekInitialTheme = 'light'");
}

TEST(BrisekWindow, RememberedFrameText) {
  using Frame = BrisekWindow::Frame;
  EXPECT_EQ(BrisekWindow::frameText(Frame{10, -20, 900, 700}), "10 -20 900 700");
  // Without a position only the size is written, so a text holds either four numbers or two.
  EXPECT_EQ(BrisekWindow::frameText(Frame{std::nullopt, std::nullopt, 900, 700}), "900 700");
  struct Case {
    const char* text;
    // Empty when the text must be refused as a whole; no part of a bad text is used.
    std::optional<Frame> frame;
  };
  for (const Case& c : {
           // Both forms read back to the frames written above. A width of 740 is accepted and 739
           // refused; three or five numbers, a trailing space and commas are refused too.
           Case{"10 -20 900 700", Frame{10, -20, 900, 700}},
           Case{"900 700", Frame{std::nullopt, std::nullopt, 900, 700}},
           Case{"0 0 740 530", Frame{0, 0, 740, 530}},
           Case{"0 0 739 530", std::nullopt},
           Case{"0 0 900", std::nullopt},
           Case{"1 2 3 900 700", std::nullopt},
           Case{"10 20 900 700 ", std::nullopt},
           Case{"10,20,900,700", std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(BrisekWindow::parseFrame(c.text), c.frame) << c.text;
  }
}

}  // namespace
}  // namespace brisek::test
