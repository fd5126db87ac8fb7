/*
 * Exercises the library store on real folders in a temporary directory: creating and opening a
 * library, changing its cards, and keeping the image files beside its document in step. The rule
 * behind most tests is an order of events: a change is prepared, the document is written, and only
 * after a good write do the in-memory library and the removal of unused images follow. Fixture
 * swaps in a document writer that counts calls and fails on demand, and its expectNothingChanged
 * compares document, library and image folders around a failing operation. Tests that need an
 * unusual starting state plant it through the generic update and write the image files by hand.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <system_error>
#include <thread>

#include "BrisekCore/Library/LibraryStore.h"
#include "BrisekCore/Metadata/MetadataError.h"
#include "BrisekCore/Support/FileIO.h"
#include "CardFixtures.h"
#include "PendingFiles.h"
#include "TempDir.h"

namespace brisek::test {
namespace {

namespace fs = std::filesystem;
using Code = BrisekError::Code;
using Names = std::set<std::string>;

/// Every file and folder below `folder`, as paths relative to it.
Names listing(const fs::path& folder) {
  // A sorted set makes the comparisons independent of the unspecified order in which directories
  // are iterated.
  Names names;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    names.insert(fs::relative(item.path(), folder).string());
  }
  return names;
}

/// The names of the files in one sub-folder (empty when it does not exist).
Names filesIn(const fs::path& folder) {
  Names names;
  std::error_code error;
  // With an error_code the iterator of a folder that cannot be opened equals the end iterator, so
  // a library without an artwork folder yields an empty set instead of an exception.
  for (const auto& item : fs::directory_iterator(folder, error)) {
    names.insert(item.path().filename().string());
  }
  return names;
}

// The bound is 1 << 26, or 67,108,864 bytes, far above anything these tests write.
std::string readFile(const fs::path& file) { return files::readBounded(file, 1 << 26); }

void writeFile(const fs::path& file, std::string_view bytes) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the caller goes on. Binary mode keeps the bytes free of newline translation.
  std::ofstream(file, std::ios::binary) << bytes;
}

/// A library with one registered disk, and a switch that makes its document writes fail.
struct Fixture {
  // Declared before the store so that it is destroyed after it: the folder outlives the object
  // working in it.
  TempDir temp;
  std::unique_ptr<LibraryStore> store;
  Disk disk = diskWithID(diskA);
  bool failWrites = false;
  int writes = 0;

  Fixture() {
    store = LibraryStore::create(temp.path() / "Films.brisek");
    // The disk is registered before the counting writer goes in, so writes starts at 0 for each
    // test.
    store->update([&](Library& library) { library.disks.push_back(disk); });
    // The lambda holds this, so a Fixture has to stay where it was constructed. The count rises
    // before the failure switch is consulted, which means failed attempts are counted as well.
    store->setDocumentWriter([this](const fs::path& file, std::string_view bytes) {
      ++writes;
      if (failWrites) throw std::system_error(std::make_error_code(std::errc::io_error));
      files::writeAtomically(file, bytes);
    });
  }

  fs::path document() const { return store->folder() / "library.json"; }
  Names posters() const { return filesIn(store->postersFolder()); }
  Names artwork() const { return filesIn(store->artworkFolder()); }

  Media save(Media card, const PosterEdit& edit = PosterEdit::keep(),
             const std::optional<ProviderAttachment>& enrichment = std::nullopt) {
    store->saveMedia(card, edit, std::nullopt, enrichment);
    // Returns the card as the store holds it, not as it was passed, because saving may change its
    // poster, artwork and cover fields. No disk is handed over, so the card's disk must already be
    // registered.
    return *store->library().findMedia(card.id);
  }

  /// Runs `operation`, which must fail, and checks that neither the document nor the image
  /// folders changed.
  template <class Operation>
  void expectNothingChanged(Operation&& operation) {
    // The document on disk and the library in memory are captured separately, since a faulty order
    // of steps could change one without the other. Image folders are compared by file name, not by
    // content.
    std::string before = readFile(document());
    std::string committed = json::encodeText(store->library());
    Names postersBefore = posters(), artworkBefore = artwork();
    EXPECT_ANY_THROW(operation());
    EXPECT_EQ(readFile(document()), before);
    EXPECT_EQ(json::encodeText(store->library()), committed);
    EXPECT_EQ(posters(), postersBefore);
    EXPECT_EQ(artwork(), artworkBefore);
  }
};

ProviderAttachment attachment(MetadataProvider provider, std::optional<std::string> image,
                              std::optional<Date> expiresAt) {
  // The image bytes and their expiry travel in the attachment, while the metadata itself names no
  // artwork. Tests that want a bare provider record pass {} for both and take only .metadata.
  ProviderMetadata metadata;
  metadata.provider = provider;
  metadata.identifier = "42";
  metadata.link = "https://example.org/42";
  return ProviderAttachment(metadata, std::move(image), expiresAt);
}

// Both dates are computed once and lie far enough from now that the running time of the tests
// cannot move one across the present. Sharing one constant also lets a stored expiry be compared
// exactly.
const Date future = Date::now().adding(86'400 * 365);
const Date past = Date::now().adding(-86'400);

// ---- Creating and opening -----------------------------------------------------------------------

TEST(LibraryStore, CreateMakesTheFolderAndItsDocument) {
  TempDir temp;
  auto store = LibraryStore::create(temp.path() / "Films.brisek");
  // The artwork folder is not among what create makes, which is why later tests create it before
  // planting files there.
  EXPECT_EQ(listing(store->folder()), (Names{"library.json", "Posters", "Snapshots"}));
  EXPECT_EQ(store->library().name, "Films");
  EXPECT_EQ(store->library().version, 1);
  EXPECT_TRUE(store->library().disks.empty() && store->library().topics.empty() &&
              store->library().media.empty());
  // The compact text is compared whole, so key order, empty arrays and the absence of white space
  // are all pinned.
  EXPECT_EQ(readFile(store->folder() / "library.json"),
            R"({"version":1,"name":"Films","disks":[],"topics":[],"media":[]})");
  EXPECT_EQ(store->snapshots(), store->folder() / "Snapshots");
  // The library's name is the folder's name without its .brisek ending, and a folder without that
  // ending keeps its full name.
  EXPECT_EQ(LibraryStore::create(temp.path() / "Plain")->library().name, "Plain");
}

TEST(LibraryStore, CreateRefusesAnythingAtThePath) {
  TempDir temp;
  // Even an empty folder, which could be filled without loss, counts as an existing library. The
  // checks after the loop show that a refusal leaves both places as they were.
  fs::create_directory(temp.path() / "empty");
  writeFile(temp.path() / "file", "x");
  for (const char* name : {"empty", "file"}) {
    try {
      LibraryStore::create(temp.path() / name);
      ADD_FAILURE() << name;
    } catch (const BrisekError& error) {
      EXPECT_EQ(error.code(), Code::existingLibrary);
    }
  }
  EXPECT_TRUE(fs::is_empty(temp.path() / "empty"));
  EXPECT_EQ(readFile(temp.path() / "file"), "x");

  // Only the last path component is created: with its parent absent the call fails with a system
  // error and leaves no partial folder, as the listing shows.
  EXPECT_THROW(LibraryStore::create(temp.path() / "missing" / "L.brisek"), std::system_error);
  EXPECT_EQ(listing(temp.path()), (Names{"empty", "file"}));
}

TEST(LibraryStore, OpenAcceptsTheFolderOrItsDocument) {
  TempDir temp;
  fs::path folder = temp.path() / "L.brisek";
  LibraryStore::create(folder);
  // Opening needs just the document. With both sub-folders gone it still succeeds, and the listing
  // below shows that it does not bring them back.
  fs::remove(folder / "Snapshots");
  fs::remove(folder / "Posters");

  auto byFolder = LibraryStore::open(folder);
  // A path to the document is mapped to the folder that holds it, so both stores report the same
  // folder.
  auto byDocument = LibraryStore::open(folder / "library.json");
  EXPECT_EQ(byFolder->folder(), folder);
  EXPECT_EQ(byDocument->folder(), folder);
  EXPECT_EQ(byFolder->library().name, "L");
  EXPECT_EQ(listing(folder), Names{"library.json"});

  try {
    // The document's name is matched with its case, so this spelling is refused even on a file
    // system where it would reach the same file.
    LibraryStore::open(folder / "Library.json");
    ADD_FAILURE();
  } catch (const BrisekError& error) {
    EXPECT_EQ(error.code(), Code::invalidLibrary);
  }
}

/// A valid empty document with `levels` nested arrays under a key that no record knows.
std::string documentNesting(std::size_t levels) {
  // The brackets form valid JSON and sit under an ignored key, so depth is the one thing that can
  // make this text unacceptable.
  return R"({"version":1,"name":"L","disks":[],"topics":[],"media":[],"extra":)" +
         std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(LibraryStore, OpenRefusesWhatIsNoVersionOneDocument) {
  const std::string valid = R"({"version":1,"name":"L","disks":[],"topics":[],"media":[]})";
  // The first five are a foreign version, an empty file, a document without its media key, a card
  // that cannot be decoded and a truncated text. All must be reported with the same code, whatever
  // layer notices them.
  const std::string cases[] = {
      R"({"version":2,"name":"L","disks":[],"topics":[],"media":[]})",
      "",
      R"({"version":1,"name":"L","disks":[],"topics":[]})",
      R"({"version":1,"name":"L","disks":[],"topics":[],"media":[{"id":"x"}]})",
      "{\"version\":1,",
      // Bytes after the document: a NUL ended the text for the parser.
      valid + '\0' + "trailing bytes",
      valid + " x",
      // Nesting past the limit (the document's own object is one level), and 70,000 levels,
      // which overflowed the stack.
      documentNesting(json::maxDepth),
      documentNesting(70'000),
  };
  TempDir temp;
  // This is the deepest text allowed: maxDepth - 1 arrays plus the document's own object make
  // exactly maxDepth levels. One more array, as in the cases above, tips it over. Trailing white
  // space is accepted, unlike other trailing bytes.
  writeFile(temp.path() / "library.json", documentNesting(json::maxDepth - 1) + " \n");
  EXPECT_EQ(LibraryStore::open(temp.path())->library().name, "L");
  for (const std::string& text : cases) {
    writeFile(temp.path() / "library.json", text);
    try {
      LibraryStore::open(temp.path());
      // Cutting the text to 80 characters keeps the case with 70,000 levels from flooding the
      // failure output.
      ADD_FAILURE() << text.substr(0, 80);
    } catch (const BrisekError& error) {
      EXPECT_EQ(error.code(), Code::invalidLibrary) << text.substr(0, 80);
    }
  }
  fs::remove(temp.path() / "library.json");
  EXPECT_THROW(LibraryStore::open(temp.path()), BrisekError);
}

// 40 writers killed during library changes left their temporary files for ever; opening the
// library removes those of killed writers in the folder and its sub-folders, never one that a
// running writer owns or that may still be on its way to its rename.
TEST(LibraryStore, OpenRemovesTemporaryFilesOfKilledWriters) {
  TempDir temp;
  fs::path folder = temp.path() / "L.brisek";
  LibraryStore::create(folder);
  fs::create_directory(folder / "ProviderArtwork");
  Names kept;
  // Every place gets two files that must go, one from a killed write and one staged but never
  // published, and a young one that must stay. Age is what separates the last two, so everything
  // in the place except the young file is made old.
  for (const fs::path& place :
       {folder, folder / "Snapshots", folder / "Posters", folder / "ProviderArtwork"}) {
    test::leaveKilledWrite(test::pendingName(place));
    fs::path abandoned = test::pendingName(place);
    files::writeNewFile(abandoned, "staged, never published");
    fs::path young = test::pendingName(place);
    files::writeNewFile(young, "staged a moment ago");
    kept.insert(fs::relative(young, folder));
    for (const auto& item : fs::directory_iterator(place)) {
      if (item.path() != young) test::makeOld(item.path());
    }
  }
  fs::path owned = test::pendingName(folder);
  // The writer object lives to the end of the test and so still owns its file while the library is
  // opened. The file is also made old, which shows that age alone does not condemn a file with a
  // running owner.
  test::LockedWrite writer(owned);
  test::makeOld(owned);
  kept.insert(owned.filename());

  LibraryStore::open(folder);
  Names left;
  for (const auto& name : listing(folder)) {
    // The listing also holds the document and the folders, so only names with the pending prefix
    // are compared.
    if (fs::path(name).filename().native().starts_with(files::pendingPrefix)) left.insert(name);
  }
  EXPECT_EQ(left, kept);
}

// ---- The generic update -------------------------------------------------------------------------

TEST(LibraryStore, UpdateCommitsOnlyAfterAGoodWrite) {
  Fixture f;
  // update hands back whatever its callback returns.
  EXPECT_EQ(f.store->update([](Library&) { return 7; }), 7);
  EXPECT_EQ(f.writes, 1);  // written even when nothing changed

  // The callback changes the name before it throws, so the edit must not reach the committed
  // library. The count stays at 1 because an exception in the callback ends the update before any
  // write.
  f.expectNothingChanged([&] {
    f.store->update([](Library& library) {
      library.name = "Changed";
      throw BrisekError::missingItem();
    });
  });
  EXPECT_EQ(f.writes, 1);

  // Here the callback succeeds and the write fails, which is the later of the two points at which
  // an update can stop. The new name is dropped all the same.
  f.failWrites = true;
  f.expectNothingChanged([&] { f.store->update([](Library& library) { library.name = "X"; }); });
  EXPECT_EQ(f.store->library().name, "Films");

  f.failWrites = false;
  f.store->update([](Library& library) { library.topics.push_back(Topic("R", "C")); });
  // Opening the folder again reads the document from disk, so this checks the written text and not
  // the store's own memory.
  EXPECT_EQ(LibraryStore::open(f.store->folder())->library().topics.size(), 1u);
}

TEST(LibraryStore, DeferredOperationsCommitWhenFinished) {
  Fixture f;
  fs::create_directories(f.store->artworkFolder());
  writeFile(f.store->postersFolder() / "poster_own.jpg", "o");
  writeFile(f.store->postersFolder() / "poster_shared.jpg", "s");
  writeFile(f.store->artworkFolder() / "provider_x.jpg", "x");
  // Card a names a poster and an artwork file that no other card uses, so deleting it has to clear
  // both while b's poster stays.
  Media a = folderCard("A");
  a.poster = "poster_own.jpg";
  a.external = attachment(MetadataProvider::poiskKino, {}, {}).metadata;
  a.external->artwork = "provider_x.jpg";
  Media b = folderCard("B");
  b.poster = "poster_shared.jpg";
  f.store->update([&](Library& library) { library.media = {a, b}; });

  // The operation runs on another thread; the document it wrote waits for the finish, while
  // the files it made obsolete are judged against what it wrote.
  f.store->beginDeferred();
  // Deferral belongs to the store and not to the thread that began it. The join comes before the
  // checks, so they do not race with the deletion.
  std::thread([&] { f.store->deleteMedia(a.id); }).join();
  // Between write and finish the two views differ on purpose: memory still holds both cards, the
  // document just b.
  EXPECT_EQ(f.store->library().media.size(), 2u);
  EXPECT_EQ(LibraryStore::open(f.store->folder())->library().media.size(), 1u);
  EXPECT_EQ(f.posters(), Names{"poster_shared.jpg"});
  EXPECT_TRUE(f.artwork().empty());
  // finishDeferred swaps the written library in and returns the one it replaced, which here still
  // has two cards.
  std::optional<Library> replaced = f.store->finishDeferred();
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->media.size(), 2u);
  ASSERT_EQ(f.store->library().media.size(), 1u);
  EXPECT_EQ(f.store->library().media[0].id, b.id);

  // A replaced poster goes once the card that named it is written without it.
  f.store->beginDeferred();
  f.store->saveMedia(b, PosterEdit::replace("new"), std::nullopt, std::nullopt);
  ASSERT_TRUE(f.store->finishDeferred());
  const Media* saved = f.store->library().findMedia(b.id);
  ASSERT_TRUE(saved && saved->poster);
  EXPECT_EQ(f.posters(), Names{*saved->poster});

  // A failed write leaves nothing to commit; a second finish finds nothing either.
  f.failWrites = true;
  f.store->beginDeferred();
  f.expectNothingChanged([&] { f.store->deleteMedia(b.id); });
  // The first finish ends the deferral even though there is nothing to hand over, so the deletion
  // below commits directly.
  EXPECT_FALSE(f.store->finishDeferred());
  EXPECT_FALSE(f.store->finishDeferred());
  EXPECT_EQ(f.store->library().media.size(), 1u);

  // Outside a deferred operation every write commits at once, as before.
  f.failWrites = false;
  f.store->deleteMedia(b.id);
  EXPECT_TRUE(f.store->library().media.empty());
}

// ---- Saving cards with posters ------------------------------------------------------------------

TEST(CardPersistence, PosterEditsMakeReplaceAndRemoveFiles) {
  Fixture f;
  Media card = folderCard("A");
  // A caller cannot attach a poster by naming a file: the edit decides, and keep on a card the
  // store does not know has nothing to keep.
  card.poster = "poster_forged.jpg";
  Media saved = f.save(card, PosterEdit::keep());
  EXPECT_FALSE(saved.poster);  // keep on a new card keeps nothing
  EXPECT_TRUE(f.posters().empty());

  saved = f.save(saved, PosterEdit::replace("first"));
  ASSERT_TRUE(saved.poster);
  EXPECT_EQ(f.posters(), Names{*saved.poster});
  EXPECT_EQ(readFile(f.store->postersFolder() / *saved.poster), "first");
  std::string first = *saved.poster;

  // Another card naming the same file keeps it alive when the first card replaces it.
  Media twin = folderCard("B");
  // The twin goes in through update because a save with keep would discard the poster name it
  // carries.
  f.store->update([&](Library& library) {
    twin.poster = first;
    library.media.push_back(twin);
  });
  // The first file survives this replacement because the twin still names it. It goes when the
  // twin is deleted, since a file is removed once no card refers to it.
  saved = f.save(saved, PosterEdit::replace("second"));
  EXPECT_EQ(f.posters(), (Names{first, *saved.poster}));
  f.store->deleteMedia(twin.id);
  EXPECT_EQ(f.posters(), Names{*saved.poster});

  // A failed write leaves no new file and the old one untouched.
  f.failWrites = true;
  f.expectNothingChanged([&] { f.save(saved, PosterEdit::replace("third")); });
  f.failWrites = false;

  // keep ignores the poster name the caller's record carries.
  Media forged = saved;
  forged.poster = "poster_other.jpg";
  forged.title = "Renamed";
  EXPECT_EQ(f.save(forged, PosterEdit::keep()).poster, saved.poster);

  Media withBook = saved;
  // The book poster and the cover flag are planted directly in the stored card, so that the remove
  // below has all three picture fields to clear.
  f.store->update([&](Library& library) {
    library.findMedia(saved.id)->bookPoster = "poster_book.jpg";
    library.findMedia(saved.id)->usesLitresCover = true;
  });
  writeFile(f.store->postersFolder() / "poster_book.jpg", "book");
  saved = f.save(*f.store->library().findMedia(saved.id), PosterEdit::remove());
  EXPECT_FALSE(saved.poster || saved.bookPoster || saved.usesLitresCover);
  EXPECT_TRUE(f.posters().empty());
}

TEST(CardPersistence, SaveRegistersADiskAndRejectsBadCards) {
  Fixture f;
  Disk other = diskWithID(diskB);
  Media card = folderCard("X", diskB);
  // The save fails although an image is supplied, and the image must not be left in the posters
  // folder.
  f.expectNothingChanged([&] { f.save(card, PosterEdit::replace("img")); });  // disk unknown
  // Passing the disk along registers it in the same save, which is what makes the card acceptable
  // now.
  f.store->saveMedia(card, PosterEdit::replace("img"), other, std::nullopt);
  EXPECT_EQ(f.store->library().disks.size(), 2u);
  EXPECT_EQ(f.posters().size(), 1u);

  // A new card for a place that is already taken, path X on diskB, is refused.
  Media duplicate = folderCard("X", diskB);
  f.expectNothingChanged([&] { f.save(duplicate, PosterEdit::replace("img")); });
}

TEST(CardPersistence, BookstoreAttachmentsNeedAUsableCover) {
  Fixture f;
  // An absent image and an empty one are treated alike: a bookstore attachment without cover bytes
  // stops the save, even when the card brings its own poster.
  const std::optional<std::string> images[] = {std::nullopt, std::string()};
  for (const auto& image : images) {
    f.expectNothingChanged([&] {
      f.save(folderCard("A"), PosterEdit::replace("p"),
             attachment(MetadataProvider::litres, image, future));
    });
  }
  // An expired cover is as unusable as none. The code is checked here because the caller needs to
  // tell this refusal from other failures.
  try {
    f.save(folderCard("A"), PosterEdit::keep(),
           attachment(MetadataProvider::litres, "jpeg", past));
    ADD_FAILURE();
  } catch (const MetadataError& error) {
    EXPECT_EQ(error.code(), MetadataError::Code::litresArtworkRequired);
  }
  EXPECT_TRUE(f.posters().empty());

  // For the bookstore a cover without an expiry date is accepted. It is stored among the posters
  // as the card's book poster, and the flag makes it the cover in use.
  Media saved = f.save(folderCard("A"), PosterEdit::keep(),
                       attachment(MetadataProvider::litres, "cover", std::nullopt));
  ASSERT_TRUE(saved.bookPoster);
  EXPECT_EQ(saved.usesLitresCover, true);
  EXPECT_EQ(readFile(f.store->postersFolder() / *saved.bookPoster), "cover");

  ProviderAttachment hidden = attachment(MetadataProvider::litres, "cover2", future);
  hidden.showCover = false;
  // The attachment's cover is stored even though the edit is remove and showCover is off. Those
  // two only leave the card without a poster of its own and without the cover flag.
  saved = f.save(saved, PosterEdit::remove(), hidden);
  EXPECT_FALSE(saved.usesLitresCover);
  EXPECT_FALSE(saved.poster);
  EXPECT_EQ(f.posters(), Names{*saved.bookPoster});  // the earlier cover went after the commit
}

TEST(CardPersistence, BookCatalogueCoverReplacesTheBookPoster) {
  Fixture f;
  ProviderAttachment first = attachment(MetadataProvider::openLibrary, "one", future);
  // These values imitate a record that still names artwork from elsewhere. A book catalogue's
  // picture becomes a book poster instead, so both fields have to be cleared on saving.
  first.metadata.artwork = "provider_stale.jpg";
  first.metadata.artworkExpiresAt = future;
  Media saved = f.save(folderCard("A"), PosterEdit::keep(), first);
  ASSERT_TRUE(saved.bookPoster && saved.external);
  EXPECT_FALSE(saved.external->artwork);
  EXPECT_FALSE(saved.external->artworkExpiresAt);
  EXPECT_FALSE(saved.usesLitresCover);
  std::string oldCover = *saved.bookPoster;

  // The second cover gets a new file name instead of overwriting the first, so the old file stays
  // intact until the document has been written.
  saved = f.save(saved, PosterEdit::keep(), attachment(MetadataProvider::openLibrary, "two", future));
  EXPECT_NE(*saved.bookPoster, oldCover);
  EXPECT_EQ(f.posters(), Names{*saved.bookPoster});
  EXPECT_EQ(readFile(f.store->postersFolder() / *saved.bookPoster), "two");
}

TEST(CardPersistence, ArtworkFilesOfOtherCatalogues) {
  Fixture f;
  // For a film catalogue the picture goes to the artwork folder with its expiry recorded on the
  // card, not to the posters.
  Media saved = f.save(folderCard("A"), PosterEdit::keep(),
                       attachment(MetadataProvider::poiskKino, "art1", future));
  ASSERT_TRUE(saved.external && saved.external->artwork);
  EXPECT_EQ(saved.external->artworkExpiresAt, future);
  EXPECT_EQ(f.artwork(), Names{*saved.external->artwork});
  EXPECT_EQ(f.store->providerPosterURL(*saved.external->artwork),
            f.store->artworkFolder() / *saved.external->artwork);

  // A new image replaces the file after the commit.
  std::string first = *saved.external->artwork;
  saved = f.save(saved, PosterEdit::keep(), attachment(MetadataProvider::poiskKino, "art2", future));
  EXPECT_NE(*saved.external->artwork, first);
  EXPECT_EQ(f.artwork(), Names{*saved.external->artwork});

  // Metadata without an image keeps whatever artwork it names itself; the earlier file goes.
  saved = f.save(saved, PosterEdit::keep(), attachment(MetadataProvider::poiskKino, std::nullopt, future));
  EXPECT_FALSE(saved.external->artwork);
  EXPECT_TRUE(f.artwork().empty());

  // No file for an image that is already expired, nor for the older catalogue without expiry.
  saved = f.save(saved, PosterEdit::keep(), attachment(MetadataProvider::poiskKino, "late", past));
  EXPECT_FALSE(saved.external->artwork);
  // The picture is skipped but the metadata is still taken over, as the provider check below
  // shows.
  saved = f.save(saved, PosterEdit::keep(),
                 attachment(MetadataProvider::googleBooks, "old", std::nullopt));
  EXPECT_FALSE(saved.external->artwork);
  EXPECT_TRUE(f.artwork().empty());
  EXPECT_EQ(saved.external->provider, MetadataProvider::googleBooks);

  // A failed write removes the artwork file it made.
  f.failWrites = true;
  f.expectNothingChanged([&] {
    f.save(saved, PosterEdit::keep(), attachment(MetadataProvider::poiskKino, "art3", future));
  });
}

TEST(CardPersistence, ImportedMediaSkipsTakenPlacesAndCopiesPosters) {
  Fixture f;
  Media stored = folderCard("Stored");
  // An additional source occupies its path just as a main source does, so both Stored and Extra
  // are taken before the import.
  stored.additionalSources = std::vector<MediaSource>{additional("Extra")};
  f.store->saveMedia(stored, PosterEdit::keep(), std::nullopt, std::nullopt);

  fs::path prepared = f.temp.path() / "prepared.jpg";
  writeFile(prepared, "prepared");
  // Of the five, the first New and Other are added. The second New repeats a place from its own
  // batch, while Extra and Stored are taken already, hence the result 2 and three cards in all.
  // The title set below shows which New won.
  std::vector<Media> batch = {folderCard("New"), folderCard("New"), folderCard("Extra"),
                              folderCard("Stored"), folderCard("Other")};
  batch[0].title = "First";
  std::unordered_map<std::string, ProviderAttachment> attachments{
      {"Other", attachment(MetadataProvider::poiskKino, "art", future)}};
  // Posters and attachments are matched to cards by path. The entry for Stored belongs to a
  // skipped card, so just one poster file is made.
  std::unordered_map<std::string, fs::path> posters{{"New", prepared}, {"Stored", prepared}};
  EXPECT_EQ(f.store->saveImportedMedia(batch, f.disk, attachments, posters), 2);

  const auto& media = f.store->library().media;
  ASSERT_EQ(media.size(), 3u);
  EXPECT_EQ(media[1].title, "First");
  ASSERT_TRUE(media[1].poster);
  EXPECT_EQ(readFile(f.store->postersFolder() / *media[1].poster), "prepared");
  EXPECT_EQ(readFile(prepared), "prepared");  // the caller's file stays
  EXPECT_EQ(f.posters().size(), 1u);
  EXPECT_EQ(f.artwork().size(), 1u);

  // Nothing left: written all the same.
  int writes = f.writes;
  EXPECT_EQ(f.store->saveImportedMedia({folderCard("New")}, f.disk, {}, {}), 0);
  EXPECT_EQ(f.writes, writes + 1);

  // A rejected batch leaves no copied poster behind.
  Media untitled = folderCard("Fresh");
  // A blank title makes the card invalid and with it the whole batch, including Fresh2, whose
  // poster was supplied and must not remain in the folder.
  untitled.title = " ";
  f.expectNothingChanged([&] {
    f.store->saveImportedMedia({folderCard("Fresh2"), untitled}, f.disk, {},
                               {{"Fresh2", prepared}});
  });
}

TEST(CardPersistence, CatalogMediaOnSeveralDisks) {
  Fixture f;
  f.store->saveMedia(folderCard("Known"), PosterEdit::keep(), std::nullopt, std::nullopt);
  int writes = f.writes;
  // With nothing to add this call skips the write, unlike saveImportedMedia above, which writes
  // regardless.
  EXPECT_EQ(f.store->saveCatalogMedia({folderCard("Known")}, {f.disk}, {}), 0);
  EXPECT_EQ(f.writes, writes);

  fs::path prepared = f.temp.path() / "p.jpg";
  writeFile(prepared, "p");
  Disk other = diskWithID(diskB);
  Media onB = folderCard("B1", diskB);
  // Its disk is a random id that is not among the disks passed in. Such a card is left out without
  // failing the rest of the batch.
  Media lost = folderCard("C1", Uuid::random());
  std::vector<Media> cards = {folderCard("A1"), onB, folderCard("A1"), lost};
  // Posters are keyed by card id here, not by path, because the same path may occur on several
  // disks. A1 counts once and B1 once, which gives 2.
  EXPECT_EQ(f.store->saveCatalogMedia(cards, {f.disk, other}, {{onB.id, prepared}}), 2);
  EXPECT_EQ(f.store->library().disks.size(), 2u);
  EXPECT_TRUE(f.store->library().findMedia(onB.id)->poster);
  EXPECT_FALSE(f.store->library().findMedia(lost.id));

  // Two names that differ only in Unicode normalisation are two places on a disk.
  EXPECT_EQ(f.store->saveCatalogMedia(
                {folderCard("Caf\xC3\xA9"), folderCard("Cafe\xCC\x81"), folderCard("Caf\xC3\xA9")},
                {f.disk}, {}),
            2);
}

TEST(CardPersistence, PosterAndArtworkNames) {
  Fixture f;
  struct Case {
    std::string name;
    bool poster;
  };
  // A poster name must start with poster_ and end with .jpg, both in exact case, and contain
  // neither a slash nor a NUL. What lies between may be empty or hold spaces. The explicit length
  // 13 keeps the embedded NUL and the four characters after it in the string.
  const Case cases[] = {
      {"poster_ABC.jpg", true},    {"poster_any text.jpg", true}, {"poster_.jpg", true},
      {"poster_a.JPG", false},     {"poster_a/b.jpg", false},     {"provider_a.jpg", false},
      {"../poster_a.jpg", false},  {std::string("poster_a\0.jpg", 13), false},
      {"Poster_a.jpg", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.store->posterURL(c.name).has_value(), c.poster) << c.name;
  }
  // No such file exists here: the function checks the name and builds the path without looking at
  // the disk.
  EXPECT_EQ(f.store->posterURL("poster_x.jpg"), f.store->folder() / "Posters" / "poster_x.jpg");

  // Artwork is served only while a card names it unexpired.
  Media card = folderCard("A");
  ProviderMetadata metadata = attachment(MetadataProvider::poiskKino, {}, {}).metadata;
  metadata.artwork = "provider_live.jpg";
  metadata.artworkExpiresAt = future;
  card.external = metadata;
  Media expired = folderCard("B");
  metadata.artwork = "provider_old.jpg";
  metadata.artworkExpiresAt = past;
  expired.external = metadata;
  f.store->update([&](Library& library) { library.media = {card, expired}; });
  fs::create_directories(f.store->artworkFolder());
  // The file is created for the expired card and not for the live one, so the answers below can
  // come only from the cards and their dates, not from what is in the folder.
  writeFile(f.store->artworkFolder() / "provider_old.jpg", "x");
  EXPECT_TRUE(f.store->providerPosterURL("provider_live.jpg"));
  EXPECT_FALSE(f.store->providerPosterURL("provider_old.jpg"));
  EXPECT_FALSE(f.store->providerPosterURL("provider_nobody.jpg"));
}

// ---- Card maintenance ---------------------------------------------------------------------------

TEST(CardMaintenance, ReconcileWritesOnlyWhenACardChanged) {
  Fixture f;
  Media card = folderCard("A");
  card.createdAt = Date{10};
  f.store->saveMedia(card, PosterEdit::keep(), std::nullopt, std::nullopt);
  int writes = f.writes;
  // The card's folder is in this snapshot, so there is nothing to change. The same holds for
  // diskB, on which no card lies, and neither call may write.
  auto same = snapshot(Date{20}, entry("", EntryKind::folder), {entry("A", EntryKind::folder)});
  EXPECT_FALSE(f.store->reconcileMedia(diskA, *same, true));
  EXPECT_FALSE(f.store->reconcileMedia(diskB, *same, true));
  EXPECT_EQ(f.writes, writes);

  // The same root without A in it: the card's source has vanished, and that is a change worth
  // writing.
  auto gone = snapshot(Date{20}, entry("", EntryKind::folder), {});
  f.failWrites = true;
  f.expectNothingChanged([&] { f.store->reconcileMedia(diskA, *gone, true); });
  f.failWrites = false;
  EXPECT_TRUE(f.store->reconcileMedia(diskA, *gone, true));
  // Reading the document afresh proves that the mark was saved and not just set in memory.
  EXPECT_EQ(LibraryStore::open(f.store->folder())->library().media[0].sourceMissing, true);
}

TEST(CardMaintenance, RelinkChecksInOrder) {
  Fixture f;
  Media a = folderCard("A");
  Media b = folderCard("B");
  MediaSource extra = additional("BX");
  b.additionalSources = std::vector<MediaSource>{extra};
  f.store->update([&](Library& library) { library.media = {a, b}; });
  // The helper below captures this variable by reference, so assigning to it later changes the
  // disk that relinking targets.
  Disk disk = f.disk;
  auto relink = [&](Uuid id, std::string path, EntryKind kind, std::optional<Uuid> replacing,
                    bool adding) {
    return failure([&] {
      f.store->relinkMedia(id, disk, entry(std::move(path), kind), Uuid::random(), replacing,
                           adding, nullptr);
    });
  };
  // The expected codes reveal the order of checks. An unknown card aimed at the taken place B
  // reports duplicateMedia, while the same kind of card aimed at the free place N reports
  // missingItem, so conflicts of place are looked for before the card itself.
  EXPECT_EQ(relink(a.id, "B", EntryKind::folder, std::nullopt, false), Code::duplicateMedia);
  EXPECT_EQ(relink(a.id, "BX", EntryKind::folder, std::nullopt, false), Code::duplicateMedia);
  // A card can also conflict with itself: b's extra source may not move onto b's main place, nor
  // may a add its main place a second time.
  EXPECT_EQ(relink(b.id, "B", EntryKind::folder, extra.id, false), Code::duplicateMedia);
  EXPECT_EQ(relink(a.id, "A", EntryKind::folder, std::nullopt, true), Code::duplicateMedia);
  EXPECT_EQ(relink(Uuid::random(), "B", EntryKind::folder, std::nullopt, false),
            Code::duplicateMedia);
  EXPECT_EQ(relink(Uuid::random(), "N", EntryKind::folder, std::nullopt, false),
            Code::missingItem);
  EXPECT_EQ(relink(a.id, "N/../M", EntryKind::folder, std::nullopt, false), Code::invalidPath);
  EXPECT_EQ(relink(a.id, "N.mkv", EntryKind::video, std::nullopt, false),
            Code::sourceKindMismatch);
  // The card exists but has no source with the id to be replaced, which counts as a missing item
  // too.
  EXPECT_EQ(relink(b.id, "N", EntryKind::folder, Uuid::random(), false), Code::missingItem);

  // The place it already has is no conflict.
  EXPECT_EQ(relink(a.id, "A", EntryKind::folder, std::nullopt, false), std::nullopt);
  EXPECT_EQ(relink(b.id, "BX", EntryKind::folder, extra.id, false), std::nullopt);

  // A new disk is registered in the same write.
  disk = diskWithID(diskB);
  // Counting writes from here shows that registering the disk and adding the source are one
  // change, so a document with one but not the other cannot arise between them.
  int writes = f.writes;
  EXPECT_EQ(relink(a.id, "Z", EntryKind::folder, std::nullopt, true), std::nullopt);
  EXPECT_EQ(f.writes, writes + 1);
  EXPECT_EQ(f.store->library().disks.size(), 2u);
  EXPECT_EQ(f.store->library().findMedia(a.id)->additionalSources->size(), 1u);
}

TEST(CardMaintenance, MergeRemovesThePostersAndArtworkNoCardNames) {
  Fixture f;
  // Writes a file whose content is its own name and returns that name, so planting a poster and
  // assigning it fit in one expression.
  auto poster = [&](const std::string& name) {
    writeFile(f.store->postersFolder() / name, name);
    return name;
  };
  fs::create_directories(f.store->artworkFolder());
  writeFile(f.store->artworkFolder() / "provider_a.jpg", "a");
  writeFile(f.store->artworkFolder() / "provider_b.jpg", "b");
  ProviderMetadata metadata = attachment(MetadataProvider::poiskKino, {}, {}).metadata;

  Media a = folderCard("A");
  a.poster = poster("poster_a.jpg");
  metadata.artwork = "provider_a.jpg";
  a.external = metadata;
  Media b = folderCard("B");
  b.poster = poster("poster_b.jpg");
  b.bookPoster = poster("poster_shared.jpg");
  metadata.artwork = "provider_b.jpg";
  b.external = metadata;
  b.usesLitresCover = true;  // b shows its artwork
  // Clearing the field leaves poster_shared.jpg in the folder with c as the only card naming it.
  // It must therefore outlive the removal of b.
  b.bookPoster.reset();
  Media c = folderCard("C");
  c.bookPoster = "poster_shared.jpg";
  Media fileCardD = fileCard("D.mkv");
  f.store->update([&](Library& library) { library.media = {a, b, c, fileCardD}; });

  // The three refusals are a card merged with itself, an unknown partner, and a folder card paired
  // with a file card.
  EXPECT_EQ(failure([&] { f.store->mergeMedia(a.id, a.id, {}, false, false, false); }),
            Code::duplicateMedia);
  EXPECT_EQ(failure([&] { f.store->mergeMedia(a.id, Uuid::random(), {}, false, false, false); }),
            Code::missingItem);
  EXPECT_EQ(failure([&] { f.store->mergeMedia(a.id, fileCardD.id, {}, false, false, false); }),
            Code::sourceKindMismatch);

  f.failWrites = true;
  f.expectNothingChanged([&] { f.store->mergeMedia(a.id, b.id, {}, true, false, false); });
  f.failWrites = false;

  // a takes b's shown poster, which is b's provider artwork: a's own poster and artwork are
  // no longer named by any card, nor is b's own poster.
  f.store->mergeMedia(a.id, b.id, {}, true, false, false);
  const Media& merged = *f.store->library().findMedia(a.id);
  // The merged card drops poster_a.jpg and provider_a.jpg, and poster_b.jpg disappears together
  // with b. That leaves the file c names and the artwork a took over.
  EXPECT_FALSE(merged.poster);
  EXPECT_EQ(merged.external->artwork, "provider_b.jpg");
  EXPECT_FALSE(f.store->library().findMedia(b.id));
  EXPECT_EQ(f.posters(), Names{"poster_shared.jpg"});
  EXPECT_EQ(f.artwork(), Names{"provider_b.jpg"});
}

TEST(CardMaintenance, DeleteRemovesTheCardsFiles) {
  Fixture f;
  writeFile(f.store->postersFolder() / "poster_own.jpg", "o");
  writeFile(f.store->postersFolder() / "poster_shared.jpg", "s");
  fs::create_directories(f.store->artworkFolder());
  writeFile(f.store->artworkFolder() / "provider_x.jpg", "x");
  Media a = folderCard("A");
  a.poster = "poster_own.jpg";
  // Card a uses the shared file as its book poster and b as its ordinary poster. Both fields count
  // as references, so deleting a must leave that file in place.
  a.bookPoster = "poster_shared.jpg";
  a.external = attachment(MetadataProvider::poiskKino, {}, {}).metadata;
  a.external->artwork = "provider_x.jpg";
  Media b = folderCard("B");
  b.poster = "poster_shared.jpg";
  f.store->update([&](Library& library) { library.media = {a, b}; });

  EXPECT_EQ(failure([&] { f.store->deleteMedia(Uuid::random()); }), Code::missingItem);
  f.failWrites = true;
  // The images may go only after the document has been written without the card. Otherwise a
  // failed write would leave a stored card pointing at deleted files.
  f.expectNothingChanged([&] { f.store->deleteMedia(a.id); });
  f.failWrites = false;

  f.store->deleteMedia(a.id);
  EXPECT_EQ(f.store->library().media.size(), 1u);
  EXPECT_EQ(f.posters(), Names{"poster_shared.jpg"});
  EXPECT_TRUE(f.artwork().empty());
}

TEST(CardMaintenance, PurgeProviderCache) {
  Fixture f;
  fs::create_directories(f.store->artworkFolder());
  writeFile(f.store->artworkFolder() / "provider_book.jpg", "cover bytes");
  writeFile(f.store->artworkFolder() / "provider_film.jpg", "film");
  ProviderContent content;
  content.title = "T";

  Media book = folderCard("Book");
  book.external = attachment(MetadataProvider::openLibrary, {}, {}).metadata;
  book.external->artwork = "provider_book.jpg";
  book.external->artworkExpiresAt = future;
  Media film = folderCard("Film");
  film.external = attachment(MetadataProvider::poiskKino, {}, {}).metadata;
  film.external->content = content;
  film.external->expiresAt = future;
  film.external->artwork = "provider_film.jpg";
  film.external->artworkExpiresAt = future;
  Media plain = folderCard("Plain");
  // The book card is held back at first, so that the purge below meets a library with nothing to
  // do.
  f.store->update([&](Library& library) { library.media = {film, plain}; });

  // Nothing expired and no book artwork: no write.
  int writes = f.writes;
  f.store->purgeProviderCache(std::nullopt, Date::now());
  EXPECT_EQ(f.writes, writes);

  // A failed write leaves no poster copy and removes no artwork.
  f.store->update([&](Library& library) { library.media.push_back(book); });
  f.failWrites = true;
  // Moving book artwork means copying a file before the write and deleting the original after it.
  // A failure in between has to undo the copy and keep the original.
  f.expectNothingChanged([&] { f.store->purgeProviderCache(std::nullopt, Date::now()); });
  f.failWrites = false;

  // Book artwork becomes the card's book poster; the artwork file goes.
  f.store->purgeProviderCache(std::nullopt, Date::now());
  const Media& kept = *f.store->library().findMedia(book.id);
  ASSERT_TRUE(kept.bookPoster);
  EXPECT_EQ(readFile(f.store->postersFolder() / *kept.bookPoster), "cover bytes");
  EXPECT_FALSE(kept.external->artwork);
  EXPECT_FALSE(kept.external->artworkExpiresAt);
  EXPECT_EQ(f.artwork(), Names{"provider_film.jpg"});

  // The film catalogue's data goes whatever its expiry; the dates stay.
  f.store->purgeProviderCache(MetadataProvider::poiskKino, Date::now());
  const Media& purged = *f.store->library().findMedia(film.id);
  EXPECT_FALSE(purged.external->content);
  EXPECT_FALSE(purged.external->artwork);
  EXPECT_EQ(purged.external->expiresAt, future);
  EXPECT_EQ(purged.external->artworkExpiresAt, future);
  EXPECT_TRUE(f.artwork().empty());

  // Expired at the given time: dropped without a provider.
  Media later = folderCard("Later");
  later.external = attachment(MetadataProvider::poiskKino, {}, {}).metadata;
  later.external->content = content;
  // The limit is inclusive: content expiring at 100 is still there after a purge at 50 and gone
  // after a purge at exactly 100.
  later.external->expiresAt = Date{100};
  f.store->update([&](Library& library) { library.media.push_back(later); });
  f.store->purgeProviderCache(std::nullopt, Date{50});
  EXPECT_TRUE(f.store->library().findMedia(later.id)->external->content);
  f.store->purgeProviderCache(std::nullopt, Date{100});
  EXPECT_FALSE(f.store->library().findMedia(later.id)->external->content);
}

}  // namespace
}  // namespace brisek::test
