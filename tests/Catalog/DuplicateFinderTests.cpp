/*
 * Exercises the duplicate search from its small helpers up to whole searches. The name-mode tests
 * run on rows that exist only in memory, while the content-mode tests write real files under a
 * temporary directory, list rows for them by hand and pass a map from disk id to mounted volume.
 * The progress callback serves twice: it records the reports, and it is the hook through which
 * tests cancel a search or alter a file at a known byte. Expected values are mostly whole ordered
 * lists, so a change of order fails as surely as a wrong match.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "BrisekCore/Catalog/DuplicateFinder.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Cancellation.h"
#include "CatalogFixture.h"
#include "TempDir.h"

namespace brisek {
namespace {

using FileCatalog::File;
using FileCatalog::Location;
using Group = DuplicateFinder::Group;
using Item = DuplicateFinder::Item;
using Mode = DuplicateFinder::Mode;
using Phase = DuplicateFinder::Progress::Phase;
using test::folder;
using test::row;

// The first id sorts before the second, and the ordering tests rely on it: where two groups tie up
// to the disk, the one on diskA has to come first.
const char* diskA = "A0000000-0000-4000-8000-000000000001";
const char* diskB = "B0000000-0000-4000-8000-000000000002";

// Makes an item directly from a path, for the helpers that take items rather than catalogue
// sources. The date stays at its default, which is the start of 2001 and shows up in the JSON
// test.
Item item(const char* disk, std::string path, std::int64_t bytes = 1, EntryKind kind = EntryKind::file) {
  auto slash = path.rfind('/');
  // Kept as a string of its own because the braces below are evaluated left to right: by the time
  // name is passed, path has already been moved from.
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return Item{test::uuid(disk), std::move(path), std::move(name), Date{}, bytes, kind};
}

// Runs a search whose progress nobody looks at. The default empty volume map is enough for name
// mode; in content mode a disk missing from the map has its candidates counted as unavailable.
DuplicateFinder::Report findQuietly(Mode mode, const std::vector<FileCatalog::Source>& sources,
                                    const DuplicateFinder::Volumes& volumes = {},
                                    std::stop_token stop = {}) {
  return DuplicateFinder::find(mode, sources, volumes, [](const auto&) {}, stop);
}

// Reduces a report to prefixed paths and keeps the report's own order of groups and members, so
// that comparing the result checks the order too. Every disk other than diskA prints as "B:",
// which limits it to searches over these two disks.
std::vector<std::vector<std::string>> groupPaths(const DuplicateFinder::Report& report) {
  std::vector<std::vector<std::string>> out;
  for (const auto& group : report.groups) {
    std::vector<std::string> paths;
    for (const auto& member : group.items()) {
      paths.push_back((member.diskID == test::uuid(diskA) ? "A:" : "B:") + member.path);
    }
    out.push_back(paths);
  }
  return out;
}

// ---- Records and orders -------------------------------------------------------------------------

TEST(DuplicateRecords, RawValuesCategoriesAndJson) {
  // Raw values match exactly: another case, a leading space or an empty text gives no value
  // instead of the nearest mode.
  EXPECT_EQ(json::fromRawValue<Mode>("content"), Mode::content);
  EXPECT_FALSE(json::fromRawValue<Mode>("Content"));
  EXPECT_FALSE(json::fromRawValue<Mode>(" name"));
  EXPECT_FALSE(json::fromRawValue<Mode>(""));

  struct Case {
    std::vector<EntryKind> kinds;
    Group::Category category;
  };
  // Members of one kind give the group that category, except that links count as plain files. As
  // soon as the kinds differ the group is mixed, as with the video and the file in the second
  // case.
  for (const auto& c : std::vector<Case>{
           {{EntryKind::video, EntryKind::video}, Group::Category::video},
           {{EntryKind::video, EntryKind::file}, Group::Category::mixed},
           {{EntryKind::link, EntryKind::link}, Group::Category::file},
           {{EntryKind::folder, EntryKind::folder}, Group::Category::folder},
           {{EntryKind::image}, Group::Category::image}}) {
    std::vector<Item> items;
    // The count so far numbers the names x0, x1 and so on. The checks below then tell that a group
    // is named after its first member, and that its bytes are the size of one copy: two members of
    // 7 give 7, not 14.
    for (auto kind : c.kinds) items.push_back(item(diskA, "x" + std::to_string(items.size()), 7, kind));
    auto group = DuplicateFinder::makeGroup(Group::Kind::file, items, 1);
    EXPECT_EQ(group.category(), c.category);
    EXPECT_EQ(group.bytes(), 7);
    EXPECT_EQ(group.name(), "x0");
  }

  // The default date is 978,307,200 seconds after the start of 1970, hence 978307200000 in the
  // expected item.
  json::Options reply{json::DateEncoding::millisecondsSince1970};
  // Optional fields without a value are left out of the JSON altogether, not written as null. The
  // text is compared as a whole, so the order of the fields is fixed as well.
  EXPECT_EQ(json::encodeText(DuplicateFinder::Progress(Phase::indexing, 1, 2, std::nullopt,
                                                       std::nullopt, std::nullopt)),
            R"({"phase":"indexing","processed":1,"total":2})");
  EXPECT_EQ(json::encodeText(DuplicateFinder::Progress(Phase::checking, 0, 3, "a", 5, 9)),
            R"({"phase":"checking","processed":0,"total":3,"fileName":"a","fileBytesRead":5,"fileSize":9})");
  EXPECT_EQ(json::encodeText(DuplicateFinder::Totals{}),
            R"({"files":0,"bytes":0,"extraFiles":0,"extraBytes":0})");
  EXPECT_EQ(json::encodeText(item(diskA, "d/x.mkv", 3, EntryKind::video), reply),
            R"({"diskID":"A0000000-0000-4000-8000-000000000001","path":"d/x.mkv","name":"x.mkv",)"
            R"("modified":978307200000,"bytes":3,"kind":"video"})");
}

TEST(DuplicateOrdering, GroupOrderTable) {
  // Group names are compared by the rules of a locale, so the test pins one before it builds any
  // expectation on name order.
  text::setCollationLocale("en_US");
  // A group of one member, so that its place depends on nothing but that member's size, name, disk
  // and path.
  auto group = [](const char* disk, std::string path, std::int64_t bytes) {
    return DuplicateFinder::makeGroup(Group::Kind::file, {item(disk, std::move(path), bytes)}, 1);
  };
  struct Case {
    const char* label;
    Group first, second;
  };
  // Each pair stands in its expected order, and the later keys often point the other way. In the
  // first, 5000 bytes win although the name z and disk B would both lose; in the second, file9
  // comes before file10 despite the disks; in the third, disk A wins although its path d2/same is
  // the greater one.
  std::vector<Case> cases = {
      {"larger first", group(diskB, "z", 5000), group(diskA, "a", 1000)},
      {"numeric names", group(diskB, "file9", 10), group(diskA, "file10", 10)},
      {"same name, smaller disk id", group(diskA, "d2/same", 10), group(diskB, "d1/same", 10)},
      {"same disk, plain path order", group(diskA, "B/x", 10), group(diskA, "a/x", 10)},
      // Names the localized order calls the same, though they differ: the location decides.
      {"equal names, first location", group(diskA, "a/file1", 10), group(diskA, "b/file01", 10)},
      {"equal names, disk first", group(diskA, "z/file01", 10), group(diskB, "a/file1", 10)},
  };
  std::stop_token none;
  // Both directions are asked, because an order that answered true, or false, for a pair both ways
  // would break the sort that uses it.
  for (const auto& c : cases) {
    EXPECT_TRUE(DuplicateFinder::groupPrecedes(c.first, c.second, none)) << c.label;
    EXPECT_FALSE(DuplicateFinder::groupPrecedes(c.second, c.first, none)) << c.label;
  }
  // Paths compare by their bytes, not by the locale: B is 0x42 and a is 0x61, so B/x comes first,
  // where an alphabetical order would start with a/x.
  EXPECT_LT(DuplicateFinder::compareLocations(item(diskA, "B/x"), item(diskA, "a/x")), 0);

  // The pair used here is settled by its sizes alone, and the comparison must still throw. A sort
  // over many groups can therefore be abandoned in the middle through any of its comparisons.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(DuplicateFinder::groupPrecedes(cases[0].first, cases[0].second, stop.get_token()),
               CancellationError);
}

TEST(DuplicateOrdering, CategoryLists) {
  auto make = [](EntryKind kind) {
    return DuplicateFinder::makeGroup(Group::Kind::file, {item(diskA, "x", 1, kind)}, 1);
  };
  // Two video groups with a folder group between them, and one group of a video and a plain file
  // that can only be mixed. The positions 0 to 3 in this list are what the index refers to.
  std::vector<Group> groups = {make(EntryKind::video), make(EntryKind::folder),
                               make(EntryKind::video),
                               DuplicateFinder::makeGroup(Group::Kind::file,
                                                          {item(diskA, "x", 1, EntryKind::video),
                                                           item(diskA, "y", 1, EntryKind::file)},
                                                          1)};
  DuplicateFinder::Report report;
  // The index stores positions, not groups, so it holds only for the list in this very order;
  // sorting the groups afterwards would make it point at the wrong ones.
  DuplicateFinder::indexByCategory(groups, report);
  EXPECT_EQ(report.groupsByType.size(), 3u);
  EXPECT_EQ(report.groupsByType[Group::Category::video], (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(report.groupsByType[Group::Category::folder], (std::vector<std::size_t>{1}));
  EXPECT_EQ(report.groupsByType[Group::Category::mixed], (std::vector<std::size_t>{3}));
  // The positions category after category: folder gives 1, video gives 0 and 2 in their original
  // order, mixed gives 3.
  EXPECT_EQ(report.groupedOrder, (std::vector<std::size_t>{1, 0, 2, 3}));
  DuplicateFinder::Report empty;
  // With no groups there are no categories either, rather than categories with empty lists.
  DuplicateFinder::indexByCategory({}, empty);
  EXPECT_TRUE(empty.groupsByType.empty() && empty.groupedOrder.empty());
}

TEST(DuplicateAliases, CanonicalDistinctAndWithin) {
  Uuid d = test::uuid(diskA);
  // One entry, read as "folder b is really folder a": the key is the alias and the value is the
  // location that stands for both.
  DuplicateFinder::Aliases aliases = {{Location{d, "b"}, Location{d, "a"}}};
  EXPECT_EQ(DuplicateFinder::canonical(item(diskA, "b/x/y"), aliases).path, "a/x/y");
  // The alias covers whole components only. bb begins with the letter b but is another folder, so
  // its path comes back unchanged, while b itself and whatever lies below it are rewritten.
  EXPECT_EQ(DuplicateFinder::canonical(item(diskA, "bb/x"), aliases).path, "bb/x");
  EXPECT_EQ(DuplicateFinder::canonical(item(diskA, "b"), aliases).path, "a");
  // Under the alias b/x turns into a/x, which the second item already names, so three items leave
  // two, in canonical form and in the order in which they first appeared.
  auto kept = DuplicateFinder::distinct({item(diskA, "b/x"), item(diskA, "a/x"), item(diskA, "c")},
                                        aliases);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].path, "a/x");
  EXPECT_EQ(kept[1].path, "c");
  // The folders that a folder match already covers. Only what lies below one of them counts as
  // within it: a/x does, but a itself does not, nor does ab/x, which merely shares the first
  // letter.
  std::unordered_set<Location> retained = {Location{d, "a"}};
  EXPECT_TRUE(DuplicateFinder::isWithinFolderMatch(item(diskA, "a/x"), {}, retained));
  EXPECT_FALSE(DuplicateFinder::isWithinFolderMatch(item(diskA, "a"), {}, retained));
  EXPECT_FALSE(DuplicateFinder::isWithinFolderMatch(item(diskA, "ab/x"), {}, retained));
  // The alias is applied before the lookup: b/x is tested as a/x and found below the retained a,
  // although b is not in the set.
  EXPECT_TRUE(DuplicateFinder::isWithinFolderMatch(item(diskA, "b/x"), aliases, retained));
  // Paths compare under canonical equivalence: an alias of a composed folder covers the
  // decomposed form of a path below it, and a decomposed path that no alias covers keeps its
  // bytes.
  DuplicateFinder::Aliases accented = {{Location{d, "Caf\u00e9"}, Location{d, "a"}}};
  // The part after the alias comes out composed too, although the item spelled it with a separate
  // combining mark. A caller must not expect the original bytes once an alias has matched.
  EXPECT_EQ(DuplicateFinder::canonical(item(diskA, "Cafe\u0301/Noe\u0308l"), accented).path,
            "a/No\u00ebl");
  // The added s makes this a different folder, so no alias applies and the decomposed spelling has
  // to survive byte for byte, because nothing was rewritten.
  EXPECT_EQ(DuplicateFinder::canonical(item(diskA, "Cafe\u0301s/x"), accented).path,
            "Cafe\u0301s/x");
  EXPECT_EQ(DuplicateFinder::canonical(item(diskA, "Cafe\u0301"), accented).path, "a");
}

// ---- Name mode ----------------------------------------------------------------------------------

TEST(DuplicateNameMode, NamesAndSizes) {
  auto a = test::source(diskA, "A", false,
                        {row("Photo.JPG", EntryKind::image, 12), row("Caf\u00e9.txt", EntryKind::file, 4),
                         row("same.bin", EntryKind::file, 12), row("empty", EntryKind::file, 0),
                         folder("dir"), row("link", EntryKind::link, 5), row("neg", EntryKind::file, -1)});
  auto b = test::source(diskB, "B", false,
                        {row("photo.jpg", EntryKind::image, 12), row("Cafe\u0301.TXT", EntryKind::file, 4),
                         row("same.bin", EntryKind::file, 13), row("empty", EntryKind::file, 0),
                         folder("DIR"), row("link", EntryKind::link, 5), row("neg", EntryKind::file, -1)});
  // The two sources pair up row by row. Names that differ in case or in composition still match,
  // and so do two empty files. same.bin fails on 12 against 13 bytes, and the links and the rows
  // with a negative size take no part at all.
  auto report = findQuietly(Mode::name, {a, b});
  // Larger files come first: the groups have 12, 4 and 0 bytes. Within a group the member on disk
  // A leads, and the paths keep the spelling of the catalogue, not the folded key.
  EXPECT_EQ(groupPaths(report),
            (std::vector<std::vector<std::string>>{{"A:Photo.JPG", "B:photo.jpg"},
                                                   {"A:Caf\u00e9.txt", "B:Cafe\u0301.TXT"},
                                                   {"A:empty", "B:empty"}}));
  // Name mode opens no file, so it has nothing to count as checked or as unavailable, even though
  // both disks are offline.
  EXPECT_EQ(report.checked, 0);
  EXPECT_EQ(report.unavailable, 0);
  // Three pairs make 6 files and 2 × (12 + 4 + 0) = 32 bytes. Keeping one file of each pair leaves
  // 3 extra files and 16 extra bytes.
  EXPECT_EQ(report.totals, (DuplicateFinder::Totals{6, 32, 3, 16}));
}

// Names in Latin-1 and basic Cyrillic are lower-cased without the Unicode library; every other
// name goes through it. Both ways must give the same keys.
TEST(DuplicateNameMode, CaseAndCompositionAcrossScripts) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"\u00c9LAN", "e\u0301lan", true},          // É, and e with a combining accent
      {"\u0401\u041b\u041a\u0410.mkv", "\u0451\u043b\u043a\u0430.MKV", true},  // ЁЛКА, ёлка
      {"\u0400\u042f", "\u0450\u044f", true},   // ЀЯ, ѐя
      {"\u0178", "\u00ff", true},                // Ÿ (outside Latin-1), ÿ
      {"\u0462", "\u0463", true},                // Ѣ, ѣ
      {"\u0130", "i\u0307", true},               // İ lower-cases to i and a combining dot
      {"\u00d7", "\u00f7", false},               // × and ÷ have no case
      {"STRASSE", "stra\u00dfe", false},
      {"I", "\u0131", false},                     // dotless ı
  };
  std::vector<File> rowsA;
  std::vector<File> rowsB;
  std::vector<std::vector<std::string>> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A size of its own for every case keeps the cases apart: a name can match only its partner in
    // the same line of the table, not a similar name from another line.
    std::int64_t size = 100 + static_cast<std::int64_t>(i);
    rowsA.push_back(row(cases[i].a, EntryKind::file, size));
    rowsB.push_back(row(cases[i].b, EntryKind::file, size));
    // A case marked false adds nothing here, so a group that the search formed for it would be one
    // too many and fail the comparison.
    if (cases[i].same) expected.push_back({std::string("A:") + cases[i].a, std::string("B:") + cases[i].b});
  }
  auto report = findQuietly(Mode::name, {test::source(diskA, "A", false, rowsA), test::source(diskB, "B", false, rowsB)});
  auto groups = groupPaths(report);
  // The report puts the largest size first, which is the reverse of the table, so both sides are
  // sorted before they are compared.
  std::sort(groups.begin(), groups.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(groups, expected);
}

TEST(DuplicateNameMode, HiddenCopiesCountOnlyInsideDuplicateFolders) {
  // Three visible copies and one hidden copy outside duplicate folders.
  auto three = test::source(diskA, "A", false,
                            {row("x.dat", EntryKind::file, 4), row("1/x.dat", EntryKind::file, 4),
                             row("2/x.dat", EntryKind::file, 4), row(".h/x.dat", EntryKind::file, 4)});
  auto report = findQuietly(Mode::name, {three});
  // Three visible copies of 4 bytes make 12, and two of them, 8 bytes, are extra. The copy under
  // .h adds to no number, although its name and size match.
  EXPECT_EQ(report.totals, (DuplicateFinder::Totals{3, 12, 2, 8}));
  ASSERT_EQ(report.groups.size(), 1u);
  EXPECT_EQ(report.groups[0].items().size(), 3u);

  auto hiddenOnly = test::source(diskA, "A", false,
                                 {row(".a/x", EntryKind::file, 4), row(".b/x", EntryKind::file, 4)});
  // Two copies that are both hidden make no group, and the totals stay at zero as well.
  auto none = findQuietly(Mode::name, {hiddenOnly});
  EXPECT_TRUE(none.groups.empty());
  EXPECT_EQ(none.totals, DuplicateFinder::Totals{});

  // Hidden files inside two duplicate folders: counted, never shown.
  auto folders = test::source(diskA, "A", false,
                              {folder("a"), row("a/f", EntryKind::file, 4), row("a/.h", EntryKind::file, 2),
                               folder("b"), row("b/f", EntryKind::file, 4), row("b/.h", EntryKind::file, 2)});
  // Both folders hold f with 4 bytes and .h with 2, and the proof that the folders are equal
  // brings the hidden files into the counts: 4 files and 12 bytes in all, of which one folder's 2
  // files and 6 bytes are extra.
  auto inside = findQuietly(Mode::name, {folders});
  EXPECT_EQ(groupPaths(inside), (std::vector<std::vector<std::string>>{{"A:a", "A:b"}}));
  EXPECT_EQ(inside.totals, (DuplicateFinder::Totals{4, 12, 2, 6}));
}

TEST(DuplicateNameMode, FolderProofsAndNesting) {
  auto a = test::source(diskA, "A", false,
                        {folder("a"), row("a/x.txt", EntryKind::file, 10), row("a/y.txt", EntryKind::file, 20)});
  auto b = test::source(diskB, "B", false,
                        {folder("b"), row("b/y.txt", EntryKind::file, 20), row("b/x.txt", EntryKind::file, 10),
                         row("b/.DS_Store", EntryKind::file, 6), row("b/._x.txt", EntryKind::file, 4)});
  // In name mode .DS_Store and names that begin with ._ are left out of a folder's content. Disk
  // B's folder lists 40 bytes of rows, yet it equals disk A's, whose two files have 30; the order
  // of the rows does not matter either.
  auto report = findQuietly(Mode::name, {a, b});
  ASSERT_EQ(report.groups.size(), 1u);  // the files fold into the folder group
  const auto& group = report.groups[0];
  EXPECT_EQ(group.kind(), Group::Kind::folder);
  EXPECT_EQ(group.fileCount(), 2);
  // The folder rows were given no size, so the 30 is the sum of the files that were compared, 10 +
  // 20, and not a value copied from the catalogue.
  EXPECT_EQ(group.items()[0].bytes, 30);
  EXPECT_EQ(group.items()[1].path, "b");
  // Two files on each side, 60 bytes together. The two ignored files on disk B are missing from
  // the totals just as they are from the folder's file count.
  EXPECT_EQ(report.totals, (DuplicateFinder::Totals{4, 60, 2, 30}));

  // Nested: a ≡ b and a/sub ≡ b/sub give one group; the files count but show nowhere.
  auto nested = test::source(diskA, "A", false,
                             {folder("a"), folder("a/sub"), row("a/sub/f", EntryKind::file, 5),
                              row("a/g", EntryKind::file, 1), folder("b"), folder("b/sub"),
                              row("b/sub/f", EntryKind::file, 5), row("b/g", EntryKind::file, 1)});
  // The inner pair a/sub and b/sub matches as well, but it lies within the outer match and would
  // show the same files a second time, so only the outer group is left.
  auto folded = findQuietly(Mode::name, {nested});
  EXPECT_EQ(groupPaths(folded), (std::vector<std::vector<std::string>>{{"A:a", "A:b"}}));
  // Two copies of f and two of g. Folding the inner folders away must not drop their files from
  // the counts.
  EXPECT_EQ(folded.totals.files, 4);

  // Case matters in fingerprints; empty folders never match; links and skipped rows spoil proofs.
  auto cases = test::source(diskA, "A", false,
                            {folder("p"), row("p/Readme.txt", EntryKind::file, 3), folder("q"),
                             row("q/readme.txt", EntryKind::file, 3), folder("e1"), folder("e1/in"),
                             folder("e2"), folder("e2/in"), folder("l1"), row("l1/z", EntryKind::file, 9),
                             row("l1/ln", EntryKind::link), folder("l2"), row("l2/z", EntryKind::file, 9),
                             row("l2/ln", EntryKind::link), row(".h", EntryKind::folder)});
  // The loop looks at the kind of each group instead of asking for none, because files may still
  // pair here: Readme.txt and readme.txt match as files, although the case of the name keeps p and
  // q from matching as folders.
  auto spoiled = findQuietly(Mode::name, {cases});
  for (const auto& g : spoiled.groups) EXPECT_EQ(g.kind(), Group::Kind::file);
}

TEST(DuplicateNameMode, ProgressSequence) {
  std::vector<File> rows;
  // 298 files and the two folders below make 300 rows. Names and sizes all differ, so the reports
  // come from the walk alone and not from any match.
  for (int i = 0; i < 298; ++i) rows.push_back(row("f" + std::to_string(i), EntryKind::file, i));
  rows.push_back(folder("d1"));
  rows.push_back(folder("d2"));
  std::vector<DuplicateFinder::Progress> seen;
  DuplicateFinder::find(Mode::name, {test::source(diskA, "A", false, rows)}, {},
                        [&](const auto& p) { seen.push_back(p); });
  using P = DuplicateFinder::Progress;
  // Indexing reports at the start and after every 128 rows, at 128 and 256, and adds no closing
  // report at 300. Folders reports at the start and at its last folder, and results reports once
  // without counts.
  std::vector<P> expected = {P(Phase::indexing, 0, 300, {}, {}, {}), P(Phase::indexing, 128, 300, {}, {}, {}),
                             P(Phase::indexing, 256, 300, {}, {}, {}), P(Phase::folders, 0, 2, {}, {}, {}),
                             P(Phase::folders, 2, 2, {}, {}, {}), P(Phase::results, 0, 0, {}, {}, {})};
  EXPECT_EQ(seen, expected);

  // Folders at several depths on two disks: a report every 32 folders and at the last, however
  // the folders are walked.
  for (int total : {70, 64}) {
    SCOPED_TRACE(total);
    std::vector<File> first;
    std::vector<File> second;
    for (int i = 0; i < total; ++i) {
      std::string path = "t" + std::to_string(i % 5);
      // The depth follows i % 4, and most of the parents are no rows themselves: i = 6 gives
      // t1/s6/s6, while t1/s6 is not listed.
      for (int depth = 0; depth < i % 4; ++depth) path += "/s" + std::to_string(i);
      (i < 40 ? first : second).push_back(folder(path));
    }
    std::vector<P> folders;
    DuplicateFinder::find(Mode::name, {test::source(diskA, "A", false, first), test::source(diskB, "B", false, second)},
                          {}, [&](const auto& p) {
                            if (p.phase == Phase::folders) folders.push_back(p);
                          });
    std::vector<P> wanted = {P(Phase::folders, 0, total, {}, {}, {})};
    // For 70 folders the reports are 0, 32, 64 and 70; for 64 they are 0, 32 and 64, with nothing
    // repeated at the end.
    for (int k = 32; k <= total; k += 32) wanted.push_back(P(Phase::folders, k, total, {}, {}, {}));
    if (total % 32 != 0) wanted.push_back(P(Phase::folders, total, total, {}, {}, {}));
    EXPECT_EQ(folders, wanted);
  }

  std::vector<P> empty;
  // Without any source each phase still announces itself once with zeros, so that a listener sees
  // the same phases in the same order as in a real search.
  auto report = DuplicateFinder::find(Mode::content, {}, {}, [&](const auto& p) { empty.push_back(p); });
  EXPECT_EQ(empty, (std::vector<P>{P(Phase::indexing, 0, 0, {}, {}, {}), P(Phase::checking, 0, 0, {}, {}, {}),
                                  P(Phase::folders, 0, 0, {}, {}, {}), P(Phase::results, 0, 0, {}, {}, {})}));
  EXPECT_TRUE(report.groups.empty());
}

TEST(DuplicateNameMode, SaturatingTotals) {
  // This is 2^62 - 1. The extra copies of x alone come to 2^63 - 2 and would just fit in 64 bits;
  // the extra copy of y takes that sum past the limit, and the full sum passes it too.
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 2;
  auto disk = test::source(diskA, "A", false,
                           {row("x", EntryKind::file, huge), row("d/x", EntryKind::file, huge),
                            row("e/x", EntryKind::file, huge), row("y", EntryKind::file, huge + 1),
                            row("d/y", EntryKind::file, huge + 1)});
  auto report = findQuietly(Mode::name, {disk});
  // Both sums stop at the largest value instead of wrapping round to a negative one, while the
  // number of files stays exact.
  EXPECT_EQ(report.totals.bytes, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(report.totals.extraBytes, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(report.totals.files, 5);
}

// Three disks made from one seeded tree, with what makes duplicate searches hard: copies of whole
// trees on other disks and inside one disk, a copy whose folder names are decomposed, copies
// that differ in one file, hidden copies, rows whose folder is no row, links, names in several
// scripts and cases. The whole report and every progress report are reduced to one number,
// taken from a search whose results were checked by hand; a faster search must give the same.
std::vector<File> generatedTree(std::uint32_t seed, const std::string& top, bool decomposed) {
  // The standard fixes the sequence of this generator for a given seed, but not the results of its
  // distributions. That is why the draws below use plain remainders: the rows, and the number
  // expected of them, stay the same with any standard library.
  std::mt19937 random(seed);
  const std::vector<std::string> stems = {"Track", "track", "TRACK", "\u0424\u0438\u043b\u044c\u043c",
                                          "\u0444\u0438\u043b\u044c\u043c", "Caf\u00e9", "Cafe\u0301",
                                          "\u65e5\u672c", "\u0401\u043b\u043a\u0430", "No\u00ebl", "x",
                                          ".hidden", "._x", ".DS_Store"};
  const std::vector<std::string> extensions = {".mp4", ".MP3", ".jpg", ".txt", ""};
  const std::vector<EntryKind> kinds = {EntryKind::video, EntryKind::audio, EntryKind::image,
                                        EntryKind::file, EntryKind::file};
  std::vector<File> rows;
  // Fills one folder, going into each subfolder as soon as it is listed. The order of the draws is
  // part of the data: one draw added, removed or moved shifts all the later rows and with them the
  // expected counts and hash. No expression draws twice, so the order in which operands are
  // evaluated has no effect.
  std::function<void(const std::string&, int)> fill = [&](const std::string& at, int depth) {
    int children = 2 + static_cast<int>(random() % 5);
    for (int c = 0; c < children; ++c) {
      std::string prefix = at.empty() ? std::string() : at + "/";
      // At depth 4 the first test fails and nothing is drawn, which ends the recursion and leaves
      // only files at that level.
      if (depth < 4 && random() % 3 == 0) {
        // The flag changes the spelling of the folder names and no draw, so two trees from one
        // seed hold the same files with the same names and sizes whichever spelling is used.
        std::string name = (decomposed ? "Se\u0301rie " : "S\u00e9rie ") + std::to_string(c);
        rows.push_back(folder(prefix + name));
        fill(prefix + name, depth + 1);
        continue;
      }
      std::size_t stem = random() % stems.size();
      std::size_t extension = random() % extensions.size();
      // The child number c comes after the random digit, so two files of one folder have different
      // names even when they draw the same stem, digit and extension.
      std::string name = stems[stem] + " " + std::to_string(random() % 4) + std::to_string(c) +
                         extensions[extension];
      EntryKind kind = random() % 50 == 0 ? EntryKind::link : kinds[extension];
      // Only 0, 100 and 200 occur as sizes, so many files share a size and it is often the name
      // that has to tell them apart.
      rows.push_back(row(prefix + name, kind, static_cast<std::int64_t>(random() % 3) * 100));
    }
  };
  // The top folder gets a row, but its parents do not: a tree at Copy/T2 needs a row for Copy from
  // the caller.
  rows.push_back(folder(top));
  fill(top, 0);
  return rows;
}

TEST(DuplicateNameMode, GeneratedTreeKeepsItsResult) {
  auto tree = [](std::uint32_t seed, const std::string& top, bool decomposed = false) {
    return generatedTree(seed, top, decomposed);
  };
  auto join = [](std::vector<std::vector<File>> parts) {
    std::vector<File> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  std::vector<File> first = join({tree(1, "T0"), tree(2, "T1"), tree(3, "T2"), tree(4, "T3"),
                                  {row("loose.mp4", EntryKind::video, 100),
                                   row("gone/x 00.txt", EntryKind::file, 100)}});
  // The second disk: the same trees, one with a file of another size, one twice (the copy with
  // decomposed folder names), one under a hidden folder, and rows whose folder is no row.
  std::vector<File> changed = tree(2, "T1");
  // The generated sizes are multiples of 100, so a single byte more agrees with none of them, and
  // the folders above the changed row no longer equal their copies.
  changed[changed.size() / 2].bytes += 1;
  std::vector<File> second = join({tree(1, "T0"), changed, tree(3, "T2"), tree(3, "Copy/T2", true),
                                   tree(4, ".keep/T3"), {folder("Copy"), folder(".keep")},
                                   {row("Loose.MP4", EntryKind::video, 100),
                                    row("gone/x 00.txt", EntryKind::file, 100)}});
  // The third: a tree of its own that shares names, and the first tree at two depths.
  std::vector<File> third = join({tree(5, "Other"), tree(1, "T0"), {folder("Again")},
                                  tree(1, "Again/T0"), tree(6, "Again/More")});
  // Many more trees, the same on the first two disks and every other one on the third.
  for (std::uint32_t i = 0; i < 40; ++i) {
    std::vector<File> bulk = tree(10 + i, "Bulk " + std::to_string(i));
    first.insert(first.end(), bulk.begin(), bulk.end());
    second.insert(second.end(), bulk.begin(), bulk.end());
    // Even numbers only, so bulk trees occur both in sets of two disks and in sets of three.
    if (i % 2 == 0) third.insert(third.end(), bulk.begin(), bulk.end());
  }
  const char* diskC = "C0000000-0000-4000-8000-000000000003";
  std::vector<FileCatalog::Source> sources = {test::source(diskA, "A", false, first),
                                              test::source(diskB, "B", false, second),
                                              test::source(diskC, "C", false, third)};
  // Groups of one size follow their names' localized order: the root one here.
  text::setCollationLocale("");
  std::string described;
  // The progress reports go into the same text as the results, so a search that finds the right
  // groups but reports at other moments changes the hash too.
  auto report = DuplicateFinder::find(Mode::name, sources, {}, [&](const auto& p) {
    described += json::encodeText(p) + "\n";
  });
  for (const auto& group : report.groups) {
    described += json::encodeText(group.kind()) + json::encodeText(group.category()) +
                 std::to_string(group.fileCount()) + "\n";
    for (const auto& member : group.items()) described += json::encodeText(member) + "\n";
  }
  described += json::encodeText(report.totals) + "\n";
  for (std::size_t position : report.groupedOrder) described += std::to_string(position) + " ";
  for (const auto& [category, positions] : report.groupsByType) {
    described += json::encodeText(category) + std::to_string(positions.size());
  }
  // 64-bit FNV-1a: each byte is mixed in by xor before the multiplication. Reading the text as
  // unsigned char keeps the bytes of non-ASCII names from being extended with sign bits, which
  // would make the hash depend on the platform's char.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : described) hash = (hash ^ c) * 1099511628211ull;
  // The readable numbers come first, so a failure shows whether groups or totals moved. If the
  // hash alone differs, the change is in order, categories, member fields or progress, and the
  // whole text is printed to compare.
  EXPECT_EQ(report.groups.size(), 281u);
  EXPECT_EQ(report.totals, (DuplicateFinder::Totals{2395, 243600, 1581, 160200}));
  EXPECT_EQ(hash, 7594083664976258782ull) << described;

  // The same sets among many more rows of no duplicate, where members are placed one by one
  // rather than through their folders, give the same groups.
  std::vector<File> unique;
  for (int f = 0; f < 2000; ++f) {
    unique.push_back(folder("u" + std::to_string(f)));
    for (int k = 0; k < 10; ++k) {
      // f * 10 + k does not repeat over the 20,000 files, so none of them shares a name with
      // another although all have 7 bytes; folder 3 holds "only 30" to "only 39".
      std::string name = "u" + std::to_string(f) + "/only " + std::to_string(f * 10 + k);
      unique.push_back(row(name, EntryKind::file, 7));
    }
  }
  const char* diskD = "D0000000-0000-4000-8000-000000000004";
  sources.push_back(test::source(diskD, "D", false, unique));
  auto diluted = findQuietly(Mode::name, sources);
  EXPECT_EQ(diluted.totals, report.totals);
  // Asserted, not merely expected, because the loop below indexes both lists with the same
  // positions.
  ASSERT_EQ(diluted.groups.size(), report.groups.size());
  for (std::size_t g = 0; g < report.groups.size(); ++g) {
    EXPECT_EQ(diluted.groups[g].items(), report.groups[g].items()) << g;
  }

  // A disk large enough that its rows are worked through in parts on several threads: every
  // tree one folder down, in a folder whose row lies in the first part, between hidden copies
  // that make no group, so that folders of the trees have their parents in another part. The
  // same groups, one folder down.
  auto inBig = [](const std::vector<File>& rows, int filler) {
    std::vector<File> moved = {folder("Big")};
    auto fill = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        // The names .f 5 and .F 5 fold to one key and have one size, so each pair of filler rows
        // is a real match by name. As both are hidden and lie in no duplicate folder, they must
        // add neither a group nor a count.
        moved.push_back(row("Big/.f " + std::to_string(i), EntryKind::file, 1000 + i));
        moved.push_back(row("Big/.F " + std::to_string(i), EntryKind::file, 1000 + i));
      }
    };
    // Half of the filler goes before the trees and half after them. With 66,000 that is 66,000
    // rows on each side, since every step adds two.
    fill(0, filler / 2);
    for (const File& file : rows) {
      moved.push_back(row("Big/" + file.path, file.kind, file.bytes, file.modified.secondsSince2001,
                          file.skipped));
    }
    fill(filler / 2, filler);
    return moved;
  };
  auto big = findQuietly(Mode::name, {test::source(diskA, "A", false, inBig(first, 0)),
                                      test::source(diskB, "B", false, inBig(second, 66'000)),
                                      test::source(diskC, "C", false, inBig(third, 0))});
  EXPECT_EQ(big.totals, report.totals);
  ASSERT_EQ(big.groups.size(), report.groups.size());
  for (std::size_t g = 0; g < report.groups.size(); ++g) {
    std::vector<DuplicateFinder::Item> items = big.groups[g].items();
    // Takes the four characters "Big/" off again, after checking that they are there, so that the
    // members can be compared with those of the first search as they stand.
    for (auto& item : items) {
      ASSERT_TRUE(item.path.starts_with("Big/")) << item.path;
      item.path.erase(0, 4);
    }
    EXPECT_EQ(items, report.groups[g].items()) << g;
  }
}

TEST(DuplicateNameMode, CancellationLeavesNoReport) {
  std::vector<File> rows;
  // Only 50 different paths occur, each of them ten times, and their folders have no rows of their
  // own. All sizes are equal, so there is plenty to match in each phase.
  for (int i = 0; i < 500; ++i) rows.push_back(row("d" + std::to_string(i % 50) + "/f", EntryKind::file, 1));
  auto disk = test::source(diskA, "A", false, rows);
  // Cancel at each phase: from the first report of the phase on.
  for (Phase phase : {Phase::indexing, Phase::folders, Phase::results}) {
    std::stop_source stop;
    EXPECT_THROW(DuplicateFinder::find(Mode::name, {disk}, {},
                                       [&](const auto& p) {
                                         if (p.phase == phase) stop.request_stop();
                                       },
                                       stop.get_token()),
                 CancellationError);
  }
}

// ---- Content mode on real files -----------------------------------------------------------------

class DuplicateContent : public ::testing::Test {
 protected:
  // Declared before the two roots because members are initialised in order of declaration and both
  // roots are built from its path.
  test::TempDir temp;
  std::filesystem::path rootA = temp.path() / "a";
  std::filesystem::path rootB = temp.path() / "b";

  void SetUp() override {
    std::filesystem::create_directories(rootA);
    std::filesystem::create_directories(rootB);
  }

  // Creates missing parent folders and replaces a file that already exists. The stream is a
  // temporary, so it is closed at the end of its statement and the content can be read as soon as
  // the call returns.
  static void write(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // Presents a plain folder as a mounted volume. The folder's own name is passed along, so the
  // volumes of the two roots can be told apart.
  MountedVolume volume(const std::filesystem::path& root) {
    return MountedVolume(root.filename().string(), "Test", true, std::nullopt, root, "1");
  }
};

TEST_F(DuplicateContent, DigestsContentAcrossDisks) {
  write(rootA / "one.bin", "hello");
  write(rootA / "two.bin", "world");
  write(rootB / "other name.dat", "hello");
  write(rootB / "unique.bin", "a longer text");
  write(rootB / "gone.bin", "hellx");  // removed below: the catalogue still lists it
  auto a = test::source(diskA, "A", true, {row("one.bin", EntryKind::file, 5), row("two.bin", EntryKind::file, 5)});
  auto b = test::source(diskB, "B", true,
                        {row("other name.dat", EntryKind::file, 5), row("unique.bin", EntryKind::file, 13),
                         row("gone.bin", EntryKind::file, 5)});
  // Removed after the rows were made, which leaves the catalogue with a row of a matching size and
  // no file behind it.
  std::filesystem::remove(rootB / "gone.bin");
  DuplicateFinder::Volumes volumes = {{test::uuid(diskA), volume(rootA)}, {test::uuid(diskB), volume(rootB)}};
  // Four rows have 5 bytes and are candidates; unique.bin is the only one with 13 and is not read
  // at all. Three candidates can be read and gone.bin cannot, which gives 3 checked and 1
  // unavailable. The one pair shares its content and not its name.
  auto report = findQuietly(Mode::content, {a, b}, volumes);
  EXPECT_EQ(groupPaths(report), (std::vector<std::vector<std::string>>{{"A:one.bin", "B:other name.dat"}}));
  EXPECT_EQ(report.checked, 3);
  EXPECT_EQ(report.unavailable, 1);

  // Disk B offline: its candidates are unavailable.
  auto offline = findQuietly(Mode::content, {a, b}, {{test::uuid(diskA), volume(rootA)}});
  // Only one.bin and two.bin are read now, and they differ, so there is no group. The two
  // candidates on disk B are both unavailable, including the one whose file does exist.
  EXPECT_TRUE(offline.groups.empty());
  EXPECT_EQ(offline.checked, 2);
  EXPECT_EQ(offline.unavailable, 2);
}

TEST_F(DuplicateContent, RefusesLinksChangedSizesAndReplacedFiles) {
  write(rootA / "real.bin", "12345");
  write(rootA / "target.bin", "12345");
  std::filesystem::create_symlink(rootA / "target.bin", rootA / "link.bin");
  write(rootA / "grown.bin", "123456");
  std::filesystem::create_directories(rootA / "dir");
  std::filesystem::create_directory_symlink(rootA / "dir", rootA / "dirlink");
  write(rootA / "dir" / "in.bin", "12345");
  MountedVolume v = volume(rootA);
  // Every call claims a size of 5 bytes, as a catalogue row would, whatever the file on disk
  // really has.
  auto digestOf = [&](std::string path) {
    return DuplicateFinder::digest(item(diskA, std::move(path), 5), v, [](std::int64_t) {});
  };
  EXPECT_EQ(digestOf("real.bin"), digestOf("target.bin"));
  // The link leads to a file of the right size and content and is refused all the same: links are
  // not followed, neither as the last component nor, as dirlink shows, further up the path. A
  // missing file is different and surfaces as the system's own error.
  EXPECT_THROW(digestOf("link.bin"), BrisekError);
  EXPECT_THROW(digestOf("grown.bin"), BrisekError);
  EXPECT_THROW(digestOf("dirlink/in.bin"), BrisekError);
  EXPECT_THROW(digestOf("missing.bin"), std::system_error);

  // A file replaced while it is read: the path no longer names the opened file.
  std::string big(3 * 1024 * 1024, 'x');
  write(rootA / "big.bin", big);
  std::vector<std::int64_t> reads;
  EXPECT_THROW(DuplicateFinder::digest(item(diskA, "big.bin", static_cast<std::int64_t>(big.size())), v,
                                       [&](std::int64_t n) {
                                         reads.push_back(n);
                                         // The callback receives the number of bytes read so far,
                                         // so this is the moment after the first of three MiB. The
                                         // file is open by then and goes on being readable after
                                         // the rename, so only a second look at the path can
                                         // reveal the exchange.
                                         if (n == 1 << 20) {
                                           std::filesystem::rename(rootA / "real.bin", rootA / "big.bin");
                                         }
                                       }),
               BrisekError);

  // A file modified while it is read.
  write(rootA / "big2.bin", big);
  // Needs a new file, since big.bin now has the five bytes of real.bin.
  EXPECT_THROW(DuplicateFinder::digest(item(diskA, "big2.bin", static_cast<std::int64_t>(big.size())), v,
                                       [&](std::int64_t n) {
                                         if (n == 1 << 20) {
                                           std::fstream f(rootA / "big2.bin",
                                                          std::ios::in | std::ios::out | std::ios::binary);
                                           // Byte 10 lies in the part that was already read, and
                                           // overwriting it leaves the length as it was. Neither
                                           // the bytes still to come nor the size can show this
                                           // change.
                                           f.seekp(10);
                                           f << "y";
                                         }
                                       }),
               BrisekError);
}

// The reader of one search opens files beneath the volume's root in one call; it must refuse and
// accept exactly what the path-by-path check does.
TEST_F(DuplicateContent, VolumeReaderAgreesWithThePlainCheck) {
  write(rootA / "real.bin", "12345");
  write(rootA / "sub" / "deep" / "same.bin", "12345");
  std::filesystem::create_symlink(rootA / "real.bin", rootA / "link.bin");
  std::filesystem::create_directory_symlink(rootA / "sub", rootA / "sublink");
  write(rootA / "grown.bin", "123456");
  // A named pipe blocks an ordinary open for reading until a writer appears, so this case would
  // hang, not fail, if the file type were ignored on opening.
  ASSERT_EQ(::mkfifo((rootA / "fifo").c_str(), 0600), 0);
  MountedVolume v = volume(rootA);
  DuplicateFinder::VolumeReader reader(v);
  auto noReport = [](std::int64_t) {};
  // A refusal by the check itself is kept apart from an error of the operating system: the two
  // ways of reading have to agree on which of them happens, not merely on failing.
  enum Outcome { digest, refused, posixError };
  struct Case {
    std::string path;
    Outcome expected;
  };
  // Some refused paths do lead to a fitting file: sub/../real.bin and sub//deep/same.bin both
  // reach five bytes with the right content, but only paths of plain single components are
  // accepted. The empty path and real.bin/x, which goes through a file, fail with system errors.
  const std::vector<Case> cases = {
      {"real.bin", digest},         {"sub/deep/same.bin", digest},  {"link.bin", refused},
      {"sublink/deep/same.bin", refused}, {"grown.bin", refused},   {"fifo", refused},
      {"sub", refused},             {"", posixError},               {"sub/../real.bin", refused},
      {"sub//deep/same.bin", refused}, {"missing.bin", posixError}, {"real.bin/x", posixError},
  };
  // An exception of another type is not caught here and fails the test, so a new kind of error
  // cannot pass for one of the known outcomes.
  auto outcome = [&](auto&& check) {
    try {
      check();
      return digest;
    } catch (const BrisekError&) {
      return refused;
    } catch (const std::system_error&) {
      return posixError;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome([&] { DuplicateFinder::digest(item(diskA, c.path, 5), v, noReport); }), c.expected);
    EXPECT_EQ(outcome([&] { reader.digest(c.path, 5, noReport); }), c.expected);
  }
  // The digest depends on the content alone: two different paths, one read by the reader and one
  // by the plain check, have to give the same value.
  EXPECT_EQ(reader.digest("sub/deep/same.bin", 5, noReport), DuplicateFinder::digest(item(diskA, "real.bin", 5), v, noReport));

  // Changes while a file is read, each made when the first MiB has been read.
  std::string big(3 * 1024 * 1024, 'x');
  auto size = static_cast<std::int64_t>(big.size());
  using Change = std::function<void()>;
  // The third change makes the path lead nowhere. The fourth is harder: through the link the path
  // still reaches the very file that is open, so comparing the files is not enough and the link in
  // the path has to be noticed.
  const std::vector<std::pair<std::string, Change>> changes = {
      {"replaced", [&] { std::filesystem::rename(rootA / "other.bin", rootA / "dir" / "big.bin"); }},
      {"modified",
       [&] {
         std::fstream f(rootA / "dir" / "big.bin", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(10);
         f << "y";
       }},
      {"folder moved away", [&] { std::filesystem::rename(rootA / "dir", rootA / "moved"); }},
      {"folder moved and linked back",
       [&] {
         std::filesystem::rename(rootA / "dir", rootA / "moved");
         std::filesystem::create_directory_symlink(rootA / "moved", rootA / "dir");
       }},
  };
  for (bool fast : {false, true}) {
    for (const auto& entry : changes) {
      const auto& what = entry.first;
      const auto& change = entry.second;
      SCOPED_TRACE(what + (fast ? " (reader)" : " (plain)"));
      // The changes leave these folders in different states, so both are cleared before each run.
      // Where dir has become a link, remove_all deletes the link itself and not the folder it
      // points to.
      std::filesystem::remove_all(rootA / "moved");
      std::filesystem::remove_all(rootA / "dir");
      write(rootA / "dir" / "big.bin", big);
      write(rootA / "other.bin", big);
      std::vector<std::int64_t> reads;
      auto onRead = [&](std::int64_t n) {
        reads.push_back(n);
        if (n == 1 << 20) change();
      };
      // Any exception will do, because a path that leads nowhere and a file that was exchanged
      // need not fail with the same type.
      EXPECT_ANY_THROW(fast ? reader.digest("dir/big.bin", size, onRead)
                            : DuplicateFinder::digest(item(diskA, "dir/big.bin", size), v, onRead));
      // The reports run to the full three MiB although the change was made after the first: it is
      // noticed once the reading is over, not at the next chunk.
      EXPECT_EQ(reads, (std::vector<std::int64_t>{0, 1 << 20, 2 << 20, 3 << 20}));
    }
  }

  // A volume whose root is no longer its file system: every file is refused as disconnected.
  MountedVolume moved = v;
  // The number kept in the volume no longer agrees with the file system the folder really lies on,
  // as after another disk was mounted at the same place.
  moved.device += 1;
  DuplicateFinder::VolumeReader gone(moved);
  EXPECT_THROW(gone.digest("real.bin", 5, noReport), BrisekError);
  EXPECT_THROW(DuplicateFinder::digest(item(diskA, "real.bin", 5), moved, noReport), BrisekError);
}

// The reader checks several files side by side and hashes their chunks together: each file must
// get the outcome and the byte reports that checking it alone gives, whatever its neighbours do.
TEST_F(DuplicateContent, FilesReadTogetherGiveWhatEachGivesAlone) {
  const std::int64_t mib = 1 << 20;
  // The odd lengths leave a short last chunk, 5 bytes here and 333 below, and files of different
  // length drop out of a shared round at different times.
  std::string big(static_cast<std::size_t>(3 * mib + 5), 'x');
  big[77] = 'q';
  std::string odd(static_cast<std::size_t>(2 * mib + 333), 'o');
  struct Case {
    std::string path;
    std::int64_t bytes;
    /// Made when the first MiB of the file has been read.
    std::function<void()> change;
  };
  auto at = [&](const std::string& path) { return rootA / path; };
  const std::vector<Case> cases = {
      {"big.bin", static_cast<std::int64_t>(big.size()), nullptr},
      {"copy.bin", static_cast<std::int64_t>(big.size()), nullptr},
      {"shrunk.bin", static_cast<std::int64_t>(big.size()),
       [&] { std::filesystem::resize_file(at("shrunk.bin"), static_cast<std::uintmax_t>(mib + mib / 2)); }},
      {"modified.bin", static_cast<std::int64_t>(big.size()),
       [&] {
         std::fstream f(at("modified.bin"), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(10);
         f << "y";
       }},
      {"odd.bin", static_cast<std::int64_t>(odd.size()), nullptr},
      {"replaced.bin", static_cast<std::int64_t>(big.size()),
       [&] { std::filesystem::rename(at("copy2.bin"), at("replaced.bin")); }},
      {"missing.bin", 5, nullptr},
      {"link.bin", 5, nullptr},
      {"empty.bin", 0, nullptr},
      {"small.bin", 5, nullptr},
      {"wrong size.bin", 6, nullptr},
      // Enough more for one batch of sixteen, which the widest hashing takes all at once.
      {"more0.bin", static_cast<std::int64_t>(big.size()), nullptr},
      {"more1.bin", static_cast<std::int64_t>(big.size()), nullptr},
      {"more2.bin", static_cast<std::int64_t>(odd.size()), nullptr},
      {"more3.bin", static_cast<std::int64_t>(big.size()), nullptr},
      {"more4.bin", 5, nullptr},
  };
  // Builds every file anew. The changes of a run destroy their own inputs, so both the single runs
  // and the batches start from this same state.
  auto makeTree = [&] {
    // The root stays: the reader holds it open.
    for (const auto& entry : std::filesystem::directory_iterator(rootA)) std::filesystem::remove_all(entry.path());
    // copy2.bin belongs to no case; it is there to be renamed over replaced.bin, and is gone after
    // that.
    for (const char* name : {"big.bin", "copy.bin", "copy2.bin", "shrunk.bin", "modified.bin", "replaced.bin"}) {
      write(at(name), big);
    }
    write(at("odd.bin"), odd);
    for (const char* name : {"more0.bin", "more1.bin", "more3.bin"}) write(at(name), big);
    write(at("more2.bin"), odd);
    // As long as small.bin but with other content, so a mix-up of digests between two short files
    // of one batch would show.
    write(at("more4.bin"), "54321");
    write(at("empty.bin"), "");
    write(at("small.bin"), "12345");
    write(at("wrong size.bin"), "12345");
    std::filesystem::create_symlink(at("small.bin"), at("link.bin"));
  };
  struct Seen {
    std::string outcome;
    std::vector<std::int64_t> reads;
  };
  // Turns a result into one comparable text: the raw bytes of the digest on success, otherwise the
  // kind of failure, with the error number for a system error. Comparing two texts then covers
  // success and failure alike.
  auto describe = [](const std::exception_ptr& error, const DuplicateFinder::Digest& digest) {
    if (!error) return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
    try {
      std::rethrow_exception(error);
    } catch (const BrisekError&) {
      return std::string("refused");
    } catch (const std::system_error& e) {
      return "errno " + std::to_string(e.code().value());
    } catch (...) {
      return std::string("other");
    }
  };
  // The callback it returns keeps references to both arguments, so they have to outlive the
  // reading. The vectors of Seen are therefore created at their final size and do not grow while
  // callbacks are in use.
  auto reporter = [&](Seen& seen, const Case& c) {
    return [&seen, &c](std::int64_t n) {
      seen.reads.push_back(n);
      if (n == mib && c.change) c.change();
    };
  };

  makeTree();
  MountedVolume v = volume(rootA);
  DuplicateFinder::VolumeReader reader(v);
  std::vector<Seen> alone(cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    // A new tree for each file, because a change made for one case, such as the rename of
    // copy2.bin, would otherwise be seen by the next.
    makeTree();
    DuplicateFinder::Digest digest{};
    std::exception_ptr error;
    try {
      digest = reader.digest(cases[k].path, cases[k].bytes, reporter(alone[k], cases[k]));
    } catch (...) {
      error = std::current_exception();
    }
    alone[k].outcome = describe(error, digest);
  }
  // big.bin and copy.bin have the same content and must have the same digest. This also shows that
  // the single runs really read files, and did not all fail in the same way.
  EXPECT_EQ(alone[0].outcome, alone[1].outcome);
  // The file is cut to one and a half MiB after the first was read, so the second read yields only
  // the half that is left, and the reports end there.
  EXPECT_EQ(alone[2].reads, (std::vector<std::int64_t>{0, mib, mib + mib / 2}));

  // Every window of four neighbours, and all of them at once.
  std::vector<std::pair<std::size_t, std::size_t>> windows = {{0, cases.size()}};
  // Sixteen cases give thirteen windows, from files 0 to 3 up to 12 to 15, besides the full batch.
  // Each case so meets different neighbours and takes different places in its batch.
  for (std::size_t k = 0; k + 4 <= cases.size(); ++k) windows.emplace_back(k, k + 4);
  for (auto [begin, end] : windows) {
    makeTree();
    std::vector<DuplicateFinder::VolumeReader::Task> tasks(end - begin);
    std::vector<Seen> together(end - begin);
    for (std::size_t k = begin; k < end; ++k) {
      auto& task = tasks[k - begin];
      task.reader = &reader;
      task.path = cases[k].path;
      task.bytes = cases[k].bytes;
      // Each task reports into its own record, so a report delivered to the wrong file of the
      // batch appears as a difference in two lists.
      task.report = reporter(together[k - begin], cases[k]);
    }
    // The call returns normally even when some files fail: each task then carries its own error,
    // and a failing neighbour must not keep the others from getting their digests.
    DuplicateFinder::VolumeReader::digestTogether(tasks);
    for (std::size_t k = begin; k < end; ++k) {
      SCOPED_TRACE(cases[k].path + " in files " + std::to_string(begin) + " to " + std::to_string(end));
      EXPECT_EQ(describe(tasks[k - begin].error, tasks[k - begin].digest), alone[k].outcome);
      EXPECT_EQ(together[k - begin].reads, alone[k].reads);
    }
  }

  // Cancelled: every file of the batch ends with the cancellation error or its digest.
  makeTree();
  std::stop_source stop;
  std::vector<DuplicateFinder::VolumeReader::Task> tasks(2);
  // The first two cases are both longer than three MiB, so the stop that is asked for after the
  // first MiB finds them with most of their bytes unread.
  for (std::size_t k = 0; k < 2; ++k) {
    tasks[k].reader = &reader;
    tasks[k].path = cases[k].path;
    tasks[k].bytes = cases[k].bytes;
    tasks[k].report = [&](std::int64_t n) {
      if (n == mib) stop.request_stop();
    };
  }
  DuplicateFinder::VolumeReader::digestTogether(tasks, stop.get_token());
  for (auto& task : tasks) EXPECT_THROW(std::rethrow_exception(task.error), CancellationError);
}

// More candidates than the readers keep in flight, some unreadable, some on a disk that is not
// connected: every report in candidate order, the same groups and counts as the files say.
TEST_F(DuplicateContent, ManyCandidatesKeepTheirOrder) {
  std::vector<File> rowsA;
  std::vector<File> rowsB;
  for (int i = 0; i < 1500; ++i) {
    std::string name = "f" + std::to_string(i);
    std::int64_t size = i % 700;  // sizes shared by two or three files, equal content 1,400 apart
    // The letter changes with every 700 files: f1 and f1401 are both one a, while f701 is one b of
    // the same size. Size alone would put all three together, and only the content separates them.
    write(rootA / name, std::string(static_cast<std::size_t>(size), i / 700 % 2 == 0 ? 'a' : 'b'));
    rowsA.push_back(row(name, EntryKind::file, size));
    // Every hundredth file gets a second row on a disk that is offline, which makes fifteen
    // candidates that can never be read.
    if (i % 100 == 0) rowsB.push_back(row(name, EntryKind::file, size));
  }
  // Sixteen files go missing, from f0 to f1455. They are spread over the whole range, so
  // unreadable candidates fall between readable ones and test whether reports still come in order.
  for (int i = 0; i < 1500; i += 97) std::filesystem::remove(rootA / ("f" + std::to_string(i)));
  auto a = test::source(diskA, "A", true, rowsA);
  auto b = test::source(diskB, "B", false, rowsB);
  std::vector<DuplicateFinder::Progress> seen;
  auto report = DuplicateFinder::find(Mode::content, {a, b}, {{test::uuid(diskA), volume(rootA)}},
                                      [&](const auto& p) { seen.push_back(p); });

  // What a one-thread run reports: sizes largest first, files of a size in catalogue order.
  std::map<std::int64_t, std::vector<std::pair<std::string, bool>>, std::greater<>> bySize;
  // The rows of disk A are entered before those of disk B, as the sources are passed to the
  // search, so files of one size follow each other as they do there.
  for (const auto& r : rowsA) bySize[r.bytes].push_back({r.name, true});
  for (const auto& r : rowsB) bySize[r.bytes].push_back({r.name, false});
  std::int64_t total = 0;
  // Only sizes that occur at least twice make candidates. Here that holds for all 700 sizes, so
  // the total is the 1,500 rows of disk A and the 15 of disk B.
  for (const auto& [size, files] : bySize) total += files.size() >= 2 ? static_cast<std::int64_t>(files.size()) : 0;
  using P = DuplicateFinder::Progress;
  std::vector<P> expected;
  std::int64_t processed = 0;
  std::int64_t unavailable = 0;
  for (const auto& [size, files] : bySize) {
    if (files.size() < 2) continue;
    for (const auto& [name, online] : files) {
      bool present = online && std::filesystem::exists(rootA / name);
      // A file that can be read is reported at 0 bytes and again at its full size, as all of them
      // fit in one chunk. For an empty file the two would be the same, so it is reported once. An
      // unreadable file gives neither.
      if (present) {
        expected.push_back(P(Phase::checking, processed, total, name, 0, size));
        if (size > 0) expected.push_back(P(Phase::checking, processed, total, name, size, size));
      } else {
        ++unavailable;
      }
      // This report closes every candidate, read or not, so the count moves on by one each time
      // and reaches the total even with files missing.
      expected.push_back(P(Phase::checking, ++processed, total, {}, {}, {}));
    }
  }
  expected.insert(expected.begin(), P(Phase::checking, 0, total, {}, {}, {}));
  std::vector<P> checking;
  for (const auto& p : seen) {
    if (p.phase == Phase::checking) checking.push_back(p);
  }
  EXPECT_EQ(checking, expected);
  EXPECT_EQ(report.unavailable, unavailable);
  EXPECT_EQ(report.checked, total - unavailable);

  // The groups: files of one size whose content is the same letter (any letter when empty).
  std::map<std::pair<std::int64_t, int>, std::vector<std::string>> byContent;
  for (int i = 0; i < 1500; ++i) {
    std::string name = "f" + std::to_string(i);
    if (!std::filesystem::exists(rootA / name)) continue;
    std::int64_t size = i % 700;
    // Empty files have equal content whichever letter they were meant to get, so size 0 uses one
    // key for both: f700 and f1400 form a group, while f0 was removed.
    byContent[{size, size == 0 ? 0 : i / 700 % 2}].push_back("A:" + name);
  }
  std::vector<std::vector<std::string>> expectedGroups;
  for (auto& [key, paths] : byContent) {
    if (paths.size() < 2) continue;
    // Members are listed in path order and not in catalogue order: f1400 comes before f700,
    // because the characters are compared one by one.
    std::sort(paths.begin(), paths.end());
    expectedGroups.push_back(paths);
  }
  auto groups = groupPaths(report);
  std::sort(groups.begin(), groups.end());
  std::sort(expectedGroups.begin(), expectedGroups.end());
  EXPECT_EQ(groups, expectedGroups);
  // Guards against an agreement of two empty lists, which would prove nothing.
  EXPECT_FALSE(groups.empty());
}

// Cancelled from another thread at any moment while readers work: the search ends with the
// cancellation error or its report, never waiting for a file that no reader will take.
TEST_F(DuplicateContent, CancelledFromAnotherThreadAtAnyMoment) {
  std::vector<File> rows;
  for (int i = 0; i < 400; ++i) {
    std::string name = "c" + std::to_string(i);
    // Sizes from 1 to 50 with the same letter throughout, so every size is shared by eight files
    // and all 400 are candidates that have to be read.
    write(rootA / name, std::string(static_cast<std::size_t>(i % 50 + 1), 'x'));
    rows.push_back(row(name, EntryKind::file, i % 50 + 1));
  }
  auto a = test::source(diskA, "A", true, rows);
  DuplicateFinder::Volumes volumes = {{test::uuid(diskA), volume(rootA)}};
  for (int attempt = 0; attempt < 30; ++attempt) {
    std::stop_source stop;
    // Declared after the stop source, so it is destroyed first, and its destructor joins the
    // thread. The source is therefore still alive whenever the thread asks for the stop.
    std::jthread canceller([&] {
      // Spreads the stops over the first one and a half milliseconds: 0, 97, 194 and so on up to
      // 1455, then again from 52, so that successive attempts hit different moments of the search.
      std::this_thread::sleep_for(std::chrono::microseconds(attempt * 97 % 1500));
      stop.request_stop();
    });
    try {
      auto report = DuplicateFinder::find(Mode::content, {a}, volumes, [](const auto&) {}, stop.get_token());
      // A search that finished before the stop must be complete: every candidate is counted either
      // as checked or as unavailable. Cancellation is the other accepted end, so the catch below
      // has nothing to check.
      EXPECT_EQ(report.checked + report.unavailable, 400);
    } catch (const CancellationError&) {
    }
  }
}

TEST_F(DuplicateContent, ProgressOfLargeFilesInOrder) {
  std::string big(3 * 1024 * 1024, 'z');
  write(rootA / "big1", big);
  write(rootA / "big2", big);
  write(rootA / "small", "s");
  auto size = static_cast<std::int64_t>(big.size());
  auto a = test::source(diskA, "A", true,
                        {row("big1", EntryKind::file, size), row("big2", EntryKind::file, size),
                         row("small", EntryKind::file, 1)});
  std::vector<DuplicateFinder::Progress> seen;
  auto report = DuplicateFinder::find(Mode::content, {a}, {{test::uuid(diskA), volume(rootA)}},
                                      [&](const auto& p) { seen.push_back(p); });
  using P = DuplicateFinder::Progress;
  // Indexing counts all three rows, checking only two: small is the only file of its size and is
  // not read.
  std::vector<P> expected = {P(Phase::indexing, 0, 3, {}, {}, {}), P(Phase::checking, 0, 2, {}, {}, {})};
  for (int file = 0; file < 2; ++file) {
    std::string name = file == 0 ? "big1" : "big2";
    // The length is an exact multiple of one MiB, so the last report is the full size and no empty
    // chunk follows it. All reports of big1 come before the first of big2, even if both are read
    // at the same time.
    for (std::int64_t read : {0, 1 << 20, 2 << 20, 3 << 20}) {
      expected.push_back(P(Phase::checking, file, 2, name, read, size));
    }
    expected.push_back(P(Phase::checking, file + 1, 2, {}, {}, {}));
  }
  // No folder is listed in the catalogue, so this phase has nothing to do and reports only its
  // start.
  expected.push_back(P(Phase::folders, 0, 0, {}, {}, {}));
  expected.push_back(P(Phase::results, 0, 0, {}, {}, {}));
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(report.checked, 2);
  ASSERT_EQ(report.groups.size(), 1u);

  // Cancelled while a file is read: no report.
  std::stop_source stop;
  EXPECT_THROW(DuplicateFinder::find(Mode::content, {a}, {{test::uuid(diskA), volume(rootA)}},
                                     [&](const auto& p) {
                                       // The byte count is optional, and an empty one equals no
                                       // number, so the reports of other phases cannot trigger the
                                       // stop.
                                       if (p.fileBytesRead == 1 << 20) stop.request_stop();
                                     },
                                     stop.get_token()),
               CancellationError);
}

TEST_F(DuplicateContent, FoldersAreRelistedAndEveryChildMustBeADuplicate) {
  for (const auto& root : {rootA, rootB}) {
    write(root / "set" / "x", "xx");
    write(root / "set" / "y", "yyy");
  }
  write(rootA / "set" / ".DS_Store", "ds");
  // The rows as a scan would list them, with or without the .DS_Store entry, so the same folder
  // can be described before and after that file is removed.
  auto rows = [](bool extra) {
    std::vector<File> r = {folder("set", 5), row("set/x", EntryKind::file, 2), row("set/y", EntryKind::file, 3)};
    if (extra) r.push_back(row("set/.DS_Store", EntryKind::file, 2));
    return r;
  };
  DuplicateFinder::Volumes volumes = {{test::uuid(diskA), volume(rootA)}, {test::uuid(diskB), volume(rootB)}};
  // The .DS_Store on one side spoils the content match, unlike in name mode.
  auto a = test::source(diskA, "A", true, rows(true));
  auto b = test::source(diskB, "B", true, rows(false));
  // The extra file has no equal on the other disk, and one child without a duplicate is enough to
  // reject the folder. The files x and y still match and appear as groups of their own.
  auto spoiled = findQuietly(Mode::content, {a, b}, volumes);
  for (const auto& g : spoiled.groups) EXPECT_EQ(g.kind(), Group::Kind::file);
  EXPECT_EQ(findQuietly(Mode::name, {a, b}).groups.size(), 1u);

  std::filesystem::remove(rootA / "set" / ".DS_Store");
  // Both the file and its row are gone now. Removing only the row would not do, because the folder
  // is listed again on disk before it is accepted.
  auto clean = test::source(diskA, "A", true, rows(false));
  auto matched = findQuietly(Mode::content, {clean, b}, volumes);
  EXPECT_EQ(groupPaths(matched), (std::vector<std::vector<std::string>>{{"A:set", "B:set"}}));

  // A file on disk that the catalogue does not list: the re-listing refuses the folder.
  write(rootB / "set" / "z", "new");
  // The catalogue sources are the same as in the search that matched; only the disk has changed.
  // The folder match is withdrawn, while x and y may still be reported as files.
  auto relisted = findQuietly(Mode::content, {clean, b}, volumes);
  for (const auto& g : relisted.groups) EXPECT_EQ(g.kind(), Group::Kind::file);
}

}  // namespace
}  // namespace brisek
