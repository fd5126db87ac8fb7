#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Volumes/SnapshotDecodingOptions.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "PendingFiles.h"
#include "SnapshotTestTree.h"
#include "TempDir.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;

const Uuid key = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const fs::path& path) { return files::readBounded(path, 1 << 30); }

std::size_t countPending(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& item : fs::directory_iterator(folder)) {
    if (item.path().filename().native().starts_with(".pending-")) ++count;
  }
  return count;
}

TEST(SnapshotStore, StagePublishLoadAndDiscard) {
  test::TempDir dir;
  fs::path folder = dir.path() / "Library.brisek" / "Snapshots";
  EXPECT_FALSE(SnapshotStore::exists(key, folder));
  EXPECT_FALSE(SnapshotStore::load(key, folder));

  Snapshot tree = test::exampleTree();
  fs::path staged = SnapshotStore::stage(tree, folder);
  EXPECT_EQ(staged.parent_path(), folder);
  EXPECT_TRUE(staged.filename().native().starts_with(".pending-"));
  EXPECT_FALSE(SnapshotStore::exists(key, folder));
  SnapshotStore::publish(staged, key, folder);
  EXPECT_TRUE(SnapshotStore::exists(key, folder));
  EXPECT_EQ(SnapshotStore::fileFor(key, folder).filename(), "0F8FAD5B-D9CB-469F-A165-70867728950E.json");
  EXPECT_TRUE(readFile(SnapshotStore::fileFor(key, folder)).starts_with("BRISEKZ1"));
  EXPECT_EQ(SnapshotStore::load(key, folder), tree);

  Snapshot other = tree;
  other.removeEntry("z.mkv");
  SnapshotStore::publish(SnapshotStore::stage(other, folder), key, folder);
  EXPECT_EQ(SnapshotStore::load(key, folder), other);
  EXPECT_EQ(countPending(folder), 0u);

  SnapshotStore::discard(key, folder);
  EXPECT_FALSE(SnapshotStore::exists(key, folder));
  SnapshotStore::discard(key, folder);  // nothing there: silent

  // A failed rename leaves the staging file and throws the POSIX error.
  fs::path orphan = SnapshotStore::stage(tree, folder);
  try {
    SnapshotStore::publish(orphan, key, folder / "missing");
    ADD_FAILURE();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_TRUE(fs::exists(orphan));

  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(SnapshotStore::stage(tree, folder, stop.get_token()), CancellationError);
}

TEST(SnapshotStore, DamagedFilesFailOnTheirOwnRoads) {
  test::TempDir dir;
  fs::path file = SnapshotStore::fileFor(key, dir.path());
  std::string json = test::exampleTree().toJson();
  std::string packed = SnapshotStore::packed(json);

  writeFile(file, "");
  EXPECT_THROW(SnapshotStore::load(key, dir.path()), json::DecodingError);
  writeFile(file, "BRI");
  EXPECT_THROW(SnapshotStore::load(key, dir.path()), json::DecodingError);
  writeFile(file, "BRISEKZ1 this is not a deflate stream at all \xff\xfe");
  EXPECT_THROW(SnapshotStore::load(key, dir.path()), SnapshotStore::InflateError);
  writeFile(file, " this is not a deflate stream at all \xff\xfe");
  EXPECT_THROW(SnapshotStore::load(key, dir.path()), json::DecodingError);
  writeFile(file, packed.substr(0, packed.size() / 2));
  EXPECT_THROW(SnapshotStore::load(key, dir.path()), SnapshotStore::InflateError);
  writeFile(file, packed + "tail");
  EXPECT_THROW(SnapshotStore::load(key, dir.path()), SnapshotStore::InflateError);
  // A stream that inflates valid JSON which is not a snapshot is a decoding failure.
  writeFile(file, SnapshotStore::packed("{\"date\":1}"));
  EXPECT_THROW(SnapshotStore::load(key, dir.path()), json::DecodingError);

  // A small file that inflates past the ceiling is refused before it is held whole.
  std::string bomb = SnapshotStore::packed(std::string(8 << 20, ' '));
  EXPECT_LT(bomb.size(), 20'000u);
  writeFile(file, bomb);
  EXPECT_THROW(SnapshotStore::load(key, dir.path(), 1 << 20), SnapshotStore::InflateError);
  writeFile(file, packed);
  EXPECT_THROW(SnapshotStore::load(key, dir.path(), json.size() - 1), SnapshotStore::InflateError);
  EXPECT_TRUE(SnapshotStore::load(key, dir.path(), json.size()));
  // A plain file past the bound is a read failure.
  writeFile(file, json);
  try {
    SnapshotStore::load(key, dir.path(), json.size() - 1);
    ADD_FAILURE();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::file_too_large);
  }
}

TEST(SnapshotStore, DeepNestingAndBytesAfterTheSnapshotFailTheDecodingInBothForms) {
  test::TempDir dir;
  fs::path file = SnapshotStore::fileFor(key, dir.path());
  std::string json = test::exampleTree().toJson();
  // Numbers between the brackets keep the text from packing past the inflation bound.
  auto nestedAtTop = [&](std::size_t levels) {
    std::string text = "{\"extra\":";
    for (std::size_t i = 0; i < levels; ++i) text += "[" + std::to_string(i) + ",";
    return text + "0" + std::string(levels, ']') + "," + json.substr(1);
  };
  const std::string refused[] = {
      nestedAtTop(json::maxDepth),  // with the snapshot's own object, one level too many
      nestedAtTop(70'000),
      json + std::string(1, '\0') + "trailing bytes",
      json + " {}",
  };
  for (bool compressed : {false, true}) {
    for (const std::string& text : refused) {
      SCOPED_TRACE(text.substr(0, 40) + (compressed ? " compressed" : " plain"));
      writeFile(file, compressed ? SnapshotStore::packed(text) : text);
      EXPECT_THROW(SnapshotStore::load(key, dir.path()), json::DecodingError);
    }
    writeFile(file, compressed ? SnapshotStore::packed(nestedAtTop(json::maxDepth - 1))
                               : nestedAtTop(json::maxDepth - 1));
    EXPECT_EQ(SnapshotStore::load(key, dir.path()), test::exampleTree());
  }
}

// A file of 4 MB inflated to 3.1 GB before it was refused. A compressed file may now inflate to
// at most `maxInflationRatio` times its stream, which no real snapshot comes near: the white
// space after a valid snapshot text is packed ever tighter, and the file is refused from the
// first padding whose text passes the ratio on.
TEST(SnapshotStore, ACompressedFileMayInflateOnlySoManyTimesItsSize) {
  test::TempDir dir;
  fs::path file = SnapshotStore::fileFor(key, dir.path());
  const std::string json = test::exampleTree().toJson();
  auto packedWith = [&](std::size_t padding) {
    return SnapshotStore::packed(json + std::string(padding, ' '));
  };
  auto passes = [&](std::size_t padding) {
    std::size_t stream = packedWith(padding).size() - SnapshotStore::magic.size();
    return json.size() + padding > stream * SnapshotStore::maxInflationRatio;
  };
  std::size_t within = 0;
  std::size_t past = std::size_t{64} << 20;
  ASSERT_FALSE(passes(within));
  ASSERT_TRUE(passes(past));
  while (past - within > 1) {
    std::size_t middle = within + (past - within) / 2;
    (passes(middle) ? past : within) = middle;
  }
  writeFile(file, packedWith(within));
  EXPECT_EQ(SnapshotStore::load(key, dir.path()), test::exampleTree());
  writeFile(file, packedWith(past));
  EXPECT_THROW(SnapshotStore::load(key, dir.path()), SnapshotStore::InflateError);
  EXPECT_THROW(SnapshotStore::decodeFile(packedWith(past)), SnapshotStore::InflateError);
  // 64 MB of it, packed into some 64 KB.
  writeFile(file, packedWith(std::size_t{64} << 20));
  EXPECT_THROW(SnapshotStore::load(key, dir.path()), SnapshotStore::InflateError);
}

TEST(SnapshotStore, LegacyPlainFileLoadsLikeItsCompressedRewrite) {
  test::TempDir dir;
  Snapshot tree = test::exampleTree();
  writeFile(SnapshotStore::fileFor(key, dir.path()), tree.toJson());
  auto plain = SnapshotStore::load(key, dir.path());
  auto compaction = SnapshotStore::compactExisting(dir.path());
  EXPECT_EQ(compaction.files, 1);
  EXPECT_GT(compaction.savedBytes, 0);
  auto compressed = SnapshotStore::load(key, dir.path());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain, compressed);
  EXPECT_EQ(*plain, tree);
}

TEST(SnapshotStore, PythonZlibInflatesTheStreamToTheSameJson) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  test::TempDir dir;
  Snapshot tree = test::exampleTree();
  SnapshotStore::publish(SnapshotStore::stage(tree, dir.path()), key, dir.path());
  fs::path file = SnapshotStore::fileFor(key, dir.path());
  fs::path out = dir.path() / "inflated.json";
  std::string command = "/usr/bin/python3 -c 'import sys, zlib; d = open(sys.argv[1], \"rb\").read(); "
                        "assert d[:8] == b\"BRISEKZ1\"; "
                        "open(sys.argv[2], \"wb\").write(zlib.decompress(d[8:], -15))' '" +
                        file.native() + "' '" + out.native() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(readFile(out), tree.toJson());
}

TEST(SnapshotStore, PackingRoundTripsTextThatDoesNotShrink) {
  // Bytes that do not compress outgrow the packer's first guess of the output several times;
  // an empty text is the other end.
  std::string noise(3 << 20, '\0');
  std::uint64_t state = 88172645463325252ull;
  for (char& byte : noise) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    byte = static_cast<char>(state);
  }
  // A long text that shrinks to almost nothing fills huge pages of the output.
  std::string spaces(9 << 20, ' ');
  for (const std::string& text : {noise, std::string(), spaces}) {
    std::string packed = SnapshotStore::packed(text);
    ASSERT_TRUE(packed.starts_with(SnapshotStore::magic));
    EXPECT_EQ(SnapshotStore::inflated(std::string_view(packed).substr(8), text.size()).view(), text);
  }
}

TEST(SnapshotStore, InflateFaultsKeepTheirMessages) {
  std::string stream = SnapshotStore::packed(test::exampleTree().toJson()).substr(8);
  std::string json = test::exampleTree().toJson();
  struct Case {
    std::string bytes;
    std::size_t maxBytes;
    const char* message;
  };
  std::string flipped = stream;
  flipped[0] = static_cast<char>(0xff);  // a block type that does not exist
  const Case cases[] = {
      {"", json.size(), "the compressed snapshot is truncated"},
      {stream.substr(0, stream.size() / 2), json.size(), "the compressed snapshot is truncated"},
      {stream + "tail", json.size(), "the compressed snapshot is followed by other bytes"},
      {stream, json.size() - 1, "the snapshot inflates past its size limit"},
      {flipped, json.size(), "the compressed snapshot is damaged (invalid block type)"},
  };
  for (const auto& c : cases) {
    try {
      SnapshotStore::inflated(c.bytes, c.maxBytes);
      ADD_FAILURE() << c.message;
    } catch (const SnapshotStore::InflateError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // A stream cut anywhere is refused, never taken for a shorter text.
  for (std::size_t cut = 0; cut < stream.size(); ++cut) {
    EXPECT_THROW(SnapshotStore::inflated(std::string_view(stream).substr(0, cut), json.size()),
                 SnapshotStore::InflateError)
        << cut;
  }
  // A ceiling that leaves no room to reserve inflates all the same, measuring first; a text
  // that shrinks to almost nothing outgrows the first guess of its size.
  std::size_t huge = std::numeric_limits<std::size_t>::max() - 4096;
  EXPECT_THROW(SnapshotStore::PaddedBytes{huge}, std::system_error);
  std::string spaces(9 << 20, ' ');
  for (const std::string& text : {json, spaces}) {
    std::string packed = SnapshotStore::packed(text);
    EXPECT_EQ(SnapshotStore::inflated(std::string_view(packed).substr(8), huge).view(), text);
  }
}

TEST(SnapshotStore, GivingBackTheFrontKeepsTheRest) {
  // A large buffer gives back whole huge pages of its front only: they read as zero afterwards,
  // every other byte stays. A small one keeps everything.
  constexpr std::size_t hugePage = std::size_t{2} << 20;
  SnapshotStore::PaddedBytes large(5 * hugePage);
  large.resize(5 * hugePage);
  std::memset(large.data(), 'a', large.size());
  large.giveBackFront(2 * hugePage + 100);
  large.giveBackFront(hugePage);  // already given back
  EXPECT_EQ(std::count(large.data(), large.data() + 2 * hugePage, '\0'), std::ptrdiff_t(2 * hugePage));
  EXPECT_EQ(std::count(large.data() + 2 * hugePage, large.data() + large.size(), 'a'), std::ptrdiff_t(3 * hugePage));
  large.giveBackFront(std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(std::count(large.data(), large.data() + large.size(), '\0'), std::ptrdiff_t(large.size()));

  SnapshotStore::PaddedBytes small(1000);
  small.resize(1000);
  std::memset(small.data(), 'b', small.size());
  small.giveBackFront(1000);
  EXPECT_EQ(std::count(small.data(), small.data() + small.size(), 'b'), 1000);
}

TEST(SnapshotStore, ALargeFileIsDecodedFromATextUsedUpAsItIsRead) {
  // A text of several huge pages, read in small slices: its front is given back while the
  // decoder reads on; a damaged one has to be read again whole and is inflated again for that.
  Snapshot tree = test::exampleTree();
  std::vector<std::string> children;
  for (int i = 0; i < 4000; ++i) {
    std::string path = "A/B/" + std::to_string(i * 7919) + std::string(static_cast<std::size_t>(1200 + i % 97), 'n') + ".mkv";
    tree.setEntry(test::treeEntry(path, EntryKind::video, i));
    children.push_back(path);
  }
  tree.setChildren("A/B", children);
  std::string json = tree.toJson();
  ASSERT_GT(json.size(), std::size_t{8} << 20);
  test::TempDir dir;
  snapshot_json::SliceStats stats;
  snapshot_json::Options slices{.sliceBytes = 64 << 10, .stats = &stats};
  writeFile(SnapshotStore::fileFor(key, dir.path()), SnapshotStore::packed(json));
  EXPECT_EQ(SnapshotStore::load(key, dir.path(), SnapshotStore::defaultMaxJsonBytes, slices), tree);
  EXPECT_GT(stats.slices, 100u);
  EXPECT_EQ(SnapshotStore::decodeFile(SnapshotStore::packed(json), SnapshotStore::defaultMaxJsonBytes, slices),
            tree);

  std::string damaged = json;
  damaged.insert(damaged.rfind(R"(","A/B/)") + 1, ",");  // a stray comma in the last list
  std::string expected;
  try {
    Snapshot::fromJson(damaged);
  } catch (const json::DecodingError& error) {
    expected = error.what();
  }
  ASSERT_FALSE(expected.empty());
  writeFile(SnapshotStore::fileFor(key, dir.path()), SnapshotStore::packed(damaged));
  try {
    SnapshotStore::load(key, dir.path(), SnapshotStore::defaultMaxJsonBytes, slices);
    ADD_FAILURE();
  } catch (const json::DecodingError& error) {
    EXPECT_EQ(error.what(), expected);
    EXPECT_TRUE(stats.readWholeAgain);
  }
}

// A large stream is inflated on a thread of its own while the decoder scans the text as it
// arrives. Whatever the stream (whole, cut, damaged, followed by other bytes, past its ceiling or
// exactly at it), a load must give what inflating it whole and then decoding gives.
TEST(SnapshotStore, ALargeStreamInflatedBesideTheDecodingLoadsAsAWholeInflation) {
  Snapshot tree = test::exampleTree();
  std::vector<std::string> children;
  std::uint64_t noise = 88172645463325252ull;
  for (int i = 0; i < 12'000; ++i) {
    noise ^= noise << 13, noise ^= noise >> 7, noise ^= noise << 17;
    std::string path = "A/B/" + std::to_string(noise) + " Épisode " + std::to_string(i) + ".mkv";
    tree.setEntry(test::treeEntry(path, EntryKind::video, static_cast<std::int64_t>(noise >> 20)));
    children.push_back(path);
  }
  tree.setChildren("A/B", children);
  const std::string json = tree.toJson();
  const std::string stream = SnapshotStore::packed(json).substr(SnapshotStore::magic.size());
  ASSERT_GE(stream.size(), SnapshotStore::inflatedBesideDecoding);

  // The outcome as text: the snapshot's JSON, or the error's type and message.
  auto outcomeOf = [](auto&& load) -> std::string {
    try {
      return load().toJson();
    } catch (const SnapshotStore::InflateError& error) {
      return std::string("inflate: ") + error.what();
    } catch (const json::DecodingError& error) {
      return std::string("decode: ") + error.what();
    }
  };
  struct Case {
    std::string what;
    std::string stream;
    std::size_t maxJsonBytes;
  };
  std::vector<Case> cases = {
      {"whole", stream, SnapshotStore::defaultMaxJsonBytes},
      {"at its ceiling", stream, json.size()},
      {"past its ceiling", stream, json.size() - 1},
      {"cut in the middle", stream.substr(0, stream.size() / 2), SnapshotStore::defaultMaxJsonBytes},
      {"cut by a byte", stream.substr(0, stream.size() - 1), SnapshotStore::defaultMaxJsonBytes},
      {"followed by a byte", stream + "t", SnapshotStore::defaultMaxJsonBytes},
      {"followed by more", stream + "tail bytes", SnapshotStore::defaultMaxJsonBytes},
  };
  for (std::size_t at : {std::size_t{1}, stream.size() / 3, stream.size() / 2, stream.size() - 2}) {
    for (unsigned char mask : {0x01, 0x80, 0xff}) {
      std::string damaged = stream;
      damaged[at] = static_cast<char>(damaged[at] ^ mask);
      cases.push_back({"byte " + std::to_string(at) + " changed by " + std::to_string(mask),
                       damaged, SnapshotStore::defaultMaxJsonBytes});
    }
  }
  test::TempDir dir;
  fs::path file = SnapshotStore::fileFor(key, dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expected = outcomeOf([&] {
      SnapshotStore::PaddedBytes text = SnapshotStore::inflated(
          c.stream, SnapshotStore::inflationLimit(c.stream.size(), c.maxJsonBytes));
      return Snapshot::fromPaddedJson(text.view());
    });
    writeFile(file, std::string(SnapshotStore::magic) + c.stream);
    EXPECT_EQ(outcomeOf([&] { return *SnapshotStore::load(key, dir.path(), c.maxJsonBytes); }),
              expected);
  }
  writeFile(file, SnapshotStore::packed(json));
  EXPECT_EQ(SnapshotStore::load(key, dir.path(), json.size()), tree);
}

// A snapshot whose JSON spans many of the compressor's blocks is written as a stream: the file
// holds one stream that inflates to exactly the snapshot's JSON, and a stop between two pieces
// ends the writing with the cancellation error.
TEST(SnapshotStore, LargeSnapshotsAreWrittenAsAStream) {
  // Entries and children lists over many of the pieces the JSON is written in, the first ones
  // removed (a piece then starts without a comma before its first member).
  Snapshot tree;
  tree.root = test::treeEntry("", EntryKind::folder, 50);
  std::vector<std::string> folders;
  for (int i = 0; i < 3000; ++i) {
    std::string folder = "F/" + std::to_string(i);
    tree.setEntry(test::treeEntry(folder, EntryKind::folder));
    tree.setEntry(test::treeEntry(folder + "/x.mkv", EntryKind::video, i));
    tree.setChildren(folder, std::vector<std::string>{folder + "/x.mkv"});
    folders.push_back(folder);
  }
  tree.setEntry(test::treeEntry("A/B", EntryKind::folder));
  std::vector<std::string> children;
  for (int i = 0; i < 20000; ++i) {
    std::string path = "A/B/Серия " + std::to_string(i * 7919) + ".mkv";
    tree.setEntry(test::treeEntry(path, EntryKind::video, i));
    children.push_back(path);
  }
  tree.setChildren("A/B", children);
  for (int i = 0; i < 1100; ++i) {
    tree.removeEntry(folders[i]);
    tree.removeEntry(folders[i] + "/x.mkv");
    tree.removeChildren(folders[i]);
  }
  tree.unreadablePaths = PathSet{"Z", "A/Y"};
  std::string json = tree.toJson();
  ASSERT_GT(json.size(), std::size_t{4} << 20);
  ASSERT_GT(tree.jsonPieceCount(), 10u);
  EXPECT_EQ(Snapshot::fromJson(json), tree);

  test::TempDir dir;
  fs::path staged = SnapshotStore::stage(tree, dir.path());
  std::string file = readFile(staged);
  ASSERT_TRUE(file.starts_with(SnapshotStore::magic));
  EXPECT_EQ(SnapshotStore::inflated(std::string_view(file).substr(8), json.size()).view(), json);
  SnapshotStore::publish(staged, key, dir.path());
  EXPECT_EQ(SnapshotStore::load(key, dir.path()), tree);
  EXPECT_EQ(countPending(dir.path()), 0u);

  std::stop_source stop;
  std::size_t pieces = 0;
  EXPECT_THROW(SnapshotStore::writePacked(tree,
                                          [&](std::string_view) {
                                            ++pieces;
                                            stop.request_stop();
                                          },
                                          stop.get_token()),
               CancellationError);
  EXPECT_GE(pieces, 1u);
}

TEST(SnapshotStore, ReadingGrowsPastTheFirstGuessAndKeepsItsBound) {
  // A pipe has no size to start from, so the buffer grows while it is read: on the heap first,
  // then into a mapping of its own, which grows in turn. As a snapshot file, a pipe is refused.
  std::string text(6 << 20, 'x');
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  for (std::size_t maxBytes : {text.size(), text.size() - 1}) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::thread writer([&] {
      for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(ends[1], text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(ends[1]);
    });
    fs::path path = "/proc/self/fd/" + std::to_string(ends[0]);
    try {
      SnapshotStore::readFile(path, maxBytes);
      ADD_FAILURE();
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::invalid_argument);
    }
    if (maxBytes == text.size()) {
      auto bytes = SnapshotStore::readFrom(ends[0], maxBytes);
      EXPECT_EQ(bytes.view(), text);
      EXPECT_GE(bytes.capacity(), text.size());
    } else {
      try {
        SnapshotStore::readFrom(ends[0], maxBytes);
        ADD_FAILURE();
      } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_too_large);
      }
    }
    ::close(ends[0]);
    writer.join();
  }
}

TEST(SnapshotStore, CompactionTouchesOnlyPlainKeyFiles) {
  test::TempDir dir;
  EXPECT_EQ(SnapshotStore::compactExisting(dir.path() / "none"), SnapshotStore::Compaction{});

  std::string json = test::exampleTree().toJson();
  fs::path folder = dir.path();
  std::string lower = "0f8fad5b-d9cb-469f-a165-70867728950e";
  writeFile(folder / (lower + ".json"), json);                            // compacted
  writeFile(folder / "not-a-uuid.json", json);                            // left alone
  writeFile(folder / "0F8FAD5B-D9CB-469F-A165-70867728950F.JSON", json);  // capital extension
  writeFile(folder / ".pending-0F8FAD5B-D9CB-469F-A165-708677289500", json);
  writeFile(folder / "library.json", json);
  fs::create_directory(folder / "0F8FAD5B-D9CB-469F-A165-708677289501.json");
  fs::create_symlink(folder / "library.json", folder / "0F8FAD5B-D9CB-469F-A165-708677289502.json");
  writeFile(folder / "0F8FAD5B-D9CB-469F-A165-708677289503.json", "{}");  // would not shrink
  SnapshotStore::publish(SnapshotStore::stage(test::exampleTree(), folder),
                         *Uuid::parse("0F8FAD5B-D9CB-469F-A165-708677289504"), folder);

  auto result = SnapshotStore::compactExisting(folder);
  EXPECT_EQ(result.files, 1);
  EXPECT_EQ(result.skipped, 0);
  std::string rewritten = readFile(folder / (lower + ".json"));
  EXPECT_TRUE(rewritten.starts_with("BRISEKZ1"));
  EXPECT_EQ(result.savedBytes, static_cast<std::int64_t>(json.size() - rewritten.size()));
  for (const char* name : {"not-a-uuid.json", "0F8FAD5B-D9CB-469F-A165-70867728950F.JSON",
                           ".pending-0F8FAD5B-D9CB-469F-A165-708677289500", "library.json"}) {
    EXPECT_EQ(readFile(folder / name), json) << name;
  }
  EXPECT_EQ(readFile(folder / "0F8FAD5B-D9CB-469F-A165-708677289503.json"), "{}");
  EXPECT_TRUE(fs::is_symlink(folder / "0F8FAD5B-D9CB-469F-A165-708677289502.json"));
  EXPECT_EQ(countPending(folder), 1u);  // only the foreign one

  // Everything compressed already: nothing to do.
  EXPECT_EQ(SnapshotStore::compactExisting(folder), SnapshotStore::Compaction{});
}

TEST(SnapshotStore, CompactionFirstRemovesStagingFilesOfKilledWriters) {
  test::TempDir dir;
  fs::path killed = test::pendingName(dir.path());
  test::leaveKilledWrite(killed);
  test::makeOld(killed);
  fs::path staged = SnapshotStore::stage(test::exampleTree(), dir.path());
  writeFile(SnapshotStore::fileFor(key, dir.path()), test::exampleTree().toJson());
  auto compaction = SnapshotStore::compactExisting(dir.path());
  EXPECT_EQ(compaction, (SnapshotStore::Compaction{1, compaction.savedBytes, 0}));
  EXPECT_FALSE(fs::exists(killed));
  // A file staged a moment ago still waits for its publication.
  EXPECT_TRUE(fs::exists(staged));
  EXPECT_EQ(countPending(dir.path()), 1u);
}

TEST(SnapshotStore, CompactionLeavesAFileReplacedMeanwhile) {
  test::TempDir dir;
  fs::path file = SnapshotStore::fileFor(key, dir.path());
  std::string json = test::exampleTree().toJson();
  writeFile(file, json);
  Snapshot newer = test::exampleTree();
  newer.removeEntry("z.mkv");
  auto result = SnapshotStore::compactExisting(dir.path(), {}, [&](const fs::path& path) {
    SnapshotStore::publish(SnapshotStore::stage(newer, dir.path()), key, dir.path());
    EXPECT_EQ(path, file);
  });
  EXPECT_EQ(result, (SnapshotStore::Compaction{0, 0, 1}));
  EXPECT_EQ(SnapshotStore::load(key, dir.path()), newer);
  EXPECT_EQ(countPending(dir.path()), 0u);

  writeFile(file, json);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(SnapshotStore::compactExisting(dir.path(), stop.get_token()), CancellationError);
  EXPECT_EQ(countPending(dir.path()), 0u);
  EXPECT_EQ(readFile(file), json);
}

}  // namespace
}  // namespace brisek
