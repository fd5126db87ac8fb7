// Book-file reading: EPUB files through the unzip child process (two or three runs of the tool
// per book), and the XML reader over a 10 MB FB2 document.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BrisekCore/Metadata/BookFileMetadata.h"
#include "BrisekCore/Metadata/BookXml.h"
#include "tests/Metadata/BookFixtures.h"
#include "tests/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace brisek;

// 1,000 small EPUB books with a cover, made once.
const std::vector<fs::path>& epubs() {
  // Declared before the list, so the directory exists when the books are written, and it stays in
  // place until the process exits.
  static test::TempDir dir;
  static std::vector<fs::path> files = [] {
    std::vector<fs::path> out;
    // One picture is encoded once and stored in all the books.
    std::string jpeg = test::jpegImage(600, 900);
    for (int i = 0; i < 1000; ++i) {
      fs::path path = dir.path() / ("book" + std::to_string(i) + ".epub");
      test::ZipBuilder()
          .add("mimetype", "application/epub+zip")
          .add("META-INF/container.xml",
               "<container><rootfiles><rootfile full-path=\"OEBPS/content.opf\"/></rootfiles>"
               "</container>",
               true)
          .add("OEBPS/content.opf",
               "<package xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><metadata><dc:title>Книга " +
                   std::to_string(i) +
                   "</dc:title><dc:creator>Автор</dc:creator><dc:identifier>978-0-306-40615-7"
                   "</dc:identifier><dc:date>2001</dc:date></metadata><manifest><item id=\"c\" "
                   "href=\"c.jpg\" properties=\"cover-image\"/></manifest></package>",
               true)
          .add("OEBPS/c.jpg", jpeg)
          .add("OEBPS/text.xhtml", std::string(200'000, 'x'), true)
          .write(path);
      out.push_back(path);
    }
    return out;
  }();
  return files;
}

// The argument chooses whether covers are asked for: 0 without, 1 with.
void readEpubs(benchmark::State& state) {
  // Fetched before the timed loop, so making the books on the first call is not measured.
  const auto& files = epubs();
  const bool cover = state.range(0) != 0;
  for (auto _ : state) {
    std::size_t found = 0;
    // Each book adds 1 when something was read and 0 otherwise, so one failure among the 1,000
    // makes the sum differ from the file count.
    for (const auto& file : files) found += BookFileMetadata::read(file, cover).has_value();
    if (found != files.size()) state.SkipWithError("a book was not read");
  }
  // One iteration reads the whole set, so the item rate is in books per second.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files.size()));
}
// A single iteration is already 1,000 reads; the reported time is for the whole set, not for one
// book.
BENCHMARK(readEpubs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// A 10 MB FB2 document whose cover binary comes after the body, so the whole text is parsed.
void parseFb2(benchmark::State& state) {
  std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><FictionBook xmlns:l=\"x\"><description>"
      "<title-info><book-title>Книга</book-title><author><first-name>Лев</first-name>"
      "<last-name>Толстой</last-name></author><annotation><p>Один</p><p>Два</p></annotation>"
      "<coverpage><image l:href=\"#none\"/></coverpage></title-info></description><body>";
  // The size is in bytes, and Cyrillic letters take two each in UTF-8. The loop stops at the first
  // whole section that reaches the limit, so the document ends slightly above it.
  while (document.size() < 10'000'000) {
    document += "<section><title><p>Глава</p></title><p>Все счастливые семьи похожи друг на "
                "друга, каждая несчастливая семья несчастлива по-своему.</p></section>";
  }
  document += "</body></FictionBook>";
  for (auto _ : state) {
    auto parsed = BookXML::read(document, true);
    // The title check catches a result that came back without the book's description.
    if (!parsed || parsed->book.title.empty()) state.SkipWithError("not parsed");
  }
  // Uses the real document size rather than the nominal 10 MB, so the throughput is exact.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document.size()));
}
// No iteration count is set, so the library chooses how often to repeat the parse.
BENCHMARK(parseFb2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
