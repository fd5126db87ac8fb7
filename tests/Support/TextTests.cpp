#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <unicode/normalizer2.h>

#include "BrisekCore/Support/Text.h"

namespace brisek::text {
namespace {

const std::string cafeComposed = "Caf\xC3\xA9";   // é as U+00E9
const std::string cafeDecomposed = "Cafe\xCC\x81";  // e + U+0301

TEST(Text, CanonicalEquivalence) {
  EXPECT_TRUE(canonicallyEqual(cafeComposed, cafeDecomposed));
  EXPECT_EQ(canonicalHash(cafeComposed), canonicalHash(cafeDecomposed));
  EXPECT_EQ(nfc(cafeDecomposed), cafeComposed);
  EXPECT_EQ(nfd(cafeComposed), cafeDecomposed);
  EXPECT_FALSE(canonicallyEqual("Cafe", cafeComposed));
  EXPECT_FALSE(canonicallyEqual("cafe", "Cafe"));  // letter case counts
  EXPECT_EQ(comparePlain(cafeComposed, cafeDecomposed), 0);
  EXPECT_LT(comparePlain("B", "a"), 0);   // code points, no folding
  EXPECT_LT(comparePlain("ab", "abc"), 0);
  EXPECT_LT(comparePlain("z", "\xC3\xA0"), 0);  // 'z' < U+00E0
}

TEST(Text, ComposedCheckAgreesWithIcuForEveryTwoByteCodePoint) {
  // The check takes names of Latin, Greek and Cyrillic letters without asking ICU; every code
  // point of two UTF-8 bytes, alone, after a letter and before a combining mark, must get ICU's
  // own answer.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  ASSERT_TRUE(U_SUCCESS(status));
  auto icuSays = [&](const std::string& text) {
    UErrorCode check = U_ZERO_ERROR;
    bool normal = normalizer->isNormalizedUTF8(icu::StringPiece(text), check);
    return U_SUCCESS(check) && normal;
  };
  for (char32_t c = 0x80; c < 0x800; ++c) {
    std::string one{static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    for (const std::string& text : {one, "e" + one, "/" + one + "/x", one + "\xCC\x81", one + one}) {
      ASSERT_EQ(isNfc(text), icuSays(text)) << "U+" << std::hex << static_cast<unsigned>(c);
    }
  }
  // Names as disks hold them, and bytes that are no UTF-8 (left to ICU).
  for (const std::string& text :
       {std::string("Фильмы/Ёлка 3/Café.mkv"), "Фильмы/Ёлка 3/" + cafeDecomposed, std::string("\xC0\xAF"),
        std::string("\xD0"), std::string("\xE4\xB8\xAD\xE6\x96\x87"), std::string("\xCC\x81x")}) {
    EXPECT_EQ(isNfc(text), icuSays(text)) << text;
  }
}

TEST(Text, ComposingInOnePassGivesTheCheckedForm) {
  // Plain, composed, decomposed, reordered marks, Hangul made of jamo, other scripts, and bytes
  // that are no UTF-8, which must come back as they are.
  for (const std::string& text :
       {std::string(), std::string("plain.txt"), cafeComposed, cafeDecomposed,
        std::string("\u0415\u0308\u043B\u043A\u0430"), std::string("a\u0323\u0307 a\u0307\u0323"),
        std::string("\u1100\u1161\u11A8"), std::string("\u65E5\u672C/\u03B1\u0301"),
        std::string("\xC0\xAF"), std::string("Cafe\xCC"), std::string("\xCC\x81x"),
        std::string("e\xCC\x81\xFF")}) {
    EXPECT_EQ(nfcInOnePass(text), nfc(text)) << text;
  }
}

TEST(Text, TrimmingSet) {
  EXPECT_EQ(trimmed("\xC2\x85 \t\r\n title \xE3\x80\x80"), "title");  // U+0085 ... U+3000
  EXPECT_EQ(trimmed("\xE2\x80\xA8x y\xE2\x80\xA9"), "x y");           // U+2028, U+2029
  EXPECT_EQ(trimmed("\xC2\xA0no-break\xC2\xA0"), "no-break");         // U+00A0 is Zs
  EXPECT_EQ(trimmed("\xE2\x80\x8Bzero-width"), "\xE2\x80\x8Bzero-width");  // U+200B is Cf
  EXPECT_EQ(trimmed(" \x0B\x0C "), "");
  EXPECT_EQ(trimmed(""), "");
  EXPECT_EQ(trimmed("\xD0\xB9"), "\xD0\xB9");  // a lone non-space letter stays
}

TEST(Text, FoldingIgnoresCaseAndDiacritics) {
  struct Case {
    std::string a, b;
  };
  const Case equal[] = {
      {"Ёжик", "ежик"},
      {"ЁЖИК", "ежик"},
      {cafeComposed, "cafe"},
      {cafeDecomposed, "CAFE"},
      {"CAF\xC3\x89", "cafe"},
      {"КОНЦЕРТ", "концерт"},
      {"Йогурт", "иогурт"},
      {"Straße", "strasse"},
      {"file-Ø.TXT", "file-ø.txt"},
  };
  for (const auto& c : equal) EXPECT_EQ(fold(c.a), fold(c.b)) << c.a << " / " << c.b;
  EXPECT_EQ(fold("Hello World"), "hello world");
  EXPECT_NE(fold("ежик"), fold("ешик"));
  // Supplementary-plane characters pass through the same rule.
  EXPECT_EQ(fold("\xF0\x90\x90\x80"), "\xF0\x90\x90\xA8");  // DESERET CAPITAL LONG I -> small
  // Malformed bytes become U+FFFD instead of breaking the text.
  EXPECT_EQ(fold("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(Text, LocalizedOrderComparesNumbersAndIgnoresCaseFirst) {
  setCollationLocale("ru_RU");
  std::vector<std::string> names = {"file10", "File2", "file1", "Яблоко", "арбуз", "Banana",
                                    "apple", "file2"};
  std::stable_sort(names.begin(), names.end(),
                   [](const auto& a, const auto& b) { return compareLocalized(a, b) < 0; });
  // A Russian locale puts Cyrillic names before Latin ones.
  EXPECT_EQ(names, (std::vector<std::string>{"арбуз", "Яблоко", "apple", "Banana", "file1",
                                             "file2", "File2", "file10"}));
  EXPECT_EQ(compareLocalized(cafeComposed, cafeDecomposed), 0);
  EXPECT_NE(compareLocalized("a", "A"), 0);
  // Digit runs by value, leading zeros ignored: these names are the same to the order, and the
  // callers' own tie rules place them.
  EXPECT_EQ(compareLocalized("file01", "file1"), 0);
  EXPECT_EQ(localizedSortKey("file01"), localizedSortKey("file1"));
  EXPECT_LT(localizedSortKey("file2"), localizedSortKey("file10"));
  EXPECT_LT(localizedSortKey("арбуз"), localizedSortKey("Яблоко"));
  setCollationLocale("en_US");
  EXPECT_LT(compareLocalized("x9", "x10"), 0);
  EXPECT_LT(compareLocalized("Banana", "арбуз"), 0);
}

TEST(Text, RootCollationOrdersNamesAsEveryLocaleDoes) {
  // The root collation, which the C and POSIX locales get, is an order of names like any
  // locale's: case counts only between otherwise equal names, digits by value.
  for (const char* locale : {"", "en_US"}) {
    SCOPED_TRACE(locale);
    setCollationLocale(locale);
    std::vector<std::string> names = {"Song.FLAC", "disk 10", ".Trashes", "Café.txt", "fifo",
                                      "Disk 9",    ".cache",  "a.mkv",    "Disk 11"};
    std::sort(names.begin(), names.end(),
              [](const auto& a, const auto& b) { return compareLocalized(a, b) < 0; });
    EXPECT_EQ(names, (std::vector<std::string>{".cache", ".Trashes", "a.mkv", "Café.txt", "Disk 9",
                                               "disk 10", "Disk 11", "fifo", "Song.FLAC"}));
  }
}

TEST(Text, AppendedSortKeyIsTheSortKey) {
  setCollationLocale("en_US");
  std::string out = "kept";
  for (std::string text : {std::string(), std::string("file10"), std::string("Концерт Ёлка"),
                           std::string(cafeDecomposed), std::string("bad \xFF\xC3 utf"),
                           std::string(300, 'z') + "\xE2\x82\xAC", std::string(200, 'x') + "ж"}) {
    SCOPED_TRACE(text.substr(0, 20));
    std::string key = localizedSortKey(text);
    out.resize(4);
    appendLocalizedSortKey(out, text);
    EXPECT_EQ(out, "kept" + key);
  }
}

TEST(Text, LowerCasingIsLocaleIndependent) {
  EXPECT_EQ(lowercased("ABC Ёж İ"), "abc ёж i\xCC\x87");
  EXPECT_EQ(lowercased("TITLE"), "title");
}

TEST(Text, GraphemeClusters) {
  EXPECT_EQ(graphemeCount(""), 0u);
  EXPECT_EQ(graphemeCount("abc"), 3u);
  EXPECT_EQ(graphemeCount("a\r\nb"), 3u);
  EXPECT_EQ(graphemeCount(cafeDecomposed), 4u);
  EXPECT_EQ(graphemeCount("👍🏽!"), 2u);
  EXPECT_EQ(graphemePrefix("Ёжик в тумане", 4), "Ёжик");
  EXPECT_EQ(graphemePrefix(cafeDecomposed + "!", 4), cafeDecomposed);
  EXPECT_EQ(graphemePrefix("ab", 5), "ab");
  EXPECT_EQ(graphemePrefix("ab", 0), "");
}

TEST(Text, LatinTransliterationAndDiacritics) {
  EXPECT_EQ(removingDiacritics(toLatin("Щука")), "Suka");
  EXPECT_EQ(toLatin("Tolkien"), "Tolkien");
  EXPECT_EQ(removingDiacritics("Crème Brûlée"), "Creme Brulee");
}

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(isValidUtf8("plain \xD0\x81 \xEF\xBF\xBD"));
  EXPECT_FALSE(isValidUtf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(isValidUtf8("name\xFF"));
  EXPECT_FALSE(isValidUtf8("\xE2\x82"));          // truncated
}

}  // namespace
}  // namespace brisek::text
