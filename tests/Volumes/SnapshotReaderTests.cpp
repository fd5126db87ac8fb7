/*
 * Runs SnapshotReader on real files in a temporary folder and checks the recorded tree, its
 * statistics, unreadable places, durations and progress reports. Most tests go through scanAll
 * with a measuring function that answers 42 seconds, or with their own that counts calls, blocks,
 * or changes files while they are measured. Passing an earlier snapshot to a later scan shows
 * which durations are taken over. The capture tests use the reader's own measuring instead. Tests
 * that need mounts or generated media skip themselves where these cannot be had.
 */
#include "BrisekCore/Volumes/SnapshotReader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/MediaDuration.h"
#include "BrisekCore/Volumes/VolumeDiscovery.h"
#include "MediaFixture.h"
#include "MountFixture.h"
#include "TempDir.h"
#include "TreeFixture.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

// Describes an ordinary folder as a mounted volume. A scan of its root must take the root entry's
// name from here, since the path of that entry is empty.
MountedVolume volumeAt(const fs::path& root) {
  return MountedVolume("id", "Volume", true, std::nullopt, root, "1");
}

// A stand-in for the media framework: every file lasts 42 seconds.
std::optional<double> fortyTwo(const fs::path&, std::stop_token) { return 42.0; }

// Leaving out the measure gives 42 seconds per media file, whereas passing {} hands over an empty
// function, which means that nothing can be measured. The limit is the number of measurements that
// may run at once.
Snapshot scanAll(const MountedVolume& volume, std::string_view path = "",
                 const Snapshot* previous = nullptr,
                 const SnapshotReader::Measure& measure = fortyTwo,
                 const SnapshotReader::Report& report = {}, int limit = 4) {
  return SnapshotReader::scan(volume, path, previous, limit, measure, report);
}

// Keeps the stored order, so comparing the result checks the sorting as well as the contents.
std::vector<std::string> childPaths(const Snapshot& snapshot, std::string_view folder) {
  std::vector<std::string> out;
  for (auto child : snapshot.childrenOrEmpty(folder)) out.emplace_back(child.path);
  return out;
}

// Gives nullopt when nothing is thrown. Exceptions of other types pass through and fail the test,
// so they cannot be taken for the expected code.
std::optional<BrisekError::Code> brisekCode(const std::function<void()>& action) {
  try {
    action();
  } catch (const BrisekError& error) {
    return error.code();
  }
  return std::nullopt;
}

class SnapshotReaderTest : public ::testing::Test {
 protected:
  // The expected orders below depend on collation, so the locale is fixed instead of taken from
  // the machine.
  void SetUp() override { text::setCollationLocale("en_US"); }
  test::TempDir dir;
  const fs::path& root() { return dir.path(); }
};

TEST_F(SnapshotReaderTest, ScansATreeWithKindsStatisticsAndOrder) {
  writeFile(root() / "Films" / "Movie.MKV", 100);
  writeFile(root() / "Films" / "file10.txt", 10);
  writeFile(root() / "Films" / "file2.txt", 2);
  writeFile(root() / "Films" / "Extras" / "a.jpg", 5);
  writeFile(root() / "Films" / "Extras" / "b.pdf", 6);
  writeFile(root() / "Films" / "Extras" / "c", 7);
  writeFile(root() / "Music" / "Song.FLAC", 50);
  writeFile(root() / ".hidden" / "x.txt", 1);
  writeFile(root() / "$RECYCLE.BIN" / "y.txt", 1);
  writeFile(root() / "big.bin", 5000);
  fs::create_symlink(root() / "big.bin", root() / "link-to-file");
  fs::create_directory_symlink(root() / "Films", root() / "link-to-folder");
  // Opening a FIFO for reading blocks until a writer comes, so the scan has to tell its kind
  // without opening it.
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  // The bytes 0xff and 0xfe occur in no valid UTF-8 text.
  std::string badName = "bad\xff\xfe.txt";
  writeFile(root() / badName, 3);

  Snapshot snapshot = scanAll(volumeAt(root()));

  EXPECT_EQ(snapshot.root.path, "");
  EXPECT_EQ(snapshot.root.name, "Volume");
  auto kindAt = [&](std::string_view path) { return snapshot.entry(path)->kind; };
  EXPECT_EQ(kindAt("Films/Movie.MKV"), EntryKind::video);
  EXPECT_EQ(kindAt("Music/Song.FLAC"), EntryKind::audio);
  EXPECT_EQ(kindAt("Films/Extras/a.jpg"), EntryKind::image);
  EXPECT_EQ(kindAt("Films/Extras/b.pdf"), EntryKind::file);
  EXPECT_EQ(kindAt("Films/Extras/c"), EntryKind::file);
  EXPECT_EQ(kindAt("link-to-file"), EntryKind::link);
  EXPECT_EQ(kindAt("link-to-folder"), EntryKind::link);
  EXPECT_EQ(kindAt("pipe"), EntryKind::other);
  // A link counts with 0 bytes: neither the 5000 of its target nor the length of the link text
  // goes into the sums.
  EXPECT_EQ(snapshot.entry("link-to-file")->stats.bytes, 0);
  EXPECT_EQ(snapshot.entry("link-to-folder/Movie.MKV"), nullptr);  // never followed
  EXPECT_EQ(snapshot.entry("Films/Movie.MKV")->stats.seconds, 42.0);

  // A folder's figures take in everything below it. Extras has 5 + 6 + 7 = 18 bytes in 3 files;
  // Films adds those 3 files to its own 3 and counts Extras as its one folder, leaving itself out.
  const MediaStats& extras = snapshot.entry("Films/Extras")->stats;
  EXPECT_EQ(extras.files, 3);
  EXPECT_EQ(extras.bytes, 18);
  const MediaStats& films = snapshot.entry("Films")->stats;
  EXPECT_EQ(films.files, 6);
  EXPECT_EQ(films.folders, 1);
  EXPECT_EQ(films.mediaFiles, 1);
  EXPECT_EQ(films.seconds, 42.0);

  // The name that is not UTF-8 is not recorded; it counts as an unreadable place on the root.
  ASSERT_TRUE(snapshot.unreadablePaths);
  EXPECT_EQ(snapshot.unreadablePaths->size(), 1u);
  // The place is noted under a path that is valid text, so the raw bytes of the name do not get
  // into the snapshot.
  EXPECT_TRUE(text::isValidUtf8(*snapshot.unreadablePaths->begin()));
  // The unrecorded name adds 1 to skipped and nothing else: its 3 bytes are missing from the sum
  // below. The five folders are Films, Extras, Music, .hidden and $RECYCLE.BIN, and the two media
  // files give 2 * 42 = 84 seconds.
  const MediaStats& total = snapshot.root.stats;
  EXPECT_EQ(total.skipped, 1);
  EXPECT_EQ(total.folders, 5);
  EXPECT_EQ(total.files, 13);  // 11 files, 2 links and the pipe, less nothing
  EXPECT_EQ(total.mediaFiles, 2);
  EXPECT_EQ(total.seconds, 84.0);
  EXPECT_EQ(total.bytes, 100 + 10 + 2 + 5 + 6 + 7 + 50 + 1 + 1 + 5000);

  // Folders come first, then files by name with letter case ignored and digits compared as
  // numbers, so file2 precedes file10. A link to a folder sorts among the files, as the next list
  // shows.
  EXPECT_EQ(childPaths(snapshot, "Films"),
            (std::vector<std::string>{"Films/Extras", "Films/file2.txt", "Films/file10.txt",
                                      "Films/Movie.MKV"}));
  EXPECT_EQ(childPaths(snapshot, ""),
            (std::vector<std::string>{".hidden", "$RECYCLE.BIN", "Films", "Music", "big.bin",
                                      "link-to-file", "link-to-folder", "pipe"}));
  // This folder holds y.txt, so the answer comes from its being a service folder and not from its
  // being empty.
  EXPECT_TRUE(snapshot.entry("$RECYCLE.BIN")->isServiceOrEmpty());
}

// The scan remembers the kinds of the extensions it met last; every kind still is the one that
// `kind` gives, also for extensions that push each other out of that memory.
TEST_F(SnapshotReaderTest, KindsOfManyExtensionsAreThoseOfTheRule) {
  // Covers the odd shapes of a name: no extension, a leading dot alone, a trailing dot, letters
  // outside ASCII and a very long extension.
  std::vector<std::string> names{"a.MP3", "b.mp3", "c.Mkv", "d.jpeg", "e.JPEG", "f", ".g",
                                 "h.", "i.верх", "j.averyveryverylongext", "k.pdf", "l.PDF"};
  for (int i = 0; i < 150; ++i) names.push_back("n" + std::to_string(i) + ".x" + std::to_string(i));
  // Brings back the same 150 extensions in capitals after the first loop has used them all in
  // small letters.
  for (int i = 0; i < 150; ++i) names.push_back("m" + std::to_string(i) + ".X" + std::to_string(i));
  for (const auto& name : names) writeFile(root() / name);
  Snapshot snapshot = scanAll(volumeAt(root()));
  ASSERT_EQ(snapshot.storedEntryCount(), names.size());
  for (const auto& name : names) {
    // A fresh memo for each name means that the expected kind is worked out with nothing
    // remembered from earlier names.
    SnapshotReader::KindMemo memo;
    const Entry* entry = snapshot.entry(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->kind, SnapshotReader::kind(name, FileInfo(root() / name), memo)) << name;
  }
  EXPECT_EQ(snapshot.entry("a.MP3")->kind, EntryKind::audio);
  EXPECT_EQ(snapshot.entry("e.JPEG")->kind, EntryKind::image);
}

// Past a few thousand entries the lists are sorted on several threads and handed over as they
// come: every list still in the children order, and the lists in walk order of their folders.
TEST_F(SnapshotReaderTest, ManyListsSortedSideBySideKeepTheirOrders) {
  // Each of the 70 folders holds 68 files and an empty folder, so there are 70 * (1 + 68 + 1) =
  // 4900 entries, above the 4096 asserted below.
  for (int folder = 1; folder <= 70; ++folder) {
    fs::path path = root() / ("d" + std::to_string(folder));
    for (int file = 1; file <= 68; ++file) writeFile(path / ("f" + std::to_string(file) + ".txt"));
    fs::create_directories(path / "sub");
  }
  Snapshot snapshot = scanAll(volumeAt(root()));
  ASSERT_GT(snapshot.storedEntryCount(), 4096u);

  std::vector<std::string> top;
  // Numeric order again: d2 comes before d10, so the expected names can be built by counting.
  for (int folder = 1; folder <= 70; ++folder) top.push_back("d" + std::to_string(folder));
  EXPECT_EQ(childPaths(snapshot, ""), top);
  for (const std::string& folder : top) {
    std::vector<std::string> expected{folder + "/sub"};
    for (int file = 1; file <= 68; ++file) {
      expected.push_back(folder + "/f" + std::to_string(file) + ".txt");
    }
    EXPECT_EQ(childPaths(snapshot, folder), expected);
  }

  std::vector<std::string> listed;
  snapshot.forEachChildren([&](std::string_view folder, const Snapshot::ChildList&) {
    listed.emplace_back(folder);
  });
  std::vector<std::string> walked;
  // An empty folder such as d1/sub has no list, so it is left out here to match the lists handed
  // over. The walk does not give the root, and the root's list comes after those of all other
  // folders, hence the "" added at the end.
  snapshot.forEachEntry([&](std::string_view path, const Entry& entry) {
    if (entry.isFolder() && !snapshot.childrenOrEmpty(path).empty()) walked.emplace_back(path);
  });
  walked.emplace_back("");
  EXPECT_EQ(listed, walked);
}

TEST_F(SnapshotReaderTest, EmptyFolderAndFolderBelowTheRoot) {
  Snapshot empty = scanAll(volumeAt(root()));
  // The scanned folder does not count itself, so an empty one has all-zero statistics and no child
  // list.
  EXPECT_EQ(empty.root.stats, MediaStats{});
  EXPECT_EQ(empty.storedEntryCount(), 0u);
  EXPECT_FALSE(empty.children(""));
  // A set that is present but empty says that everything could be read. A missing set says that
  // this is not known, and queries then go by the skipped counts.
  ASSERT_TRUE(empty.unreadablePaths);
  EXPECT_TRUE(empty.unreadablePaths->empty());

  writeFile(root() / "A" / "B" / "c.txt", 4);
  writeFile(root() / "A" / "other.txt", 4);
  // Paths in a partial scan stay relative to the volume and not to the scanned folder, so its
  // entries can be matched with those of a full scan.
  Snapshot part = scanAll(volumeAt(root()), "A/B");
  EXPECT_EQ(part.root.path, "A/B");
  EXPECT_EQ(part.root.name, "B");
  EXPECT_EQ(childPaths(part, "A/B"), std::vector<std::string>{"A/B/c.txt"});
  EXPECT_EQ(part.root.stats.files, 1);
  EXPECT_EQ(part.entry("A/other.txt"), nullptr);

  // A scan starts at folders only, and a path that climbs with ".." is refused, not resolved.
  EXPECT_EQ(brisekCode([&] { scanAll(volumeAt(root()), "A/other.txt"); }),
            BrisekError::Code::invalidPath);
  EXPECT_EQ(brisekCode([&] { scanAll(volumeAt(root()), "../A"); }),
            BrisekError::Code::invalidPath);
}

// Trees whose paths pass PATH_MAX are scanned whole: 4,000 nested folders, and 60 levels of
// 100-character names with side folders the walk comes back to from far below.
TEST_F(SnapshotReaderTest, TreesDeeperThanAPathMayBeLongAreScannedWhole) {
  // Both chains pass the usual PATH_MAX of 4096: 4000 levels of "/a" make 8000 characters, and 60
  // levels of 101 make 6060.
  const std::string longName(100, 'n');
  ASSERT_TRUE(test::makeChain(root() / "narrow", "a", 4000, "song.mp3"));
  // The callback works relative to the open folder of its level, because the full path would be
  // too long for the system. Every tenth level gets a side folder with one file, six in all.
  ASSERT_TRUE(test::makeChain(root() / "long", longName, 60, "leaf.txt", [](int level, int fd) {
    if (level % 10 != 0) return;
    ::mkdirat(fd, "side", 0755);
    ::close(::openat(fd, "side/file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  }));
  Snapshot snapshot = scanAll(volumeAt(root()));
  // Two top folders, the 4000 and 60 nested ones, one file at the end of each chain, and six side
  // folders with a file each.
  EXPECT_EQ(snapshot.storedEntryCount(), 2u + 4000u + 60u + 2u + 12u);
  EXPECT_TRUE(snapshot.unreadablePaths->empty());
  EXPECT_EQ(snapshot.root.stats.skipped, 0);
  EXPECT_EQ(snapshot.root.stats.folders, 2 + 4000 + 60 + 6);
  EXPECT_EQ(snapshot.root.stats.files, 2 + 6);
  std::string song = "narrow";
  for (int level = 0; level < 4000; ++level) song += "/a";
  const Entry* deepest = snapshot.entry(song + "/song.mp3");
  ASSERT_NE(deepest, nullptr);
  EXPECT_EQ(deepest->kind, EntryKind::audio);
  EXPECT_EQ(snapshot.entry("narrow")->stats.mediaFiles, 1);
  EXPECT_EQ(snapshot.entry("long")->stats.folders, 60 + 6);
  // The chains are removed from an open folder by name, since paths this long cannot be passed to
  // the system whole.
  int fd = ::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  test::removeDeep(fd, "narrow");
  test::removeDeep(fd, "long");
  ::close(fd);
}

TEST_F(SnapshotReaderTest, UnreadableFolderIsRecordedAndCounted) {
  ::chmod(root().c_str(), 0755);
  writeFile(root() / "open" / "a.txt", 1);
  writeFile(root() / "closed" / "secret.txt", 1);
  ::chmod((root() / "closed").c_str(), 0700);
  MountedVolume volume = volumeAt(root());
  // A privileged user could read the closed folder in spite of its mode, so the scan runs without
  // privileges. Mode 0755 on the root lets that user list it and see "closed", while 0700 keeps it
  // from looking inside. The folder must still be recorded, with the skip counted on it and on the
  // root, and must not pass for an empty one.
  int result = test::runUnprivileged([&] {
    Snapshot snapshot = scanAll(volume);
    const Entry* closed = snapshot.entry("closed");
    return closed != nullptr && closed->isFolder() && closed->stats.skipped == 1 &&
           snapshot.unreadablePaths->count("closed") == 1 &&
           snapshot.unreadablePaths->size() == 1 && snapshot.root.stats.skipped == 1 &&
           snapshot.entry("closed/secret.txt") == nullptr && snapshot.entry("open/a.txt") &&
           childPaths(snapshot, "").size() == 2 && !closed->isServiceOrEmpty();
  });
  EXPECT_EQ(result, 0);
}

TEST_F(SnapshotReaderTest, ClimbFromAnUnreadablePlaceEndsAtTheRoot) {
  Snapshot snapshot;
  Entry recorded;
  recorded.path = "A/B/c";
  recorded.name = "c";
  snapshot.setEntry(recorded);
  // Neither e nor d is recorded, so the climb stops at c, the nearest entry that can take the
  // count.
  EXPECT_EQ(SnapshotReader::skippedTarget(snapshot, "A/B", "A/B/c/d/e"),
            snapshot.findMutable("A/B/c"));
  // Here the climb reaches the scanned folder itself without meeting an entry below it, and
  // nullptr says so.
  EXPECT_EQ(SnapshotReader::skippedTarget(snapshot, "A/B", "A/B/x"), nullptr);
  // A place outside the scanned folder breaks the rule the climb relies on: it must still end.
  EXPECT_EQ(SnapshotReader::skippedTarget(snapshot, "A/B", "Z/y/x"), nullptr);
  EXPECT_EQ(SnapshotReader::skippedTarget(snapshot, "A/B", ""), nullptr);
}

TEST_F(SnapshotReaderTest, DurationsAreTakenOverOnlyFromUnchangedFiles) {
  writeFile(root() / "a.mp3", 10);
  writeFile(root() / "b.mp3", 10);
  writeFile(root() / "c.mp3", 10);
  MountedVolume volume = volumeAt(root());
  // Atomic, because with a limit above 1 the measuring function is called from several threads.
  std::atomic<int> calls = 0;
  auto counting = [&](const fs::path&, std::stop_token) -> std::optional<double> {
    ++calls;
    return 7.0;
  };
  Snapshot first = scanAll(volume, "", nullptr, counting);
  EXPECT_EQ(calls, 3);

  // The stored duration of b is damaged, of c unknown; a is touched (a new change time).
  Snapshot previous = first;
  // NaN and an unknown duration are two different reasons not to trust a stored value although the
  // file's signature still matches.
  previous.findMutable("b.mp3")->stats.seconds = std::nan("");
  previous.findMutable("c.mp3")->stats.unknownDurations = 1;
  // File times can be coarse, and without the pause the chmod below might leave a change time
  // equal to the old one.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::chmod((root() / "a.mp3").c_str(), 0600);
  calls = 0;
  ScanProgress last;
  Snapshot second = scanAll(volume, "", &previous, counting,
                            [&](const ScanProgress& progress) { last = progress; });
  // All three files are measured again, each for its own reason: a has a new signature, b a
  // damaged duration, c an unknown one.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(last.reused, 0);

  calls = 0;
  // The second scan is now the earlier snapshot, with good durations and matching signatures, so
  // nothing is measured and the total is 3 * 7 = 21 seconds.
  Snapshot third = scanAll(volume, "", &second, counting,
                           [&](const ScanProgress& progress) { last = progress; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(last.reused, 3);
  EXPECT_EQ(last.phase, ScanProgress::Phase::organizing);
  EXPECT_EQ(third.root.stats.seconds, 21.0);
  EXPECT_EQ(third.root.stats.unknownDurations, 0);
}

TEST_F(SnapshotReaderTest, MeasuringKeepsOnlyDurationsOfUnchangedFiles) {
  // One measurement at a time runs on the scanning thread itself, more on workers: both ways
  // keep the same durations and end with the same report.
  for (int limit : {1, 4}) {
    SCOPED_TRACE(limit);
    for (const char* name : {"replaced.mp3", "deleted.mp3", "negative.mp3", "zero.mp3",
                             "fine.mp3"}) {
      // The files are written anew for each limit, because the measuring function deletes one and
      // replaces another.
      writeFile(root() / name, 10);
    }
    auto measure = [&](const fs::path& url, std::stop_token) -> std::optional<double> {
      std::string name = url.filename();
      if (name == "replaced.mp3") {
        // The new file has the same name and size, so neither of these shows the exchange; the
        // duration belongs to a file that is no longer there and must be dropped.
        fs::remove(url);
        writeFile(url, 10);
      }
      if (name == "deleted.mp3") fs::remove(url);
      // A negative duration is refused and the file stays unknown, while 0.0 is an accepted, known
      // duration.
      if (name == "negative.mp3") return -1.0;
      if (name == "zero.mp3") return 0.0;
      return 5.0;
    };
    std::vector<ScanProgress> reports;
    Snapshot snapshot =
        scanAll(volumeAt(root()), "", nullptr, measure,
                [&](const ScanProgress& progress) { reports.push_back(progress); }, limit);
    for (const char* name : {"replaced.mp3", "deleted.mp3", "negative.mp3"}) {
      EXPECT_EQ(snapshot.entry(name)->stats.unknownDurations, 1) << name;
      EXPECT_EQ(snapshot.entry(name)->stats.seconds, 0.0) << name;
    }
    EXPECT_EQ(snapshot.entry("zero.mp3")->stats.unknownDurations, 0);
    EXPECT_EQ(snapshot.entry("fine.mp3")->stats.seconds, 5.0);
    EXPECT_EQ(snapshot.root.stats.unknownDurations, 3);
    ASSERT_GE(reports.size(), 3u);
    // The last report belongs to the organizing phase, so the one before it closes the measuring.
    // It counts all 5 files as measured, the failed ones included, and names no path since no file
    // is in work any more.
    const ScanProgress& lastMeasuring = reports[reports.size() - 2];
    EXPECT_EQ(lastMeasuring.phase, ScanProgress::Phase::measuring);
    EXPECT_EQ(lastMeasuring.measured, 5);
    EXPECT_EQ(lastMeasuring.path, "");
  }
}

// Reports during measuring go through the reporter's throttle (a report per file cost more than
// a fast measurement); the phase's first and last reports are always handed on. A measuring
// operation that can measure nothing gets no file at all: the phase then ends at once.
TEST_F(SnapshotReaderTest, MeasuringReportsAreThrottled) {
  for (int i = 0; i < 300; ++i) writeFile(root() / ("f" + std::to_string(i) + ".mp3"), 1);
  auto measuringReports = [](const std::vector<ScanProgress>& reports) {
    std::vector<ScanProgress> out;
    for (const auto& progress : reports) {
      if (progress.phase == ScanProgress::Phase::measuring) out.push_back(progress);
    }
    return out;
  };
  std::atomic<int> calls = 0;
  auto counting = [&](const fs::path&, std::stop_token) -> std::optional<double> {
    ++calls;
    return 1.0;
  };
  for (int limit : {1, 4}) {
    SCOPED_TRACE(limit);
    std::vector<ScanProgress> reports;
    auto started = std::chrono::steady_clock::now();
    Snapshot snapshot =
        scanAll(volumeAt(root()), "", nullptr, counting,
                [&](const ScanProgress& progress) { reports.push_back(progress); }, limit);
    // The time covers the whole scan and not just the measuring, which makes the bound below
    // slightly generous but never too tight.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(snapshot.root.stats.seconds, 300.0);
    auto measuring = measuringReports(reports);
    ASSERT_GE(measuring.size(), 2u);
    EXPECT_EQ(measuring.front().measured, 0);
    EXPECT_EQ(measuring.back().measured, 300);
    EXPECT_EQ(measuring.back().path, "");
    // Besides the first and last reports, one is allowed for each full 0.2 seconds: a scan of 0.5
    // seconds may give 2 + 2 = 4 reports, far from one per file.
    EXPECT_LE(measuring.size(), 2u + static_cast<std::size_t>(seconds / 0.2));
  }

  EXPECT_FALSE(SnapshotReader::canMeasure({}));
  EXPECT_TRUE(SnapshotReader::canMeasure(counting));
  // The reader's own measuring function counts as usable exactly when the media support behind it
  // is available.
  EXPECT_EQ(SnapshotReader::canMeasure(SnapshotReader::measureDuration),
            MediaDuration::available());
  std::vector<ScanProgress> reports;
  // With an empty function the count jumps from 0 to 300 in exactly two reports. All durations are
  // unknown, but the signatures are stored all the same.
  Snapshot snapshot = scanAll(volumeAt(root()), "", nullptr, {},
                              [&](const ScanProgress& progress) { reports.push_back(progress); });
  EXPECT_EQ(snapshot.root.stats.unknownDurations, 300);
  EXPECT_TRUE(snapshot.entry("f7.mp3")->durationSignature);
  auto measuring = measuringReports(reports);
  ASSERT_EQ(measuring.size(), 2u);
  EXPECT_TRUE(measuring[0].path.starts_with("f"));
  EXPECT_EQ(measuring[0].measured, 0);
  EXPECT_EQ(measuring[1].measured, 300);
  EXPECT_EQ(measuring[1].path, "");
  EXPECT_EQ(measuring[1].remaining, 0.0);
  EXPECT_EQ(reports.back().phase, ScanProgress::Phase::organizing);
}

TEST_F(SnapshotReaderTest, MeasurementsRunAtMostLimitAtOnce) {
  for (int i = 0; i < 6; ++i) writeFile(root() / ("f" + std::to_string(i) + ".mp4"), 1);
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0, peak = 0, expected = 0;
  // Each measurement holds its slot until as many as expected have run at once (or a while has
  // passed), so a slow machine cannot make the peak look lower than the limit allows.
  auto measure = [&](const fs::path&, std::stop_token) -> std::optional<double> {
    std::unique_lock lock(mutex);
    // Counted under the lock, so the peak is exact; one measurement more than allowed would push
    // it above the wanted number.
    peak = std::max(peak, ++running);
    changed.notify_all();
    // The peak does not fall within a round, so once it is reached the remaining measurements pass
    // without waiting. The 3 seconds keep a scan that starts too few from hanging the test.
    changed.wait_for(lock, std::chrono::seconds(3), [&] { return peak >= expected; });
    --running;
    return 1.0;
  };
  // With a limit of 50 the six files themselves set the peak, since all of them fit in at once.
  for (auto [limit, wanted] : {std::pair{1, 1}, std::pair{3, 3}, std::pair{50, 6}}) {
    peak = 0;
    expected = wanted;
    scanAll(volumeAt(root()), "", nullptr, measure, {}, limit);  // 50 is clamped to 8
    EXPECT_EQ(peak, wanted) << limit;
  }
}

TEST_F(SnapshotReaderTest, CancellationDuringMeasuringEndsEveryMeasurement) {
  for (int i = 0; i < 5; ++i) writeFile(root() / ("f" + std::to_string(i) + ".mp3"), 1);
  for (int limit : {1, 2}) {
    SCOPED_TRACE(limit);
    std::stop_source stop;
    std::atomic<int> running = 0, started = 0;
    // Each measurement ends only when its own token is stopped, so the scan has to pass the stop
    // on to those already running.
    auto measure = [&](const fs::path&, std::stop_token token) -> std::optional<double> {
      ++started;
      ++running;
      while (!token.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --running;
      return 1.0;
    };
    // The first report of the phase comes before any measurement; the stop is requested from
    // another thread once a file is being measured (a loaded machine, or one running the suite
    // under ThreadSanitizer, may take a while to start one).
    std::jthread stopper;
    auto report = [&](const ScanProgress& progress) {
      // The joinable check starts the stopping thread once, however many reports of this phase
      // follow.
      if (progress.phase == ScanProgress::Phase::measuring && !stopper.joinable()) {
        stopper = std::jthread([&] {
          // Waits for about 10 seconds at most and then stops anyway, so a scan that starts
          // nothing fails the check on started instead of hanging.
          for (int waited = 0; started == 0 && waited < 10'000; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          stop.request_stop();
        });
      }
    };
    EXPECT_THROW(SnapshotReader::scan(volumeAt(root()), "", nullptr, limit, measure, report,
                                      stop.get_token()),
                 CancellationError);
    // No measurement may outlive the exception: they use variables of this round, which are gone
    // after it. And once stopped, no thread takes another file, so at most limit of them were
    // started.
    EXPECT_EQ(running, 0);
    EXPECT_GE(started, 1);
    EXPECT_LE(started, limit);
  }
}

TEST_F(SnapshotReaderTest, CaptureOfSingleFiles) {
  writeFile(root() / "notes.txt", 12);
  MountedVolume volume = volumeAt(root());
  Snapshot single = SnapshotReader::capture(volume, "notes.txt", nullptr);
  // The entry count includes the root, which here is the file itself.
  EXPECT_EQ(single.entryCount(), 1u);
  EXPECT_EQ(single.root.stats.files, 1);
  EXPECT_EQ(single.root.stats.mediaFiles, 0);
  // The signature is stored for files that are not media too.
  EXPECT_EQ(single.root.durationSignature, FileInfo(root() / "notes.txt").signature());
  // Unlike a folder scan, the capture of one file leaves the set of unreadable places missing, not
  // empty.
  EXPECT_FALSE(single.unreadablePaths);

  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  // A special file can be recorded inside a scanned folder but cannot be captured by itself.
  EXPECT_EQ(brisekCode([&] { SnapshotReader::capture(volume, "pipe", nullptr); }),
            BrisekError::Code::invalidPath);

  // A stored duration is taken over for an unchanged file only when it is a usable number.
  writeFile(root() / "talk.mp3", 40);
  Snapshot previous = SnapshotReader::capture(volume, "talk.mp3", nullptr);
  EXPECT_EQ(previous.root.stats.unknownDurations, 1);  // not a real MP3
  Snapshot stored;
  // Builds an earlier snapshot of a whole volume by hand: its root gets the empty path, and the
  // file is put below it under its own path, where the capture has to find it.
  stored.root = previous.root;
  stored.root.path = "";
  Entry talk = previous.root;
  talk.stats.unknownDurations = 0;
  // Negative, NaN and infinite durations are refused although the signature matches. The file
  // cannot be measured, so 12.5 can come only from the stored entry, and a refused value leaves
  // the duration unknown.
  for (double seconds : {-5.0, std::nan(""), HUGE_VAL, 12.5}) {
    talk.stats.seconds = seconds;
    stored.setEntry(talk);
    Snapshot again = SnapshotReader::capture(volume, "talk.mp3", &stored);
    if (seconds == 12.5) {
      EXPECT_EQ(again.root.stats.seconds, 12.5);
      EXPECT_EQ(again.root.stats.unknownDurations, 0);
    } else {
      EXPECT_EQ(again.root.stats.seconds, 0.0) << seconds;
      EXPECT_EQ(again.root.stats.unknownDurations, 1) << seconds;
    }
  }
}

TEST_F(SnapshotReaderTest, CaptureMeasuresRealMedia) {
  auto& media = test::MediaFolder::shared();
  if (!media.make({"cbr.mp3", "clip.mkv"})) GTEST_SKIP() << "ffmpeg made no media here";
  fs::create_directories(root() / "Course");
  fs::copy_file(media.path() / "cbr.mp3", root() / "Course" / "Lesson 1.mp3");
  fs::copy_file(media.path() / "clip.mkv", root() / "Course" / "Lesson 2.mkv");
  // Plain text under a film's name still counts as a media file, but its duration stays unknown
  // and adds nothing to the sum of about 4 seconds.
  std::ofstream(root() / "Course" / "Lesson 3.mp4") << "text, not a film";
  MountedVolume volume = volumeAt(root());
  Snapshot folder = SnapshotReader::capture(volume, "Course", nullptr);
  EXPECT_NEAR(folder.root.stats.seconds, 4.0, 0.2);
  EXPECT_EQ(folder.root.stats.mediaFiles, 3);
  EXPECT_EQ(folder.root.stats.unknownDurations, 1);
  // A file inside a folder is captured by its path from the volume's root, just as the folder was.
  Snapshot file = SnapshotReader::capture(volume, "Course/Lesson 2.mkv", nullptr);
  EXPECT_NEAR(file.root.stats.seconds, 2.0, 0.1);
}

// Files of the kinds known by their content types only (".flv", ".rv", ".au", ".voc") are
// measured like the others and keep their durations on the next scan; a zero-filled film (an
// unfinished download) stays unknown and, as any unknown duration, is measured again.
TEST_F(SnapshotReaderTest, DurationsOfKindsByContentTypeAreMeasuredAndKept) {
  auto& media = test::MediaFolder::shared();
  const std::vector<std::string> names = {"clip.flv", "clip.rv", "song.au", "song.voc"};
  if (!media.make(names)) GTEST_SKIP() << "ffmpeg made no media here";
  for (const auto& name : names) fs::copy_file(media.path() / name, root() / name);
  writeFile(root() / "Unfinished.mkv");
  // Extends the file to 1 GiB of zeros without writing them; on most file systems the hole takes
  // up no space.
  fs::resize_file(root() / "Unfinished.mkv", std::uintmax_t{1} << 30);
  std::atomic<int> calls = 0;
  // Counts the calls but measures with the reader's real function, so the durations come from the
  // media themselves.
  auto counting = [&](const fs::path& url, std::stop_token stop) {
    ++calls;
    return SnapshotReader::measureDuration(url, stop);
  };
  MountedVolume volume = volumeAt(root());
  Snapshot first = scanAll(volume, "", nullptr, counting);
  EXPECT_EQ(calls, 5);
  for (const auto& name : names) {
    const Entry* entry = first.entry(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->kind, name.starts_with("clip") ? EntryKind::video : EntryKind::audio) << name;
    EXPECT_EQ(entry->stats.unknownDurations, 0) << name;
    EXPECT_NEAR(entry->stats.seconds, 2.0, 0.12) << name;
  }
  EXPECT_EQ(first.entry("Unfinished.mkv")->stats.unknownDurations, 1);

  calls = 0;
  ScanProgress last;
  Snapshot second = scanAll(volume, "", &first, counting,
                            [&](const ScanProgress& progress) { last = progress; });
  // The one call is for the unfinished film. The other four durations are reused, 4 * 2 = 8
  // seconds in all.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last.reused, 4);
  EXPECT_EQ(second.root.stats.unknownDurations, 1);
  EXPECT_NEAR(second.root.stats.seconds, 8.0, 0.5);
}

TEST_F(SnapshotReaderTest, LoopMountedVolumeIsListedAndScannedWithoutInnerMounts) {
  // The file system is made with this UUID, and the volume must later be found under it as its
  // identity.
  const std::string uuid = "3f1c2b9a-6d2e-4c11-9a57-0b1d2e3f4a5b";
  test::Mount disk;
  // The returned text is the reason for a failure and is empty on success; without the right to
  // mount, the test is skipped.
  std::string refused = disk.mountImage({"mkfs.ext4", "-q", "-F", "-L", "Архив", "-U", uuid},
                                        root() / "disk.img", root() / "mnt");
  if (!refused.empty()) GTEST_SKIP() << refused;
  writeFile(root() / "mnt" / "Films" / "a.mkv", 30);
  fs::create_directories(root() / "mnt" / "Films" / "inner");
  // Held in an optional so that the inner mount can be taken away before the disk that carries it.
  std::optional<test::Mount> inner;
  inner.emplace();
  refused = inner->mount({"-t", "tmpfs", "tmpfs"}, root() / "mnt" / "Films" / "inner");
  if (!refused.empty()) GTEST_SKIP() << refused;
  writeFile(root() / "mnt" / "Films" / "inner" / "b.txt", 5);

  std::optional<MountedVolume> found;
  for (auto& volume : VolumeDiscovery::mounted()) {
    if (volume.identity == uuid) found = volume;
  }
  ASSERT_TRUE(found) << "the loop-mounted volume is not listed";
  EXPECT_EQ(found->name, "Архив");
  Snapshot snapshot = scanAll(*found);
  EXPECT_EQ(snapshot.root.name, "Архив");
  EXPECT_TRUE(snapshot.entry("Films/a.mkv"));
  // The mount point itself is missing too, not just its contents, so Films counts a single file.
  EXPECT_EQ(snapshot.entry("Films/inner"), nullptr);
  EXPECT_EQ(snapshot.entry("Films/inner/b.txt"), nullptr);
  EXPECT_EQ(snapshot.entry("Films")->stats.files, 1);

  // Once the disk is gone, the scan fails instead of giving a snapshot.
  inner.reset();
  ::umount2(found->root.c_str(), MNT_DETACH);
  // The folder the disk was mounted on still exists, so the scan has to notice that it no longer
  // holds the volume; an empty snapshot would look like a disk with everything deleted.
  EXPECT_ANY_THROW(scanAll(*found));
}

TEST_F(SnapshotReaderTest, FolderSeenTwiceIsRecordedButNotEntered) {
  writeFile(root() / "a" / "file.txt", 1);
  fs::create_directories(root() / "a" / "again");
  test::Mount bind;
  // A bind mount shows the same folder a second time, with the same device and inode numbers, so a
  // change of device cannot give it away.
  std::string refused = bind.mount({"--bind", (root() / "a").string()}, root() / "a" / "again");
  if (!refused.empty()) GTEST_SKIP() << refused;
  Snapshot snapshot = scanAll(volumeAt(root()));
  const Entry* again = snapshot.entry("a/again");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->isFolder());
  // Entering it would record and count file.txt twice. The folder's own entry stays, so the place
  // does not vanish from the list of a.
  EXPECT_EQ(snapshot.entry("a/again/file.txt"), nullptr);
}

}  // namespace
}  // namespace brisek
