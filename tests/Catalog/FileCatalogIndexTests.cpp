/*
 * Pins the behaviour of the catalogue index and the strict decoding of queries. Rows enter an
 * Index as a vector, through a Builder or from a Snapshot, keep the order they were given in and
 * are then addressed by position, while children are found by the parent's path. The rank tests
 * hold the index's name ranks against text::compareLocalized, so both have to work under the same
 * collation locale. The query tests decode JSON texts and tell absent, null and wrongly typed
 * fields apart.
 */
#include <gtest/gtest.h>

#include "BrisekCore/Catalog/FileCatalogIndex.h"
#include "BrisekCore/Catalog/FileCatalogQuery.h"
#include "BrisekCore/Library/Disk.h"
#include "BrisekCore/Support/Cancellation.h"
#include "CatalogFixture.h"

namespace brisek {
namespace {

using FileCatalog::Index;
using test::folder;
using test::row;

// Gives an empty list both for a parent without a child list and for one whose list is empty;
// tests that care about the difference call children() directly.
std::vector<std::string> childPaths(const Index& index, std::string_view parent) {
  std::vector<std::string> paths;
  if (auto list = index.children(parent)) {
    for (auto p : *list) paths.push_back(index.path(p));
  }
  return paths;
}

TEST(FileCatalogIndex, KeepsRowsInOrderWithParentsAndChildren) {
  std::vector<FileCatalog::File> files = {
      folder("Movies", 30), folder("Movies/2020", 20), row("Movies/2020/a.mkv", EntryKind::video, 20),
      row("Movies/b.txt", EntryKind::file, 10), row("notes.txt"),
  };
  Index index(files, Date{5});
  ASSERT_EQ(index.size(), 5u);
  EXPECT_EQ(index.files(), files);  // every field comes back unchanged
  EXPECT_EQ(index.date, Date{5});
  EXPECT_EQ(childPaths(index, ""), (std::vector<std::string>{"Movies", "notes.txt"}));
  EXPECT_EQ(childPaths(index, "Movies"), (std::vector<std::string>{"Movies/2020", "Movies/b.txt"}));
  EXPECT_EQ(childPaths(index, "Movies/2020"), (std::vector<std::string>{"Movies/2020/a.mkv"}));
  // A file and an unknown path have no child list at all. The root path "" is the reverse case: it
  // has children but no position, because it is no row.
  EXPECT_FALSE(index.children("Movies/b.txt"));
  EXPECT_FALSE(index.children("Nowhere"));
  EXPECT_FALSE(index.position(""));
  EXPECT_EQ(index.position("Movies/2020/a.mkv"), 2u);
  EXPECT_EQ(index.parent(2), 1u);
  EXPECT_EQ(index.parent(0), Index::none);
  EXPECT_TRUE(index.hasChildren(0));
  EXPECT_FALSE(index.hasChildren(4));
}

TEST(FileCatalogIndex, OrphansAndRowsBeforeTheirParents) {
  // A child listed before its folder, and a row whose parent is no row at all.
  std::vector<FileCatalog::File> files = {row("A/x"), folder("A"), row("Lost/deep/y")};
  Index index(files);
  EXPECT_EQ(index.files(), files);
  EXPECT_EQ(index.parent(0), 1u);
  EXPECT_EQ(childPaths(index, "A"), (std::vector<std::string>{"A/x"}));
  // "Lost/deep" has no row, yet its child is found under that path. The root does not list "Lost",
  // because no row stands for it.
  EXPECT_EQ(childPaths(index, "Lost/deep"), (std::vector<std::string>{"Lost/deep/y"}));
  EXPECT_EQ(childPaths(index, ""), (std::vector<std::string>{"A"}));
}

TEST(FileCatalogIndex, LaterRowWithTheSamePathWins) {
  std::vector<FileCatalog::File> files = {folder("A"), row("A/x", EntryKind::file, 1),
                                          row("A/x", EntryKind::file, 2)};
  Index index(files);
  EXPECT_EQ(index.position("A/x"), 2u);
  // Both rows stay listed under the folder; the lookup by path alone settles on the later one.
  EXPECT_EQ(childPaths(index, "A"), (std::vector<std::string>{"A/x", "A/x"}));
  EXPECT_EQ(index.files(), files);
}

TEST(FileCatalogIndex, EmptyIndexAndSourceWithoutDate) {
  Index empty(std::vector<FileCatalog::File>{});
  EXPECT_EQ(empty.size(), 0u);
  // With no rows, even the root has no child list, rather than an empty one.
  EXPECT_FALSE(empty.children(""));
  Disk disk;
  disk.id = Uuid::random();
  disk.name = "Disk";
  FileCatalog::Source source(disk, true, std::vector<FileCatalog::File>{row("a")});
  EXPECT_EQ(source.id, disk.id);
  EXPECT_EQ(source.name, "Disk");
  EXPECT_FALSE(source.index.date);
}

TEST(FileCatalogIndex, BuilderFoldsAndKeepsNamesAsGiven) {
  Index::Builder builder;
  builder.add("Музыка", "Музыка", EntryKind::folder, 0, Date{}, 0, false, 0);
  builder.add("Музыка/Café Ёлка.MP3", "Café Ёлка.MP3", EntryKind::audio, 3, Date{1}, 1, false, 0);
  // The given name differs from the path's last component, so the search name has to come from
  // "renamed" and not from "odd".
  builder.add("Музыка/odd", "renamed", EntryKind::file, 3, Date{1}, 1, false, 0);
  Index index = builder.finish(std::nullopt);
  EXPECT_EQ(index.path(1), "Музыка/Café Ёлка.MP3");
  EXPECT_EQ(index.searchPath(1), "музыка/cafe елка.mp3");
  EXPECT_EQ(index.searchName(1), "cafe елка.mp3");
  EXPECT_EQ(index.name(2), "renamed");
  EXPECT_EQ(index.searchName(2), "renamed");
  EXPECT_EQ(text::fold("Café"), text::fold("CAFE"));
}

TEST(FileCatalogIndex, NameRanksFollowTheLocalizedOrder) {
  // Set before the index is built, so the ranks come out in this locale whatever the machine's own
  // setting is.
  text::setCollationLocale("en_US");
  Index index({row("file10"), row("file9"), row("File9"), row("apple"), row("file09")});
  EXPECT_LT(index.nameRank(3), index.nameRank(1));  // apple
  EXPECT_LT(index.nameRank(1), index.nameRank(0));  // file9 before file10
  EXPECT_NE(index.nameRank(1), index.nameRank(2));  // case orders otherwise equal names
  EXPECT_EQ(index.nameRank(1), index.nameRank(4));  // names the order calls the same
}

TEST(FileCatalogIndex, NameRanksOfManyRowsAgreeWithTheLocalizedComparison) {
  text::setCollationLocale("en_US");
  // Names that share long beginnings, differ only in case or accents, are canonically
  // equivalent, are prefixes of one another, or repeat; few rows and enough for several threads.
  const std::vector<std::string> stems = {
      "Concert Live Session Recording ", "concert live session recording ", "Concert Live ",
      "Café Noir ", "Cafe\u0301 Noir ", "CAFE NOIR ", "Концерт запись ", "концерт ",
      "file", "File", "x", std::string(40, 'a')};
  for (std::size_t rows : {300u, 45'000u}) {
    SCOPED_TRACE(rows);
    std::vector<FileCatalog::File> files;
    for (std::size_t f = 0; f < 97; ++f) files.push_back(folder("d" + std::to_string(f)));
    for (std::size_t i = 0; i < rows; ++i) {
      std::string name = stems[i % stems.size()];
      // Every fifth row keeps the bare stem. The others get a number that wraps at rows / 3 + 1,
      // which lets numbers repeat: with 300 rows the limit is 101, and i = 1 gives 7919 % 101 =
      // 41.
      if (i % 5 != 0) name += std::to_string(i * 7919 % (rows / 3 + 1));
      files.push_back(row("d" + std::to_string(i % 97) + "/" + name));
    }
    Index index(files);
    std::vector<Index::Position> order(index.size());
    for (Index::Position p = 0; p < order.size(); ++p) order[p] = p;
    // Equal names share a rank, so the position breaks the tie and makes the order definite.
    std::sort(order.begin(), order.end(), [&](auto a, auto b) {
      return std::pair(index.nameRank(a), a) < std::pair(index.nameRank(b), b);
    });
    ASSERT_EQ(index.nameRank(order.front()), 0u);
    std::size_t faults = 0;
    for (std::size_t i = 1; i < order.size(); ++i) {
      int c = text::compareLocalized(index.name(order[i - 1]), index.name(order[i]));
      // Ranks have to be dense: equal neighbours share one and unequal neighbours differ by
      // exactly 1, so the names a, a, b rank 0, 0, 1 and not 0, 0, 2. The subtraction is unsigned
      // but cannot wrap, as order is sorted by rank. Faults are counted, which gives one report
      // per size instead of up to 45,096.
      std::uint32_t step = index.nameRank(order[i]) - index.nameRank(order[i - 1]);
      if (c > 0 || step != (c == 0 ? 0u : 1u)) ++faults;
    }
    EXPECT_EQ(faults, 0u);
  }
}

// ---- Query decoding -----------------------------------------------------------------------------

TEST(FileCatalogQuery, DecodesStrictly) {
  using FileCatalog::Query;
  auto decode = [](std::string_view text) { return json::decodeText<Query>(text); };
  Query minimal = decode(R"({"text":"","order":"path"})");
  EXPECT_EQ(minimal.order, Query::Order::path);
  EXPECT_FALSE(minimal.disk || minimal.kind || minimal.online || minimal.cards ||
               minimal.minBytes || minimal.entries || minimal.path || minimal.hideService);

  // Unknown keys such as "extra" are ignored, and the text keeps its outer spaces.
  Query full = decode(
      R"({"text":" a ","disk":"0f8fad5b-d9cb-469f-a165-70867728950e","kind":"video","online":false,)"
      R"("cards":"withoutCard","minBytes":0,"order":"modified","entries":"files","path":"M",)"
      R"("hideService":true,"extra":[1]})");
  EXPECT_EQ(full.text, " a ");
  EXPECT_EQ(full.disk, Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_EQ(full.kind, EntryKind::video);
  // The field is an optional, so this passes only for a false that was really given; an unset
  // field does not equal false. The same goes for the 0 of minBytes below.
  EXPECT_EQ(full.online, false);
  EXPECT_EQ(full.cards, Query::Cards::withoutCard);
  EXPECT_EQ(full.minBytes, 0);
  EXPECT_EQ(full.order, Query::Order::modified);
  EXPECT_EQ(full.entries, Query::Entries::files);
  EXPECT_EQ(full.path, "M");
  EXPECT_EQ(full.hideService, true);

  // For the optional fields, null means the same as leaving the key out.
  EXPECT_EQ(decode(R"({"text":"","order":"name","disk":null,"path":null,"hideService":null})"),
            decode(R"({"text":"","order":"name"})"));

  // text and order must be present and not null. The other cases are wrong types or spellings:
  // enum names are case-sensitive, 1 and 0 do not pass as booleans, and 1.5 does not pass as a
  // byte count.
  const char* failing[] = {
      R"({})",
      R"({"text":""})",
      R"({"text":"","order":"date"})",
      R"({"text":"","order":null})",
      R"({"text":null,"order":"path"})",
      R"({"text":1,"order":"path"})",
      R"({"text":"","order":"path","kind":"Folder"})",
      R"({"text":"","order":"path","minBytes":1.5})",
      R"({"text":"","order":"path","minBytes":"10"})",
      R"({"text":"","order":"path","online":1})",
      R"({"text":"","order":"path","hideService":0})",
      R"({"text":"","order":"path","disk":"not-a-uuid"})",
      R"({"text":"","order":"path","cards":"with"})",
      R"({"text":"","order":"path","entries":"Folders"})",
      R"({"text":"","order":"path","path":3})",
  };
  for (const char* text : failing) {
    EXPECT_THROW(decode(text), json::DecodingError) << text;
  }
}

}  // namespace
}  // namespace brisek

#include "BrisekCore/Volumes/Snapshot.h"

namespace brisek {
namespace {

TEST(FileCatalogIndex, BuiltFromASnapshotInWalkOrder) {
  Snapshot snapshot;
  snapshot.date = Date{42};
  auto add = [&](std::string path, EntryKind kind, std::int64_t bytes) {
    Entry entry;
    auto slash = path.rfind('/');
    // The name is cut out before path is moved from on the next line; the other way round it would
    // be read from a moved-from string.
    entry.name = slash == std::string::npos ? path : path.substr(slash + 1);
    entry.path = std::move(path);
    entry.kind = kind;
    entry.stats.bytes = bytes;
    // Folders get 3 and other entries 1, so the fileCount checked below can be traced to the
    // entry's stats.
    entry.stats.files = kind == EntryKind::folder ? 3 : 1;
    snapshot.setEntry(entry);
  };
  add("A", EntryKind::folder, 6);
  add("A/B", EntryKind::folder, 3);
  add("A/B/1.mkv", EntryKind::video, 1);
  add("A/B/2.mkv", EntryKind::video, 2);
  add("A/.DS_Store", EntryKind::file, 1);
  add("A/x.mkv", EntryKind::video, 2);
  add("z.mkv", EntryKind::video, 5);
  // "missing" is listed as a child but has no entry, so the walk has to pass over it without
  // making a row.
  snapshot.setChildren("", std::vector<std::string>{"A", "missing", "z.mkv"});
  snapshot.setChildren("A", std::vector<std::string>{"A/B", "A/.DS_Store", "A/x.mkv"});
  snapshot.setChildren("A/B", std::vector<std::string>{"A/B/1.mkv", "A/B/2.mkv"});

  Index index = Index::of(snapshot);
  std::vector<std::string> paths;
  for (Index::Position p = 0; p < index.size(); ++p) paths.push_back(index.path(p));
  EXPECT_EQ(paths, (std::vector<std::string>{"A", "A/B", "A/B/1.mkv", "A/B/2.mkv", "A/.DS_Store",
                                             "A/x.mkv", "z.mkv"}));
  EXPECT_EQ(index.date, Date{42});
  EXPECT_TRUE(index.hidden(4));
  EXPECT_EQ(index.file(0).fileCount, 3);
  EXPECT_EQ(index.bytes(6), 5);
  // The same rows, in the same order, as the snapshot's own catalogue rows.
  EXPECT_EQ(index.files(), FileCatalog::catalogFiles(snapshot, true));

  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(Index::of(snapshot, stop.get_token()), CancellationError);
}

}  // namespace
}  // namespace brisek
