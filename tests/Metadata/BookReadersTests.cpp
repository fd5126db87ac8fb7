/*
 * Runs the FB2 and EPUB readers on books built inside the tests and compares the records they
 * return. BookXML tests pass a document as a string and see the raw parse result, while BookFiles
 * tests write a file to a temporary directory and go through BookFileMetadata::read, which hands
 * back normalized fields or nothing. The helpers base64, fb2, opf and epub assemble the input, so
 * a test spells out just the part it is about. Many cases expect no record or no cover, and there
 * the input is built so that one chosen defect decides the result.
 */
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>

#include "BrisekCore/Metadata/BookFileMetadata.h"
#include "BrisekCore/Metadata/BookXml.h"
#include "tests/Metadata/BookFixtures.h"
#include "tests/TempDir.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;

// Encodes three bytes at a time into four letters and pads the tail, so that a JPEG can sit inside
// an FB2 binary element. Empty input gives an empty string.
std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // The bound is written as i + 2 < size because size() - 2 would wrap around for inputs shorter
  // than two bytes. After the loop zero, one or two bytes are left.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
    // i grows in steps of 3, so the remainder 54 comes up once in every 57 bytes, at the 19th
    // group. That makes lines of 19 * 4 = 76 letters.
    if (i % 57 == 54) out += "\n";  // line breaks are skipped by the decoder
  }
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    // Two bytes are 16 bits, which fill three letters with two zero bits to spare; one \"=\"
    // completes the group of four.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += "=";
  }
  return out;
}

// An FB2 document around the given description and the text after it.
std::string fb2(const std::string& titleInfo, const std::string& rest = "",
                const std::string& encoding = "UTF-8") {
  // The description element is left open, so `rest` has to close it and the root as well. The
  // encoding is only written into the XML declaration; the caller passes text that is already in
  // that encoding.
  return "<?xml version=\"1.0\" encoding=\"" + encoding +
         "\"?>\n<FictionBook xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\" "
         "xmlns:l=\"http://www.w3.org/1999/xlink\"><description><title-info>" +
         titleInfo + "</title-info>" + rest;
}

TEST(BookXML, Fb2Authors) {
  std::string authors =
      "<author><first-name>First</first-name><middle-name>Middle</middle-name>"
      "<last-name>Last</last-name></author>"
      "<author><nickname>Nick</nickname></author>"
      "<author></author>"
      "<author><first-name>First</first-name><last-name>Last</last-name>"
      "<nickname>ignored</nickname></author>";
  // Four authors are listed above, so these eleven bring the total to 15, three more than the
  // limit lets through.
  for (int i = 4; i <= 14; ++i) authors += "<author><last-name>A" + std::to_string(i) +
                                           "</last-name></author>";
  auto parsed = BookXML::read(
      fb2("<book-title> Title </book-title>" + authors,
          "<document-info><author><nickname>Maker</nickname></author></document-info>"
          "</description><body/></FictionBook>"),
      false);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->book.title, "Title");
  // The empty author takes one of the twelve places without showing.
  std::string expected = "First Middle Last, Nick, First Last";
  // Places 1 to 4 go to the authors above, the empty one included, and A4 to A11 fill places 5 to
  // 12. A12 to A14 are dropped, and Maker from document-info is not taken for an author of the
  // book.
  for (int i = 4; i <= 11; ++i) expected += ", A" + std::to_string(i);
  EXPECT_EQ(parsed->book.author, expected);
  // The document is well formed to its end, so the flag does not come from broken XML: with covers
  // off the parse ends by itself at the body.
  EXPECT_TRUE(parsed->intentionalStop);
}

TEST(BookXML, Fb2YearDescriptionAndIsbn) {
  auto read = [](const std::string& year, const std::string& annotation) {
    return BookXML::read(fb2("<date>2004</date><annotation>" + annotation + "</annotation>",
                             "<publish-info><isbn>ISBN 0-306-40615-3</isbn>"
                             "<isbn>ISBN 0-306-40615-2</isbn>" +
                                 year + "</publish-info></description><body/></FictionBook>"),
                         false);
  };
  // The year of publish-info wins over the date 2004 in title-info. The first ISBN fails its
  // check: the weighted sum of its first nine digits is 130, and 130 + 3 is no multiple of 11,
  // while 130 + 2 = 132 is. The annotation holds escaped markup here, which has to end up as the
  // same text as the real elements in the next case.
  auto parsed = read("<year>2010</year>", "&lt;p&gt;One&lt;/p&gt;&lt;p&gt;Two&lt;/p&gt;");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->book.reference.year, "2010");
  EXPECT_EQ(parsed->book.reference.isbn, "0306406152");
  auto normal = BookFileMetadata::normalized(parsed->book);
  EXPECT_EQ(normal->description, "One\n\nTwo");

  // An empty year element does not count as a year, so the date from title-info is used.
  parsed = read("<year></year>", "<p>One</p><p>Two</p>");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->book.reference.year, "2004");
  EXPECT_EQ(BookFileMetadata::normalized(parsed->book)->description, "One\n\nTwo");

  // A field is cut at 20,000 bytes; a cut inside a two-byte letter ends in U+FFFD.
  parsed = read("", "a" + std::string(15'000, 'b') + std::string(15'000, 'c'));
  EXPECT_EQ(parsed->book.description.size(), 20'000u);
  std::string letters;
  // The leading \"a\" and the 15,000 letters take 15,001 bytes, which leaves 4,999 for two-byte
  // letters: 2,499 whole ones and half of another. Without the \"a\" the cut would fall between
  // two letters and the test would miss the case.
  for (int i = 0; i < 5'000; ++i) letters += "Ж";
  parsed = read("", "a" + std::string(15'000, 'b') + letters);
  EXPECT_TRUE(parsed->book.description.starts_with("ab"));
  EXPECT_TRUE(parsed->book.description.ends_with("Ж\xEF\xBF\xBD"));
}

TEST(BookXML, Fb2Cover) {
  std::string jpeg = test::jpegImage(1000, 500);
  auto document = [&](const std::string& href) {
    return fb2("<book-title>T</book-title><coverpage><image " + href + "/></coverpage>",
               "</description><body><p>text</p></body>"
               "<binary id=\"cover.jpg\" content-type=\"image/jpeg\">" +
                   base64(jpeg) + "</binary></FictionBook>");
  };
  auto parsed = BookXML::read(document("l:href=\"#cover.jpg\""), true);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(parsed->cover.has_value());
  // The picture goes in 1000 pixels wide and comes out at 800, so the reader hands over a reduced
  // cover and not the decoded bytes of the binary.
  EXPECT_EQ(PosterImage::Source::fromBytes(*parsed->cover)->width(), 800);

  // This reference differs from the first in two ways, the undeclared prefix xlink and the missing
  // \"#\". The book is still read, only without a cover.
  parsed = BookXML::read(document("xlink:href=\"cover.jpg\""), true);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->cover.has_value());
  // Without the option the binary is never decoded and the parse ends at the body.
  parsed = BookXML::read(document("l:href=\"#cover.jpg\""), false);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->cover.has_value());
  EXPECT_EQ(parsed->book.title, "T");
}

TEST(BookXML, RefusesDeepNestingMalformedXmlAndEntityExpansion) {
  std::string deep;
  for (int i = 0; i < 127; ++i) deep += "<d>";
  std::string shallow = deep;
  deep += "<d/>";
  auto close = [](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "</d>";
    return out;
  };
  // The root and the three description elements count too.
  std::string head = "<FictionBook><description><title-info><book-title>T</book-title>";
  EXPECT_FALSE(BookXML::read(head + deep + close(127) + "</title-info></description></FictionBook>",
                             false)
                   .has_value());
  std::string fits;
  // Three elements are open when the first d starts, as book-title is closed by then. So 124 more
  // reach depth 127, which is accepted, while the 127 and the empty one inside them reach 131,
  // which is refused.
  for (int i = 0; i < 124; ++i) fits += "<d>";
  EXPECT_TRUE(BookXML::read(head + fits + close(124) + "</title-info></description></FictionBook>",
                            false)
                  .has_value());
  EXPECT_FALSE(BookXML::read("<FictionBook><description>", false).has_value());
  EXPECT_FALSE(BookXML::read("not xml at all", false).has_value());

  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
  laughs += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n";
  // Each entity holds ten of the one before it. lol1 stands for 10 words and lol9 for 10^9, about
  // 3 GB of text from a document of a few hundred bytes, so the reader has to give up long before
  // the expansion is done.
  for (int i = 2; i <= 9; ++i) {
    std::string previous = "&lol" + std::to_string(i - 1) + ";";
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += previous;
    laughs += "\">\n";
  }
  laughs += "]>\n<FictionBook><description><title-info><book-title>&lol9;</book-title>"
            "</title-info></description><body/></FictionBook>";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(BookXML::read(laughs, false).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
      "<FictionBook><description><title-info><book-title>&e;</book-title></title-info>"
      "</description><body/></FictionBook>";
  auto parsed = BookXML::read(external, false);
  // Both outcomes are accepted, a refused document or a title without the entity. What must not
  // happen is that text from the local file reaches the title.
  EXPECT_TRUE(!parsed || parsed->book.title.find("root") == std::string::npos);
}

// Gives each test its own directory for book files and checks after the test that the process has
// no child left, neither running nor waiting to be reaped.
class BookFiles : public ::testing::Test {
 protected:
  // The name matters as much as the bytes, since the reader goes by the ending of the file name.
  fs::path file(const std::string& name, const std::string& bytes) {
    fs::path path = dir.path() / name;
    test::writeBytes(path, bytes);
    return path;
  }
  void TearDown() override {
    // With WNOHANG, waitpid returns 0 for a child that still runs and a process id for one that
    // has ended, so only -1 with ECHILD proves that there is none. errno is cleared first so that
    // an older value cannot pass for the answer.
    errno = 0;
    EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) << "a child is left";
  }
  test::TempDir dir;
};

TEST_F(BookFiles, Fb2InWindows1251AndInZipArchives) {
  std::string cp1251Title = "\xC2\xEE\xE9\xED\xE0 \xE8 \xEC\xE8\xF0";  // "Война и мир"
  // The title bytes are not valid UTF-8, so they come out right only if the reader follows the
  // encoding named in the declaration.
  auto book = BookFileMetadata::read(
      file("war.fb2", fb2("<book-title>" + cp1251Title + "</book-title>",
                          "</description><body/></FictionBook>", "windows-1251")),
      false);
  ASSERT_TRUE(book.has_value());
  EXPECT_EQ(book->title, "Война и мир");

  std::string utf8Book = fb2("<book-title>Книга</book-title><author><first-name>Лев</first-name>"
                             "<last-name>Толстой</last-name></author>",
                             "</description><body/></FictionBook>");
  fs::path zipped = dir.path() / "Война.FB2.ZIP";
  // The book is the second member and its ending is in capitals, like that of the archive. The
  // reader has to pass over notes.txt and inflate the member it picks.
  test::ZipBuilder().add("notes.txt", "x").add("Книга.FB2", utf8Book, true).write(zipped);
  book = BookFileMetadata::read(zipped, true);
  ASSERT_TRUE(book.has_value());
  EXPECT_EQ(book->title, "Книга");
  EXPECT_EQ(book->author, "Лев Толстой");

  fs::path refusedFirst = dir.path() / "b.fb2.zip";
  // Both members hold the same book, so the title shows that the bracketed name in first place
  // does not stop the read, and not which member was used.
  test::ZipBuilder().add("[1] book.fb2", utf8Book).add("book.fb2", utf8Book).write(refusedFirst);
  EXPECT_EQ(BookFileMetadata::read(refusedFirst, false)->title, "Книга");

  fs::path plainZip = dir.path() / "book.zip";
  test::ZipBuilder().add("book.fb2", utf8Book).write(plainZip);
  // The member is the same as before. Only the outer name differs, and .zip without .fb2 in front
  // of it is not a book file.
  EXPECT_FALSE(BookFileMetadata::read(plainZip, false).has_value());
}

// An EPUB with the given package document at `opfPath` and extra members.
fs::path epub(const fs::path& path, const std::string& opfPath, const std::string& opf,
              const std::vector<std::pair<std::string, std::string>>& members = {},
              const std::string& rootfiles = "") {
  // The EPUB container format wants mimetype as the first member and uncompressed, so it is added
  // before the others and stored. A non-empty `rootfiles` replaces the whole rootfile list, while
  // the package document still goes to `opfPath`; a caller can make the two disagree.
  test::ZipBuilder zip;
  zip.add("mimetype", "application/epub+zip");
  zip.add("META-INF/container.xml",
          "<?xml version=\"1.0\"?><container version=\"1.0\" "
          "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>" +
              (rootfiles.empty() ? "<rootfile full-path=\"" + opfPath + "\"/>" : rootfiles) +
              "</rootfiles></container>",
          true);
  // The container and the package document are deflated and the extra members stored, so one
  // archive takes the reader through both methods.
  zip.add(opfPath, opf, true);
  for (const auto& [name, data] : members) zip.add(name, data);
  zip.write(path);
  return path;
}

std::string opf(const std::string& metadata, const std::string& manifest) {
  return "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" version=\"3.0\"><metadata>" +
         metadata + "</metadata><manifest>" + manifest + "</manifest></package>";
}

// The first identifier is no ISBN, so the second one has to be found, and the date is cut down to
// its year. Two items could be the cover: one by its properties, the other by the meta element.
TEST_F(BookFiles, EpubFieldsAndCovers) {
  std::string jpeg = test::jpegImage(300, 400);
  std::string meta =
      "<dc:title>  Анна Каренина </dc:title><dc:creator>Лев Толстой</dc:creator>"
      "<dc:description>&lt;p&gt;Роман&lt;/p&gt;</dc:description><dc:identifier>urn:uuid:1"
      "</dc:identifier><dc:identifier>978-0-306-40615-7</dc:identifier>"
      "<dc:date>1877-01-01</dc:date>";
  auto book = BookFileMetadata::read(
      epub(dir.path() / "a.epub", "OEBPS/content.opf",
           opf(meta + "<meta name=\"cover\" content=\"other\"/>",
               "<item id=\"nav\" href=\"nav.xhtml\" properties=\"nav\"/>"
               "<item id=\"c\" href=\"images/c.jpg\" properties=\"nav  cover-image\"/>"
               "<item id=\"other\" href=\"images/other.jpg\"/>"),
           {{"OEBPS/images/c.jpg", jpeg}, {"OEBPS/images/other.jpg", test::jpegImage(50, 50)}}),
      true);
  ASSERT_TRUE(book.has_value());
  EXPECT_EQ(book->title, "Анна Каренина");
  EXPECT_EQ(book->author, "Лев Толстой");
  EXPECT_EQ(book->description, "Роман");
  EXPECT_EQ(book->reference, (BookReference{"9780306406157", "1877"}));
  ASSERT_TRUE(book->cover.has_value());
  // A width of 300 means that c.jpg was taken and not the 50 pixel picture named by the meta
  // element. The properties value is split at white space, so the doubled space in it does no
  // harm.
  EXPECT_EQ(PosterImage::Source::fromBytes(*book->cover)->width(), 300);

  // The meta "Cover" in any case, a percent-encoded href, and ".." inside the archive.
  book = BookFileMetadata::read(
      epub(dir.path() / "b.epub", "OPS/Text/package.opf",
           opf("<dc:title>B</dc:title><meta name=\"Cover\" content=\"img\"/>",
               "<item id=\"img\" href=\"../Images/cover%20art.jpg\"/>"),
           {{"OPS/Images/cover art.jpg", jpeg}},
           "<rootfile media-type=\"x\"/><rootfile full-path=\"OPS/Text/package.opf\"/>"),
      true);
  // The href is resolved from the directory of the package document: OPS/Text and
  // ../Images/cover%20art.jpg give OPS/Images/cover art.jpg. The first rootfile has no full-path
  // and is passed over.
  ASSERT_TRUE(book.has_value());
  EXPECT_TRUE(book->cover.has_value());

  // One book whose cover cannot be used, with the single extra member that goes into its archive.
  struct NoCover {
    const char* name;
    std::string manifest;
    std::string meta;
    std::pair<std::string, std::string> member;
  };
  // The archive really holds a member under the name the href seems to mean, so the refusal comes
  // from the rule under test. The package document lies at the root, which puts ../../cover.jpg
  // above it. The too-big member is a good JPEG padded with zero bytes to 8,000,001, and huge-png
  // has just the first four bytes of a PNG signature.
  const NoCover cases[] = {
      {"unknown-id.epub", "<item id=\"x\" href=\"c.jpg\"/>", "<meta name=\"cover\" content=\"y\"/>",
       {"c.jpg", jpeg}},
      {"above-root.epub", "<item id=\"x\" href=\"../../cover.jpg\" properties=\"cover-image\"/>",
       "", {"cover.jpg", jpeg}},
      {"bad-percent.epub", "<item id=\"x\" href=\"c%zz.jpg\" properties=\"cover-image\"/>", "",
       {"c%zz.jpg", jpeg}},
      {"too-big.epub", "<item id=\"x\" href=\"c.jpg\" properties=\"cover-image\"/>", "",
       {"c.jpg", jpeg + std::string(8'000'001 - jpeg.size(), '\0')}},
      {"not-image.epub", "<item id=\"x\" href=\"c.jpg\" properties=\"cover-image\"/>", "",
       {"c.jpg", "text"}},
      {"huge-png.epub", "<item id=\"x\" href=\"c.jpg\" properties=\"cover-image\"/>", "",
       {"c.jpg", std::string("\x89PNG", 4)}},
  };
  for (const NoCover& c : cases) {
    SCOPED_TRACE(c.name);
    book = BookFileMetadata::read(
        epub(dir.path() / c.name, "content.opf", opf("<dc:title>T</dc:title>" + c.meta, c.manifest),
             {c.member}),
        true);
    // A bad cover costs the cover alone; the title still has to arrive.
    ASSERT_TRUE(book.has_value());
    EXPECT_EQ(book->title, "T");
    EXPECT_FALSE(book->cover.has_value());
  }
}

TEST_F(BookFiles, BrokenEpubsAreNothing) {
  std::string good = test::ZipBuilder().add("a", std::string(1000, 'x'), true).bytes();
  EXPECT_FALSE(BookFileMetadata::read(file("truncated.epub", good.substr(0, 500)), true));
  EXPECT_FALSE(BookFileMetadata::read(
      epub(dir.path() / "no-rootfile.epub", "c.opf", opf("<dc:title>T</dc:title>", ""), {},
           "<rootfile/>"),
      true));
  // The package document is stored under exactly the name that the container gives, so it is the
  // path leading out of the archive that is refused.
  EXPECT_FALSE(BookFileMetadata::read(
      epub(dir.path() / "escape.epub", "../c.opf", opf("<dc:title>T</dc:title>", "")), true));
  EXPECT_FALSE(BookFileMetadata::read(
      epub(dir.path() / "malformed.epub", "c.opf", "<package><metadata>"), true));
  fs::create_directory(dir.path() / "x.epub");
  EXPECT_FALSE(BookFileMetadata::read(dir.path() / "x.epub", true));
  EXPECT_FALSE(BookFileMetadata::read(dir.path() / "missing.epub", true));
  // The text holds a valid ISBN, but .txt is not among the supported endings.
  EXPECT_FALSE(BookFileMetadata::read(file("notes.txt", "ISBN 0-306-40615-2"), true));
}

// The same file is read twice. Its title is empty once trimmed, so the record has nothing to show
// until the cover is asked for as well.
TEST_F(BookFiles, WhitespaceOnlyBooksAreNothingUnlessTheyHaveACover) {
  std::string jpeg = test::jpegImage(100, 100);
  fs::path book = file("blank.fb2", fb2("<book-title>  </book-title><coverpage><image "
                                        "l:href=\"#c\"/></coverpage>",
                                        "</description><body/><binary id=\"c\">" + base64(jpeg) +
                                            "</binary></FictionBook>"));
  EXPECT_FALSE(BookFileMetadata::read(book, false).has_value());
  auto withCover = BookFileMetadata::read(book, true);
  ASSERT_TRUE(withCover.has_value());
  EXPECT_EQ(withCover->title, "");
  EXPECT_TRUE(withCover->cover.has_value());
}

}  // namespace
}  // namespace brisek
