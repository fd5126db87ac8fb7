// The journal on synthetic batches: what each event marks, how a checkpoint is gathered, and the
// caps and the commit rule.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BrisekCore/Volumes/VolumeEvents.h"

namespace brisek {
namespace {

using Flag = VolumeEvents::Flag;
using Journal = VolumeEvents::Journal;
using Directories = std::optional<std::vector<std::string>>;

// The date the tests commit as baseline. A checkpoint gives a folder list only when asked with
// this same date: one a millisecond later already gets none.
constexpr Date baseline{700'000'000.0};
constexpr std::uint32_t fileModified = Flag::itemIsFile | Flag::itemModified;
// A change to a folder's own entry. It marks that folder itself, where a created or removed folder
// marks its parent.
constexpr std::uint32_t folderAttributes = Flag::itemIsDir | Flag::itemInodeMetaMod;

// One synthetic event. A case that leaves out the id gets 0, which the journal does not take for
// an id going back.
struct Event {
  std::string path;
  std::uint32_t flags = fileModified;
  std::uint64_t id = 0;
};

// Splits the events into the three parallel arrays the journal takes, where the same index in each
// describes one event.
void receive(Journal& journal, const std::vector<Event>& events) {
  std::vector<std::string> paths;
  std::vector<std::uint32_t> flags;
  std::vector<std::uint64_t> ids;
  for (const Event& event : events) {
    paths.push_back(event.path);
    flags.push_back(event.flags);
    ids.push_back(event.id);
  }
  journal.receive(paths, flags, ids);
}

/// A journal whose baseline is `baseline`, as after the first committed scan.
void commitBaseline(Journal& journal) {
  // The checkpoint carries the current serial, so committing it also clears whatever was pending.
  journal.commit(journal.checkpoint(std::nullopt, true, true), baseline);
}

// Uses a fresh journal for each call, so cases cannot affect each other. In the result nullopt
// means that everything has to be scanned, while an empty list means that no folder changed.
Directories directoriesAfter(const std::vector<Event>& events) {
  Journal journal;
  commitBaseline(journal);
  receive(journal, events);
  return journal.checkpoint(baseline, false, true).directories;
}

std::vector<std::string> list(std::initializer_list<const char*> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

TEST(VolumeEventsJournal, EachEventMarksItsFolderOrEverything) {
  // The event is kept as a literal: g++ 12 at -O3 takes the strings of an array of cases for
  // uninitialised.
  struct Case {
    const char* name;
    struct {
      const char* path;
      // Holds for the cases that give only a path, so "a/b/c.txt" arrives as a modified file and
      // marks "a/b".
      std::uint32_t flags = fileModified;
    } event;
    Directories expected;
  };
  const Case cases[] = {
      {"file in a folder marks the folder", {"a/b/c.txt"}, list({"a/b"})},
      {"leading slashes are ignored", {"//a/b/c.txt"}, list({"a/b"})},
      {"file in the root marks everything", {"x.txt"}, std::nullopt},
      {"folder's own entry marks the folder", {"a/b", folderAttributes}, list({"a/b"})},
      {"folder made marks its parent",
       {"a/b", Flag::itemIsDir | Flag::itemCreated},
       list({"a"})},
      {"folder removed marks its parent",
       {"a/b", Flag::itemIsDir | Flag::itemRemoved},
       list({"a"})},
      {"rename", {"a/b", Flag::itemIsFile | Flag::itemRenamed}, std::nullopt},
      {"hard link", {"a/b", fileModified | Flag::itemIsHardlink}, std::nullopt},
      {"last hard link", {"a/b", fileModified | Flag::itemIsLastHardlink}, std::nullopt},
      {"dropped by the kernel", {"a/b", Flag::kernelDropped}, std::nullopt},
      {"subfolders to rescan", {"a/b", Flag::mustScanSubDirs}, std::nullopt},
      {"root changed", {"", Flag::rootChanged}, std::nullopt},
      {"unmount", {"a", Flag::unmount}, std::nullopt},
      {"empty path", {""}, std::nullopt},
      {"only slashes", {"///"}, std::nullopt},
      {"dot-dot component", {"a/../b/c"}, std::nullopt},
      {"empty component", {"a//b/c"}, std::nullopt},
      {"root folder's own entry", {"", folderAttributes}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(directoriesAfter({{c.event.path, c.event.flags}}), c.expected) << c.name;
  }
}

TEST(VolumeEventsJournal, NestedFoldersCollapseIntoTheirAncestorAndListsAreSorted) {
  EXPECT_EQ(directoriesAfter({{"a", folderAttributes},
                              {"a/b", folderAttributes},
                              {"a/b/c", folderAttributes}}),
            list({"a"}));
  // A shared prefix does not make an ancestor: "a" covers "a/b" but not "ab", so both stay.
  EXPECT_EQ(directoriesAfter({{"ab", folderAttributes}, {"a", folderAttributes}}),
            list({"a", "ab"}));
  // The two files in "abc/d" mark it once, and "ab" does not swallow it.
  EXPECT_EQ(directoriesAfter({{"abc/d/f"}, {"ab/f"}, {"abc/d/g"}}), list({"ab", "abc/d"}));
  // Code points of the composed forms: upper case before lower case, "é" after "z".
  EXPECT_EQ(directoriesAfter({{"z/f"}, {"\xC3\xA9/f"}, {"B/f"}, {"a/f"}}),
            list({"B", "a", "z", "\xC3\xA9"}));
}

TEST(VolumeEventsJournal, AtMost128Folders) {
  std::vector<Event> events;
  // Makes 129 different folders, d0 to d128, one more than a list may hold.
  for (int i = 0; i < 129; ++i) events.push_back({"d" + std::to_string(i) + "/f"});
  auto directories = directoriesAfter({events.begin(), events.end() - 1});
  // Stops the test here when there is no list, since the next line dereferences it.
  ASSERT_TRUE(directories);
  EXPECT_EQ(directories->size(), 128u);
  // One folder too many gives up the whole list; it is not cut to the first 128.
  EXPECT_EQ(directoriesAfter(events), std::nullopt);
}

TEST(VolumeEventsJournal, PendingCapGivesUpDetailUntilCommitted) {
  Journal journal;
  commitBaseline(journal);
  // The cap counts events, not folders: these all mark "a" and still fill it.
  std::vector<Event> events(Journal::maxPending, Event{"a/f"});
  receive(journal, events);
  EXPECT_EQ(journal.pendingCount(), Journal::maxPending);
  EXPECT_EQ(journal.checkpoint(baseline, false, true).directories, list({"a"}));

  // The event past the cap takes the pending count down to 1, but the serial goes on counting.
  receive(journal, {{"b/f"}});
  EXPECT_EQ(journal.pendingCount(), 1u);
  EXPECT_EQ(journal.serial(), Journal::maxPending + 1);
  // Later events are counted again, yet their folders are not listed until a commit reaches the
  // overflow.
  receive(journal, {{"c/f"}, {"d/f"}});
  EXPECT_EQ(journal.pendingCount(), 3u);
  auto checkpoint = journal.checkpoint(baseline, false, true);
  EXPECT_EQ(checkpoint.directories, std::nullopt);

  // A commit that does not reach the overflow event leaves it pending.
  journal.commit(VolumeEvents::Checkpoint{Journal::maxPending, std::nullopt}, baseline);
  EXPECT_EQ(journal.checkpoint(baseline, false, true).directories, std::nullopt);
  // This checkpoint was taken at serial maxPending + 3, past the overflow event at maxPending + 1,
  // so the commit clears it and lists work again.
  journal.commit(checkpoint, baseline);
  EXPECT_EQ(journal.checkpoint(baseline, false, true).directories, list({}));
}

TEST(VolumeEventsJournal, HistoryDoneRecordsNothing) {
  Journal journal;
  // The second event, with id 50, raises neither the serial nor the last id.
  receive(journal, {{"a/f", fileModified, 4}, {"b/f", Flag::historyDone, 50}});
  EXPECT_EQ(journal.serial(), 1u);
  EXPECT_EQ(journal.lastID(), 4u);
  EXPECT_EQ(journal.pendingCount(), 1u);
}

TEST(VolumeEventsJournal, IdsGoingBackMarkEverything) {
  Journal journal;
  commitBaseline(journal);
  // After 9, the id 0 neither lowers the last id nor costs the list.
  receive(journal, {{"a/f", fileModified, 5}, {"b/f", fileModified, 9}, {"c/f", fileModified, 0}});
  EXPECT_EQ(journal.checkpoint(baseline, false, true).directories, list({"a", "b", "c"}));
  EXPECT_EQ(journal.lastID(), 9u);
  // 7 is below the last id 9, so the order can't be relied on: everything is marked and 9 is kept.
  receive(journal, {{"d/f", fileModified, 7}});
  EXPECT_EQ(journal.lastID(), 9u);
  EXPECT_EQ(journal.checkpoint(baseline, false, true).directories, std::nullopt);
}

TEST(VolumeEventsJournal, CheckpointWithoutListStillCarriesTheSerial) {
  Journal journal;
  receive(journal, {{"a/f"}, {"b/f"}, {"c/f"}});
  // No baseline yet: the first scan is a whole one, whatever is asked.
  EXPECT_EQ(journal.checkpoint(baseline, false, true),
            (VolumeEvents::Checkpoint{3, std::nullopt}));
  commitBaseline(journal);
  EXPECT_EQ(journal.pendingCount(), 0u);
  receive(journal, {{"d/f"}});
  // Each of the next four checkpoints has one argument that rules out a list: the second set, no
  // date, another date, the third unset.
  EXPECT_EQ(journal.checkpoint(baseline, true, true), (VolumeEvents::Checkpoint{4, std::nullopt}));
  EXPECT_EQ(journal.checkpoint(std::nullopt, false, true).directories, std::nullopt);
  EXPECT_EQ(journal.checkpoint(baseline.adding(0.001), false, true).directories, std::nullopt);
  EXPECT_EQ(journal.checkpoint(baseline, false, false).directories, std::nullopt);
  // Taking checkpoints uses nothing up: "d" is still pending after the four above.
  EXPECT_EQ(journal.checkpoint(baseline, false, true), (VolumeEvents::Checkpoint{4, list({"d"})}));
  journal.commit(journal.checkpoint(std::nullopt, true, true), baseline);
  EXPECT_EQ(journal.checkpoint(baseline, false, true), (VolumeEvents::Checkpoint{4, list({})}));
}

TEST(VolumeEventsJournal, CommitKeepsLaterSerials) {
  Journal journal;
  std::vector<Event> events;
  for (int i = 1; i <= 12; ++i) events.push_back({"d" + std::to_string(i) + "/f"});
  receive(journal, events);
  // The events have serials 1 to 12. Only the checkpoint's serial counts here, so 11 and 12 stay
  // pending and the folder "ignored" has no effect.
  journal.commit(VolumeEvents::Checkpoint{10, list({"ignored"})}, baseline);
  EXPECT_EQ(journal.pendingCount(), 2u);
  EXPECT_EQ(journal.checkpoint(baseline, false, true).directories, list({"d11", "d12"}));
}

TEST(VolumeEventsJournal, MisalignedBatchIsIgnored) {
  Journal journal;
  std::vector<std::string> paths{"a/f", "b/f"};
  std::vector<std::uint32_t> flags{fileModified};
  std::vector<std::uint64_t> ids{1, 2};
  // Called directly, because the helper above always builds arrays of equal length. With one flag
  // for two paths the whole batch is dropped, even "a/f", which has all three values.
  journal.receive(paths, flags, ids);
  EXPECT_EQ(journal.serial(), 0u);
}

}  // namespace
}  // namespace brisek
