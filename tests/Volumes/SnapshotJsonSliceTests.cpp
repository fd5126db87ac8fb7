// A large snapshot text is read in slices; a small one whole. These tests make the slices tiny
// so that small texts are cut at many places, and check that both readings agree: the same
// snapshot from a valid text, the same error from a damaged one.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "BrisekCore/Volumes/Snapshot.h"
#include "BrisekCore/Volumes/SnapshotDecodingOptions.h"
#include "BrisekCore/Volumes/SnapshotJsonText.h"

namespace brisek {
namespace {

/// What the last decoding with the options below did.
snapshot_json::SliceStats lastStats;

const snapshot_json::SliceStats& lastDecodingStats() { return lastStats; }

/// Slices of about `sliceBytes`, read in place unless `copySlices`, in the plain form without
/// the parser unless told otherwise.
snapshot_json::Options slicedBy(std::size_t sliceBytes, bool copySlices = false, bool plainForm = true) {
  return snapshot_json::Options{sliceBytes, copySlices, plainForm, &lastStats};
}

/// The snapshot, or the text of the error, that reading `text` gives.
std::variant<Snapshot, std::string> outcomeOf(const std::string& text,
                                              const snapshot_json::Options& options = {.stats = &lastStats}) {
  try {
    return snapshot_json::decode(text, options);
  } catch (const json::DecodingError& error) {
    return std::string(error.what());
  }
}

/// A text that arrives while it is decoded, as a large file's inflated text does: a thread
/// of its own writes it in pieces of `piece` bytes (by default an odd sixteenth of the text, so
/// that pieces end anywhere in the scan's blocks of 64), each only once the decoder waits for
/// bytes past the ones made, so that every piece arrives while the decoder waits. Its making can fail after `failAfter` bytes, or end in a
/// text made again another way: `arriving` bytes come first, then the whole text is made as
/// `text`.
class ArrivingText final : public snapshot_json::ConsumableText {
 public:
  struct Making {
    std::size_t piece = 0;
    std::optional<std::size_t> failAfter;
    std::optional<std::string> arriving;
  };
  ArrivingText(std::string text, Making making) : text_(std::move(text)), making_(std::move(making)) {
    const std::string* sent = making_.arriving ? &*making_.arriving : &text_;
    std::size_t end = std::min(sent->size(), making_.failAfter.value_or(sent->size()));
    if (making_.piece == 0) making_.piece = (sent->size() / 16) | 1;
    buffer_.assign(std::max(sent->size(), text_.size()) + simdjson::SIMDJSON_PADDING, '\0');
    maker_ = std::thread([this, sent, end] {
      for (std::size_t made = 0; made < end;) {
        for (std::size_t wanted = wanted_.load(); wanted <= made; wanted = wanted_.load()) {
          wanted_.wait(wanted);
        }
        std::size_t next = std::min(end, made + making_.piece);
        std::copy(sent->begin() + static_cast<std::ptrdiff_t>(made),
                  sent->begin() + static_cast<std::ptrdiff_t>(next),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(made));
        made = next;
        if (made < end) publish(made);
      }
      publish(end | endedBit);
    });
  }
  ~ArrivingText() override {
    want(std::numeric_limits<std::size_t>::max());
    if (maker_.joinable()) maker_.join();
  }

  char* data() const override { return const_cast<char*>(buffer_.data()); }
  std::size_t size() const override { return size_; }
  void consumed(std::size_t) override {}
  void remake() override { std::copy(text_.begin(), text_.end(), buffer_.begin()); }
  bool arriving() const override { return true; }
  std::size_t awaitBytes(std::size_t bytes) override {
    want(bytes);
    std::uint64_t state = state_.load();
    while ((state & endedBit) == 0 && state < bytes) {
      state_.wait(state);
      state = state_.load();
    }
    return static_cast<std::size_t>(state & ~endedBit);
  }
  bool awaitWhole() override {
    want(std::numeric_limits<std::size_t>::max());
    maker_.join();
    if (making_.failAfter) throw std::runtime_error("the making failed");
    size_ = text_.size();
    if (!making_.arriving) return true;
    remake();
    return false;
  }

 private:
  static constexpr std::uint64_t endedBit = std::uint64_t{1} << 63;
  void publish(std::uint64_t state) {
    state_.store(state);
    state_.notify_all();
  }
  void want(std::size_t bytes) {
    std::size_t wanted = wanted_.load();
    while (wanted < bytes && !wanted_.compare_exchange_weak(wanted, bytes)) {
    }
    wanted_.notify_all();
  }

  std::string text_;
  Making making_;
  std::string buffer_;
  std::size_t size_ = 0;
  std::atomic<std::uint64_t> state_{0};
  std::atomic<std::size_t> wanted_{0};
  std::thread maker_;
};

/// The snapshot, or the text of the error, that reading `text` as it arrives gives.
std::variant<Snapshot, std::string> arrivingOutcomeOf(const std::string& text,
                                                      const snapshot_json::Options& options,
                                                      ArrivingText::Making making = {}) {
  try {
    ArrivingText arriving(text, std::move(making));
    return snapshot_json::decodeConsumable(arriving, options);
  } catch (const json::DecodingError& error) {
    return std::string(error.what());
  } catch (const std::runtime_error& error) {
    return std::string("not made: ") + error.what();
  }
}

/// The same with tiny slices; in place, copied out and while the text arrives, the slices must
/// read alike.
std::variant<Snapshot, std::string> slicedOutcomeOf(const std::string& text, std::size_t sliceBytes,
                                                    bool plainForm = true) {
  std::variant<Snapshot, std::string> copied = outcomeOf(text, slicedBy(sliceBytes, true, plainForm));
  std::variant<Snapshot, std::string> arriving =
      arrivingOutcomeOf(text, slicedBy(sliceBytes, false, plainForm));
  auto outcome = outcomeOf(text, slicedBy(sliceBytes, false, plainForm));
  for (const auto* other : {&copied, &arriving}) {
    EXPECT_EQ(other->index(), outcome.index());
    if (other->index() != outcome.index()) continue;
    if (auto* error = std::get_if<std::string>(&outcome)) {
      EXPECT_EQ(std::get<std::string>(*other), *error);
    } else {
      EXPECT_EQ(std::get<Snapshot>(*other), std::get<Snapshot>(outcome));
    }
  }
  return outcome;
}

Entry entryAt(std::string path, std::string name, EntryKind kind, std::int64_t bytes) {
  Entry entry;
  entry.path = std::move(path);
  entry.name = std::move(name);
  entry.kind = kind;
  entry.modified = Date{700000000.25 + static_cast<double>(bytes)};
  entry.stats.bytes = bytes;
  entry.stats.files = kind == EntryKind::folder ? 0 : 1;
  return entry;
}

/// A tree whose names hold what the scan for slices must not take for structure: quotes and runs
/// of backslashes of every length (escapes that straddle the scan's 64-byte blocks), brackets,
/// braces and commas inside strings, Cyrillic and accented letters.
Snapshot trickyTree() {
  Snapshot snapshot(Date{720000000.5}, entryAt("", "Диск", EntryKind::folder, 0));
  std::vector<std::string> top;
  for (int folder = 0; folder < 6; ++folder) {
    std::string folderPath = "Папка }],{[ " + std::to_string(folder);
    snapshot.setEntry(entryAt(folderPath, folderPath, EntryKind::folder, folder));
    top.push_back(folderPath);
    std::vector<std::string> children;
    for (int file = 0; file < 14; ++file) {
      int run = folder * 14 + file;
      std::string name = std::string(static_cast<std::size_t>(run % 70), '\\') + "\"Été\",\"x\":{}" +
                         std::string(static_cast<std::size_t>(run % 3), '"') + std::to_string(file);
      Entry entry = entryAt(folderPath + "/" + name, name, file % 2 ? EntryKind::video : EntryKind::file, run);
      if (file % 3 == 0) entry.durationSignature = FileSignature{static_cast<std::uint64_t>(run), run, 1, 2, 3, 4};
      snapshot.setEntry(entry);
      children.push_back(entry.path);
    }
    children.push_back(folderPath + "/ghost");
    snapshot.setChildren(folderPath, children);
  }
  snapshot.setChildren("", top);
  snapshot.unreadablePaths = PathSet{"Папка }],{[ 0/locked"};
  snapshot.changes = SnapshotChanges(SnapshotChanges::Mode::full, 1, 2, 3);
  return snapshot;
}

/// `text` with the first `old` from `at` on replaced.
std::string replacedAfter(const std::string& text, std::size_t at, std::string_view old,
                          std::string_view replacement) {
  std::size_t found = text.find(old, at);
  EXPECT_NE(found, std::string::npos) << old;
  std::string changed = text;
  if (found != std::string::npos) changed.replace(found, old.size(), replacement);
  return changed;
}

class SnapshotJsonSlices : public ::testing::Test {};

TEST_F(SnapshotJsonSlices, SlicedReadingGivesTheSameSnapshotAtEverySliceSize) {
  Snapshot snapshot = trickyTree();
  std::string compact = snapshot.toJson();
  // The same text with white space around every comma and colon outside the strings.
  std::string spaced;
  bool inString = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (c == '"' && (i == 0 || compact[i - 1] != '\\' || [&] {
          std::size_t run = 0;
          for (std::size_t j = i; j > 0 && compact[j - 1] == '\\'; --j) ++run;
          return run % 2 == 0;
        }())) {
      inString = !inString;
    }
    if (!inString && (c == ',' || c == ':')) {
      spaced += " \n";
      spaced += c;
      spaced += "\t ";
    } else {
      spaced += c;
    }
  }
  ASSERT_EQ(Snapshot::fromJson(spaced), snapshot);

  for (const std::string* text : {&compact, &spaced}) {
    for (std::size_t sliceBytes : {1, 64, 300, 1000, 4096}) {
      auto outcome = slicedOutcomeOf(*text, sliceBytes);
      ASSERT_TRUE(std::holds_alternative<Snapshot>(outcome)) << std::get<std::string>(outcome);
      EXPECT_EQ(std::get<Snapshot>(outcome), snapshot) << sliceBytes;
      EXPECT_FALSE(lastDecodingStats().readWholeAgain) << sliceBytes;
      EXPECT_GT(lastDecodingStats().slices, 2u) << sliceBytes;
    }
  }
  // A text the decoder may not change (a store's buffer) is read in copied slices.
  {
    std::string buffer = compact;
    buffer.reserve(compact.size() + simdjson::SIMDJSON_PADDING);
    EXPECT_EQ(snapshot_json::decodePadded(std::string_view(buffer), slicedBy(64)), snapshot);
    EXPECT_GT(lastDecodingStats().slices, 2u);
    EXPECT_EQ(buffer, compact);
    // One the decoder may change is read in place and put back as it was.
    EXPECT_EQ(snapshot_json::decodePadded(buffer.data(), buffer.size(), slicedBy(64)), snapshot);
    EXPECT_GT(lastDecodingStats().slices, 2u);
    EXPECT_EQ(buffer, compact);
  }
  // Large slices: one slice per large object, and a small text read whole.
  Snapshot read = std::get<Snapshot>(slicedOutcomeOf(compact, compact.size() / 3));
  EXPECT_EQ(read, snapshot);
  EXPECT_FALSE(lastDecodingStats().readWholeAgain);
  EXPECT_EQ(std::get<Snapshot>(outcomeOf(compact)), snapshot);
  EXPECT_EQ(lastDecodingStats().slices, 0u);
}

TEST_F(SnapshotJsonSlices, LateDamageGivesTheErrorOfTheWholeText) {
  std::string text = trickyTree().toJson();
  std::size_t lastEntry = text.rfind(R"(":{"path":")");
  std::size_t childrenKey = text.find(R"("children":)");
  ASSERT_NE(lastEntry, std::string::npos);
  ASSERT_LT(lastEntry, childrenKey);
  auto replacedAt = [&](std::size_t at, std::string_view old, std::string_view replacement) {
    std::size_t found = text.find(old, at);
    EXPECT_NE(found, std::string::npos) << old;
    std::string damaged = text;
    damaged.replace(found, old.size(), replacement);
    return damaged;
  };
  const std::string damaged[] = {
      replacedAt(lastEntry, R"("kind":)", R"("sort":)"),                   // a required key missing
      replacedAt(lastEntry, R"("kind":"video")", R"("kind":"Video")"),     // an unknown kind
      replacedAt(lastEntry, R"("files":1)", R"("files":1.5)"),             // not an integer
      replacedAt(lastEntry, R"("modified":)", R"("modified":"x",)"),       // a stray comma inside
      replacedAt(lastEntry, R"(}},")", R"(}},,")"),                        // a stray comma between
      replacedAt(childrenKey - 4, R"(}}},)", R"(}},},)"),                  // a comma before the end
      replacedAt(childrenKey - 4, R"(}}},)", R"(}}}},)"),                  // a bracket too many
      replacedAt(childrenKey - 4, R"(}}},)", R"(}},)"),                    // a bracket too few
      replacedAt(lastEntry, R"("name":")", "\"name\":\"\x01"),             // a raw control character
      replacedAt(lastEntry, R"("name":")", "\"name\":\"\xC3"),             // broken UTF-8
      replacedAt(childrenKey, R"(":[")", R"(":[1,")"),                     // a child that is no string
      replacedAt(childrenKey, R"("],")", R"("],,")"),                      // a stray comma in children
      text.substr(0, text.size() - 3),                                     // cut short
      text + "x",                                                          // text after the end
  };
  for (const auto& bad : damaged) {
    auto whole = outcomeOf(bad);
    ASSERT_TRUE(std::holds_alternative<std::string>(whole)) << bad;
    for (std::size_t sliceBytes : {1, 200, 2000}) {
      auto sliced = slicedOutcomeOf(bad, sliceBytes);
      ASSERT_TRUE(std::holds_alternative<std::string>(sliced)) << bad;
      EXPECT_EQ(std::get<std::string>(sliced), std::get<std::string>(whole)) << bad;
    }
  }
}

TEST_F(SnapshotJsonSlices, UnusualLayoutsReadAsTheWholeTextReadsThem) {
  Snapshot snapshot = trickyTree();
  std::string text = snapshot.toJson();
  std::size_t entriesAt = text.find(R"("entries":)");
  std::size_t childrenAt = text.find(R"(,"children":)");
  std::size_t unreadableAt = text.find(R"(,"unreadablePaths":)");
  std::string entries = text.substr(entriesAt, childrenAt - entriesAt);
  std::string children = text.substr(childrenAt + 1, unreadableAt - childrenAt - 1);
  std::string head = text.substr(0, entriesAt);
  std::string tail = text.substr(unreadableAt);
  // The first entry again, later, with another name: the later one wins in both readings.
  std::string firstKey = entries.substr(11, entries.find('"', 12) + 1 - 11);
  std::string duplicate = "," + firstKey + R"(:{"path":"Папка }],{[ 0","name":"other","kind":"folder","modified":1,)"
                          R"("stats":{"bytes":0,"seconds":0,"files":0,"folders":0,"mediaFiles":0,"unknownDurations":0,"skipped":0}})";
  std::string bigUnknown = R"("extra":{"a":[1,2,{"b":"}"}],"c":)" + entries.substr(10) + "},";
  const std::string layouts[] = {
      head + children + "," + entries + tail,                                        // children first
      head + entries.substr(0, entries.size() - 1) + duplicate + "}," + children + tail,  // a duplicate key
      head + bigUnknown + entries + "," + children + tail,                           // a large unknown object
      head + entries + "," + children + "," + entries + tail,                        // entries twice
      head + entries + "," + children + R"(,"date":)" + entries.substr(10) + tail,  // a large object as date
      R"({"root":)" + entries.substr(10) + "," + text.substr(1),                     // a large object as root
  };
  for (const auto& layout : layouts) {
    auto whole = outcomeOf(layout);
    auto sliced = slicedOutcomeOf(layout, 100);
    ASSERT_EQ(whole.index(), sliced.index()) << layout;
    if (auto* error = std::get_if<std::string>(&whole)) {
      EXPECT_EQ(std::get<std::string>(sliced), *error);
    } else {
      EXPECT_EQ(std::get<Snapshot>(sliced), std::get<Snapshot>(whole));
      EXPECT_EQ(std::get<Snapshot>(sliced).toJson(), std::get<Snapshot>(whole).toJson());
    }
  }
  // The first three are valid snapshots read in slices.
  for (std::size_t index = 0; index < 3; ++index) {
    auto sliced = slicedOutcomeOf(layouts[index], 100);
    ASSERT_TRUE(std::holds_alternative<Snapshot>(sliced)) << std::get<std::string>(sliced);
    EXPECT_FALSE(lastDecodingStats().readWholeAgain) << index;
    EXPECT_GT(lastDecodingStats().slices, 2u) << index;
  }
  EXPECT_EQ(std::get<Snapshot>(outcomeOf(layouts[0])), snapshot);
  EXPECT_EQ(std::get<Snapshot>(outcomeOf(layouts[2])), snapshot);
}

/// A tree in the writer's plain form: no name needs an escape.
Snapshot plainTree() {
  Snapshot snapshot(Date{720000000.5}, entryAt("", "Диск", EntryKind::folder, 0));
  std::vector<std::string> top;
  for (int folder = 0; folder < 5; ++folder) {
    std::string folderPath = "Папка " + std::to_string(folder);
    snapshot.setEntry(entryAt(folderPath, folderPath, EntryKind::folder, folder));
    top.push_back(folderPath);
    std::vector<std::string> children;
    if (folder == 4) {
      // An empty folder with an empty list: "[]" in the plain form.
      snapshot.setEntry(entryAt(folderPath + "/Пусто", "Пусто", EntryKind::folder, 0));
      snapshot.setChildren(folderPath + "/Пусто", std::vector<std::string>{});
      children.push_back(folderPath + "/Пусто");
    }
    for (int file = 0; file < 12; ++file) {
      int run = folder * 12 + file;
      std::string name = "Épisode " + std::to_string(file) + ".mkv";
      Entry entry = entryAt(folderPath + "/" + name, name, file % 2 ? EntryKind::video : EntryKind::file, run);
      entry.stats.seconds = run * 0.1;
      if (file % 3 == 0) entry.durationSignature = FileSignature{static_cast<std::uint64_t>(run), run, 1, 2, 3, 4};
      snapshot.setEntry(entry);
      children.push_back(entry.path);
    }
    snapshot.setChildren(folderPath, children);
  }
  snapshot.setChildren("", top);
  snapshot.unreadablePaths = PathSet{};
  return snapshot;
}

// Slices in the writer's plain form are read without the parser; every other form goes to the
// parser. Both must read each value alike: each case changes one member of a plain text and
// compares the reading with and without the plain reader, and with the whole text's.
TEST_F(SnapshotJsonSlices, PlainFormReadsAsTheParserReads) {
  std::string text = plainTree().toJson();
  {
    EXPECT_EQ(snapshot_json::decode(text, slicedBy(200)), plainTree());
    EXPECT_GT(lastDecodingStats().plainSlices, 10u);
    EXPECT_EQ(lastDecodingStats().plainSlices, lastDecodingStats().slices);
  }
  std::size_t entry = text.find(R"("Папка 2/Épisode 4.mkv":{)");
  std::size_t signed_ = text.find(R"("Папка 2/Épisode 6.mkv":{)");
  std::size_t children = text.find(R"("Папка 3":[)");
  ASSERT_NE(entry, std::string::npos);
  ASSERT_NE(signed_, std::string::npos);
  ASSERT_NE(children, std::string::npos);
  auto replaced = [&](std::size_t at, std::string_view old, std::string_view replacement) {
    return replacedAfter(text, at, old, replacement);
  };
  // The text with the value of the first `key` from `at` on replaced.
  auto withValue = [&](std::size_t at, std::string_view key, std::string_view value) {
    std::string changed = text;
    std::size_t begin = changed.find("\"" + std::string(key) + "\":", at) + key.size() + 3;
    std::size_t end = changed.find_first_of(",}", begin);
    changed.replace(begin, end - begin, value);
    return changed;
  };
  std::vector<std::string> cases;
  for (std::string_view number :
       {"0", "-0", "-0.0", "0.0", "1e2", "1E+2", "7e+08", "0.1", "-2.5e-3", "123456789.123456789",
        "600499260.5714285", "1880885312.3019998", "9007199254740993", "1e22", "1e23", "1e-22",
        "1e-23", "5e-324", "2.2250738585072014e-308", "1.7976931348623157e308", "1e308", "1e400",
        "2e-400", "0e999", "00", "01", "1.", ".5", "-", "+1", "1e", "1e+", "1ee2",
        "12345678901234567890123", "1.0000000000000000000000001", "1e00000002", "true", "\"7\""}) {
    cases.push_back(withValue(entry, "modified", number));
    cases.push_back(withValue(entry, "seconds", number));
  }
  for (std::string_view integer :
       {"0", "-0", "7", "7.0", "7.5", "1e2", "-9223372036854775808", "9223372036854775807",
        "9223372036854775808", "-9223372036854775809", "00", "-", "1e400", "null"}) {
    cases.push_back(withValue(entry, "files", integer));
  }
  for (std::string_view inode : {"18446744073709551615", "18446744073709551616", "-1", "0", "1.0"}) {
    cases.push_back(withValue(signed_, "inode", inode));
  }
  const std::pair<std::string_view, std::string_view> members[] = {
      {R"("name":"Épisode 4.mkv")", R"("name":"Épi\"so\\de\/ 4\u00e9\ud83d\ude00.mkv")"},  // escapes
      {R"("name":"Épisode 4.mkv")", R"("name":"\ud83d")"},                          // a lone surrogate
      {R"("name":"Épisode 4.mkv")", R"("name":"a","name":"b")"},                    // a key twice
      {R"("name":"Épisode 4.mkv")", R"("name" : "spaced")"},                        // white space
      {R"("name":"Épisode 4.mkv")", R"("name":"x","extra":[1,{"a":null}])"},        // an unknown key
      {R"("name":"Épisode 4.mkv")", R"("name":null)"},                              // a name that is no string
      {R"("name":"Épisode 4.mkv")", "\"name\":\"\xE2\x82\""},                       // broken UTF-8
      {R"("name":"Épisode 4.mkv")", "\"name\":\"\x7F\""},                           // DEL, a valid character
      {R"("name":"Épisode 4.mkv",)", ""},                                           // a missing key
      {R"("kind":"video")", R"("kind":"folder")"},
      {R"("kind":"video")", R"("kind":"Video")"},
      {R"("kind":"video")", R"("durationSignature":null,"kind":"video")"},           // another order
      {R"("kind":"video")", R"("durationSignature":{"inode":1},"kind":"video")"},    // a short signature
      {R"("skipped":0})", R"("skipped":0,"skipped":3})"},
      {R"("skipped":0})", R"(})"},
      {R"(,"stats":{)", R"(,"stats":{},"stats":{)"},
      {R"(":{"path":")", R"(":{"path":"other/)"},                                   // a key other than its path
  };
  for (const auto& [old, replacement] : members) cases.push_back(replaced(entry, old, replacement));
  const std::pair<std::string_view, std::string_view> lists[] = {
      {R"("Папка 3":[)", R"("Папка 3":[],"Папка 3":[)"},
      {R"("Папка 3":[)", R"("Папка 3":["ghost",)"},
      {R"("Папка 3":[)", R"("Папка 3":[1,)"},
      {R"("Папка 3":[)", R"("Папка 3":[ )"},
      {R"("Папка 3":[)", R"("Папка 3":["a\"b",)"},
      {R"("Папка 3":[)", R"("Папка 3":[,)"},
      {R"("Папка 3":[)", R"("Папка 3":{)"},
  };
  for (const auto& [old, replacement] : lists) cases.push_back(replaced(children, old, replacement));

  for (const auto& changed : cases) {
    auto whole = outcomeOf(changed);
    auto parsed = slicedOutcomeOf(changed, 200, false);
    auto plain = slicedOutcomeOf(changed, 200);
    ASSERT_EQ(plain.index(), parsed.index()) << changed;
    ASSERT_EQ(plain.index(), whole.index()) << changed;
    if (auto* error = std::get_if<std::string>(&plain)) {
      EXPECT_EQ(*error, std::get<std::string>(parsed)) << changed;
      EXPECT_EQ(*error, std::get<std::string>(whole)) << changed;
    } else {
      EXPECT_EQ(std::get<Snapshot>(plain), std::get<Snapshot>(parsed)) << changed;
      EXPECT_EQ(std::get<Snapshot>(plain).toJson(), std::get<Snapshot>(parsed).toJson()) << changed;
      EXPECT_EQ(std::get<Snapshot>(plain).toJson(), std::get<Snapshot>(whole).toJson()) << changed;
    }
  }
}

// Arrays and objects nested past the limit of every JSON reader are refused however the text is
// read: whole, in slices, with the plain reader or the parser, and where the slices give up and
// the whole text is read again. The nesting sits where only an unknown key can hold it.
TEST_F(SnapshotJsonSlices, NestingPastTheLimitIsRefusedOnEveryRoad) {
  std::string text = plainTree().toJson();
  std::size_t entry = text.find(R"("name":"Épisode 4.mkv")");
  std::size_t entries = text.find(R"("entries":{)");
  ASSERT_NE(entry, std::string::npos);
  ASSERT_NE(entries, std::string::npos);
  auto deep = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  struct Case {
    std::string text;
    bool accepted;
  };
  std::vector<Case> cases;
  for (std::size_t extra : {std::size_t{0}, std::size_t{1}, std::size_t{70'000}}) {
    bool accepted = extra == 0;
    // The top-level object is one level, an entry three (entries, its key's object).
    std::string atTop = text;
    atTop.insert(1, R"("extra":)" + deep(json::maxDepth - 1 + extra) + ",");
    cases.push_back({atTop, accepted});
    std::string inEntry = text;
    inEntry.insert(entry, R"("extra":)" + deep(json::maxDepth - 3 + extra) + ",");
    cases.push_back({inEntry, accepted});
    // A large object of its own, which the slices read whole.
    std::string beside = text;
    beside.insert(entries, R"("extra":{"a":)" + deep(json::maxDepth - 2 + extra) + "},");
    cases.push_back({beside, accepted});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 100));
    auto whole = outcomeOf(c.text);
    ASSERT_EQ(std::holds_alternative<Snapshot>(whole), c.accepted);
    for (bool plainForm : {true, false}) {
      auto sliced = slicedOutcomeOf(c.text, 200, plainForm);
      ASSERT_EQ(sliced.index(), whole.index());
      if (c.accepted) {
        EXPECT_EQ(std::get<Snapshot>(sliced), plainTree());
      } else {
        EXPECT_EQ(std::get<std::string>(sliced), std::get<std::string>(whole));
      }
    }
    // A text that goes on after the snapshot is read again whole: still the same outcome.
    std::string damaged = c.text + "x";
    auto slicedDamaged = slicedOutcomeOf(damaged, 200);
    ASSERT_TRUE(std::holds_alternative<std::string>(slicedDamaged));
    EXPECT_EQ(std::get<std::string>(slicedDamaged), std::get<std::string>(outcomeOf(damaged)));
  }
}

/// A text the decoder may use up; what it hands back is overwritten at once, so that a read of
/// it would show.
class PoisonedText final : public snapshot_json::ConsumableText {
 public:
  explicit PoisonedText(std::string text) : original_(std::move(text)) {
    remake();
    remade_ = 0;
  }
  char* data() const override { return const_cast<char*>(text_.data()); }
  std::size_t size() const override { return original_.size(); }
  void consumed(std::size_t bytes) override {
    ASSERT_LE(bytes, original_.size());
    std::fill(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(bytes), '{');
    consumed_ = std::max(consumed_, bytes);
  }
  void remake() override {
    text_ = original_;
    text_.reserve(original_.size() + simdjson::SIMDJSON_PADDING);
    ++remade_;
  }
  std::size_t consumedBytes() const { return consumed_; }
  int remade() const { return remade_; }

 private:
  std::string original_;
  std::string text_;
  std::size_t consumed_ = 0;
  int remade_ = 0;
};

TEST_F(SnapshotJsonSlices, AUsedUpTextIsNeverReadAgain) {
  for (const Snapshot& tree : {plainTree(), trickyTree()}) {
    std::string text = tree.toJson();
    for (std::size_t sliceBytes : {64, 300}) {
      PoisonedText consumable(text);
      EXPECT_EQ(snapshot_json::decodeConsumable(consumable, slicedBy(sliceBytes)), tree) << sliceBytes;
      EXPECT_FALSE(lastDecodingStats().readWholeAgain);
      EXPECT_GT(consumable.consumedBytes(), text.size() / 2);
      EXPECT_EQ(consumable.remade(), 0);
    }
  }
  // A text that only the whole reading can judge is made again for it, after slices were used
  // up, and fails as the whole text fails.
  std::string text = plainTree().toJson();
  std::size_t lastList = text.rfind(R"("],")");
  ASSERT_NE(lastList, std::string::npos);
  for (std::string bad : {text + "x", text.substr(0, lastList) + R"("],,")" + text.substr(lastList + 4)}) {
    auto whole = outcomeOf(bad);
    ASSERT_TRUE(std::holds_alternative<std::string>(whole));
    PoisonedText consumable(bad);
    try {
      snapshot_json::decodeConsumable(consumable, slicedBy(64));
      ADD_FAILURE() << bad;
    } catch (const json::DecodingError& error) {
      EXPECT_EQ(error.what(), std::get<std::string>(whole));
    }
    EXPECT_EQ(consumable.remade(), 1);
  }
}

// A text still arriving is scanned for its slices as it comes (the rest of the decoding waits
// for all of it; slicedOutcomeOf compares that reading with the others everywhere above). Here
// the making itself goes wrong: its failure is the outcome whatever arrived before, and a text
// made again another way is read afresh, whatever the scan of the arrived bytes found.
TEST_F(SnapshotJsonSlices, ATextThatArrivesIsReadAsTheTextItEndsAs) {
  const std::string text = trickyTree().toJson();
  std::string deep = "{\"extra\":" + std::string(json::maxDepth + 5, '[');
  deep += std::string(json::maxDepth + 5, ']') + "," + text.substr(1);
  const std::string failed = "not made: the making failed";
  auto inPieces = [](std::size_t piece) {
    ArrivingText::Making making;
    making.piece = piece;
    return making;
  };
  auto failingAfter = [](std::size_t bytes) {
    ArrivingText::Making making;
    making.failAfter = bytes;
    return making;
  };
  auto arrivingFirst = [](std::string arriving) {
    ArrivingText::Making making;
    making.arriving = std::move(arriving);
    return making;
  };
  struct Case {
    const char* what;
    std::string text;
    ArrivingText::Making making;
    std::optional<std::string> error;  ///< none: the tree
  };
  const Case cases[] = {
      {"arriving in pieces of 7 bytes", text, inPieces(7), std::nullopt},
      {"arriving whole at once", text, inPieces(text.size()), std::nullopt},
      {"failing early", text, failingAfter(100), failed},
      {"failing in the last block", text, failingAfter(text.size() - 3), failed},
      {"failing after nesting too deep", deep, failingAfter(json::maxDepth + 200), failed},
      {"failing after a bracket too many", "{}}" + text, failingAfter(500), failed},
      {"made again after arriving damaged", text, arrivingFirst("{}}" + text), std::nullopt},
      {"made again after arriving too deep", text, arrivingFirst(deep), std::nullopt},
      {"made again after arriving cut short", text, arrivingFirst(text.substr(0, 700)), std::nullopt},
      {"made again, too deep, after arriving valid", deep, arrivingFirst(text),
       std::get<std::string>(outcomeOf(deep))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t sliceBytes : {64, 300}) {
      auto outcome = arrivingOutcomeOf(c.text, slicedBy(sliceBytes), c.making);
      if (c.error) {
        ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
        EXPECT_EQ(std::get<std::string>(outcome), *c.error);
      } else {
        ASSERT_TRUE(std::holds_alternative<Snapshot>(outcome)) << std::get<std::string>(outcome);
        EXPECT_EQ(std::get<Snapshot>(outcome), trickyTree());
        EXPECT_FALSE(lastDecodingStats().readWholeAgain);
        EXPECT_GT(lastDecodingStats().slices, 2u);
      }
    }
  }
}

/// A disk of `folders` folders of films and series, `files` files each, shaped as a scan makes
/// it: big enough for hundreds of slices of 4 KB.
Snapshot mediaDisk(int folders, int files) {
  Snapshot snapshot(Date{720000000.5}, entryAt("", "Медиа", EntryKind::folder, 0));
  std::vector<std::string> top;
  for (int folder = 0; folder < folders; ++folder) {
    std::string folderPath = "Сериалы/Сезон " + std::to_string(folder);
    if (folder == 0) {
      snapshot.setEntry(entryAt("Сериалы", "Сериалы", EntryKind::folder, 1));
      top.push_back("Сериалы");
    }
    snapshot.setEntry(
        entryAt(folderPath, "Сезон " + std::to_string(folder), EntryKind::folder, folder));
    std::vector<std::string> children;
    for (int file = 0; file < files; ++file) {
      std::string name = "Épisode " + std::to_string(file) + " (1080p).mkv";
      Entry entry = entryAt(folderPath + "/" + name, name, EntryKind::video, folder * files + file);
      if (file % 4 == 0)
        entry.durationSignature = FileSignature{static_cast<std::uint64_t>(file), file, 1, 2, 3, 4};
      snapshot.setEntry(entry);
      children.push_back(entry.path);
    }
    snapshot.setChildren(folderPath, children);
  }
  std::vector<std::string> seasons;
  for (int folder = 0; folder < folders; ++folder)
    seasons.push_back("Сериалы/Сезон " + std::to_string(folder));
  snapshot.setChildren("Сериалы", seasons);
  snapshot.setChildren("", top);
  return snapshot;
}

/// Slices of 4 KB read on `threads` threads, in place, in the plain form unless told otherwise.
snapshot_json::Options onThreads(unsigned threads, bool plainForm = true) {
  snapshot_json::Options options = slicedBy(4096, false, plainForm);
  options.threads = threads;
  return options;
}

TEST_F(SnapshotJsonSlices, SeveralThreadsReadAsOneThreadReads) {
  const Snapshot disk = mediaDisk(70, 60);
  const std::string text = disk.toJson();
  std::size_t entriesAt = text.find(R"("entries":)");
  std::size_t childrenAt = text.find(R"(,"children":)");
  ASSERT_LT(entriesAt, childrenAt);
  const std::string lateEntry = "Сериалы/Сезон 57/Épisode 3 (1080p).mkv";
  const std::string earlyEntry = "Сериалы/Сезон 2/Épisode 3 (1080p).mkv";
  std::size_t late = text.find("\"" + lateEntry + "\":{");
  std::size_t lateList = text.find(R"("Сериалы/Сезон 58":[)", childrenAt);
  ASSERT_LT(late, childrenAt);
  ASSERT_NE(lateList, std::string::npos);
  auto replaced = [&](std::size_t at, std::string_view old, std::string_view replacement) {
    return replacedAfter(text, at, old, replacement);
  };
  std::string earlyMember = text.substr(text.find("\"" + earlyEntry + "\":{"));
  earlyMember = earlyMember.substr(0, earlyMember.find("}},") + 2);

  struct Case {
    const char* what;
    std::string text;
    /// Whether the threads keep their reading, or only one thread gives the answer.
    bool keptInParallel;
  };
  const Case cases[] = {
      {"the writer's text", text, true},
      {"a late entry of an unknown kind", replaced(late, R"("kind":"video")", R"("kind":"Video")"),
       false},
      {"a late entry with a field of the wrong type",
       replaced(late, R"("files":1)", R"("files":"1")"), false},
      {"cut short", text.substr(0, childrenAt + 200), false},
      {"cut inside an entry", text.substr(0, late + 40), false},
      {"the path of an early entry again in a late slice",
       replaced(late, "\"" + lateEntry + "\":{", earlyMember + ",\"" + lateEntry + "\":{"), false},
      {"a late key that is not its entry's path",
       replaced(late, "\"path\":\"Сериалы/Сезон 57/", "\"path\":\"Сериалы/Сезон 56/"), false},
      {"a child listed under two folders",
       replaced(lateList, R"("Сериалы/Сезон 58":[)",
                "\"Сериалы/Сезон 58\":[\"" + lateEntry + "\","),
       true},
      {"a child listed twice",
       replaced(lateList, R"("Сериалы/Сезон 58":[)",
                "\"Сериалы/Сезон 58\":[\"Сериалы/Сезон 58/Épisode 0 (1080p).mkv\","),
       true},
      {"a listed child without an entry",
       replaced(lateList, R"("Сериалы/Сезон 58":[)",
                R"("Сериалы/Сезон 58":["Сериалы/Сезон 58/ghost",)"),
       true},
      {"an escaped folder name",
       replaced(lateList, R"("Сериалы/Сезон 58":[)", R"("Сериалы/Сезон 58":[)"), true},
      {"a member in a form the parser reads",
       replaced(late, R"("kind":"video")", R"("kind" : "video")"), true},
      {"the children before the entries",
       text.substr(0, entriesAt) + text.substr(childrenAt + 1, text.rfind('}') - childrenAt - 1) +
           "," + text.substr(entriesAt, childrenAt - entriesAt) + "}",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto oneThread = outcomeOf(c.text, onThreads(1));
    snapshot_json::SliceStats oneThreadStats = lastDecodingStats();
    EXPECT_FALSE(oneThreadStats.inParallel);
    for (unsigned threads : {4u}) {
      for (bool plainForm : {true, false}) {
        auto outcome = outcomeOf(c.text, onThreads(threads, plainForm));
        ASSERT_EQ(outcome.index(), oneThread.index()) << threads;
        if (auto* error = std::get_if<std::string>(&outcome)) {
          EXPECT_EQ(*error, std::get<std::string>(oneThread)) << threads;
        } else {
          EXPECT_EQ(std::get<Snapshot>(outcome), std::get<Snapshot>(oneThread)) << threads;
          EXPECT_EQ(lastDecodingStats().inParallel, c.keptInParallel) << threads;
          EXPECT_EQ(lastDecodingStats().slices, oneThreadStats.slices) << threads;
          if (plainForm) {
            EXPECT_EQ(lastDecodingStats().plainSlices, oneThreadStats.plainSlices) << threads;
          }
        }
      }
    }
    if (auto* error = std::get_if<std::string>(&oneThread)) {
      EXPECT_EQ(*error, std::get<std::string>(outcomeOf(c.text))) << "read whole";
    }
  }
  EXPECT_EQ(std::get<Snapshot>(outcomeOf(text, onThreads(4))), disk);

  // A text used up as it is read, on several threads: what is handed back is never read again,
  // and a text only one thread can read is made again for it once.
  for (const Case* c : {&cases[0], &cases[5]}) {
    SCOPED_TRACE(c->what);
    PoisonedText consumable(c->text);
    Snapshot read = snapshot_json::decodeConsumable(consumable, onThreads(4));
    EXPECT_EQ(read, std::get<Snapshot>(outcomeOf(c->text, onThreads(1))));
    EXPECT_GT(consumable.consumedBytes(), c->text.size() / 2);
    EXPECT_EQ(consumable.remade(), c->keptInParallel ? 0 : 1);
  }
}

}  // namespace
}  // namespace brisek
