/*
 * Checks the text rules that turn raw book fields into a record: which file names count as books,
 * how an ISBN and a year are found in free text, how markup becomes plain text, and how fields are
 * trimmed and cut. Most tests walk a table of inputs and print the failing one. Two more feed very
 * long text under a time limit, which a scan of quadratic cost would overrun.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "BrisekCore/Metadata/BookFileMetadata.h"
#include "BrisekCore/Metadata/BookText.h"
#include "BrisekCore/Metadata/MetadataQuery.h"

namespace brisek {
namespace {

// The ending is compared without regard to case and only at the end of the last path component, so
// a directory called dir.epub does not help.
TEST(BookFileMetadata, SupportsBookExtensionsOnly) {
  struct Case {
    const char* path;
    bool supported;
  };
  for (const Case& c : {Case{"Book.FB2.ZIP", true}, Case{"dir/book.zip", false},
                        Case{"a.epub", true}, Case{"A.PDF", true}, Case{"x.fb2", true},
                        Case{"x.Mobi", true}, Case{"x.azw3", true}, Case{"x.azw", false},
                        Case{"epub", false}, Case{"dir.epub/book", false}, Case{"", false},
                        Case{"book.fb2.zip.txt", false}}) {
    EXPECT_EQ(BookFileMetadata::supports(c.path), c.supported) << c.path;
  }
}

TEST(MetadataQuery, FindsTheFirstValidIsbn) {
  struct Case {
    const char* text;
    std::optional<std::string> isbn;
  };
  // An ISBN-10 is valid when its digits, weighted 10 down to 1, add up to a multiple of 11, with X
  // as 10. 080442957X gives 209 = 19 * 11, but 080442958X gives 211. A number inside a longer run
  // of digits is not picked out: 03064061520 starts with a valid ISBN and still yields nothing.
  // Digits of other scripts do not count.
  const Case cases[] = {
      {"ISBN 978-5-389-07435-4", "9785389074354"},
      {"isbn 0-306-40615-2", "0306406152"},
      {"ISBN 0-8044-2957-x, paperback", "080442957X"},
      {"0-8044-2957-X", "080442957X"},
      {"080442958X", std::nullopt},  // wrong check value
      {"1234567890123456", std::nullopt},
      {"978 0 306 40615 7", "9780306406157"},
      {"9780306406158 then 0306406152", "0306406152"},  // first fails its check
      {"X0306406152", "0306406152"},
      {"03064061520", std::nullopt},
      {"0306406152-", "0306406152"},
      {"03X6406152", std::nullopt},
      {"9790306406152", std::nullopt},
      {"", std::nullopt},
      {"ISBN: ٠٣٠٦٤٠٦١٥٢", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MetadataQuery::findISBN(c.text), c.isbn) << c.text;
  }
}

TEST(MetadataQuery, FindIsbnIsLinearOnHostileText) {
  // A million digits joined by hyphens form one run that never ends in an ISBN. Starting again
  // from each digit and reading to the end would take about 10^12 steps.
  std::string text;
  for (int i = 0; i < 200'000; ++i) text += "1-2-3-4-5-";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(MetadataQuery::findISBN(text).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(BookText, PlainDescription) {
  struct Case {
    const char* markup;
    const char* plain;
  };
  // Paragraph and br tags turn into line breaks and other tags vanish, so pre must not be mistaken
  // for p. A \"<\" without a closing \">\" and an empty pair stay as text. Blank lines shrink to
  // one, but spaces after the last line break are kept.
  const Case cases[] = {
      {"<p>One</p><p>Two</p>", "\nOne\n\nTwo\n"},
      {"<P class=\"x\">One<BR/>Two", "\nOne\nTwo"},
      {"<pre>code</pre>", "code"},
      {"a<b>b</b> <em>c", "ab c"},
      {"a <> b", "a <> b"},
      {"a\n \t\n\n b", "a\n\n b"},
      {"a\n b", "a\n b"},
      {"x < y and <p", "x < y and <p"},
  };
  for (const Case& c : cases) EXPECT_EQ(booktext::plainDescription(c.markup), c.plain) << c.markup;
  EXPECT_EQ(booktext::replaceTags("<p>One</p><p>Two</p>", " "), " One  Two ");
}

TEST(BookText, RewritesAreLinearOnHostileText) {
  std::string text;
  // No tag here is ever closed, so looking for the \">\" afresh at each \"<\" would read the rest
  // of the text 300,000 times.
  for (int i = 0; i < 300'000; ++i) text += "<p";
  text += std::string(300'000, '\n') + " ";
  auto start = std::chrono::steady_clock::now();
  std::string plain = booktext::plainDescription(text);
  std::string replaced = booktext::replaceTags(text, " ");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(plain.starts_with("<p<p"));
  EXPECT_TRUE(plain.ends_with("<p\n\n "));
}

TEST(BookFileMetadata, NormalisesReaderRecords) {
  BookFileMetadata raw;
  raw.title = "  \n" + std::string(250, 'a') + " ";
  raw.author = " Лев Толстой\n";
  raw.description = "\n\n  One\n\nTwo  ";
  raw.reference.isbn = "ISBN 0-306-40615-2 (hardcover)";
  raw.reference.year = "2004-05-01T12:00:00Z";
  auto record = BookFileMetadata::normalized(raw);
  ASSERT_TRUE(record.has_value());
  // White space goes before the cut; otherwise the three leading characters would use up places
  // and leave 177 letters.
  EXPECT_EQ(record->title, std::string(180, 'a'));
  EXPECT_EQ(record->author, "Лев Толстой");
  EXPECT_EQ(record->description, "One\n\nTwo");
  EXPECT_EQ(record->reference, (BookReference{"0306406152", "2004"}));

  // Combining sequences are cut between user-perceived characters.
  std::string combined;
  for (int i = 0; i < 200; ++i) combined += "e\xCC\x81";
  raw.title = combined;
  // Each character is an \"e\" and a combining accent, 3 bytes in all, so the limit of 180 keeps
  // 540 bytes.
  EXPECT_EQ(BookFileMetadata::normalized(raw)->title, combined.substr(0, 180 * 3));
  // A cut that ends just after white space inside the text leaves no white space at the end.
  raw.title = std::string(179, 'a') + " \n b";
  raw.author = std::string(178, 'b') + "\t c";
  raw.description = std::string(9'999, 'c') + " d";
  record = BookFileMetadata::normalized(raw);
  EXPECT_EQ(record->title, std::string(179, 'a'));
  EXPECT_EQ(record->author, std::string(178, 'b'));
  EXPECT_EQ(record->description, std::string(9'999, 'c'));

  struct YearCase {
    const char* raw;
    const char* year;
  };
  // 1400 is the earliest year taken and 2100 is already too late. Four digits inside a longer
  // number are no year, so 20100 does not give 2010.
  for (const YearCase& c : {YearCase{"year 1399", ""}, YearCase{"12345", ""},
                            YearCase{"2100", ""}, YearCase{"1400", "1400"},
                            YearCase{"c. 1999, 2005", "1999"}, YearCase{"20100", ""}}) {
    raw.reference.year = c.raw;
    EXPECT_EQ(BookFileMetadata::normalized(raw)->reference.year, c.year) << c.raw;
  }
  raw.reference.isbn = "ISBN 0-306-40615-3";
  EXPECT_EQ(BookFileMetadata::normalized(raw)->reference.isbn, "");
}

TEST(BookFileMetadata, AnEmptyRecordIsNothingUnlessItHasACover) {
  BookFileMetadata raw;
  raw.title = " \n\t";
  // U+2003 is an em space, so trimming has to know Unicode white space and not just ASCII.
  raw.author = "\u2003";
  raw.reference.isbn = "no isbn";
  raw.reference.year = "unknown";
  EXPECT_FALSE(BookFileMetadata::normalized(raw).has_value());
  raw.cover = std::string("jpeg");
  auto record = BookFileMetadata::normalized(raw);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->title, "");
  // The cover bytes are no real image and come back unchanged, so normalizing does not decode
  // them.
  EXPECT_EQ(record->cover, std::string("jpeg"));
}

}  // namespace
}  // namespace brisek
