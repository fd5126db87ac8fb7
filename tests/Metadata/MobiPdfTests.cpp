/*
 * Checks the MOBI and PDF readers on files built byte by byte, so that each test can damage
 * exactly one field. For MOBI, recordZero lays out the header, the EXTH block and the name,
 * palmDatabase wraps the records, and the fixture writes the bytes to a temporary file and reads
 * them back. For PDF, pdf() writes a minimal document with a correct cross-reference table. The
 * readers give largely raw text, while BookFileMetadata::read on top of them normalises the ISBN
 * and the year and refuses a book that tells nothing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "BrisekCore/Metadata/BookFileMetadata.h"
#include "BrisekCore/Metadata/MobiReader.h"
#include "BrisekCore/Metadata/PdfReader.h"
#include "tests/Metadata/BookFixtures.h"
#include "tests/TempDir.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;

// Writes value in big-endian order by filling the field from its last byte backwards: 300 in two
// bytes becomes 01 2C. Bits beyond the width are dropped.
void put(std::string& out, std::size_t at, std::uint64_t value, int width) {
  // Growing the string with zeros lets callers start from an empty one. A field inside the string
  // is overwritten in place, which the forging tests rely on.
  if (out.size() < at + static_cast<std::size_t>(width)) out.resize(at + width, '\0');
  for (int i = width - 1; i >= 0; --i) {
    out[at + static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
}

struct Exth {
  Exth(std::uint32_t t, std::string v, std::optional<std::uint32_t> l = std::nullopt)
      : type(t), value(std::move(v)), length(l) {}
  std::uint32_t type;
  std::string value;
  std::optional<std::uint32_t> length;  // a forged record length
};

// Record 0 with a MOBI header of 232 bytes, an EXTH block and the full name after it.
std::string recordZero(const std::string& name, std::uint32_t encoding,
                       const std::vector<Exth>& exth, std::uint32_t firstImage = 1) {
  // The MOBI header starts at byte 16, after the Palm part, so EXTH begins at 16 + 232 = 248. The
  // offsets below count from the start of the record: header length at 20, encoding at 28, place
  // and length of the name at 84 and 88, first image at 108.
  const std::size_t h = 232;
  std::string record(16 + h, '\0');
  record.replace(16, 4, "MOBI");
  put(record, 20, h, 4);
  put(record, 28, encoding, 4);
  put(record, 108, firstImage, 4);
  std::string block = "EXTH";
  std::string body;
  for (const Exth& e : exth) {
    std::string one;
    put(one, 0, e.type, 4);
    // A record's length includes its own 8 bytes of type and length, so the value "A" gives 9. A
    // forged length replaces that number without changing the bytes that follow.
    put(one, 4, e.length.value_or(static_cast<std::uint32_t>(8 + e.value.size())), 4);
    body += one + e.value;
  }
  // The block length likewise counts its 12 leading bytes: the tag, the length and the record
  // count.
  put(block, 4, 12 + body.size(), 4);
  put(block, 8, exth.size(), 4);
  block += body;
  record += block;
  // Must come after the EXTH block is appended and before the name is, because the record's size
  // at this point is where the name starts.
  put(record, 84, record.size(), 4);
  put(record, 88, name.size(), 4);
  record += name;
  return record;
}

// A Palm database of the given records.
std::string palmDatabase(const std::vector<std::string>& records) {
  std::string out(78, '\0');
  out.replace(0, 4, "Book");
  out.replace(60, 8, "BOOKMOBI");
  put(out, 76, records.size(), 2);
  // Data starts after the 78-byte header, 8 bytes per record entry and a gap of two bytes: at 88
  // for one record, at 96 for two.
  std::size_t offset = 78 + 8 * records.size() + 2;
  for (std::size_t i = 0; i < records.size(); ++i) {
    put(out, 78 + 8 * i, offset, 4);
    put(out, 82 + 8 * i, 2 * i, 4);
    offset += records[i].size();
  }
  // The table written above ends at 78 + 8 per record, so this adds the two bytes of the gap
  // before the first record.
  out.resize(78 + 8 * records.size() + 2, '\0');
  for (const auto& record : records) out += record;
  return out;
}

class Mobi : public ::testing::Test {
 protected:
  // The reader takes a path, so the bytes go through a real file. Calls with the same name
  // overwrite it, and the last one stays in dir for further reads.
  std::optional<BookFileMetadata> read(const std::string& bytes, bool cover = true,
                                       const char* name = "book.mobi") {
    fs::path path = dir.path() / name;
    test::writeBytes(path, bytes);
    return MobiReader::read(path, cover);
  }
  test::TempDir dir;
};

TEST_F(Mobi, ReadsExthRecordsAndTheCover) {
  std::string jpeg = test::jpegImage(900, 300);
  // The cover is record 2: first image index 2 plus the offset 0 held in EXTH record 201. Byte E9
  // is é in code page 1252. The blank 503 does not displace the full name, the 100 records are
  // joined, and of the repeated ones the first 104 and the last 106 count.
  auto book = read(palmDatabase(
      {recordZero("Caf\xE9", 1252,
                  {{100, "A"}, {100, "B"}, {503, "  "}, {104, "ISBN 0-306-40615-2"},
                   {104, "9780306406157"}, {106, "2001"}, {106, "2004-05-06"},
                   {103, "<p>One</p><p>Two</p>"}, {201, std::string("\0\0\0\0", 4)},
                   {999, "ignored"}},
                  2),
       "text record", jpeg}));
  ASSERT_TRUE(book.has_value());
  EXPECT_EQ(book->title, "Café");
  EXPECT_EQ(book->author, "A, B");
  // Each tag turns into one space, which explains the double space between the paragraphs, and
  // nothing is trimmed at this level.
  EXPECT_EQ(book->description, " One  Two ");
  EXPECT_EQ(book->reference.isbn, "ISBN 0-306-40615-2");
  EXPECT_EQ(book->reference.year, "2004-05-06");
  ASSERT_TRUE(book->cover.has_value());
  // The stored image is 900 pixels wide, so the cover is scaled down while it is read.
  EXPECT_EQ(PosterImage::Source::fromBytes(*book->cover)->width(), 800);

  // The same file as AZW3 through the entry point, without the cover.
  auto normal = BookFileMetadata::read(dir.path() / "book.mobi", false);
  ASSERT_TRUE(normal.has_value());
  // The entry point reduces the raw texts to a bare ISBN and a four-digit year.
  EXPECT_EQ(normal->reference, (BookReference{"0306406152", "2004"}));
  EXPECT_FALSE(normal->cover.has_value());
}

TEST_F(Mobi, Utf8NamesUpdatedTitlesAndAuthorLimit) {
  std::vector<Exth> exth;
  for (int i = 1; i <= 13; ++i) exth.push_back({100, "Автор " + std::to_string(i)});
  exth.push_back({503, " New "});
  auto book = read(palmDatabase({recordZero("Old", 65001, exth)}), true, "b.azw3");
  ASSERT_TRUE(book.has_value());
  EXPECT_EQ(book->title, " New ");
  // Thirteen authors go in and twelve are kept, hence eleven commas.
  EXPECT_EQ(std::count(book->author.begin(), book->author.end(), ','), 11);
  EXPECT_TRUE(book->author.ends_with("Автор 12"));

  // A name that is not valid UTF-8 gives an empty title, but the author from the EXTH block
  // survives.
  book = read(palmDatabase({recordZero("\xFF\xFEnot utf8", 65001, {{100, "A"}})}));
  ASSERT_TRUE(book.has_value());
  EXPECT_EQ(book->title, "");
  EXPECT_EQ(book->author, "A");
}

TEST_F(Mobi, MalformedExthEndsTheWalkAndBadCoversAreNoCover) {
  std::string jpeg = test::jpegImage(40, 40);
  // The forged length 4 is smaller than the 8 bytes each record needs for its own header, so the
  // walk cannot go on. A and the cover read before it stay, and C after it is lost.
  auto book = read(palmDatabase(
      {recordZero("T", 1252, {{100, "A"}, {201, std::string("\0\0\0\0", 4)}, {100, "B", 4},
                              {100, "C"}}),
       jpeg}));
  ASSERT_TRUE(book.has_value());
  EXPECT_EQ(book->author, "A");
  EXPECT_TRUE(book->cover.has_value());

  struct Case {
    const char* name;
    std::vector<Exth> exth;
    std::string coverRecord;
  };
  // In the first case a later 201 of two bytes cancels the good one before it. In the second,
  // first image 1 plus 5 points to record 6 of a file with two records. The third pads a readable
  // image with zeros, so its size is the reason for the refusal.
  const Case cases[] = {
      {"short 201", {{201, std::string("\0\0\0\0", 4)}, {201, std::string("\0\0", 2)}}, jpeg},
      {"past the last record", {{201, std::string("\0\0\0\5", 4)}}, jpeg},
      {"8,000,001 bytes", {{201, std::string("\0\0\0\0", 4)}},
       jpeg + std::string(8'000'001 - jpeg.size(), '\0')},
      {"no image", {{201, std::string("\0\0\0\0", 4)}}, "plain text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto exth = c.exth;
    exth.push_back({100, "Author"});
    book = read(palmDatabase({recordZero("Title", 1252, exth), c.coverRecord}));
    ASSERT_TRUE(book.has_value());
    EXPECT_EQ(book->title, "Title");
    EXPECT_EQ(book->author, "Author");
    EXPECT_FALSE(book->cover.has_value());
  }
}

TEST_F(Mobi, UnreadableLayouts) {
  std::string good = palmDatabase({recordZero("T", 1252, {})});
  // Changes one field in a copy of a good file. Byte 76 holds the record count, byte 78 the offset
  // of record 0.
  auto forged = [&](std::size_t at, std::uint64_t value, int width) {
    std::string copy = good;
    put(copy, at, value, width);
    return copy;
  };
  // The header length fills bytes 20 to 23 of record 0, so a record of 23 bytes ends one byte
  // short of it.
  std::string tiny = palmDatabase({std::string(23, 'x')});
  std::string huge = palmDatabase({recordZero("T", 1252, {}) + std::string(2'000'001, ' ')});
  std::string noMobi = good;
  noMobi.replace(60, 8, "TEXtREAd");
  for (const auto& [name, bytes] :
       std::vector<std::pair<std::string, std::string>>{
           {"record 0 of 23 bytes", tiny},
           {"record 0 over 2,000,000 bytes", huge},
           {"no BOOKMOBI", noMobi},
           {"no records", forged(76, 0, 2)},
           {"record 0 past the end", forged(78, 5'000'000, 4)},
           {"record 0 inside the header", forged(78, 20, 4)},
           {"header length past the record", forged(90 + 20, 100'000, 4)},
           {"empty", ""},
           {"truncated", good.substr(0, 100)}}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(read(bytes).has_value());
  }
  // A broken EXTH block leaves the title alone.
  auto book = read(forged(90 + 16 + 232, 0x41414141, 4));
  ASSERT_TRUE(book.has_value());
  EXPECT_EQ(book->title, "T");
}

// A one-page PDF whose information dictionary holds `info`, `padding` bytes longer than it needs
// to be (a comment after the header).
std::string pdf(const std::string& info, std::size_t padding = 0) {
  // Objects are numbered from 1 in this order, which makes the information dictionary object 4,
  // the one the trailer names.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>",
      "<< " + info + " >>",
  };
  std::string out = "%PDF-1.4\n";
  // The percent sign and the line break take two of the bytes, so padding must be 0 or at least 2.
  if (padding > 0) out += "%" + std::string(padding - 2, 'x') + "\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The table needs exact byte positions, so each is noted just before its object is written and
    // after any padding.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  out += "xref\n0 5\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    std::string number = std::to_string(offset);
    // Each entry has a fixed width of 20 bytes, with the offset filled up to ten digits.
    out += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  out += "trailer\n<< /Size 5 /Root 1 0 R /Info 4 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return out;
}

// Derives from the MOBI fixture for its temporary folder.
class Pdf : public Mobi {};

TEST_F(Pdf, ReadsTheInformationDictionary) {
  // "Мир" in UTF-16BE with its byte-order mark.
  fs::path path = dir.path() / "a.pdf";
  test::writeBytes(path, pdf("/Title <FEFF041C04380440> /Author (Leo Tolstoy) /Subject "
                             "(ISBN 0-306-40615-2) /Keywords (novel 978-0-306-40615-7)"));
  auto book = BookFileMetadata::read(path, true);
  ASSERT_TRUE(book.has_value());
  EXPECT_EQ(book->title, "Мир");
  EXPECT_EQ(book->author, "Leo Tolstoy");
  EXPECT_EQ(book->description, "ISBN 0-306-40615-2");
  // The ISBN in Subject is taken before the one in Keywords. The next file shows Keywords being
  // used when there is no Subject.
  EXPECT_EQ(book->reference, (BookReference{"0306406152", ""}));
  EXPECT_FALSE(book->cover.has_value());

  test::writeBytes(path, pdf("/Keywords (novel, ISBN 978-0-306-40615-7)"));
  book = BookFileMetadata::read(path, false);
  ASSERT_TRUE(book.has_value());
  EXPECT_EQ(book->title, "");
  EXPECT_EQ(book->reference.isbn, "9780306406157");

  test::writeBytes(path, pdf("/Producer (nothing useful)"));
  // The reader accepts a valid document without useful fields. Rejecting it is left to the entry
  // point.
  EXPECT_TRUE(PdfReader::read(path).has_value());
  EXPECT_FALSE(BookFileMetadata::read(path, false).has_value());

  test::writeBytes(path, "%PDF-1.4 this is no PDF at all");
  EXPECT_FALSE(BookFileMetadata::read(path, false).has_value());
  test::writeBytes(path, "");
  EXPECT_FALSE(BookFileMetadata::read(path, false).has_value());
}

// poppler gets the bytes the reader read itself, never the file's name, and at most as many as
// an FB2 file may have: a FIFO in the file's place is no book and never blocks the reader.
TEST_F(Pdf, ReadsOnlyRegularFilesWithinTheSizeBound) {
  // The padding moves the cross-reference table, whose offset then takes more digits.
  std::size_t padding = BookFileMetadata::pdfLimit - pdf("/Title (Bound)").size();
  // The first guess overshoots by the extra digits of the startxref number, so the excess is
  // measured and taken off. The table entries do not grow, as they are ten digits wide anyway.
  padding -= pdf("/Title (Bound)", padding).size() - BookFileMetadata::pdfLimit;
  std::string atLimit = pdf("/Title (Bound)", padding);
  ASSERT_EQ(atLimit.size(), BookFileMetadata::pdfLimit);
  fs::path path = dir.path() / "bound.pdf";
  test::writeBytes(path, atLimit);
  auto book = PdfReader::read(path);
  ASSERT_TRUE(book.has_value());
  EXPECT_EQ(book->title, "Bound");
  // One more byte of padding makes the file one byte too large, so the limit itself is still
  // allowed.
  test::writeBytes(path, pdf("/Title (Bound)", padding + 1));
  EXPECT_FALSE(PdfReader::read(path).has_value());

  fs::path fifo = dir.path() / "fifo.pdf";
  // Nobody opens the FIFO for writing, so a reader that opened it in the usual blocking way would
  // hang this test, not fail it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder.pdf");
  fs::create_symlink(fifo, dir.path() / "link-to-fifo.pdf");
  fs::create_symlink(dir.path() / "gone.pdf", dir.path() / "dangling.pdf");
  for (const char* name :
       {"fifo.pdf", "folder.pdf", "link-to-fifo.pdf", "dangling.pdf", "missing.pdf"}) {
    EXPECT_FALSE(PdfReader::read(dir.path() / name).has_value()) << name;
  }
}

}  // namespace
}  // namespace brisek
