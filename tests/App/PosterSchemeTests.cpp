#include <gtest/gtest.h>

#include <filesystem>

#include "App/ControllerFixture.h"
#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Support/Uuid.h"

namespace brisek::test {
namespace {

namespace fs = std::filesystem;

class PosterSchemeTest : public ControllerTest {
 protected:
  std::optional<std::string> load(const std::string& url) {
    Task<std::optional<std::string>> task = controller->posterData(url);
    EXPECT_TRUE(runtime->runUntil([&] { return task.isDone(); })) << url;
    return task.isDone() ? task.result() : std::nullopt;
  }
};

TEST_F(PosterSchemeTest, ServesTheNamedPosterOfTheOpenLibrary) {
  std::string name = "poster_" + Uuid::random().text() + ".jpg";
  std::string bytes("\xFF\xD8\xFF\xE0poster\0bytes\xFF\xD9", 18);
  EXPECT_EQ(load("brisek-poster://library/" + name), std::nullopt) << "no library open";

  std::shared_ptr<LibraryStore> store = openNewLibrary();
  files::writeAtomically(store->postersFolder() / name, bytes);
  EXPECT_EQ(load("brisek-poster://library/" + name), bytes);
  // Only the host and the last path component count.
  EXPECT_EQ(load("brisek-poster://library/Posters/other/" + name + "?width=2#top"), bytes);
  EXPECT_EQ(load("brisek-poster://library/" + name + "/"), bytes);
  EXPECT_EQ(load("brisek-poster://Library/" + name), std::nullopt);
  EXPECT_EQ(load("brisek-poster://posters/" + name), std::nullopt);
  EXPECT_EQ(load("brisek-poster:///" + name), std::nullopt);
  EXPECT_EQ(load("not a url"), std::nullopt);

  // A deleted poster fails; its name is not looked up as artwork.
  fs::remove(store->postersFolder() / name);
  EXPECT_EQ(load("brisek-poster://library/" + name), std::nullopt);
}

TEST_F(PosterSchemeTest, DecodedNamesAreJudgedWholeAndFilesReadOnlyInsideTheLibrary) {
  std::shared_ptr<LibraryStore> store = openNewLibrary();
  std::string uuid = Uuid::random().text();
  files::writeAtomically(temp.path() / "outside.jpg", "outside");
  files::writeAtomically(store->postersFolder() / ("poster_" + uuid + ".jpg"), "inside");
  // A poster name that is a link out of the library, and one whose folder is a link.
  fs::create_symlink(temp.path() / "outside.jpg", store->postersFolder() / "poster_link.jpg");
  fs::create_directories(store->artworkFolder());
  files::writeAtomically(store->artworkFolder() / "provider_nobody.jpg", "artwork");

  for (const std::string& url : std::vector<std::string>{
           // An encoded "/" or NUL in the name, or an encoded path out of the folder.
           "brisek-poster://library/Posters%2Fposter_" + uuid + ".jpg",
           "brisek-poster://library/poster_" + uuid + "%00.jpg",
           "brisek-poster://library/poster_%00" + uuid + ".jpg",
           "brisek-poster://library/poster_..%2F..%2Foutside.jpg",
           "brisek-poster://library/..",
           "brisek-poster://library/%2E%2E",
           // A link is not followed.
           "brisek-poster://library/poster_link.jpg",
           // Artwork that no card names, though its file exists.
           "brisek-poster://library/provider_nobody.jpg",
           // Other kinds of names.
           "brisek-poster://library/library.json",
           "brisek-poster://library/poster_" + uuid + ".JPG",
       }) {
    EXPECT_EQ(load(url), std::nullopt) << url;
  }
  EXPECT_EQ(load("brisek-poster://library/poster_" + uuid + ".jpg"), "inside");
}

}  // namespace
}  // namespace brisek::test
