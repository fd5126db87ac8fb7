// The metadata commands through the dispatcher, against the engine tests' local HTTPS server
// serving recorded-shaped replies of both catalogues and the bookstore under their own host
// names: the target and provider readers, the suggested search form, searches and their
// remembered hits, previews, applying a hit or a reload to a card, and the film catalogue's key.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "App/ControllerFixture.h"
#include "BrisekApp/Services/MemoryKeys.h"
#include "BrisekCore/Metadata/MetadataError.h"
#include "BrisekCore/Volumes/SnapshotReader.h"
#include "Metadata/HttpsTestServer.h"
#include "Metadata/OnlineFixtures.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;
using test::HttpsTestServer;
using Response = HttpsTestServer::Response;

const std::string missingItemText = "Элемент больше не доступен.";
const std::string invalidPathText = "Путь выходит за пределы выбранного тома.";
const std::string invalidLibraryText = "Не удалось открыть библиотеку «Бризека».";
const std::string legacyText =
    "Для обновления сведений выберите совпадение в действующем источнике.";
const std::string missingKeyText = "Добавьте ключ ПоискКино в настройках метаданных.";
const std::string keychainText = "Не удалось обратиться к Связке ключей macOS.";

/// The recorded film record, as the record of the film `id`.
std::string filmDetails(const std::string& id) {
  std::string record = test::onlineFixture("film-details.json");
  return record.replace(record.find("\"id\":301"), 8, "\"id\":" + id);
}

/// An FB2 book with its title and author.
std::string fb2Book(const std::string& title, const std::string& first, const std::string& last) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<FictionBook xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\"><description>"
         "<title-info><author><first-name>" +
         first + "</first-name><last-name>" + last + "</last-name></author><book-title>" + title +
         "</book-title></title-info></description><body><section><p>x</p></section></body>"
         "</FictionBook>";
}

class MetadataCommandsTest : public test::ControllerTest {
 protected:
  MetadataCommandsTest() {
    ControllerSettings settings = ControllerSettings::standard();
    settings.metadata = server.settings();
    controller = std::make_unique<Controller>(
        *runtime, Services{panels, shell, workspace, defaults, machine, volumes, keys}, settings);
    attach();
    server.setHandler([this](const HttpsTestServer::Request& request) { return serve(request); });
  }

  /// The recorded replies by path; a route set by the test wins.
  Response serve(const HttpsTestServer::Request& request) {
    {
      std::lock_guard lock(routesMutex);
      auto it = routes.find(request.path());
      if (it != routes.end()) return it->second(request);
    }
    std::string path = request.path();
    if (path == "/v1.5/movie/search")
      return Response::json(test::onlineFixture("film-search.json"));
    if (path.starts_with("/v1.5/movie/")) return Response::json(filmDetails(path.substr(12)));
    if (path == "/search.json")
      return Response::json(test::onlineFixture("openlibrary-search.json"));
    if (path.starts_with("/works/"))
      return Response::json(test::onlineFixture("openlibrary-work.json"));
    if (path == "/search/") return Response::html(test::onlineFixture("litres-search.html"));
    if (path.starts_with("/book/")) return Response::html(test::onlineFixture("litres-book.html"));
    if (request.host().find("posters") == 0 || request.host().starts_with("covers.") ||
        request.host().starts_with("cdn.")) {
      return Response::png();
    }
    return Response::html("missing", 404);
  }
  void route(const std::string& path, HttpsTestServer::Handler handler) {
    std::lock_guard lock(routesMutex);
    routes[path] = std::move(handler);
  }

  /// A library with one registered disk, mounted, holding the files of `files` (relative path to
  /// content), and a card for each of `cards` (path, title, author).
  void openLibraryWithDisk(const std::map<std::string, std::string>& files = {}) {
    store = openNewLibrary();
    MountedVolume volume = mountFolder("disk-1", "Disk");
    for (const auto& [path, content] : files) {
      fs::create_directories((volume.root / path).parent_path());
      std::ofstream(volume.root / path) << content;
    }
    disk = Disk(volume);
    store->update([&](Library& library) { library.disks.push_back(disk); });
    controller->volumes = volumes->mounted();
  }
  Uuid addCard(const std::string& path, const std::string& title, const std::string& author = "",
               std::optional<BookReference> book = std::nullopt,
               std::optional<ProviderMetadata> external = std::nullopt) {
    Media card(disk.id, path, title, author, Topic("Кино", ""), "", std::nullopt, MediaStats{},
               EntryKind::file);
    card.book = std::move(book);
    card.external = std::move(external);
    store->update([&](Library& library) { library.media.push_back(card); });
    return card.id;
  }
  /// A batch of the folder `folder` of the disk, listed from the disk's saved snapshot; answers
  /// the batch's id.
  std::string openBatch(const std::string& folder) {
    test::saveSnapshot(*store, disk.id,
                       SnapshotReader::capture(volumes->mounted().front(), "", nullptr));
    json::Value view = value(R"({"command":"prepareBatch","disk":")" + disk.id.text() +
                             R"(","path":")" + folder + "\"}");
    return view["id"].get<std::string>();
  }
  static std::string batchTarget(const std::string& batch, const std::string& path) {
    return R"("target":"batch","id":")" + batch + R"(","path":")" + path + "\"";
  }
  std::string cardTarget(const Uuid& id) { return R"("target":"card","id":")" + id.text() + "\""; }
  /// Counts the writes of "library.json" from now on.
  void countWrites() {
    store->setDocumentWriter([this](const fs::path& file, std::string_view bytes) {
      ++writes;
      files::writeAtomically(file, bytes);
    });
  }
  json::Value search(const Uuid& card, const std::string& provider, const std::string& title) {
    return value(R"({"command":"metadataSearch",)" + cardTarget(card) + R"(,"provider":")" +
                 provider + R"(","title":")" + title + "\"}");
  }
  std::string firstHit(const json::Value& results) {
    return results["matches"][0]["id"].get<std::string>();
  }

  HttpsTestServer server;
  std::shared_ptr<MemoryKeys> keys = std::make_shared<MemoryKeys>();
  std::mutex routesMutex;
  std::map<std::string, HttpsTestServer::Handler> routes;
  std::shared_ptr<LibraryStore> store;
  Disk disk;
  int writes = 0;
};

TEST_F(MetadataCommandsTest, TargetsAndProvidersAreReadStrictly) {
  // Without a library a card names nothing that can be read.
  EXPECT_EQ(error(R"({"command":"metadataSuggestion",)" + cardTarget(Uuid::random()) +
                  R"(,"provider":"poiskKino"})"),
            invalidLibraryText);

  openLibraryWithDisk();
  Uuid card = addCard("Films/A.mkv", "A");
  std::string id = card.text();
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"("provider":"poiskKino")", missingItemText},
      {R"("target":"Card","id":")" + id + R"(","provider":"poiskKino")", missingItemText},
      {R"("target":"card","id":"nope","provider":"poiskKino")", missingItemText},
      {R"("target":"card","id":")" + Uuid::random().text() + R"(","provider":"poiskKino")",
       missingItemText},
      // A batch row's path is read before its id; no batch is open.
      {R"("target":"batch","path":"../x","id":"nope","provider":"poiskKino")", invalidPathText},
      {R"("target":"batch","path":"Films/A.mkv","id":")" + id + R"(","provider":"poiskKino")",
       missingItemText},
      {R"("target":"draft","id":")" + id + R"(","provider":"poiskKino")", missingItemText},
      {R"("target":"card","id":")" + id + R"(")", missingItemText},
      {R"("target":"card","id":")" + id + R"(","provider":"imdb")", missingItemText},
      {R"("target":"card","id":")" + id + R"(","provider":"tmdb")", legacyText},
      {R"("target":"card","id":")" + id + R"(","provider":"googleBooks")", legacyText},
  };
  for (const Case& c : cases) {
    for (const char* command : {"metadataSuggestion", "metadataSearch"}) {
      EXPECT_EQ(error(std::string(R"({"command":")") + command + "\"," + c.body + "}"), c.error)
          << command << " " << c.body;
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(MetadataCommandsTest, SuggestionsFollowTheProviderAndTheCard) {
  openLibraryWithDisk({{"Books/Sample.fb2", fb2Book("Книга из файла", "Анна", "Пример")}});
  Uuid film = addCard("Films/Some.Film.1999.1080p.BluRay.x264.mkv", "Some Film");
  Uuid root = addCard("", "Корневой Фильм 2001");
  Uuid referenced = addCard("Books/Other.Name.epub", "Заглавие карточки", "Автор",
                            BookReference{"9785171183660", "2019"});
  Uuid bookFile = addCard("Books/Sample.fb2", "Sample");

  struct Case {
    Uuid card;
    std::string provider;
    std::string typed;  // fields of the form, as JSON members
    MetadataQuery expected;
  } cases[] = {
      // Film: the year is split off the file name; author and ISBN always empty.
      {film, "poiskKino", R"("author":"Кто-то")", {"Some Film", "", "1999", ""}},
      // A typed title ending in a year gives that year; one without keeps the file's.
      {film, "poiskKino", R"("title":"Другой фильм 2004")", {"Другой фильм", "", "2004", ""}},
      {film, "poiskKino", R"("title":"Другой фильм")", {"Другой фильм", "", "1999", ""}},
      // The volume root has no file name: the card's title stands in.
      {root, "poiskKino", "", {"Корневой Фильм", "", "2001", ""}},
      // A stored book reference: no file read, the card's title, the stored ISBN, never a year.
      {referenced, "openLibrary", "", {"Заглавие карточки", "Автор", "", "9785171183660"}},
      {referenced, "litres", R"("title":"Набранное")", {"Набранное", "Автор", "", "9785171183660"}},
      // A book file on the mounted disk: its title; a typed author wins over the file's.
      {bookFile, "openLibrary", "", {"Книга из файла", "Анна Пример", "", ""}},
      {bookFile,
       "litres",
       R"("author":"Набранный Автор")",
       {"Книга из файла", "Набранный Автор", "", ""}},
  };
  for (const Case& c : cases) {
    std::string body = R"({"command":"metadataSuggestion",)" + cardTarget(c.card) +
                       R"(,"provider":")" + c.provider + "\"" + (c.typed.empty() ? "" : ",") +
                       c.typed + "}";
    EXPECT_EQ(json::decode<MetadataQuery>(value(body)), c.expected) << body;
  }

  // With the disk away the book file is not read: the file name serves.
  controller->volumes.clear();
  auto query = json::decode<MetadataQuery>(value(
      R"({"command":"metadataSuggestion",)" + cardTarget(bookFile) + R"(,"provider":"litres"})"));
  EXPECT_EQ(query.title, "Sample");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(MetadataCommandsTest, SearchesRememberHitsUnderFreshIdsAndEmptyPastTheLimit) {
  openLibraryWithDisk();
  Uuid card = addCard("Films/Matrix.mkv", "Матрица");
  Uuid other = addCard("Films/Other.mkv", "Other");

  // Without a key the film search says so, and remembers nothing.
  EXPECT_EQ(error(R"({"command":"metadataSearch",)" + cardTarget(card) +
                  R"(,"provider":"poiskKino","title":"Матрица"})"),
            missingKeyText);
  EXPECT_TRUE(controller->metadataResults.empty());

  keys->write(std::string("film-key"), MetadataProvider::poiskKino);
  json::Value first = search(card, "poiskKino", "Матрица");
  ASSERT_GE(first["matches"].size(), 2u);
  EXPECT_EQ(test::keys(first),
            (std::vector<std::string>{"matches", "missingISBN", "broaderEditionSearch"}));
  EXPECT_EQ(first["matches"][0]["match"]["details"]["identifier"], "301");
  EXPECT_EQ(server.requests().back().headers["x-api-key"], "film-key");
  json::Value second = search(card, "poiskKino", "Матрица");
  // The same record found twice gets two ids.
  EXPECT_NE(firstHit(first), firstHit(second));
  std::size_t perSearch = first["matches"].size();
  EXPECT_EQ(controller->metadataResults.size(), 2 * perSearch);

  // A hit is bound to the target it was searched for.
  EXPECT_EQ(error(R"({"command":"metadataPreview",)" + cardTarget(other) + R"(,"match":")" +
                  firstHit(first) + "\"}"),
            missingItemText);
  EXPECT_EQ(error(R"({"command":"metadataSelect","target":"draft","id":")" + card.text() +
                  R"(","match":")" + firstHit(first) + "\"}"),
            missingItemText);

  // 150 remembered hits stay at the next search; past them the memory is emptied before the
  // new hits go in, and the earlier hits are refused.
  auto fillTo = [&](std::size_t count) {
    while (controller->metadataResults.size() < count) {
      controller->metadataResults.insert_or_assign(
          Uuid::random(), Controller::MetadataHit{{MetadataTarget::Place::card, card, {}}, {}});
    }
  };
  controller->metadataResults.clear();
  fillTo(150);
  json::Value kept = search(card, "poiskKino", "Матрица");
  EXPECT_EQ(controller->metadataResults.size(), 150 + perSearch);
  json::Value fresh = search(card, "poiskKino", "Матрица");
  EXPECT_EQ(controller->metadataResults.size(), perSearch);
  EXPECT_EQ(error(R"({"command":"metadataPreview",)" + cardTarget(card) + R"(,"match":")" +
                  firstHit(kept) + "\"}"),
            missingItemText);
  EXPECT_TRUE(controller->metadataResults.contains(*Uuid::parse(firstHit(fresh))));

  // A book search without results still answers its marks; the bookstore keeps its title.
  json::Value books = search(card, "litres", "Another Title");
  EXPECT_EQ(books["matches"][0]["match"]["details"]["provider"], "litres");
  EXPECT_EQ(books["bookTitle"], "Another Title");
}

TEST_F(MetadataCommandsTest, PreviewsLoadTheFilmRecordOnlyForFilmHits) {
  openLibraryWithDisk();
  Uuid card = addCard("Films/Matrix.mkv", "Матрица");
  keys->write(std::string("film-key"), MetadataProvider::poiskKino);
  std::string filmHit = firstHit(search(card, "poiskKino", "Матрица"));
  std::string bookHit = firstHit(search(card, "openLibrary", "Sample"));
  auto preview = [&](const std::string& hit) {
    return R"({"command":"metadataPreview",)" + cardTarget(card) + R"(,"match":")" + hit + "\"}";
  };

  EXPECT_EQ(error(preview(bookHit)), missingItemText);
  EXPECT_EQ(error(preview("not-a-uuid")), missingItemText);

  json::Value detailed = value(preview(filmHit));
  EXPECT_EQ(detailed["id"], filmHit);
  EXPECT_EQ(server.requests().back().path(), "/v1.5/movie/301");
  EXPECT_EQ(detailed["match"]["posterURL"], "https://posters5.films.test/301-full.jpg");
  // The remembered hit is now the detailed one.
  EXPECT_EQ(controller->metadataResults.at(*Uuid::parse(filmHit)).match.posterURL,
            "https://posters5.films.test/301-full.jpg");

  keys->write(std::nullopt, MetadataProvider::poiskKino);
  EXPECT_EQ(error(preview(filmHit)), missingKeyText);
  keys->setFailing(true);
  EXPECT_EQ(error(preview(filmHit)), keychainText);
}

TEST_F(MetadataCommandsTest, SelectingAHitWritesTheCardOnceAndTellsThePage) {
  openLibraryWithDisk();
  Uuid card = addCard("Films/Matrix.mkv", "Матрица");
  keys->write(std::string("film-key"), MetadataProvider::poiskKino);
  auto select = [&](const std::string& hit) {
    return R"({"command":"metadataSelect",)" + cardTarget(card) + R"(,"match":")" + hit + "\"}";
  };

  // The search hit lacks nothing the card shows, but the film record is loaded when it does:
  // hit 302 has no author.
  json::Value results = search(card, "poiskKino", "Матрица");
  countWrites();
  page->scripts.clear();
  std::string complete = firstHit(results);
  json::Value applied = value(select(complete));
  EXPECT_EQ(test::keys(applied), (std::vector<std::string>{"metadata", "persistent"}));
  EXPECT_EQ(applied["persistent"], true);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(page->scripts, std::vector<std::string>{"window.brisekDidChange?.()"});
  const Media& written = store->library().media.back();
  ASSERT_TRUE(written.external);
  EXPECT_EQ(written.external->identifier, "301");
  EXPECT_TRUE(written.external->artwork) << "the poster is kept as the card's artwork";
  // The hit stays remembered after it was applied.
  EXPECT_TRUE(controller->metadataResults.contains(*Uuid::parse(complete)));

  // Content the catalogue forbids keeping: only the link, and the warning names the provider,
  // replacing the failed poster's text.
  route("/v1.5/movie/302", [](const auto&) {
    Response response = Response::json(filmDetails("302"));
    response.headers.push_back({"Cache-Control", "no-store"});
    return response;
  });
  route("/301-full.jpg", [](const auto&) { return Response::html("gone", 404); });
  std::string lacking = results["matches"][1]["id"].get<std::string>();
  applied = value(select(lacking));
  EXPECT_EQ(applied["persistent"], false);
  EXPECT_EQ(applied["warning"], "ПоискКино разрешил сохранить только ссылку на источник.");
  EXPECT_EQ(writes, 2);

  // A failed details request still applies the hit, with that failure's text; a failed poster
  // download likewise.
  route("/v1.5/movie/302", [](const auto&) { return Response::json("{}", 500); });
  applied = value(select(lacking));
  EXPECT_EQ(applied["warning"], test::errorOf([] {
                                  throw MetadataError::request(MetadataProvider::poiskKino, 500);
                                }).errorDescription());
  EXPECT_EQ(applied["metadata"]["identifier"], "302");
  route("/v1.5/movie/302", [](const auto&) { return Response::json(filmDetails("302")); });
  applied = value(select(lacking));
  EXPECT_EQ(applied["warning"], "Не удалось загрузить обложку.");
  EXPECT_EQ(applied["persistent"], true);
  EXPECT_EQ(writes, 4);

  // A failed write keeps the card and fires nothing.
  page->scripts.clear();
  store->setDocumentWriter([](const fs::path&, std::string_view) {
    throw std::system_error(ENOSPC, std::generic_category());
  });
  EXPECT_FALSE(error(select(complete)).empty());
  EXPECT_TRUE(page->scripts.empty());
}

TEST_F(MetadataCommandsTest, BookHitsLoadTheWorkAndRequireTheStoreCover) {
  openLibraryWithDisk();
  Uuid card = addCard("Books/Book.epub", "Книга");
  auto select = [&](const std::string& hit) {
    return R"({"command":"metadataSelect",)" + cardTarget(card) + R"(,"match":")" + hit + "\"}";
  };
  // An Open Library hit always reloads its work record.
  std::string book = firstHit(search(card, "openLibrary", "Sample"));
  json::Value applied = value(select(book));
  EXPECT_EQ(applied["metadata"]["provider"], "openLibrary");
  bool workLoaded = false;
  for (const auto& request : server.requests()) workLoaded |= request.path().starts_with("/works/");
  EXPECT_TRUE(workLoaded);

  // A bookstore hit whose cover cannot be had fails the whole command; nothing is written.
  json::Value found = search(card, "litres", "Another Title");
  std::string edition;
  for (const auto& match : found["matches"]) {
    if (match["match"]["details"]["identifier"] == "1000002") edition = match["id"];
  }
  ASSERT_FALSE(edition.empty());
  countWrites();
  route("/pub/c/cover_415/1000002.jpg", [](const auto&) { return Response::html("gone", 404); });
  EXPECT_EQ(error(select(edition)),
            "Не удалось загрузить обложку Литрес. Повторите попытку или выберите другое издание.");
  EXPECT_EQ(writes, 0);
  // With its cover it is applied and shown, never with a warning.
  route("/pub/c/cover_415/1000002.jpg", [](const auto&) { return Response::png(); });
  applied = value(select(edition));
  EXPECT_FALSE(applied.contains("warning"));
  EXPECT_EQ(applied["metadata"]["provider"], "litres");
  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(store->library().media.front().usesLitresCover.value_or(false));
}

TEST_F(MetadataCommandsTest, TheOpenDraftIsATargetWithoutAnyWrite) {
  openLibraryWithDisk({{"Books/Sample.fb2", fb2Book("Книга из файла", "Анна", "Пример")}});
  Uuid card = addCard("Books/Sample.fb2", "Sample", "Автор карточки");
  json::Value view = value(R"({"command":"draft","id":")" + card.text() + "\"}");
  std::string draftTarget = R"("target":"draft","id":")" + view["id"].get<std::string>() + "\"";

  // With the disk no longer listed, the draft's book is read through the draft's own volume;
  // the card's is not read at all.
  controller->volumes.clear();
  auto suggested = [&](const std::string& target) {
    return json::decode<MetadataQuery>(
        value(R"({"command":"metadataSuggestion",)" + target + R"(,"provider":"openLibrary"})"));
  };
  EXPECT_EQ(suggested(draftTarget).title, "Книга из файла");
  EXPECT_EQ(suggested(draftTarget).author, "Автор карточки");
  EXPECT_EQ(suggested(cardTarget(card)).title, "Sample");

  json::Value found = value(R"({"command":"metadataSearch",)" + draftTarget +
                            R"(,"provider":"openLibrary","title":"Sample"})");
  countWrites();
  page->scripts.clear();
  json::Value applied = value(R"({"command":"metadataSelect",)" + draftTarget + R"(,"match":")" +
                              firstHit(found) + "\"}");
  EXPECT_EQ(applied["metadata"]["provider"], "openLibrary");
  EXPECT_EQ(writes, 0);
  EXPECT_TRUE(page->scripts.empty());
  ASSERT_TRUE(controller->draft && controller->draft->enrichment);
  EXPECT_EQ(json::encode(controller->draft->enrichment->metadata.link),
            applied["metadata"]["link"]);

  // The hit belongs to the draft: not to the card it edits, and gone with the draft.
  EXPECT_EQ(error(R"({"command":"metadataSelect",)" + cardTarget(card) + R"(,"match":")" +
                  firstHit(found) + "\"}"),
            missingItemText);
  value(R"({"command":"cancelDraft"})");
  EXPECT_EQ(error(R"({"command":"metadataSelect",)" + draftTarget + R"(,"match":")" +
                  firstHit(found) + "\"}"),
            missingItemText);
}

TEST_F(MetadataCommandsTest, RefetchReloadsTheStoredLink) {
  openLibraryWithDisk();
  ProviderMetadata film{MetadataProvider::poiskKino, "301", "https://films.test/film/301/"};
  Uuid card = addCard("Films/Matrix.mkv", "Матрица", "", std::nullopt, film);
  Uuid bare = addCard("Films/Bare.mkv", "Bare");
  Uuid legacy = addCard("Films/Old.mkv", "Old", "", std::nullopt,
                        ProviderMetadata{MetadataProvider::tmdb, "1", "https://tmdb.test/1"});
  auto refetch = [](const Uuid& id) {
    return R"({"command":"metadataRefetch","id":")" + id.text() + "\"}";
  };
  EXPECT_EQ(error(refetch(bare)), missingItemText);
  EXPECT_EQ(error(refetch(legacy)), legacyText);
  EXPECT_EQ(error(refetch(card)), missingKeyText);

  keys->write(std::string("film-key"), MetadataProvider::poiskKino);
  countWrites();
  page->scripts.clear();
  json::Value applied = value(refetch(card));
  EXPECT_EQ(applied["metadata"]["identifier"], "301");
  EXPECT_EQ(applied["persistent"], true);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(page->scripts.size(), 1u);
  EXPECT_TRUE(store->library().media.front().external->content);
}

TEST_F(MetadataCommandsTest, KeysAreStoredTrimmedAndRemovedWithTheFilmContent) {
  auto settings = [&] { return value(R"({"command":"metadataSettings"})"); };
  EXPECT_EQ(settings(), json::parse(R"({"poiskKino":false})"));

  struct Refused {
    std::string body;
    std::string error;
  } refused[] = {
      {R"({"command":"metadataKey","key":"abc"})", missingItemText},
      {R"({"command":"metadataKey","provider":"openLibrary","key":"abc"})", legacyText},
      {R"({"command":"metadataRemoveKey","provider":"litres"})", legacyText},
      {R"({"command":"metadataKey","provider":"poiskKino","key":"  "})", missingKeyText},
      {R"({"command":"metadataKey","provider":"poiskKino","key":"ab\ncd"})", missingKeyText},
      {R"({"command":"metadataKey","provider":"poiskKino","key":"ab\u2028cd"})", missingKeyText},
      // Any control character could split the request header that carries the key.
      {R"({"command":"metadataKey","provider":"poiskKino","key":"ab\tcd"})", missingKeyText},
      {R"({"command":"metadataKey","provider":"poiskKino","key":"ab\u0085cd"})", missingKeyText},
  };
  for (const Refused& r : refused) EXPECT_EQ(error(r.body), r.error) << r.body;
  EXPECT_EQ(keys->read(MetadataProvider::poiskKino), std::nullopt);

  EXPECT_EQ(value(R"({"command":"metadataKey","provider":"poiskKino","key":" \n ключ-1 \r\n"})"),
            true);
  EXPECT_EQ(keys->read(MetadataProvider::poiskKino), "ключ-1");
  EXPECT_EQ(settings(), json::parse(R"({"poiskKino":true})"));
  EXPECT_TRUE(page->scripts.empty()) << "storing a key tells the page nothing";

  // Removing without a library still removes the key, forgets the hits and tells the page.
  controller->metadataResults.insert_or_assign(Uuid::random(), Controller::MetadataHit{});
  EXPECT_EQ(value(R"({"command":"metadataRemoveKey","provider":"poiskKino","key":"x"})"), true);
  EXPECT_EQ(keys->read(MetadataProvider::poiskKino), std::nullopt);
  EXPECT_TRUE(controller->metadataResults.empty());
  EXPECT_EQ(page->scripts, std::vector<std::string>{"window.brisekDidChange?.()"});

  keys->setFailing(true);
  EXPECT_EQ(error(R"({"command":"metadataSettings"})"), keychainText);
  EXPECT_EQ(error(R"({"command":"metadataKey","provider":"poiskKino","key":"k"})"), keychainText);
}

TEST_F(MetadataCommandsTest, RemovingTheKeyPurgesFilmContentFromTheCards) {
  openLibraryWithDisk();
  Uuid card = addCard("Films/Matrix.mkv", "Матрица");
  keys->write(std::string("film-key"), MetadataProvider::poiskKino);
  std::string hit = firstHit(search(card, "poiskKino", "Матрица"));
  value(R"({"command":"metadataSelect",)" + cardTarget(card) + R"(,"match":")" + hit + "\"}");
  ASSERT_TRUE(store->library().media.front().external->content);

  countWrites();
  page->scripts.clear();
  // Also when no key is stored any more.
  keys->write(std::nullopt, MetadataProvider::poiskKino);
  EXPECT_EQ(value(R"({"command":"metadataRemoveKey","provider":"poiskKino"})"), true);
  EXPECT_EQ(writes, 1);
  const Media& purged = store->library().media.front();
  ASSERT_TRUE(purged.external);
  EXPECT_FALSE(purged.external->content);
  EXPECT_FALSE(purged.external->artwork);
  EXPECT_EQ(purged.external->identifier, "301");
  EXPECT_EQ(page->scripts.size(), 1u);
  EXPECT_EQ(
      error(R"({"command":"metadataSelect",)" + cardTarget(card) + R"(,"match":")" + hit + "\"}"),
      missingItemText);
}

TEST_F(MetadataCommandsTest, SlowRepliesNeverHoldTheMainThreadAndALibraryChangeDropsThem) {
  openLibraryWithDisk();
  Uuid card = addCard("Films/Matrix.mkv", "Матрица");
  std::atomic<bool> release = false;
  route("/search.json", [&release](const auto&) {
    for (int i = 0; i < 500 && !release; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Response::json(test::onlineFixture("openlibrary-search.json"));
  });

  PageBridge bridge(controller->executor());
  std::optional<PageReply> searched;
  bridge.receiveText(R"({"command":"metadataSearch",)" + cardTarget(card) +
                         R"(,"provider":"openLibrary","title":"Sample"})",
                     true, [&](PageReply reply) { searched = std::move(reply); });
  EXPECT_TRUE(runtime->runUntil([&] { return !server.requests().empty(); }));
  // "state" answers while the search waits for its reply.
  auto started = std::chrono::steady_clock::now();
  value(R"({"command":"state"})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_FALSE(searched);

  // Another library opened meanwhile: the search answers null and remembers nothing.
  openNewLibrary("Other");
  release = true;
  EXPECT_TRUE(runtime->runUntil([&] { return searched.has_value(); }));
  ASSERT_TRUE(searched->value);
  EXPECT_EQ(searched->value->json, "null");
  EXPECT_TRUE(controller->metadataResults.empty());
}

TEST_F(MetadataCommandsTest, BatchRowsAreNamedByTheirPathAmongTheWholeSubtree) {
  openLibraryWithDisk({{"Lib/Books/Sample.fb2", fb2Book("Книга из файла", "Анна", "Пример")},
                       {"Lib/Some.Film.1999.1080p.mkv", "x"},
                       {"Other/Outside.mkv", "x"}});
  std::string batch = openBatch("Lib");
  auto suggested = [&](const std::string& target, const std::string& provider) {
    return json::decode<MetadataQuery>(value(R"({"command":"metadataSuggestion",)" + target +
                                             R"(,"provider":")" + provider + "\"}"));
  };
  // A nested file row; its title comes from the entry, never a stored reference or author.
  EXPECT_EQ(suggested(batchTarget(batch, "Lib/Some.Film.1999.1080p.mkv"), "poiskKino"),
            (MetadataQuery{"Some Film", "", "1999", ""}));
  EXPECT_EQ(suggested(batchTarget(batch, "Lib/Books/Sample.fb2"), "openLibrary"),
            (MetadataQuery{"Книга из файла", "Анна Пример", "", ""}));
  // The disk no longer listed: the book is read through the volume the draft keeps.
  controller->volumes.clear();
  EXPECT_EQ(suggested(batchTarget(batch, "Lib/Books/Sample.fb2"), "litres").title,
            "Книга из файла");

  struct Case {
    std::string target;
    std::string error;
  } cases[] = {
      {batchTarget(batch, "Lib/Books"), missingItemText},  // a folder row
      {batchTarget(batch, "Lib"), missingItemText},        // the batch folder itself
      {batchTarget(batch, "Other/Outside.mkv"), missingItemText},
      {batchTarget(batch, "Lib/books/sample.fb2"), missingItemText},  // paths compare exactly
      {batchTarget(Uuid::random().text(), "Lib/Books/Sample.fb2"), missingItemText},
      {R"("target":"batch","id":")" + batch + "\"", invalidPathText},
      {batchTarget(batch, "Lib/../Other/Outside.mkv"), invalidPathText},
      // The batch's draft is a target of its own, but not a row.
      {R"("target":"draft","id":")" + batch + R"(","path":"Lib/Books")", ""},
  };
  for (const Case& c : cases) {
    for (const char* command : {"metadataSuggestion", "metadataSearch"}) {
      std::string body = std::string(R"({"command":")") + command + "\"," + c.target +
                         R"(,"provider":"openLibrary","title":"Sample"})";
      EXPECT_EQ(request(body).error.value_or(""), c.error) << body;
    }
  }

  // Ended with its draft: the row names nothing any more.
  value(R"({"command":"cancelDraft"})");
  EXPECT_EQ(error(R"({"command":"metadataSuggestion",)" +
                  batchTarget(batch, "Lib/Books/Sample.fb2") + R"(,"provider":"openLibrary"})"),
            missingItemText);
}

TEST_F(MetadataCommandsTest, ApplyingAHitStoresItWhereTheTargetLives) {
  openLibraryWithDisk({{"Lib/Matrix.mkv", "x"}});
  Uuid card = addCard("Films/Matrix.mkv", "Матрица");
  std::string batch = openBatch("Lib");
  keys->write(std::string("film-key"), MetadataProvider::poiskKino);
  countWrites();

  struct Case {
    std::string target;
    int writes;  // of "library.json", and hooks fired
    std::function<std::optional<ProviderAttachment>()> stored;
  } cases[] = {
      {cardTarget(card), 1,
       [&]() -> std::optional<ProviderAttachment> {
         const Media* written = store->library().findMedia(card);
         if (!written || !written->external) return std::nullopt;
         return ProviderAttachment(*written->external, std::nullopt, std::nullopt);
       }},
      {R"("target":"draft","id":")" + batch + "\"", 0,
       [&] { return controller->draft ? controller->draft->enrichment : std::nullopt; }},
      {batchTarget(batch, "Lib/Matrix.mkv"), 0,
       [&]() -> std::optional<ProviderAttachment> {
         auto it = controller->batchEnrichments.find("Lib/Matrix.mkv");
         if (it == controller->batchEnrichments.end()) return std::nullopt;
         return it->second;
       }},
  };
  for (const Case& c : cases) {
    json::Value found = value(R"({"command":"metadataSearch",)" + c.target +
                              R"(,"provider":"poiskKino","title":"Матрица"})");
    writes = 0;
    page->scripts.clear();
    json::Value applied = value(R"({"command":"metadataSelect",)" + c.target + R"(,"match":")" +
                                firstHit(found) + "\"}");
    EXPECT_EQ(applied["metadata"]["identifier"], "301") << c.target;
    EXPECT_EQ(writes, c.writes) << c.target;
    EXPECT_EQ(page->scripts.size(), static_cast<std::size_t>(c.writes)) << c.target;
    std::optional<ProviderAttachment> stored = c.stored();
    ASSERT_TRUE(stored) << c.target;
    EXPECT_EQ(stored->metadata.identifier, "301") << c.target;
  }
  // A row's hit is kept apart from the draft's: each holds its own.
  EXPECT_EQ(controller->batchEnrichments.size(), 1u);
  EXPECT_TRUE(controller->batchEnrichments.at("Lib/Matrix.mkv").image) << "the poster came along";
}

TEST_F(MetadataCommandsTest, ARowsHitIsImportedWithTheBatchAndEndsWithIt) {
  openLibraryWithDisk({{"Lib/Matrix.mkv", "x"}, {"Lib/Other.mkv", "x"}});
  std::string batch = openBatch("Lib");
  keys->write(std::string("film-key"), MetadataProvider::poiskKino);
  std::string row = batchTarget(batch, "Lib/Matrix.mkv");
  json::Value found = value(R"({"command":"metadataSearch",)" + row +
                            R"(,"provider":"poiskKino","title":"Матрица"})");
  auto select = [&](const std::string& target, const std::string& hit) {
    return R"({"command":"metadataSelect",)" + target + R"(,"match":")" + hit + "\"}";
  };
  // A hit belongs to its own row.
  EXPECT_EQ(error(select(batchTarget(batch, "Lib/Other.mkv"), firstHit(found))), missingItemText);
  // Chosen again, the row's attachment is replaced.
  value(select(row, found["matches"][1]["id"].get<std::string>()));
  value(select(row, firstHit(found)));
  ASSERT_EQ(controller->batchEnrichments.size(), 1u);
  EXPECT_EQ(controller->batchEnrichments.at("Lib/Matrix.mkv").metadata.identifier, "301");

  // Cancelling the draft forgets what the rows were given.
  value(R"({"command":"cancelDraft"})");
  EXPECT_TRUE(controller->batchEnrichments.empty());
  EXPECT_EQ(error(select(row, firstHit(found))), missingItemText);

  // A new batch: the hit applied to a row becomes the imported card's provider data.
  batch = openBatch("Lib");
  row = batchTarget(batch, "Lib/Matrix.mkv");
  found = value(R"({"command":"metadataSearch",)" + row +
                R"(,"provider":"poiskKino","title":"Матрица"})");
  value(select(row, firstHit(found)));
  EXPECT_EQ(value(R"({"command":"importBatch","all":true,"rubric":"Кино","id":")" + batch + "\"}"),
            2);
  EXPECT_TRUE(controller->batchEnrichments.empty());
  std::map<std::string, const Media*> cards;
  for (const Media& item : store->library().media) cards[item.path] = &item;
  ASSERT_EQ(cards.size(), 2u);
  const Media& enriched = *cards.at("Lib/Matrix.mkv");
  ASSERT_TRUE(enriched.external);
  EXPECT_EQ(enriched.external->identifier, "301");
  EXPECT_TRUE(enriched.external->content);
  ASSERT_TRUE(enriched.external->artwork);
  EXPECT_TRUE(fs::exists(store->artworkFolder() / *enriched.external->artwork));
  EXPECT_FALSE(cards.at("Lib/Other.mkv")->external);
}

TEST_F(MetadataCommandsTest, AHitForARowEndedDuringItsDownloadIsDropped) {
  openLibraryWithDisk({{"Lib/Matrix.mkv", "x"}});
  std::string batch = openBatch("Lib");
  std::string row = batchTarget(batch, "Lib/Matrix.mkv");
  json::Value found = value(R"({"command":"metadataSearch",)" + row +
                            R"(,"provider":"openLibrary","title":"Sample"})");
  std::atomic<bool> release = false;
  route("/works/OL267096W.json", [&release](const auto&) {
    for (int i = 0; i < 500 && !release; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Response::json(test::onlineFixture("openlibrary-work.json"));
  });

  Task<PageValue> selecting =
      controller->execute("metadataSelect", json::parse(R"({"command":"metadataSelect",)" + row +
                                                        R"(,"match":")" + firstHit(found) + "\"}"));
  EXPECT_TRUE(runtime->runUntil([&] {
    for (const auto& request : server.requests()) {
      if (request.path().starts_with("/works/")) return true;
    }
    return false;
  }));
  // The same folder prepared again is another batch: the row of the old one is gone.
  std::string again = openBatch("Lib");
  EXPECT_NE(again, batch);
  release = true;
  EXPECT_TRUE(runtime->runUntil([&] { return selecting.isDone(); }));
  try {
    selecting.result();
    ADD_FAILURE() << "the dropped hit was answered";
  } catch (const BrisekError& failure) {
    EXPECT_EQ(failure.errorDescription(), missingItemText);
  }
  EXPECT_TRUE(controller->batchEnrichments.empty());
}

}  // namespace
}  // namespace brisek
