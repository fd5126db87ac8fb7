/*
 * Checks the value rules of an entry: when it counts as service or empty, which title it suggests,
 * what makes it differ from an older one, and how it survives JSON. The tests build entries with
 * one helper, change a field or two, and compare the result with a literal or with the starting
 * value. Signatures get the widest table, since their stored form depends on how large the numbers
 * are. The tests share no state and touch no files, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "BrisekCore/Volumes/Entry.h"

namespace brisek {
namespace {

// The path is built before the name is moved from; in the other order it would be made from a
// moved-from string. Defaults of zero make an entry without content, so a folder made with no
// counts is an empty one.
Entry make(std::string name, EntryKind kind, std::int64_t files = 0, std::int64_t bytes = 0,
           std::int64_t skipped = 0) {
  Entry entry;
  entry.path = "X/" + name;
  entry.name = std::move(name);
  entry.kind = kind;
  entry.stats.files = files;
  entry.stats.bytes = bytes;
  entry.stats.skipped = skipped;
  return entry;
}

// A skipped item means that something is there but was not counted, so it keeps a folder visible:
// "Films" with no files is hidden at skipped 0 and shown at skipped 2, and ".cache" follows suit.
// "$RECYCLE.BIN" stays hidden even with 3 skipped. Emptiness hides folders, not files: "empty.txt"
// has zero bytes and is shown.
TEST(Entry, HiddenRule) {
  struct Case {
    Entry entry;
    bool hidden;
  } cases[] = {
      {make(".Trashes", EntryKind::folder, 5, 100), true},
      {make("System Volume Information", EntryKind::folder, 5, 100), true},
      {make("$RECYCLE.BIN", EntryKind::folder, 5, 100, 3), true},
      {make("__MACOSX", EntryKind::folder, 1, 1), true},
      {make(".cache", EntryKind::folder, 0, 0, 1), false},
      {make(".cache", EntryKind::folder, 4, 10, 0), true},
      {make("Films", EntryKind::folder, 0, 0, 0), true},
      {make("Films", EntryKind::folder, 0, 0, 2), false},
      {make("Films", EntryKind::folder, 0, 10, 0), false},
      {make("Фильмы", EntryKind::folder, 3, 10, 0), false},
      {make(".DS_Store", EntryKind::file), true},
      {make(".link", EntryKind::link), true},
      {make("notes", EntryKind::file), false},
      {make("empty.txt", EntryKind::file), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.entry.isServiceOrEmpty(), c.hidden) << c.entry.name;
  }
}

// The text after the last dot is dropped, so "archive.tar.gz" keeps ".tar". A folder keeps its
// whole name, as "Season.1" has no extension to lose, and a leading dot does not start an
// extension, so ".profile" is not reduced to nothing.
TEST(Entry, SuggestedTitleAndImportableKinds) {
  struct Case {
    std::string name;
    EntryKind kind;
    std::string title;
  } cases[] = {
      {"Film.2019.mkv", EntryKind::video, "Film.2019"},
      {"Season.1", EntryKind::folder, "Season.1"},
      {"clip.mov", EntryKind::link, "clip"},
      {"archive.tar.gz", EntryKind::file, "archive.tar"},
      {".profile", EntryKind::file, ".profile"},
      {".hidden.txt", EntryKind::file, ".hidden"},
      {"README", EntryKind::file, "README"},
      {"Пёс.и.кот.épub", EntryKind::file, "Пёс.и.кот"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make(c.name, c.kind).suggestedTitle(), c.title) << c.name;
  }
  EXPECT_TRUE(make("a.jpg", EntryKind::image).canImportFile());
  EXPECT_FALSE(make("a", EntryKind::link).canImportFile());
  EXPECT_FALSE(make("a", EntryKind::folder).canImportFile());
  EXPECT_FALSE(make("a", EntryKind::other).canImportFile());
}

TEST(Entry, JsonFormLeavesOutAbsentSignatureAndRejectsBadKinds) {
  Entry entry = make("a.mkv", EntryKind::video, 1, 42);
  entry.modified = Date{1.5};
  EXPECT_EQ(json::encodeText(entry),
            R"({"path":"X/a.mkv","name":"a.mkv","kind":"video","modified":1.5,"stats":)"
            R"({"bytes":42,"seconds":0,"files":1,"folders":0,"mediaFiles":0,)"
            R"("unknownDurations":0,"skipped":0}})");
  // With a signature set, the JSON must carry all six numbers back; equality of the whole entry
  // covers them together with the date and the stats.
  entry.durationSignature = FileSignature{7, 42, 1, 2, 3, 4};
  EXPECT_EQ(json::decodeText<Entry>(json::encodeText(entry)), entry);

  // The text is complete except that the kind is written "Folder" with a capital, so the exception
  // comes from the kind and not from a missing key.
  std::string folder = R"({"path":"a","name":"a","kind":"Folder","modified":0,"stats":)"
                       R"({"bytes":0,"seconds":0,"files":0,"folders":0,"mediaFiles":0,)"
                       R"("unknownDurations":0,"skipped":0}})";
  EXPECT_THROW(json::decodeText<Entry>(folder), json::DecodingError);
}

TEST(Entry, DiffersOnlyOnKindDateSizeOfFilesAndSignatures) {
  Entry old = make("a.mkv", EntryKind::video, 1, 100);
  old.modified = Date{10};
  // Applies one change to a copy of the old entry and asks whether the copy differs, so each
  // expectation shows the effect of that change alone.
  auto changed = [&](auto change) {
    Entry fresh = old;
    change(fresh);
    return fresh.differs(old);
  };
  EXPECT_FALSE(changed([](Entry&) {}));
  EXPECT_TRUE(changed([](Entry& e) { e.kind = EntryKind::file; }));
  EXPECT_TRUE(changed([](Entry& e) { e.modified = Date{11}; }));
  EXPECT_TRUE(changed([](Entry& e) { e.stats.bytes = 101; }));
  EXPECT_FALSE(changed([](Entry& e) { e.stats.seconds = 5; e.name = "b"; }));
  // The old entry has no signature here. Gaining one is not a difference; two signatures must be
  // present and unequal, as below, where the last number goes from 6 to 7.
  EXPECT_FALSE(changed([](Entry& e) { e.durationSignature = FileSignature{1, 2, 3, 4, 5, 6}; }));

  Entry signedOld = old;
  signedOld.durationSignature = FileSignature{1, 2, 3, 4, 5, 6};
  Entry signedNew = signedOld;
  signedNew.durationSignature = FileSignature{1, 2, 3, 4, 5, 7};
  EXPECT_TRUE(signedNew.differs(signedOld));

  // A folder's size may grow from 100 to 200 bytes without making it differ, whereas one byte more
  // is enough for the video above.
  Entry folder = make("F", EntryKind::folder, 1, 100);
  Entry grown = folder;
  grown.stats.bytes = 200;
  EXPECT_FALSE(grown.differs(folder));
}

// Signatures are packed where their numbers fit the usual ranges and kept whole otherwise; every
// value, on either side of each limit, comes back exactly, through copies, through assignments
// that change the form, and through the entry's JSON form.
TEST(Entry, SignatureKeepsEveryValueExactly) {
  constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t small = std::numeric_limits<std::int64_t>::min();
  const FileSignature usual{1'234'567, 4'000'000'000, 1'700'000'000, 999'999'999, 1'700'000'001, 5};
  auto with = [&](auto change) {
    FileSignature value = usual;
    change(value);
    return value;
  };
  const FileSignature cases[] = {
      usual,
      FileSignature{},
      FileSignature{0xFFFF'FFFFu, (std::int64_t{1} << 36) - 1, 0xFFFF'FFFF, (1 << 30) - 1,
                    0xFFFF'FFFF, (1 << 30) - 1},                 // every limit
      with([](FileSignature& v) { v.inode = 0x1'0000'0000u; }),  // each one over
      with([](FileSignature& v) { v.inode = std::numeric_limits<std::uint64_t>::max(); }),
      with([](FileSignature& v) { v.bytes = std::int64_t{1} << 36; }),
      with([](FileSignature& v) { v.bytes = -1; }),
      with([&](FileSignature& v) { v.bytes = big; }),
      with([](FileSignature& v) { v.modifiedSeconds = 0x1'0000'0000; }),
      with([](FileSignature& v) { v.modifiedSeconds = -1; }),
      with([&](FileSignature& v) { v.modifiedSeconds = small; }),
      with([](FileSignature& v) { v.modifiedNanos = 1 << 30; }),
      with([](FileSignature& v) { v.modifiedNanos = -1; }),
      with([](FileSignature& v) { v.changedSeconds = 0x1'0000'0000; }),
      with([](FileSignature& v) { v.changedSeconds = -86'400; }),
      with([](FileSignature& v) { v.changedNanos = 1 << 30; }),
      with([&](FileSignature& v) { v.changedNanos = big; }),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const FileSignature& value = cases[i];
    Entry entry = make("a.mkv", EntryKind::video, 1, 100);
    entry.durationSignature = value;
    EXPECT_EQ(*entry.durationSignature, value);
    Entry copy = entry;
    EXPECT_EQ(copy.durationSignature, value);
    EXPECT_EQ(json::decode<Entry>(json::encode(entry)), entry);

    // Assigned over a value of the other form and over one of the same form.
    for (const FileSignature& before : {usual, cases[4]}) {
      // `usual` fits the packed form and `cases[4]`, with the largest inode, does not. Starting
      // from both makes each value replace one of its own form and one of the other, by assignment
      // from a plain signature and from a stored one.
      StoredSignature stored = before;
      stored = value;
      EXPECT_EQ(stored.value(), value);
      StoredSignature assigned;
      assigned = before;
      assigned = StoredSignature(value);
      EXPECT_EQ(assigned, StoredSignature(value));
    }
    // Neighbours in the table are unequal, so this catches a comparison that ignores a field or
    // the form. The order of the cases matters: two equal ones side by side would fail here.
    if (i > 0) {
      EXPECT_FALSE(StoredSignature(value) == cases[i - 1]);
    }
  }
  StoredSignature empty;
  EXPECT_EQ(empty, std::nullopt);
  EXPECT_THROW(empty.value(), std::bad_optional_access);
  EXPECT_FALSE(empty == usual);
}

}  // namespace
}  // namespace brisek
