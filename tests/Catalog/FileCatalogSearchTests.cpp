/*
 * Tests the catalogue search from the query to what is shown of its results. A query, sources and
 * a card map go into FileCatalog::search, which orders the sources by name, filters and matches
 * their rows and returns Results, whose matches name a source and a row by position. The small
 * tests share threeDisks(); the large ones build many rows and work out the answer again with a
 * plain loop over the matching rule. The last group reads Results through pages, roots, branches,
 * folders and selections.
 */
#include <gtest/gtest.h>

#include <thread>

#include "BrisekCore/Catalog/FileCatalogResults.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Cancellation.h"
#include "CatalogFixture.h"

namespace brisek {
namespace {

using FileCatalog::Location;
using FileCatalog::Query;
using FileCatalog::Results;
using test::folder;
using test::row;

// The ids sort in the same order as the disks' names: Archive, Backup, Cinema.
const char* archiveID = "10000000-0000-4000-8000-000000000001";
const char* backupID = "20000000-0000-4000-8000-000000000002";
const char* cinemaID = "30000000-0000-4000-8000-000000000003";

/// Three disks: Archive and Cinema are mounted, Backup is not. Given out of name order.
std::vector<FileCatalog::Source> threeDisks() {
  // Cinema has 3 rows, Archive 10 and Backup 5, which makes the 18 that tests below count on.
  // Movies/Avatar stands before Movies/2020, so a result in path order shows the order of the
  // index and not a sort of the path texts.
  return {
      test::source(cinemaID, "Cinema", true,
                   {folder("Avatar", 2000), row("Avatar/Avatar.mkv", EntryKind::video, 2000, 30),
                    row("poster.jpg", EntryKind::image, 2000, 10)}),
      test::source(archiveID, "Archive", true,
                   {folder("Movies", 3000), folder("Movies/Avatar", 1500),
                    row("Movies/Avatar/trailer.mkv", EntryKind::video, 500, 5),
                    row("Movies/Avatar/film.mkv", EntryKind::video, 1000, 6),
                    folder("Movies/2020", 1500),
                    row("Movies/2020/avatar 2.mkv", EntryKind::video, 1500, 7),
                    row("Movies/.DS_Store", EntryKind::file, 10, 8), folder("Movies 2", 7),
                    row("Movies 2/a.mkv", EntryKind::video, 7, 9), row("link", EntryKind::link)}),
      test::source(backupID, "Backup", false,
                   {folder("Музыка", 40), row("Музыка/КОНЦЕРТ live.mp3", EntryKind::audio, 10),
                    row("Музыка/Café.mp3", EntryKind::audio, 10),
                    row("Музыка/cafe\u0301 2.mp3", EntryKind::audio, 10),
                    row("Музыка/Концерт.txt", EntryKind::file, 10)}),
  };
}

// With the default path order, matches come back by source name and then by row position, which is
// what the expected lists below are written in.
Query query(std::string text, Query::Order order = Query::Order::path) {
  Query q;
  q.text = std::move(text);
  q.order = order;
  return q;
}

/// "disk-initial:path" of every match, in result order.
std::vector<std::string> hits(const Results& results) {
  std::vector<std::string> out;
  for (const auto& match : results.matches) {
    // match.disk counts in results.sources, which search has put in name order, and not in the
    // list that was passed in.
    const auto& source = results.sources[match.disk];
    out.push_back(source.name.substr(0, 1) + ":" + source.index.path(match.file));
  }
  return out;
}

Results run(const Query& q, const FileCatalog::CardMap& cards = {}) {
  return FileCatalog::search(q, threeDisks(), cards);
}

TEST(FileCatalogSearch, SourcesAreSelectedAndOrderedByName) {
  Results all = run(query(""));
  ASSERT_EQ(all.sources.size(), 3u);
  EXPECT_EQ(all.sources[0].name, "Archive");
  EXPECT_EQ(all.sources[1].name, "Backup");
  EXPECT_EQ(all.sources[2].name, "Cinema");
  EXPECT_EQ(all.matches.size(), 18u);  // an empty text matches every row

  Query offline = query("");
  offline.online = false;
  Results backup = run(offline);
  ASSERT_EQ(backup.sources.size(), 1u);
  EXPECT_EQ(backup.sources[0].name, "Backup");

  Query missing = query("");
  // An id that no disk has gives empty results rather than an error.
  missing.disk = Uuid::random();
  Results none = run(missing);
  EXPECT_TRUE(none.sources.empty() && none.matches.empty() && none.direct.empty() &&
              none.visible.empty());

  // Two disks of the same name keep the order of their ids.
  auto a = test::source("B0000000-0000-4000-8000-000000000000", "Same", true, {row("x")});
  auto b = test::source("A0000000-0000-4000-8000-000000000000", "Same", true, {row("y")});
  Results same = FileCatalog::search(query(""), {a, b}, {});
  EXPECT_EQ(same.sources[0].id, b.id);
}

TEST(FileCatalogSearch, FieldFilters) {
  struct Case {
    const char* label;
    std::function<void(Query&)> set;
    std::vector<std::string> expected;
  };
  // Size is judged by each row's own bytes, folders included: with a minimum of 1600, Movies at
  // 3000 stays and Movies/Avatar at 1500 goes. A scope takes the rows below its path but not the
  // path itself, and it ends at a whole component, so the scope Movies leaves out "Movies
  // 2/a.mkv".
  std::vector<Case> cases = {
      {"folders", [](Query& q) { q.entries = Query::Entries::folders; },
       {"A:Movies", "A:Movies/Avatar", "A:Movies/2020", "A:Movies 2", "B:Музыка", "C:Avatar"}},
      {"audio", [](Query& q) { q.kind = EntryKind::audio; },
       {"B:Музыка/КОНЦЕРТ live.mp3", "B:Музыка/Café.mp3", "B:Музыка/cafe\u0301 2.mp3"}},
      {"min size", [](Query& q) { q.minBytes = 1600; },
       {"A:Movies", "C:Avatar", "C:Avatar/Avatar.mkv", "C:poster.jpg"}},
      {"scope", [](Query& q) { q.path = "Movies/Avatar"; },
       {"A:Movies/Avatar/trailer.mkv", "A:Movies/Avatar/film.mkv"}},
      {"files of a kind", [](Query& q) { q.entries = Query::Entries::files; q.kind = EntryKind::link; },
       {"A:link"}},
      {"hidden", [](Query& q) { q.hideService = true; q.path = "Movies"; q.entries = Query::Entries::files; },
       {"A:Movies/Avatar/trailer.mkv", "A:Movies/Avatar/film.mkv", "A:Movies/2020/avatar 2.mkv"}},
      {"hidden kept", [](Query& q) { q.hideService = false; q.text = "ds_store"; },
       {"A:Movies/.DS_Store"}},
  };
  for (const auto& c : cases) {
    // Each case starts from a query that matches every row, so the expected list shows the effect
    // of its own fields alone.
    Query q = query("");
    c.set(q);
    EXPECT_EQ(hits(run(q)), c.expected) << c.label;
  }
}

TEST(FileCatalogSearch, TextRule) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  std::vector<std::string> concert = {"B:Музыка/КОНЦЕРТ live.mp3", "B:Музыка/Концерт.txt"};
  std::vector<std::string> cafe = {"B:Музыка/Café.mp3", "B:Музыка/cafe\u0301 2.mp3"};
  // Each term has to occur in the folded path or in the disk's name. Besides that, the last piece
  // of at least one term has to occur in the row's own name, unless the disk's name holds all the
  // terms. "movies mkv" finds film.mkv because "movies" is in its path and "mkv" in its name; for
  // "2020/AVATAR" the path must hold "2020/avatar" and the name "avatar".
  std::vector<Case> cases = {
      // A row inside a matching folder matches only by its own name.
      {"avatar", {"A:Movies/Avatar", "A:Movies/2020/avatar 2.mkv", "C:Avatar", "C:Avatar/Avatar.mkv"}},
      {"2020/AVATAR", {"A:Movies/2020/avatar 2.mkv"}},
      {"movies mkv", {"A:Movies/Avatar/trailer.mkv", "A:Movies/Avatar/film.mkv",
                      "A:Movies/2020/avatar 2.mkv", "A:Movies 2/a.mkv"}},
      {"концерт", concert},
      {"КОНЦЕРТ", concert},
      {"cafe", cafe},
      {"café", cafe},
      {"CAFÉ", cafe},
      {"cafe\u0301", cafe},
      // The disk's name lists every row of the disk; with a further term, that term must hit.
      {"cinema", {"C:Avatar", "C:Avatar/Avatar.mkv", "C:poster.jpg"}},
      {"CINEMA\u3000mkv", {"C:Avatar/Avatar.mkv"}},
      {"  \t ", {}},
      {"nothing-like-this", {}},
  };
  for (const auto& c : cases) {
    auto found = hits(run(query(c.text)));
    // Blank text has no terms and so matches all 18 rows. Its list in the table is empty, and the
    // count is checked here instead.
    if (c.text == "  \t ") {
      EXPECT_EQ(found.size(), 18u);
    } else {
      EXPECT_EQ(found, c.expected) << c.text;
    }
  }
}

TEST(FileCatalogSearch, NamesGivenApartFromThePathAreTheNamesSearched) {
  // The scan reads a row's name from its folded path only where the name is the path's last
  // component; other rows must be judged by the name they were given.
  FileCatalog::File renamed = row("Live/2019/take.mp3");
  // The given name now holds "live", which the path's last component, take.mp3, does not.
  renamed.name = "Live Take.mp3";
  renamed.searchName = text::fold(renamed.name);
  // The reverse case: path and name hold "live" but the given search name does not. The search
  // name decides, so none of the cases below finds this row.
  FileCatalog::File unnamed = row("Live/live.mp3");
  unnamed.searchName = "other.mp3";
  FileCatalog::Index::Builder builder;
  builder.add(folder("Live"));
  builder.add("Live/2019", "2019", EntryKind::folder, 0, Date{}, 0, false, 0);
  builder.add(renamed);
  builder.add("Live/2019/Live.mkv", "Live.mkv", EntryKind::video, 0, Date{}, 1, false, 0);
  builder.add("Live/2019/other.mkv", "other.mkv", EntryKind::video, 0, Date{}, 1, false, 0);
  builder.add("Live/2019/x.mkv", "Live X", EntryKind::video, 0, Date{}, 1, false, 0);
  builder.add(unnamed);
  FileCatalog::Source disk(test::uuid(archiveID), "Disk", true, builder.finish(std::nullopt));
  // Positions follow the add calls: 2 is take.mp3, 3 is Live.mkv and 5 is x.mkv, which was given
  // the name "Live X".
  EXPECT_TRUE(disk.index.searchNameIsLastComponent(3));
  EXPECT_FALSE(disk.index.searchNameIsLastComponent(2));
  EXPECT_FALSE(disk.index.searchNameIsLastComponent(5));
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  // "LIVE 2019" finds the folder Live/2019 by its own name. Live/2019/other.mkv has both terms in
  // its path but neither in its name, so it is left out.
  const std::vector<Case> cases = {
      {"live", {"Live", "Live/2019/take.mp3", "Live/2019/Live.mkv", "Live/2019/x.mkv"}},
      {"LIVE 2019", {"Live/2019", "Live/2019/take.mp3", "Live/2019/Live.mkv", "Live/2019/x.mkv"}},
      {"2019/li", {"Live/2019/Live.mkv"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> found;
    for (const auto& match : FileCatalog::search(query(c.text), {disk}, {}).matches) {
      found.push_back(disk.index.path(match.file));
    }
    EXPECT_EQ(found, c.expected) << c.text;
  }
}

TEST(FileCatalogSearch, BlocksThatCannotHoldATermAreLeftOut) {
  // The first block of rows never has "q" beside "z"; the second has "qz", and "z/q" but no "zq".
  using FileCatalog::Index;
  Index::Builder builder;
  // One full block and 500 rows of a second, with "top" as row 0; two more rows are added after
  // the loop.
  const Index::Position rows = Index::blockRows + 500;
  builder.add("top", "top", EntryKind::folder, 0, Date{}, 0, false, 0);
  for (Index::Position i = 1; i < rows; ++i) {
    // Rows below blockRows are "az" names and the rest are "qz" names, so the change falls exactly
    // on the block boundary.
    std::string name = (i < Index::blockRows ? "az" : "qz") + std::to_string(i);
    builder.add("top/" + name, name, EntryKind::file, 0, Date{}, 1, false, 0);
  }
  builder.add("top/z", "z", EntryKind::folder, 0, Date{}, 0, false, 0);
  builder.add("top/z/q", "q", EntryKind::file, 0, Date{}, 1, false, 0);
  FileCatalog::Source disk(test::uuid(archiveID), "Disk", true, builder.finish(std::nullopt));
  // A false answer has to be certain, because a block left out on its strength is not read; true
  // only means that the rows need checking. The slash counts as a character, so "z/q" can be
  // present where "zq" is not.
  EXPECT_FALSE(disk.index.blockMayHold(0, "qz"));
  EXPECT_TRUE(disk.index.blockMayHold(1, "qz"));
  EXPECT_FALSE(disk.index.blockMayHold(1, "zq"));
  EXPECT_TRUE(disk.index.blockMayHold(1, "z/q"));
  EXPECT_TRUE(disk.index.blockMayHold(0, "z"));
  EXPECT_TRUE(disk.index.blockMayHold(7, "zq"));  // no such block: unsure
  // Parts: runs of three bytes; the rows of "qz" names fill the part after the first block.
  const std::size_t qzPart = Index::blockRows / Index::partRows;
  EXPECT_FALSE(disk.index.partMayHold(0, "qz3"));
  EXPECT_TRUE(disk.index.partMayHold(qzPart, "qz3"));
  EXPECT_TRUE(disk.index.partMayHold(0, "qz"));  // too short to tell
  EXPECT_TRUE(disk.index.partMayHold(qzPart + 5, "qz3"));  // no such part: unsure
  // Whatever blocks and parts the search leaves out, its count has to equal this reading of every
  // row. The name "Disk" holds none of these terms, so the plain check need not look at it.
  for (const char* text : {"qz3277", "z3277", "zq", "z/q", "az9 top", "az40", "qz3"}) {
    auto terms = FileCatalog::searchTerms(text);
    std::size_t expected = 0;
    for (Index::Position p = 0; p < disk.index.size(); ++p) {
      bool all = true, named = false;
      for (const auto& term : terms) {
        all = all && disk.index.searchPath(p).find(term) != std::string_view::npos;
        // For a term without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole term
        // is taken; for "z/q" the piece is "q". None of the texts ends in a slash, so there is a
        // piece for front() to return.
        named = named || disk.index.searchName(p).find(FileCatalog::searchTerms(term.substr(term.rfind('/') + 1)).front()) != std::string_view::npos;
      }
      if (all && named) ++expected;
    }
    EXPECT_EQ(FileCatalog::search(query(text), {disk}, {}).matches.size(), expected) << text;
  }
}

TEST(FileCatalogSearch, GivenSearchTextsKeepTheirMatches) {
  // Rows as another catalogue may give them: folded paths that do not continue the parent's, two
  // rows of one path with different folded paths (and a child under the later one), names apart
  // from the path, names too long for the short lengths, counts. The index gives every row back
  // as given, and a search matches what the rule says of the given texts.
  auto given = [](std::string path, std::string name, std::string searchPath, std::string searchName) {
    // row() fills in the fields that follow from the path; replacing the three texts afterwards
    // lets a row carry texts its path would not produce.
    FileCatalog::File file = row(path);
    file.name = std::move(name);
    file.searchPath = std::move(searchPath);
    file.searchName = std::move(searchName);
    return file;
  };
  // 70,000 bytes is more than the 65,535 that a 16-bit length can hold.
  const std::string longName(70'000, 'L');
  const std::string longFolded(70'000, 'l');
  std::vector<FileCatalog::File> files = {
      folder("Top", 9),
      given("Top/Inner", "Inner", "top/inner", "inner"),
      given("Top/Inner/Song.mp3", "Song.mp3", "elsewhere/song.mp3", "song.mp3"),
      given("Top/Inner/Odd", "Other name", "top/inner/odd", "other name"),
      given("Top/Inner/Part", "Inner/Part", "top/inner/part", "inner/part"),
      given("Top/Same", "Same", "top/same", "same"),
      given("Top/Same", "Same", "top/changed", "changed"),
      given("Top/Same/Child qz", "Child qz", "top/same/child qz", "child qz"),
      given("Top/" + longName, longName, "top/" + longFolded, longFolded),
      given("Loose/Row qz", "Row qz", "loose/row qz", "row qz"),
  };
  files[0].fileCount = 7;
  files[0].skipped = 2;
  files[2].skipped = -1;
  FileCatalog::Index index(files);
  ASSERT_EQ(index.files(), files);
  FileCatalog::Source disk(test::uuid(archiveID), "Disk", true, index);
  // Only the given texts count. "changed/child" finds nothing, because the child's own folded path
  // is "top/same/child qz", although the later Top/Same row is folded to "top/changed".
  // "elsewhere" finds nothing either: it is in the path of Song.mp3 but in no name.
  for (const char* text : {"inner", "top/inner", "song", "elsewhere", "other", "odd", "inner/part",
                           "part", "same", "changed", "child", "same/child", "changed/child",
                           "qz", "loose qz", "lll", "top/lll", "/", "e qz", "disk", "disk qz"}) {
    auto terms = FileCatalog::searchTerms(text);
    std::vector<std::string> expected;
    for (const auto& file : files) {
      bool all = true, named = false, inDisk = true;
      for (const auto& term : terms) {
        // A term in the disk's name counts as found for every row, but a name hit is still needed
        // unless all terms are in the disk's name. So "disk" lists all ten rows, and "disk qz"
        // only the two with "qz" in their names.
        bool termInDisk = std::string("disk").find(term) != std::string::npos;
        inDisk = inDisk && termInDisk;
        all = all && (termInDisk || file.searchPath.find(term) != std::string::npos);
        // The last non-empty piece between "/" characters; a term of slashes only is its own.
        std::string last;
        std::size_t start = 0;
        // In "top/inner" the first pass ends at 3 and takes "top", the second runs from 4 to 9 and
        // takes "inner", and start = 10 ends the loop. min() turns a failed find into the end of
        // the term.
        while (start <= term.size()) {
          std::size_t end = std::min(term.find('/', start), term.size());
          if (end > start) last = term.substr(start, end - start);
          start = end + 1;
        }
        // "/" has no piece, so the slash itself is looked for in the names, and only "inner/part"
        // holds one.
        if (last.empty()) last = term;
        named = named || file.searchName.find(last) != std::string::npos;
      }
      if (all && (named || inDisk)) expected.push_back(file.path);
    }
    std::vector<std::string> found;
    for (const auto& match : FileCatalog::search(query(text), {disk}, {}).matches) {
      found.push_back(disk.index.path(match.file));
    }
    EXPECT_EQ(found, expected) << text;
  }
}

TEST(FileCatalogSearch, VisibleAncestorsStopAtTheScope) {
  Results whole = run(query("avatar 2"));
  const auto& archive = whole.sources[0].index;
  // The position is looked up in the first result's index but serves both results, because each
  // run builds Archive from the same rows. The path has to be one of those rows, since the
  // position is dereferenced.
  auto visible = [&](const Results& r, const char* path) {
    return r.visible[0].contains(*archive.position(path));
  };
  EXPECT_TRUE(visible(whole, "Movies/2020/avatar 2.mkv"));
  EXPECT_TRUE(visible(whole, "Movies/2020"));
  EXPECT_TRUE(visible(whole, "Movies"));
  EXPECT_FALSE(visible(whole, "Movies/Avatar"));
  // direct holds the matched rows alone; the folders above the match are visible without being
  // matches.
  EXPECT_EQ(whole.direct[0].size(), 1u);

  // With a scope, marking the folders above a match ends before the scope row: Movies/2020 is
  // marked and Movies is not.
  Query scoped = query("avatar 2");
  scoped.path = "Movies";
  Results inScope = run(scoped);
  EXPECT_TRUE(visible(inScope, "Movies/2020"));
  EXPECT_FALSE(visible(inScope, "Movies"));
}

TEST(FileCatalogSearch, CardsAndEligibleCount) {
  FileCatalog::CardMap cards = {{Location{test::uuid(archiveID), "Movies/Avatar"}, test::uuid(cinemaID)}};
  Query with = query("");
  with.cards = Query::Cards::withCard;
  // Without a card map no row has a card, so nothing matches.
  EXPECT_TRUE(run(with).matches.empty());
  auto found = run(with, cards);
  ASSERT_EQ(hits(found), (std::vector<std::string>{"A:Movies/Avatar"}));
  EXPECT_EQ(found.cardID(found.matches[0]), test::uuid(cinemaID));
  // eligible counts the matches that can still become a card, and the only match here has one
  // already.
  EXPECT_EQ(found.eligible, 0);

  Query without = query("");
  without.cards = Query::Cards::withoutCard;
  Results rest = run(without, cards);
  // 18 rows less the one with a card make 17, and the link among them brings the eligible ones
  // down to 16.
  EXPECT_EQ(rest.matches.size(), 17u);
  EXPECT_EQ(rest.eligible, 16);  // the link cannot become a card; folders can
}

TEST(FileCatalogSearch, OrdersAreStable) {
  EXPECT_EQ(hits(run(query("", Query::Order::size))).front(), "A:Movies");
  Query big = query("");
  big.minBytes = 1500;
  // Equal sizes keep the order found: sources by name, rows by index.
  EXPECT_EQ(hits(run(query("cinema", Query::Order::size))),
            (std::vector<std::string>{"C:Avatar", "C:Avatar/Avatar.mkv", "C:poster.jpg"}));
  // Newest first: 30, then 10, then the folder, which was given no time.
  EXPECT_EQ(hits(run(query("cinema", Query::Order::modified))),
            (std::vector<std::string>{"C:Avatar/Avatar.mkv", "C:poster.jpg", "C:Avatar"}));

  // Names that the localized order calls the same, spelt alike ("same") or not ("file09" and
  // "file9"), keep the order found, on one disk and across disks.
  text::setCollationLocale("en_US");
  auto numbered =
      test::source(archiveID, "N", true,
                   {row("file10"), row("file9"), row("B/same"), row("A/same"), row("C/file09")});
  auto other = test::source(backupID, "M", true, {row("file09"), row("file9"), row("apple")});
  // The sources are put in the order M, N, so M's file09 and file9 come before N's file9 and
  // file09, all four being equal in name order. B/same stays before A/same because the names are
  // compared and not the folders they lie in.
  Results byName = FileCatalog::search(query("", Query::Order::name), {numbered, other}, {});
  EXPECT_EQ(hits(byName),
            (std::vector<std::string>{"M:apple", "M:file09", "M:file9", "N:file9", "N:C/file09",
                                      "N:file10", "N:B/same", "N:A/same"}));
  Results oneDisk = FileCatalog::search(query("", Query::Order::name), {numbered}, {});
  EXPECT_EQ(hits(oneDisk), (std::vector<std::string>{"N:file9", "N:C/file09", "N:file10",
                                                     "N:B/same", "N:A/same"}));

  // Disks whose names the order calls the same go by their ids.
  auto later = test::source(backupID, "Disk01", true, {row("x")});
  auto earlier = test::source(archiveID, "Disk1", true, {row("y")});
  EXPECT_EQ(hits(FileCatalog::search(query("", Query::Order::path), {later, earlier}, {})),
            (std::vector<std::string>{"D:y", "D:x"}));
}

TEST(FileCatalogSearch, CancellationLeavesNoResults) {
  // The stop is requested before the call, so the throw does not depend on how fast the search
  // runs.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(FileCatalog::search(query("", Query::Order::name), threeDisks(), {}, stop.get_token()),
               CancellationError);
}

TEST(FileCatalogSearch, ManyRowsOnSeveralThreadsMatchOneByOne) {
  // Enough rows for the scan to split; the answer must equal a plain row-by-row check.
  FileCatalog::Index::Builder builder;
  // Together with the folders themselves this makes 200 * 651 = 130,200 rows.
  const int folders = 200, perFolder = 650;
  for (int f = 0; f < folders; ++f) {
    std::string dir = "dir" + std::to_string(f) + (f % 7 == 0 ? " Концерт" : "");
    builder.add(dir, dir, EntryKind::folder, 0, Date{}, 0, false, 0);
    for (int i = 0; i < perFolder; ++i) {
      // 7919 shares no factor with 1000, so the 650 numbers within a folder are all different,
      // while each folder repeats the same names. i = 13 gives 102947 % 1000 = 947 and with it the
      // name "n947Ab.x".
      std::string name = "n" + std::to_string(i * 7919 % 1000) + (i % 13 == 0 ? "Ab" : "") + ".x";
      builder.add(dir + "/" + name, name, EntryKind::file, i, Date{}, 1, false, 0);
    }
  }
  FileCatalog::Source big(test::uuid(archiveID), "Big", true, builder.finish(std::nullopt));
  // "ц" is in the path of every file under a "Концерт" folder but in no file's name, so only the
  // 29 folders with f % 7 == 0 match. "концерт ab" does find files: the path holds the first term
  // and the name the second.
  for (const char* text : {"ab", "концерт ab", "n99", "нцерт n99", "ц", "цер"}) {
    Results results = FileCatalog::search(query(text, Query::Order::name), {big}, {});
    auto terms = FileCatalog::searchTerms(text);
    std::size_t expected = 0;
    for (FileCatalog::Index::Position p = 0; p < big.index.size(); ++p) {
      bool all = true, named = false;
      // No term here has a slash or occurs in the name "Big", so whole terms are looked for in the
      // names and the disk's name is left out of the check.
      for (const auto& term : terms) {
        all = all && big.index.searchPath(p).find(term) != std::string_view::npos;
        named = named || big.index.searchName(p).find(term) != std::string_view::npos;
      }
      if (all && named) ++expected;
    }
    EXPECT_EQ(results.matches.size(), expected) << text;
    for (std::size_t i = 1; i < results.matches.size(); ++i) {
      auto a = results.matches[i - 1].file, b = results.matches[i].file;
      auto ra = big.index.nameRank(a), rb = big.index.nameRank(b);
      // Rows of equal rank have to stay in position order, whichever thread found them.
      ASSERT_TRUE(ra < rb || (ra == rb && a < b)) << text;
    }
  }
}

TEST(FileCatalogSearch, ChunkedScanGivesThePlainRowByRowResults) {
  // Two disks of several scan chunks each, with hidden folders, names given apart from their
  // paths, rows whose folder is no row, a path listed twice, links, deep folders and cards: every query's matches, their
  // order and cards, the direct and visible sets and the eligible count equal a plain
  // row-by-row reading of the rule.
  text::setCollationLocale("en_US");
  // Each f adds 624 rows: the folder, the lost file, the subfolder, 620 files and one repeat,
  // which makes 68,640 rows a disk. salt shifts the words, so the same f has another folder name
  // on each disk: f = 1 is "beta 1" with salt 0 and "gamma 1" with salt 3.
  auto disk = [](const char* id, std::string name, int salt) {
    FileCatalog::Index::Builder builder;
    const char* words[] = {"Alpha", "beta", "Концерт", "Café", "gamma", "Ab", "zebra"};
    for (int f = 0; f < 110; ++f) {
      std::string dir = (f % 9 == 0 ? ".hidden " : "") + std::string(words[(f + salt) % 7]) + " " +
                        std::to_string(f);
      builder.add(dir, dir, EntryKind::folder, f, Date{}, 0, dir.front() == '.', 0);
      // A row whose folder is no row: its own text is its whole path.
      std::string lost = "lost a " + std::to_string(f) + "/file " + std::to_string(f) + ".x";
      builder.add(lost, "file " + std::to_string(f) + ".x", EntryKind::file, 1, Date{}, 1, false, 0);
      std::string sub = dir + "/sub " + std::to_string(f % 4);
      builder.add(sub, "sub " + std::to_string(f % 4), EntryKind::folder, 0, Date{}, 0,
                  dir.front() == '.', 0);
      for (int i = 0; i < 620; ++i) {
        // A pair of word and number comes back only after 7 * 97 = 679 values of i, more than the
        // 620 used, so the file paths of one f differ except for the one that is added twice.
        std::string file = std::string(words[(i * 3 + f) % 7]) + " " + std::to_string(i % 97) + ".x";
        std::string path = (i % 2 ? sub : dir) + "/" + file;
        EntryKind kind = i % 50 == 0 ? EntryKind::link : EntryKind::video;
        // Some names are not the last component of their path.
        std::string given = i % 31 == 0 ? "given " + std::to_string(i) : file;
        builder.add(path, given, kind, i, Date{}, 1, dir.front() == '.', 0);
        // The repeat is one byte larger, so the two rows of this path can be told apart by size.
        if (i == 7) builder.add(path, given, kind, i + 1, Date{}, 1, dir.front() == '.', 0);
      }
    }
    return FileCatalog::Source(test::uuid(id), std::move(name), true, builder.finish(std::nullopt));
  };
  std::vector<FileCatalog::Source> disks{disk(archiveID, "Archive alpha", 0), disk(backupID, "Second", 3)};
  FileCatalog::CardMap cards;
  for (const auto& source : disks) {
    // Every 997th row of each disk lends its path to a card, whatever its kind.
    for (FileCatalog::Index::Position p = 0; p < source.index.size(); p += 997) {
      cards.emplace(Location{source.id, source.index.path(p)}, test::uuid(cinemaID));
    }
  }
  // What the rule reads of each row, read once.
  struct Facts {
    std::string path, searchPath, searchName;
    std::optional<Uuid> card;
  };
  std::vector<std::vector<Facts>> facts(2);
  for (std::size_t s = 0; s < 2; ++s) {
    const auto& index = disks[s].index;
    for (FileCatalog::Index::Position p = 0; p < index.size(); ++p) {
      Facts row{index.path(p), index.searchPath(p), std::string(index.searchName(p)), {}};
      // Cards are keyed by path, and a path listed twice stands for its later row. Only the row
      // that position() returns can therefore carry the card, even when the earlier row's position
      // gave the path to the map.
      if (index.position(row.path) == p) {
        auto found = cards.find(Location{disks[s].id, row.path});
        if (found != cards.end()) row.card = found->second;
      }
      facts[s].push_back(std::move(row));
    }
  }
  // For "1/" the first pass takes "1"; the second starts at 2, the end of the term, finds nothing
  // to take and leaves "1" as the result. A term of slashes only is returned whole.
  auto lastPiece = [](std::string_view term) {
    std::string_view piece;
    for (std::size_t start = 0; start <= term.size();) {
      std::size_t end = std::min(term.find('/', start), term.size());
      if (end > start) piece = term.substr(start, end - start);
      start = end + 1;
    }
    return piece.empty() ? term : piece;
  };
  struct Case {
    const char* text;
    Query::Order order = Query::Order::name;
    std::optional<bool> hideService = std::nullopt;
    std::optional<Query::Entries> entries = std::nullopt;
    std::optional<Query::Cards> cards = std::nullopt;
    std::optional<std::string> path = std::nullopt;
  };
  // The folded disk names are "archive alpha" and "second", so "e" is in both and "x" in neither.
  // The folders "beta 1" and "Café 3/sub 3" exist on the first disk only, so with these scopes the
  // second disk has to give no matches.
  const Case cases[] = {
      {"a"},  // in one disk's name only
      {"ab"},
      {"а"},  // a Cyrillic letter
      {"концерт 5"},
      {"alpha"},  // in one disk's name: every row of that disk matches
      {"sub 1/"},
      {"1/alpha"},
      {"given"},
      {"", Query::Order::path, true},
      {"a", Query::Order::path, std::nullopt, Query::Entries::folders},
      {"e", Query::Order::size, std::nullopt, std::nullopt, Query::Cards::withoutCard},
      {"", Query::Order::name, std::nullopt, std::nullopt, Query::Cards::withCard},
      {"a", Query::Order::name, std::nullopt, std::nullopt, std::nullopt, "beta 1"},
      {"x", Query::Order::path, true, Query::Entries::files, std::nullopt, "Café 3/sub 3"},
  };
  for (const Case& c : cases) {
    Query q = query(c.text, c.order);
    q.hideService = c.hideService;
    q.entries = c.entries;
    q.cards = c.cards;
    q.path = c.path;
    Results results = FileCatalog::search(q, disks, cards);
    ASSERT_EQ(results.sources.size(), 2u);
    auto terms = FileCatalog::searchTerms(c.text);
    std::vector<Results::Match> expected;
    std::int64_t eligible = 0;
    for (std::uint32_t s = 0; s < 2; ++s) {
      const auto& source = results.sources[s];
      const auto& index = source.index;
      // facts was read in the order of disks, so the comparison below holds only while the sources
      // come back in that same order.
      ASSERT_EQ(source.id, disks[s].id);
      std::string diskName = text::fold(source.name);
      std::optional<FileCatalog::Index::Position> scopeRow;
      if (c.path) scopeRow = index.position(*c.path);
      std::vector<bool> direct(index.size()), visible(index.size());
      for (FileCatalog::Index::Position p = 0; p < index.size(); ++p) {
        const auto& [path, searchPath, searchName, card] = facts[s][p];
        // With no terms, all and everyInDisk stay true, so an empty text matches every row that
        // passes the filters.
        bool all = true, everyInDisk = true, named = false;
        for (const auto& term : terms) {
          bool inDisk = diskName.find(term) != std::string::npos;
          everyInDisk = everyInDisk && inDisk;
          all = all && (inDisk || searchPath.find(term) != std::string::npos);
          named = named || searchName.find(lastPiece(term)) != std::string::npos;
        }
        // The slash added to the scope keeps out the scope folder itself and any neighbour whose
        // name merely begins alike. hideService is compared with true, so an unset value and false
        // both keep hidden rows.
        bool match = all && (everyInDisk || named) &&
                     !(c.hideService == true && index.hidden(p)) &&
                     (!c.entries || (*c.entries == Query::Entries::folders) ==
                                        (index.kind(p) == EntryKind::folder)) &&
                     (!c.path || path.starts_with(*c.path + "/")) &&
                     (!c.cards || (*c.cards == Query::Cards::withCard) == card.has_value());
        EXPECT_EQ(results.direct[s].contains(p), match) << c.text << " " << path;
        if (!match) continue;
        expected.push_back({s, p});
        EXPECT_EQ(results.cardID({s, p}), card) << c.text << " " << path;
        if (!card && index.kind(p) != EntryKind::link) ++eligible;
        // Marks the match and each folder above it, up to but not including the scope row. Where
        // the scope is no row of this disk, scopeRow is unset and differs from every position, so
        // Index::none alone ends the climb.
        for (auto at = p; at != FileCatalog::Index::none && at != scopeRow; at = index.parent(at)) {
          visible[at] = true;
        }
      }
      // Compared in a second pass, because a match can mark a folder that the first pass has
      // already gone by.
      for (FileCatalog::Index::Position p = 0; p < index.size(); ++p) {
        ASSERT_EQ(results.visible[s].contains(p), visible[p]) << c.text << " " << facts[s][p].path;
      }
    }
    auto name = [&](const Results::Match& m) { return results.sources[m.disk].index.name(m.file); };
    auto key = [&](const Results::Match& m) {
      const auto& index = results.sources[m.disk].index;
      return c.order == Query::Order::size ? index.bytes(m.file) : 0;
    };
    // expected is already in disk and row order, and the stable sort keeps that order for ties.
    // For path order the key is 0 for every row, so nothing moves; for size the larger value comes
    // first.
    std::stable_sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
      if (c.order == Query::Order::name) return text::compareLocalized(name(a), name(b)) < 0;
      return key(a) > key(b);
    });
    EXPECT_EQ(results.eligible, eligible) << c.text;
    ASSERT_EQ(results.matches.size(), expected.size()) << c.text;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_TRUE(results.matches[i].disk == expected[i].disk &&
                  results.matches[i].file == expected[i].file)
          << c.text << " at " << i;
    }
  }
}

TEST(FileCatalogSearch, NameOrderAcrossManyDisksIsTheLocalizedOrder) {
  // Disks large enough for the cross-disk name ranking to split its work, sharing many names
  // and names that differ only in case, composition or a number.
  text::setCollationLocale("en_US");
  const char* stems[] = {"Concert", "concert", "Café", "Cafe\u0301", "café", "Концерт", "ёлка",
                         "Ёлка", "file", "File", "zebra", "Élan"};
  auto disk = [&](const char* id, std::string name, int salt, int rows) {
    FileCatalog::Index::Builder builder;
    for (int i = 0; i < rows; ++i) {
      std::string file = std::string(stems[(i + salt) % std::size(stems)]) + " " +
                         std::to_string((i * 7 + salt) % 2500) + ".x";
      // The name is used as the folder part and i as the last component, so paths stay distinct
      // where names repeat. On the first disk, i = 0 gives the path "Concert 0.x/0" with the name
      // "Concert 0.x".
      builder.add(file + "/" + std::to_string(i), file, EntryKind::file, 1, Date{}, 1, false, 0);
    }
    return FileCatalog::Source(test::uuid(id), std::move(name), true, builder.finish(std::nullopt));
  };
  auto a = disk(archiveID, "A", 0, 16000), b = disk(backupID, "B", 5, 15000),
       c = disk(cinemaID, "C", 3, 14000);
  auto d = disk("40000000-0000-4000-8000-000000000004", "D", 1, 3000);
  // The query text is empty, so every row has to be matched. A failed ASSERT returns from this
  // lambda only, and the searches after it are still checked.
  auto check = [](const Results& results) {
    std::size_t rows = 0;
    for (const auto& source : results.sources) rows += source.index.size();
    ASSERT_EQ(results.matches.size(), rows);
    for (std::size_t i = 1; i < results.matches.size(); ++i) {
      const auto& x = results.matches[i - 1];
      const auto& y = results.matches[i];
      // Neighbours have to be in localized order; equal names go by the lower disk and then by the
      // lower row, so each pair has just one valid order.
      int order = text::compareLocalized(results.sources[x.disk].index.name(x.file),
                                         results.sources[y.disk].index.name(y.file));
      ASSERT_TRUE(order < 0 || (order == 0 && (x.disk < y.disk || (x.disk == y.disk && x.file < y.file))))
          << i;
    }
  };
  Query byName = query("", Query::Order::name);
  // The order of the calls matters: the search over all three disks comes first, then a part of
  // them, then a disk not seen before, and last the first set again, which has to come out right
  // after the others.
  check(FileCatalog::search(byName, {c, a, b}, {}));
  check(FileCatalog::search(byName, {c, b}, {}));  // a ranking made for more disks
  check(FileCatalog::search(byName, {d, a}, {}));  // a disk it does not know
  check(FileCatalog::search(byName, {c, a, b}, {}));
}

// ---- Results and pages --------------------------------------------------------------------------

FileCatalog::Source tenFiles() {
  std::vector<FileCatalog::File> files;
  for (int i = 0; i < 10; ++i) files.push_back(row("f" + std::to_string(i)));
  return test::source(archiveID, "Ten", true, files);
}

TEST(FileCatalogResults, PagesClampToTheLastPage) {
  Results results = FileCatalog::search(query(""), {tenFiles()}, {});
  struct Case {
    std::int64_t offset, limit, start;
    std::size_t rows;
  };
  // The last page starts at (10 - 1) / limit * limit, and a larger offset falls back to it: with
  // limit 4 that is 8, so offset 100 shows the 2 rows left. Offset 3 is below 8 and stays, without
  // rounding to a page start. With limit 150 the last page starts at 0, so offset 9 shows all ten
  // rows. A limit of 0 or less counts as 1, and a negative offset as 0.
  for (auto c : std::vector<Case>{{100, 4, 8, 2}, {3, 4, 3, 4}, {-5, 4, 0, 4}, {5, 0, 5, 1},
                                  {5, -3, 5, 1}, {9, 150, 0, 10}}) {
    auto page = results.page(c.offset, c.limit);
    EXPECT_EQ(page.offset, c.start) << c.offset << "/" << c.limit;
    EXPECT_EQ(page.rows.size(), c.rows) << c.offset << "/" << c.limit;
    EXPECT_EQ(page.total, 10);
    EXPECT_EQ(page.id, results.id);
  }
  EXPECT_EQ(results.page(3, 4).rows[0].file.path, "f3");

  // Without matches there is no last page to fall back to, and the offset becomes 0.
  Results none = FileCatalog::search(query("zzz"), {tenFiles()}, {});
  auto empty = none.page(40, 10);
  EXPECT_EQ(empty.offset, 0);
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_TRUE(none.selection({}).empty());
}

TEST(FileCatalogResults, PageRowsAndJson) {
  Results results = run(query("avatar"));
  auto page = results.page(0, 150);
  ASSERT_EQ(page.rows.size(), 4u);
  EXPECT_TRUE(page.rows[0].direct);
  EXPECT_TRUE(page.rows[0].expandable);   // Movies/Avatar has children
  EXPECT_FALSE(page.rows[1].expandable);  // a file
  json::Options reply{json::DateEncoding::millisecondsSince1970};
  std::string text = json::encodeText(page.rows[1], reply);
  // The whole text is compared, so the order of the keys is part of the check. The row's time of 7
  // becomes 978307207000: the two epochs lie 978,307,200 seconds apart, and the sum is written in
  // milliseconds.
  EXPECT_EQ(text,
            R"({"diskID":"10000000-0000-4000-8000-000000000001","file":{"path":"Movies/2020/avatar 2.mkv",)"
            R"("name":"avatar 2.mkv","kind":"video","bytes":1500,"modified":978307207000,"fileCount":1,)"
            R"("hidden":false,"skipped":0,"searchName":"avatar 2.mkv","searchPath":"movies/2020/avatar 2.mkv"},)"
            R"("direct":true,"expandable":false})");
  // Backup has no match for "avatar" and so is no root. The path "" stands for the top of a disk.
  auto roots = results.roots();
  EXPECT_EQ(json::encodeText(roots, reply),
            R"([{"diskID":"10000000-0000-4000-8000-000000000001","path":""},)"
            R"({"diskID":"30000000-0000-4000-8000-000000000003","path":""}])");
}

TEST(FileCatalogResults, RootsKeepEveryDiskUnlessTheQueryNarrows) {
  // Hiding service rows and choosing an order leave all three disks as roots. The kind below
  // leaves only Cinema, which has the only image.
  Query q = query("");
  q.hideService = true;
  q.order = Query::Order::size;
  EXPECT_EQ(run(q).roots().size(), 3u);
  Query narrow = query("");
  narrow.kind = EntryKind::image;
  auto roots = run(narrow).roots();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].diskID, test::uuid(cinemaID));
  Query scoped = query("");
  scoped.path = "Movies";
  // With a scope, the root is the scope folder and not the top of the disk.
  EXPECT_EQ(run(scoped).roots()[0].path, "Movies");
}

std::vector<std::string> rowPaths(const FileCatalog::Branch& branch) {
  std::vector<std::string> paths;
  for (const auto& r : branch.rows) paths.push_back(r.file.path);
  return paths;
}

TEST(FileCatalogResults, BranchesShowVisibleChildrenOrBrowse) {
  Location movies{test::uuid(archiveID), "Movies"};
  Location avatar{test::uuid(archiveID), "Movies/Avatar"};
  Results results = run(query("avatar"));
  // Movies/2020 is listed because "avatar 2.mkv" below it matches, but it is not direct, as its
  // own name does not. Movies/.DS_Store neither matches nor leads to a match and is left out.
  auto visible = results.branch(movies, 0, 120, false);
  EXPECT_FALSE(visible.browsing);
  EXPECT_EQ(rowPaths(visible), (std::vector<std::string>{"Movies/Avatar", "Movies/2020"}));
  EXPECT_TRUE(visible.rows[0].direct);
  EXPECT_FALSE(visible.rows[1].direct);

  // The folder matched by its own name with nothing under it: its children are browsed.
  auto opened = results.branch(avatar, 0, 120, false);
  EXPECT_TRUE(opened.browsing);
  EXPECT_EQ(opened.total, 2);

  Query hidden = query("movies");
  hidden.hideService = true;
  // The last argument asks for browsing, which lists children whether they match or not.
  // hideService still applies, so .DS_Store is missing.
  auto browsed = FileCatalog::search(hidden, threeDisks(), {}).branch(movies, 0, 120, true);
  EXPECT_EQ(rowPaths(browsed), (std::vector<std::string>{"Movies/Avatar", "Movies/2020"}));

  Query folders = query("avatar");
  folders.entries = Query::Entries::folders;
  Results folderResults = run(folders);
  EXPECT_EQ(folderResults.branch(avatar, 0, 120, false).total, 0);  // no child folders
  // Browsing keeps to the kind of entry the query asks for: the two subfolders are counted and the
  // file .DS_Store is not.
  EXPECT_EQ(folderResults.branch(movies, 0, 120, true).total, 2);

  // Empty text: a matched folder without visible children stays closed.
  Query plain = query("");
  plain.kind = EntryKind::folder;
  EXPECT_EQ(run(plain).branch(avatar, 0, 120, false).total, 0);

  // An offset past the end stops at the total, 2, and gives no rows, where page() would fall back
  // to the last page. A limit of 0 likewise gives no rows here but still the total.
  auto past = results.branch(movies, 10, 120, false);
  EXPECT_EQ(past.offset, 2);
  EXPECT_TRUE(past.rows.empty());
  auto noLimit = results.branch(movies, 0, 0, false);
  EXPECT_EQ(noLimit.total, 2);
  EXPECT_TRUE(noLimit.rows.empty());

  // A folder that is no row gives an empty branch, and browsing is then just what the caller asked
  // for. A disk that is not among the results is an error.
  auto unknown = results.branch({test::uuid(archiveID), "Nowhere"}, 0, 10, false);
  EXPECT_EQ(unknown.total, 0);
  EXPECT_FALSE(unknown.browsing);
  EXPECT_TRUE(results.branch({test::uuid(archiveID), "Nowhere"}, 0, 10, true).browsing);
  EXPECT_THROW(results.branch({Uuid::random(), ""}, 0, 10, false), BrisekError);

  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(results.branch(movies, 0, 10, false, stop.get_token()), CancellationError);
}

TEST(FileCatalogResults, ExpandableCountsHiddenChildren) {
  // The folder's only child is hidden, so the search drops it and F is the single match. F stays
  // expandable all the same, because that is judged by the rows of the index and not by the
  // matches.
  auto disk = test::source(archiveID, "D", true, {folder("F"), row("F/.hidden")});
  Query q = query("");
  q.hideService = true;
  Results results = FileCatalog::search(q, {disk}, {});
  ASSERT_EQ(results.matches.size(), 1u);
  EXPECT_TRUE(results.page(0, 10).rows[0].expandable);
}

TEST(FileCatalogResults, FoldersAndSelection) {
  FileCatalog::CardMap cards = {{Location{test::uuid(archiveID), "Movies/2020"}, Uuid::random()}};
  Results results = run(query(""), cards);
  auto folders = results.folders({test::uuid(archiveID), "Movies"});
  // Movies has two child folders, but Movies/2020 already has a card and is left out.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].path, "Movies/Avatar");

  std::unordered_set<Location> excluded = {{test::uuid(cinemaID), "poster.jpg"}};
  auto selected = results.selection(excluded);
  // Of the 18 matches, the link and the folder with a card cannot be selected, which leaves 16.
  // The excluded poster.jpg is one of these, so leaving it out lowers the count by exactly 1.
  EXPECT_EQ(static_cast<std::int64_t>(results.selection({}).size()), results.eligible);
  EXPECT_EQ(selected.size(), static_cast<std::size_t>(results.eligible) - 1);
  EXPECT_FALSE(selected.contains({test::uuid(archiveID), "link"}));
  EXPECT_FALSE(selected.contains({test::uuid(archiveID), "Movies/2020"}));
  EXPECT_TRUE(selected.contains({test::uuid(archiveID), "Movies"}));
}

}  // namespace
}  // namespace brisek
