/*
 * Pins the JSON form and construction rules of the small records a library is made of: disks,
 * media totals, topics and notes. Most tests build a value in memory, encode it or decode it from
 * text, and compare exact strings, so key order and omitted keys are part of the contract.
 * Rejected input has to surface as json::DecodingError, and a number JSON cannot hold as
 * json::EncodingError. A plain struct stands in for a mounted volume, so the tests need no real
 * disk and share no state.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "BrisekCore/Library/Disk.h"
#include "BrisekCore/Library/Note.h"
#include "BrisekCore/Library/Topic.h"
#include "BrisekCore/Volumes/MediaStats.h"

namespace brisek {
namespace {

// Disk is constructed directly from this local type, so these member names are the interface it
// reads. The braced initialisers below depend on the member order.
struct VolumeFacts {
  std::string identity;
  std::string name;
  bool internalDisk = false;
  std::optional<std::int64_t> capacity;
  std::string root = "/media/x";  // not kept by a disk
};

TEST(Disk, MadeFromAVolumeKeepsItsFactsWithAFreshId) {
  VolumeFacts volume{"0f8fad5b-d9cb-469f-a165-70867728950e", "Фильмы", true, 500'000'000'000};
  // Two disks made from one volume share volumeID but not id: the first names the volume, the
  // second the record.
  Disk a(volume), b(volume);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.volumeID, volume.identity);
  EXPECT_EQ(a.name, "Фильмы");
  EXPECT_TRUE(a.internalDisk);
  EXPECT_EQ(a.capacity, 500'000'000'000);

  // The generated id is replaced by a known one so that the whole encoded text can be compared
  // literally.
  a.id = *Uuid::parse("11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(json::encodeText(a),
            R"({"id":"11111111-2222-3333-4444-555555555555","volumeID":")" + volume.identity +
                R"(","name":"Фильмы","internalDisk":true,"capacity":500000000000})");
}

TEST(Disk, AbsentCapacityIsLeftOutAndNullReadsAsAbsent) {
  Disk disk(VolumeFacts{"id", "USB", false, std::nullopt});
  EXPECT_EQ(json::encodeText(disk).find("capacity"), std::string::npos);

  // A null capacity and an unknown key are both accepted. The id is given with a lower-case final
  // a and comes back as A, because text() prints upper-case hex.
  auto read = json::decodeText<Disk>(
      R"({"id":"11111111-2222-3333-4444-55555555555a","volumeID":"v","name":"n",)"
      R"("internalDisk":false,"capacity":null,"unknown":1})");
  EXPECT_FALSE(read.capacity);
  EXPECT_EQ(read.id.text(), "11111111-2222-3333-4444-55555555555A");
}

TEST(Disk, DecodingFailsOnBadValues) {
  // Each text breaks one rule: id absent, id unparsable, null for a required name, a number for a
  // boolean, then a capacity with a fraction and one of 1e30, far above the 64-bit maximum of
  // about 9.2e18.
  const char* bad[] = {
      R"({"volumeID":"v","name":"n","internalDisk":false})",                          // no id
      R"({"id":"not-a-uuid","volumeID":"v","name":"n","internalDisk":false})",          // bad id
      R"({"id":"11111111-2222-3333-4444-555555555555","volumeID":"v","name":null,"internalDisk":false})",
      R"({"id":"11111111-2222-3333-4444-555555555555","volumeID":"v","name":"n","internalDisk":1})",
      R"({"id":"11111111-2222-3333-4444-555555555555","volumeID":"v","name":"n","internalDisk":false,"capacity":1.5})",
      R"({"id":"11111111-2222-3333-4444-555555555555","volumeID":"v","name":"n","internalDisk":false,"capacity":1e30})",
  };
  for (const char* text : bad) {
    EXPECT_THROW(json::decodeText<Disk>(text), json::DecodingError) << text;
  }
}

TEST(MediaStats, ZeroStatsWriteAllSevenKeysAndSignedZerosAreEqual) {
  EXPECT_EQ(json::encodeText(MediaStats{}),
            R"({"bytes":0,"seconds":0,"files":0,"folders":0,"mediaFiles":0,)"
            R"("unknownDurations":0,"skipped":0})");
  MediaStats a, b;
  // -0.0 and 0.0 differ in their bits but compare equal as doubles, so equality has to go by value
  // and not by memory.
  b.seconds = -0.0;
  EXPECT_EQ(a, b);
  b.skipped = 1;
  EXPECT_NE(a, b);

  MediaStats broken;
  broken.seconds = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(json::encodeText(broken), json::EncodingError);
}

TEST(Topic, ConstructorTrimsAndDropsTheCategoryOfAnEmptyRubric) {
  struct Case {
    std::string rubric, category, wantRubric, wantCategory;
  };
  // Trimming covers Unicode white space such as U+3000 and U+0085, so the second rubric ends up
  // empty and takes its category x with it. Inner runs of spaces stay, and an empty category
  // leaves its rubric alone.
  const Case cases[] = {
      {"   ", "Комедия", "", ""},
      {"\u3000\u0085", "x", "", ""},
      {" Кино и сериалы\n", "\tДрама  комедия\t", "Кино и сериалы", "Драма  комедия"},
      {"Книги", "  ", "Книги", ""},
      {"ABC", "def", "ABC", "def"},
  };
  for (const Case& c : cases) {
    Topic topic(c.rubric, c.category);
    EXPECT_EQ(topic.rubric, c.wantRubric) << c.rubric;
    EXPECT_EQ(topic.category, c.wantCategory) << c.rubric;
  }
}

TEST(Topic, ReadingKeepsTheStoredTextsAndEqualityIsCanonical) {
  // Decoding bypasses the constructor's trimming, so reading a document and writing it back does
  // not alter stored texts.
  auto topic = json::decodeText<Topic>(R"({"rubric":"","category":" Драма "})");
  EXPECT_EQ(topic.rubric, "");
  EXPECT_EQ(topic.category, " Драма ");
  EXPECT_EQ(json::encodeText(topic), R"({"rubric":"","category":" Драма "})");

  Topic composed("Caf\u00e9", "x"), decomposed("Cafe\u0301", "x"), upper("CAF\u00c9", "x");
  EXPECT_EQ(composed, decomposed);
  // Equal topics must hash alike, or the set below would hold three entries: the precomposed and
  // the combining-accent spelling count as one, the upper-case spelling as another.
  EXPECT_EQ(std::hash<Topic>{}(composed), std::hash<Topic>{}(decomposed));
  EXPECT_NE(composed, upper);
  EXPECT_NE(Topic("a", "b"), Topic("a", "c"));
  std::unordered_set<Topic> set{composed, decomposed, upper};
  EXPECT_EQ(set.size(), 2u);

  EXPECT_THROW(json::decodeText<Topic>(R"({"rubric":"a"})"), json::DecodingError);
}

TEST(Note, KeepsItsTextAsPassedAndRoundTrips) {
  // The fraction .25 is exact in binary, so the date can be compared for equality after its trip
  // through text.
  Note note("  заметка \n", Date{700000000.25});
  EXPECT_EQ(note.text, "  заметка \n");
  EXPECT_NE(note.id, Note("x", Date{}).id);
  std::string text = json::encodeText(note);
  EXPECT_EQ(text, R"({"id":")" + note.id.text() + R"(","date":700000000.25,"text":"  заметка \n"})");
  auto back = json::decodeText<Note>(text);
  EXPECT_EQ(back.id, note.id);
  EXPECT_EQ(back.date, note.date);
  EXPECT_EQ(back.text, note.text);
  EXPECT_THROW(json::decodeText<Note>(R"({"id":")" + note.id.text() + R"(","text":"x"})"),
               json::DecodingError);
}

}  // namespace
}  // namespace brisek
