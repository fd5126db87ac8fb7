/*
 * Checks the snapshot's JSON form and its in-memory tables. The JSON tests compare exact text,
 * then read variants that must give equal snapshots, then feed texts that must be refused with a
 * DecodingError, from broken syntax to lists that form no tree. The table tests fill a snapshot by
 * path or by appending, and look entries and lists up again after replacement, removal and
 * copying. Appended entries can be found by path only once they are indexed, either by an explicit
 * call or by the first change made by path.
 */
#include <gtest/gtest.h>

#include <optional>

#include "BrisekCore/Volumes/Snapshot.h"
#include "BrisekCore/Volumes/SnapshotDecodingOptions.h"

namespace brisek {
namespace {

// The name is the part after the last slash, or the whole path if there is none, and is taken
// before the path is moved away. Anything but a folder counts as one file, and the fixed date has
// an exact binary fraction, so it prints the same each time.
Entry entryOf(std::string path, EntryKind kind, std::int64_t bytes = 0) {
  Entry entry;
  auto slash = path.rfind('/');
  entry.name = slash == std::string::npos ? path : path.substr(slash + 1);
  entry.path = std::move(path);
  entry.kind = kind;
  entry.modified = Date{100.25};
  entry.stats.bytes = bytes;
  entry.stats.files = kind == EntryKind::folder ? 0 : 1;
  return entry;
}

Snapshot smallTree() {
  Entry root = entryOf("", EntryKind::folder, 3);
  // Names outside ASCII, here and below, show that they are written as they are and not as
  // escapes.
  root.name = "Диск";
  Snapshot snapshot(Date{700000000.5}, root);
  snapshot.setEntry(entryOf("Фильмы", EntryKind::folder, 3));
  Entry film = entryOf("Фильмы/Amélie.mkv", EntryKind::video, 3);
  film.durationSignature = FileSignature{12, 3, 4, 5, 6, 7};
  snapshot.setEntry(film);
  snapshot.setChildren("", std::vector<std::string>{"Фильмы"});
  snapshot.setChildren("Фильмы", std::vector<std::string>{"Фильмы/Amélie.mkv"});
  // Given out of order on purpose of the text check: the set is written sorted, as "a" then "b".
  snapshot.unreadablePaths = PathSet{"b", "a"};
  return snapshot;
}

// Knows just the two texts that smallTree needs. Both say 3 bytes, so the arguments choose only
// whether the file count is 1 or 0; a fixture with other sizes needs its own text.
constexpr const char* statsText(int bytes, int files) {
  return bytes == 3 && files == 1 ? R"({"bytes":3,"seconds":0,"files":1,"folders":0,"mediaFiles":0,"unknownDurations":0,"skipped":0})"
                                  : R"({"bytes":3,"seconds":0,"files":0,"folders":0,"mediaFiles":0,"unknownDurations":0,"skipped":0})";
}

TEST(SnapshotJson, GoldenTextAndRoundTrip) {
  Snapshot snapshot = smallTree();
  // Pins the order of the keys as well as the values, so a field that is moved, renamed or added
  // in the writer changes this text.
  std::string expected = std::string(R"({"date":700000000.5,"root":{"path":"","name":"Диск","kind":"folder","modified":100.25,"stats":)") +
                         statsText(3, 0) + R"(},"entries":{"Фильмы":{"path":"Фильмы","name":"Фильмы","kind":"folder","modified":100.25,"stats":)" +
                         statsText(3, 0) + R"(},"Фильмы/Amélie.mkv":{"path":"Фильмы/Amélie.mkv","name":"Amélie.mkv","kind":"video","modified":100.25,"stats":)" +
                         statsText(3, 1) + R"(,"durationSignature":{"inode":12,"bytes":3,"modifiedSeconds":4,"modifiedNanos":5,"changedSeconds":6,"changedNanos":7}}},)" +
                         R"("children":{"":["Фильмы"],"Фильмы":["Фильмы/Amélie.mkv"]},"unreadablePaths":["a","b"]})";
  EXPECT_EQ(snapshot.toJson(), expected);

  Snapshot read = Snapshot::fromJson(expected);
  EXPECT_EQ(read, snapshot);
  // Two stored entries plus the root, which has its own key in the text.
  EXPECT_EQ(read.entryCount(), 3u);
  EXPECT_EQ(read.toJson(), expected);

  snapshot.changes = SnapshotChanges(SnapshotChanges::Mode::incremental, 1, 2, 3);
  std::string withChanges = snapshot.toJson();
  // The record of changes is written between the root and the entries, and left out when absent,
  // as in the text above.
  EXPECT_NE(withChanges.find(R"(},"changes":{"mode":"incremental","added":1,"modified":2,"removed":3},"entries":)"),
            std::string::npos);
  EXPECT_EQ(Snapshot::fromJson(withChanges), snapshot);
}

TEST(SnapshotJson, OptionalKeysNullsUnknownKeysAndAnyOrder) {
  std::string root = R"({"path":"","name":"r","kind":"folder","modified":0,"stats":{"bytes":0,"seconds":0,"files":0,"folders":0,"mediaFiles":0,"unknownDurations":0,"skipped":0}})";
  // Children before entries, an unknown key, null for the optional keys, whole-number doubles.
  std::string text = R"({"children":{"":["a","ghost"]},"extra":[1,{"x":2}],"changes":null,"date":5,)"
                     R"("entries":{"a":{"durationSignature":null,"stats":{"bytes":7.0,"seconds":1.5,"files":1,"folders":0,"mediaFiles":1,"unknownDurations":0,"skipped":0},)"
                     R"("kind":"audio","name":"a","path":"a","modified":1e3}},"unreadablePaths":null,"root":)" + root + "}";
  Snapshot snapshot = Snapshot::fromJson(text);
  EXPECT_FALSE(snapshot.changes);
  EXPECT_FALSE(snapshot.unreadablePaths);
  ASSERT_NE(snapshot.find("a"), nullptr);
  // 7.0 is accepted for a whole-number field because it has no fraction; 7.5 is refused in
  // DecodingFailures.
  EXPECT_EQ(snapshot.find("a")->stats.bytes, 7);
  EXPECT_EQ(snapshot.find("a")->modified, Date{1000});
  auto list = snapshot.children("");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The list points at the stored entry itself, not at a copy of it. "ghost" has no entry but
  // keeps its place and path, so code that walks a list must test the pointer.
  EXPECT_EQ((*list)[0].entry, snapshot.find("a"));
  EXPECT_EQ((*list)[1].path, "ghost");
  EXPECT_EQ((*list)[1].entry, nullptr);

  // An empty set stays a present, empty set.
  std::string empty = R"({"date":0,"root":)" + root + R"(,"entries":{},"children":{},"unreadablePaths":[]})";
  // An empty array and null are different: the array gives a set with nothing in it, null gives no
  // set.
  Snapshot read = Snapshot::fromJson(empty);
  ASSERT_TRUE(read.unreadablePaths);
  EXPECT_TRUE(read.unreadablePaths->empty());
  EXPECT_EQ(read.entryCount(), 1u);
}

TEST(SnapshotJson, EscapesAndWhiteSpaceReadAsTheirPlainForms) {
  // Strings and keys without escapes are read in place; these must read exactly as unescaped.
  Snapshot snapshot = smallTree();
  std::string spaced;
  // Works on characters and knows nothing of strings, so it relies on smallTree having no comma or
  // colon in a name or path. One there would get white space inside it and no longer compare
  // equal.
  for (char c : snapshot.toJson()) {
    if (c == ',' || c == ':') {
      spaced += " \n\t";
      spaced += c;
      spaced += "\r ";
    } else {
      spaced += c;
    }
  }
  EXPECT_EQ(Snapshot::fromJson(spaced), snapshot);

  std::string text =
      R"({"d\u0061te":0,"root":{"path":"","name":"r\u00e9\"q\\","kind":"fold\u0065r","modified":0,)"
      R"("stats":{"bytes":0,"seconds":0,"files":0,"folders":0,"mediaFiles":0,"unknownDurations":0,"skipped":0}},)"
      R"("entries":{"a\/b":{"path":"a\/b","name":"b\tc","kind":"file","modified":0,)"
      R"("stats":{"bytes":0,"seconds":0,"files":0,"folders":0,"mediaFiles":0,"unknownDurations":0,"skipped":0}},)"
      R"("\u0061":{"path":"a","name":"a","kind":"folder","modified":0,)"
      R"("stats":{"bytes":0,"seconds":0,"files":0,"folders":0,"mediaFiles":0,"unknownDurations":0,"skipped":0}}},)"
      R"("children":{"\u0061":["a\/b","a\/\u0078"]},"unreadablePaths":["q\"r"]})";
  // If an escaped key were compared in its raw form, "date" would seem to be missing and the list
  // of "a" would not be found.
  Snapshot read = Snapshot::fromJson(text);
  EXPECT_EQ(read.root.name, "ré\"q\\");
  EXPECT_EQ(read.root.kind, EntryKind::folder);
  ASSERT_NE(read.find("a/b"), nullptr);
  EXPECT_EQ(read.find("a/b")->name, "b\tc");
  auto list = read.children("a");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].entry, read.find("a/b"));
  EXPECT_EQ((*list)[1].path, "a/x");
  EXPECT_EQ(read.unreadablePaths, PathSet{"q\"r"});
}

// Each decoded snapshot must be a tree every walk can trust. These files are small (the one that
// made a search loop for ever while its memory grew was 435 bytes), and each breaks one rule.
TEST(SnapshotJson, FilesWhoseListsAreNoTreeAreRefused) {
  // Key and path are separate arguments, so that a case can make them disagree.
  auto entry = [](const std::string& key, const std::string& path, const char* kind) {
    return "\"" + key + R"(":{"path":")" + path + R"(","name":"n","kind":")" + kind +
           R"(","modified":0,"stats":{"bytes":0,"seconds":0,"files":0,"folders":0,"mediaFiles":0,"unknownDurations":0,"skipped":0}})";
  };
  auto snapshot = [&](const std::string& rootPath, const std::string& entries,
                      const std::string& children, const std::string& more = "") {
    // An entry with an empty key starts with two quotes and a colon. Cutting those 3 characters
    // leaves the bare object that the root needs.
    return R"({"date":0,"root":)" + entry("", rootPath, "folder").substr(3) + R"(,"entries":{)" +
           entries + R"(},"children":{)" + children + "}" + more + "}";
  };
  const std::string a = entry("a", "a", "folder");
  const std::string ab = entry("a/b", "a/b", "file");
  // The folder "a" with the file "a/b", and lists to match. This pair is accepted by itself below,
  // so a refused text built on it fails because of what its case adds or changes.
  const std::string base = a + "," + ab;
  const std::string lists = R"("":["a"],"a":["a/b"])";
  struct Case {
    const char* name;
    std::string text;
  };
  // The doubled backslash in the NUL case leaves an escape for the JSON reader to decode, so the
  // zero character appears only in the decoded path and not in the text.
  const Case refused[] = {
      {"a folder lists itself", snapshot("", base, R"("":["a"],"a":["a/b","a"])")},
      {"a parent listed under its child",
       snapshot("", base + "," + entry("a/c", "a/c", "folder"), lists + R"(,"a/c":["a"])")},
      {"an entry with the root's path", snapshot("", base + "," + entry("", "", "folder"), lists)},
      {"an entry at the root's path, which is not the volume root",
       snapshot("r", entry("r", "r", "folder"), "")},
      {"a file with a children list", snapshot("", base, lists + R"(,"a/b":["a/b/x"])")},
      {"a file with an empty children list", snapshot("", base, lists + R"(,"a/b":[])")},
      {"a list for a path that has no entry", snapshot("", base, lists + R"(,"zzz":[])")},
      {"an entry path with ..",
       snapshot("", base + "," + entry("a/../b", "a/../b", "file"), lists)},
      {"an absolute entry path", snapshot("", base + "," + entry("/etc", "/etc", "file"), lists)},
      {"a NUL in an entry path",
       snapshot("", base + "," + entry("a/x\\u0000y", "a/x\\u0000y", "file"), lists)},
      {"a key other than its entry's path",
       snapshot("", a + "," + entry("a/x", "a/b", "file"), lists)},
      {"a child listed twice", snapshot("", base, R"("":["a"],"a":["a/b","a/b"])")},
      {"an unrecorded child listed twice",
       snapshot("", base, R"("":["a"],"a":["a/b","a/g","a/g"])")},
      {"a child under another folder than its own", snapshot("", base, R"("":["a","a/b"],"a":[])")},
      {"an unrecorded child that is no valid path",
       snapshot("", base, R"("":["a"],"a":["a/b","a/.."])")},
      {"an entry outside the root", snapshot("r", entry("x", "x", "file"), "")},
      {"a root path that is not valid", snapshot("/r", "", "")},
      {"an unreadable path that is not valid",
       snapshot("", base, lists, R"(,"unreadablePaths":["../x"])")},
  };
  // What stays allowed: listed children without an entry if their path fits the folder, an
  // unreadable path without an entry, a root below the volume root, and entries that no list
  // mentions.
  const std::string accepted[] = {
      snapshot("", base, lists),
      snapshot("", base, R"("":["a","ghost"],"a":["a/b","a/ghost"])",
               R"(,"unreadablePaths":["a/locked"])"),
      snapshot("r", entry("r/a", "r/a", "folder") + "," + entry("r/a/b", "r/a/b", "file"),
               R"("r":["r/a"],"r/a":["r/a/b"])"),
      snapshot("", base, ""),
  };
  // Each text is decoded with the default options and again with slices of 16 bytes, far shorter
  // than any of them. The verdict must not depend on the slicing.
  for (bool sliced : {false, true}) {
    snapshot_json::Options options;
    if (sliced) options.sliceBytes = 16;
    for (const Case& c : refused) {
      ASSERT_LT(c.text.size(), 1000u) << c.name;
      EXPECT_THROW(snapshot_json::decode(c.text, options), json::DecodingError)
          << c.name << (sliced ? " (slices)" : "");
    }
    for (const std::string& text : accepted) {
      EXPECT_NO_THROW(snapshot_json::decode(text, options)) << text;
    }
  }
  // What the accepted ones hold is walked once per listed path.
  Snapshot read = Snapshot::fromJson(accepted[1]);
  // The two recorded entries, "a" and "a/b", are found. "ghost" and "a/ghost" are listed without
  // entries and add nothing to the total.
  EXPECT_EQ(read.search("a", 0, 100, false, {}).total, 2);
}

TEST(SnapshotJson, DecodingFailures) {
  std::string root = R"({"path":"","name":"r","kind":"folder","modified":0,"stats":{"bytes":0,"seconds":0,"files":0,"folders":0,"mediaFiles":0,"unknownDurations":0,"skipped":0}})";
  std::string entry = R"({"path":"a","name":"a","kind":"KIND","modified":0,"stats":{"bytes":BYTES,"seconds":0,"files":0,"folders":0,"mediaFiles":0,"unknownDurations":0,"skipped":0}})";
  // Puts a kind and a raw JSON value into a copy of the entry text. The value is not quoted, so a
  // caller can pass a number or a quoted string.
  auto withEntry = [&](std::string kind, std::string bytes) {
    std::string e = entry;
    e.replace(e.find("KIND"), 4, kind);
    e.replace(e.find("BYTES"), 5, bytes);
    return R"({"date":0,"root":)" + root + R"(,"entries":{"a":)" + e + R"(},"children":{}})";
  };
  // The unbroken form must decode first, otherwise the cases built from it could fail for some
  // other reason and prove nothing.
  ASSERT_NO_THROW(Snapshot::fromJson(withEntry("file", "1")));
  // Kinds are case-sensitive, a number in quotes is not a number, and text after the closing brace
  // is refused too.
  const std::string bad[] = {
      "",
      "abc",
      "[]",
      R"({"date":0,"root":)" + root + R"(,"entries":{}})",                       // no children
      R"({"root":)" + root + R"(,"entries":{},"children":{}})",                  // no date
      R"({"date":"x","root":)" + root + R"(,"entries":{},"children":{}})",       // date not a number
      R"({"date":0,"root":)" + root + R"(,"entries":{},"children":{"":[1]}})",   // child not a string
      R"({"date":0,"root":)" + root + R"(,"entries":{},"children":{},"changes":{"mode":"partial","added":0,"modified":0,"removed":0}})",
      R"({"date":0,"root":)" + root + R"(,"entries":{},"children":{},"changes":{"mode":"full","added":0,"modified":0}})",
      withEntry("Folder", "1"),
      withEntry("file", "7.5"),
      withEntry("file", "\"7\""),
      withEntry("file", "1") + "x",
      // A raw control character in a string, and a string that never closes.
      R"({"date":0,"root":)" + root + R"(,"entries":{},"children":{"":["a)" + std::string(1, '\x01') + R"("]}})",
      R"({"date":0,"root":)" + root + R"(,"entries":{},"children":{"":["a]}})",
  };
  for (const auto& text : bad) {
    EXPECT_THROW(Snapshot::fromJson(text), json::DecodingError) << text;
  }
  // The message must name the field at fault. The loop above already requires this same text to
  // throw, so no failure is needed here for a call that returns.
  try {
    Snapshot::fromJson(withEntry("file", "7.5"));
  } catch (const json::DecodingError& error) {
    EXPECT_NE(std::string(error.what()).find("bytes"), std::string::npos) << error.what();
  }
}

TEST(SnapshotModel, TablesAnswerByPathAndSurviveRemovalAndCopies) {
  Snapshot snapshot(Date{0}, entryOf("", EntryKind::folder));
  std::vector<std::string> top;
  // Enough entries to make the table grow many times over. Each carries its number as its size, so
  // a lookup that lands on the wrong entry shows.
  for (int i = 0; i < 2000; ++i) {
    std::string path = "f" + std::to_string(i);
    snapshot.setEntry(entryOf(path, EntryKind::file, i));
    top.push_back(path);
  }
  snapshot.setChildren("", top);
  EXPECT_EQ(snapshot.storedEntryCount(), 2000u);
  for (int i = 0; i < 2000; i += 2) EXPECT_TRUE(snapshot.removeEntry("f" + std::to_string(i)));
  // A second removal of the same path reports false and leaves the count alone.
  EXPECT_FALSE(snapshot.removeEntry("f0"));
  EXPECT_EQ(snapshot.storedEntryCount(), 1000u);
  for (int i = 0; i < 2000; ++i) {
    const Entry* entry = snapshot.find("f" + std::to_string(i));
    if (i % 2) {
      ASSERT_NE(entry, nullptr) << i;
      EXPECT_EQ(entry->stats.bytes, i);
    } else {
      EXPECT_EQ(entry, nullptr) << i;
    }
  }
  // A removed child keeps its place and path in the list, without an entry.
  auto list = snapshot.childrenOrEmpty("");
  EXPECT_EQ(list[4].path, "f4");
  EXPECT_EQ(list[4].entry, nullptr);
  // The list was fetched before this call, yet shows the entry that is set again: it looks entries
  // up in the live snapshot and holds no copies.
  snapshot.setEntry(entryOf("f4", EntryKind::file, 44));
  ASSERT_NE(list[4].entry, nullptr);
  EXPECT_EQ(list[4].entry->stats.bytes, 44);

  // The copy must have its own list: removing it from the original leaves all 2000 places in the
  // copy, those of removed entries included.
  Snapshot copy = snapshot;
  EXPECT_EQ(copy, snapshot);
  snapshot.removeChildren("");
  EXPECT_FALSE(snapshot.children(""));
  ASSERT_TRUE(copy.children(""));
  EXPECT_EQ(copy.children("")->size(), 2000u);
  EXPECT_EQ(copy.entry("")->name, "");
  EXPECT_EQ(copy.entry("f5")->stats.bytes, 5);
}

// The scanner's bulk path: entries appended without the index, across several storage chunks,
// then indexed at once; the first mutation by path indexes whatever is still pending.
TEST(SnapshotModel, AppendedEntriesAreFoundOnceIndexedAcrossChunks) {
  Snapshot snapshot(Date{0}, entryOf("", EntryKind::folder));
  // Several chunks of the store: a copy copies them side by side.
  constexpr std::uint32_t count = 300'000;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Appending returns the position in the store, counted from 0. Lists set by index rely on
    // these numbers.
    EXPECT_EQ(snapshot.appendEntry(entryOf("d/f" + std::to_string(i), EntryKind::file, i)), i);
  }
  EXPECT_EQ(snapshot.storedEntryCount(), count);
  snapshot.indexAppended();
  // The step of 997 samples the whole range without looking up each entry. Comparing addresses
  // shows that path and position lead to the same stored object.
  for (std::uint32_t i = 0; i < count; i += 997) {
    const Entry* entry = snapshot.find("d/f" + std::to_string(i));
    ASSERT_NE(entry, nullptr) << i;
    EXPECT_EQ(entry, &snapshot.entryAt(i));
  }
  // Left unindexed on purpose of the next call, which changes an entry by path and so must index
  // "late" first. The count grows by one only, because "d/f5" is replaced.
  snapshot.appendEntry(entryOf("late", EntryKind::file, 1));
  snapshot.setEntry(entryOf("d/f5", EntryKind::file, 55));
  EXPECT_EQ(snapshot.storedEntryCount(), count + 1);
  ASSERT_NE(snapshot.find("late"), nullptr);
  EXPECT_EQ(snapshot.find("d/f5")->stats.bytes, 55);
  // Takes store positions in the order wanted: the last of the bulk entries, then the first. "d"
  // has no entry of its own and is still found by its text.
  snapshot.setChildIndices("d", {count - 1, 0});
  auto list = snapshot.childrenOrEmpty("d");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, "d/f" + std::to_string(count - 1));
  EXPECT_EQ(list[1].entry->stats.bytes, 0);
  Snapshot copy = snapshot;
  EXPECT_EQ(copy, snapshot);
  // Removing, changing and appending in the copy must each stay invisible in the original, also
  // for entries far apart in the store.
  EXPECT_TRUE(copy.removeEntry("d/f40000"));
  EXPECT_EQ(copy.find("d/f40000"), nullptr);
  EXPECT_NE(snapshot.find("d/f40000"), nullptr);
  copy.findMutable("d/f290000")->stats.bytes = 7;
  EXPECT_EQ(snapshot.find("d/f290000")->stats.bytes, 290000);
  copy.appendEntry(entryOf("later", EntryKind::file, 2));
  copy.indexAppended();
  EXPECT_NE(copy.find("later"), nullptr);
  EXPECT_EQ(snapshot.find("later"), nullptr);
}

// A list whose folder is a stored entry is named by that entry's key: it must be found by the
// folder's text whatever happens to the entry, and among many lists as some are removed.
TEST(SnapshotModel, ListsOfStoredFoldersAreFoundByTextThroughReplacementRemovalAndCopies) {
  Snapshot snapshot(Date{0}, entryOf("", EntryKind::folder));
  constexpr std::uint32_t folders = 300;
  for (std::uint32_t i = 0; i < folders; ++i) {
    std::string folder = "d" + std::to_string(i);
    // Folder and file alternate, so folder i sits at position 2i and its file at 2i + 1. The index
    // lists below depend on that.
    snapshot.appendEntry(entryOf(folder, EntryKind::folder));
    snapshot.appendEntry(entryOf(folder + "/f", EntryKind::file, i));
  }
  // Bulk lists by store index, before the index is built.
  for (std::uint32_t i = 0; i < folders; ++i) snapshot.setChildIndices(2 * i, {2 * i + 1});
  // Position 17 is "d8/f", so d7 now lists a file of another folder. That sets d7 apart in the
  // checks further down.
  snapshot.setChildIndices(2 * 7, {2 * 8 + 1});  // replaces the list of d7
  snapshot.setChildren("unrecorded", std::vector<std::string>{"d1/f"});
  snapshot.indexAppended();
  // One list for each folder plus "unrecorded" makes 301; replacing the list of d7 adds none.
  EXPECT_EQ(snapshot.childrenListCount(), folders + 1);
  EXPECT_EQ(snapshot.childrenOrEmpty("d7")[0].path, "d8/f");

  snapshot.setEntry(entryOf("d3", EntryKind::folder, 33));  // replaced in place
  EXPECT_TRUE(snapshot.removeEntry("d4"));                  // a tombstone keeps the key
  // Removes the lists of d10, d13 and so on up to d298, which is 97 of them. The lists of d0 to d9
  // stay.
  for (std::uint32_t i = 10; i < folders; i += 3) {
    EXPECT_TRUE(snapshot.removeChildren("d" + std::to_string(i)));
  }
  EXPECT_FALSE(snapshot.removeChildren("d10"));
  Snapshot copy = snapshot;
  for (const Snapshot* each : {&snapshot, &copy}) {
    for (std::uint32_t i = 0; i < folders; ++i) {
      std::string folder = "d" + std::to_string(i);
      // Mirrors the removal loop above, so the two have to change together.
      bool kept = i < 10 || (i - 10) % 3 != 0;
      auto list = each->children(folder);
      ASSERT_EQ(list.has_value(), kept) << folder;
      if (kept && i != 7) {
        EXPECT_EQ((*list)[0].path, folder + "/f");
      }
    }
    EXPECT_EQ(each->childrenOrEmpty("unrecorded")[0].path, "d1/f");
  }
  EXPECT_EQ(copy, snapshot);
  // Lists are visited in the order they were first set. Those of d0 to d9 were kept, so positions
  // 3 and 4 are d3 and d4; d4 still names its list though its entry is gone.
  std::vector<std::string> named;
  copy.forEachChildren([&](std::string_view folder, const Snapshot::ChildList&) {
    named.emplace_back(folder);
  });
  ASSERT_EQ(named.size(), copy.childrenListCount());
  EXPECT_EQ(named[3], "d3");
  EXPECT_EQ(named[4], "d4");
  EXPECT_EQ(named.back(), "unrecorded");
  // Written and read again, the same lists. A list of a removed folder or of a path that names no
  // folder, and a child listed under another folder than its own, make no tree to read.
  EXPECT_THROW(Snapshot::fromJson(copy.toJson()), json::DecodingError);
  // With the three odd lists gone the rest reads back equal, even though "d4/f" remains without a
  // folder entry or a list that names it.
  for (const char* odd : {"d4", "d7", "unrecorded"}) EXPECT_TRUE(copy.removeChildren(odd));
  EXPECT_EQ(Snapshot::fromJson(copy.toJson()), copy);

  // A list set again after its removal is a new list under the same text.
  snapshot.setChildren("d10", std::vector<std::string>{"d11/f"});
  EXPECT_EQ(snapshot.childrenOrEmpty("d10")[0].path, "d11/f");
}

TEST(SnapshotModel, EntryCountOfASingleFileSnapshotIsOne) {
  // A root may be a file. It is counted by entryCount although nothing is stored in the table, and
  // a lookup of its path gives the root field itself.
  Snapshot single(Date{0}, entryOf("a/b.mkv", EntryKind::video, 5));
  EXPECT_EQ(single.entryCount(), 1u);
  EXPECT_EQ(single.entry("a/b.mkv"), &single.root);
}

}  // namespace
}  // namespace brisek
