// The online catalogues' work on this side of the network: decoding replies into hits (an Open
// Library search of 12 and of 100 documents, a film search of 50 films), deriving queries from
// file names and book fields, and reading the bookstore's pages (script removal, the JSON-LD
// scan, the HTML parse and the card XPaths), with a hostile page of unclosed script tags beside
// a normal page of the same size.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "BrisekCore/Metadata/BookSearchTerms.h"
#include "BrisekCore/Metadata/HtmlDocument.h"
#include "BrisekCore/Metadata/LitresCatalog.h"
#include "BrisekCore/Metadata/MetadataQuery.h"
#include "BrisekCore/Metadata/MetadataSettings.h"
#include "BrisekCore/Metadata/OpenLibraryRecords.h"
#include "BrisekCore/Metadata/PoiskKinoMovie.h"
#include "BrisekCore/Metadata/TextPattern.h"
#include "BrisekCore/Support/Json.h"

namespace {

using namespace brisek;

// Times the metadata code on inputs built in memory before the timed loops start. The reply
// benchmarks decode a JSON text and map each document to a match, using the hosts from these
// standard settings. The suggestion benchmarks turn file names into queries, and another builds
// book search terms and ranks matches by author. The page benchmarks run the script scanners, the
// HTML parser and XPath over generated pages: storePage makes the normal ones, and the hostile
// ones repeat a script opening that has no closing tag.
MetadataSettings settings() { return MetadataSettings::standard(); }

// Assembles the reply from raw string pieces, with a comma before every document but the first so
// that the array stays valid JSON. Cover number, key and title vary with the index: i = 1 gives
// cover 1001 and key /works/OL267097W.
std::string openLibraryReply(int documents) {
  std::string out = R"({"numFound":)" + std::to_string(documents) + R"(,"start":0,"docs":[)";
  for (int i = 0; i < documents; ++i) {
    if (i > 0) out += ",";
    out += R"({"author_name":["Лев Толстой","Aylmer Maude"],"cover_i":)" +
           std::to_string(1000 + i) + R"(,"first_publish_year":1867,"key":"/works/OL)" +
           std::to_string(267096 + i) + R"(W","title":"Война и мир, том )" + std::to_string(i) +
           R"(","ebook_access":"no_ebook","edition_count":412})";
  }
  return out + "]}";
}

void openLibrarySearch(benchmark::State& state) {
  const std::string reply = openLibraryReply(static_cast<int>(state.range(0)));
  const MetadataSettings hosts = settings();
  for (auto _ : state) {
    auto search = json::decodeText<OpenLibrarySearch>(reply);
    std::size_t matches = 0;
    for (const auto& document : search.docs) matches += document.match(std::nullopt, hosts) ? 1 : 0;
    // Each document is built to map, so a lower count means that part of the work was not done;
    // the run is then reported as an error instead of a good time.
    if (matches != search.docs.size()) state.SkipWithError("a document did not map");
    benchmark::DoNotOptimize(matches);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(openLibrarySearch)->Arg(12)->Arg(100);

void filmSearch(benchmark::State& state) {
  std::string reply = R"({"docs":[)";
  for (int i = 0; i < 50; ++i) {
    if (i > 0) reply += ",";
    // The films differ only in their id, 300 to 349; the adjacent raw literals join into one piece
    // after the number.
    reply += R"({"id":)" + std::to_string(300 + i) +
             R"(,"name":"Матрица","alternativeName":"The Matrix","year":1999,"type":"movie",)"
             R"("description":"Хакер узнаёт правду о мире, в котором живёт.",)"
             R"("rating":{"kp":8.5,"imdb":8.7},"votes":{"kp":900000,"imdb":2000000},)"
             R"("genres":[{"name":"фантастика"},{"name":"боевик"}],)"
             R"("persons":[{"name":"Лана Вачовски","enProfession":"director"},)"
             R"({"name":"Киану Ривз","enProfession":"actor"}],)"
             R"("poster":{"url":"https://image.poiskkino.dev/301.jpg"}})";
  }
  reply += "]}";
  const MetadataSettings hosts = settings();
  for (auto _ : state) {
    auto list = json::decodeText<PoiskKinoList>(reply);
    std::size_t matches = 0;
    // Adding up the matches gives the mapping a result to keep, so the compiler cannot drop it.
    for (const auto& movie : list.docs) matches += movie.match(std::nullopt, hosts) ? 1 : 0;
    benchmark::DoNotOptimize(matches);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply.size()));
  // The 50 has to follow the bound of the loop that builds the reply, or the rate per film is
  // wrong.
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(filmSearch);

// Film and book names with different separators, year positions and folder prefixes. Both
// suggestion benchmarks run the whole list, so each provider also gets names of the other kind.
const std::vector<std::string> fileNames = {
    "The.Matrix.1999.1080p.BluRay.x264-GROUP.mkv",
    "Матрица (1999) [BDRip 720p].avi",
    "Films/Сериалы/Бригада.S01E05.2002.WEB-DL.mp4",
    "brother_2_2000_dvdrip_rus.mkv",
    "Толстой Л. - Война и мир. Том 1 (2-е изд.).fb2.zip",
    "Dostoevsky_Crime_and_Punishment_(Penguin Classics).epub",
    "Книги/Булгаков М. А. - Мастер и Маргарита.pdf",
    "Some Very Long Name Of A Documentary Film About Nature And Its Wonders 2015.mp4",
};

void filmSuggestion(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& name : fileNames) {
      benchmark::DoNotOptimize(
          MetadataQuery::suggestion(name, "", std::nullopt, MetadataProvider::poiskKino));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fileNames.size()));
}
BENCHMARK(filmSuggestion);

void bookSuggestion(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& name : fileNames) {
      benchmark::DoNotOptimize(
          MetadataQuery::suggestion(name, "", std::nullopt, MetadataProvider::openLibrary));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fileNames.size()));
}
BENCHMARK(bookSuggestion);

void bookTermsAndRanking(benchmark::State& state) {
  std::vector<MetadataMatch> matches;
  for (int i = 0; i < 12; ++i) {
    MetadataMatch match{
        {MetadataProvider::openLibrary, "OL1W", "https://openlibrary.org/works/OL1W"}};
    // Every third match (0, 3, 6 and 9, so four of the twelve) names the wanted author, in a
    // different word order from the query below; the rest name someone else. All share one id, so
    // the author is the only thing that tells them apart.
    match.details.content = ProviderContent{"Война и мир",
                                            i % 3 == 0 ? "Лев Николаевич Толстой" : "Someone Else",
                                            "1867",
                                            "",
                                            {},
                                            std::nullopt,
                                            std::nullopt,
                                            5};
    matches.push_back(match);
  }
  for (auto _ : state) {
    // Built inside the loop, so taking the title and author apart is timed together with the
    // transliteration call and the ranking.
    BookSearchTerms terms("Война и мир. Том 1 (2-е изд., испр.)", "Толстой Лев Николаевич");
    benchmark::DoNotOptimize(BookSearchTerms::latin(terms.bookTitle));
    benchmark::DoNotOptimize(terms.rankByAuthor(matches));
  }
}
BENCHMARK(bookTermsAndRanking);

/// A store result page of the given size: cards, scripts (one JSON-LD block) and filler markup.
std::string storePage(std::size_t bytes) {
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script type=\"application/ld+json\">"
      "{\"@type\":\"Organization\",\"name\":\"Store\"}</script></head><body>"
      "<h1 data-testid=\"search-title__wrapper\">Результаты поиска</h1>";
  int card = 0;
  // Adds whole cards until the size is reached, so the page ends up slightly longer than asked: by
  // part of the last card and the closing tags.
  while (page.size() < bytes) {
    ++card;
    std::string id = std::to_string(1000000 + card);
    // Each card carries the attributes that the XPaths in storePageRead look for. Its script holds
    // div tags inside a string, which are script text and not page elements.
    page +=
        "<div data-testid=\"art__wrapper\" class=\"card\"><img data-testid=\"adaptiveCover__img\" "
        "src=\"https://cdn.litres.ru/pub/c/cover_200/" +
        id + ".jpg\"><a data-testid=\"art__title\" href=\"/book/anna-example/kniga-" + id +
        "/\">Книга номер " + id +
        "</a><a data-testid=\"art__authorName--link\">Анна Пример</a>"
        "<script>window.__state = {\"card\": " +
        id + ", \"text\": \"<div>" + std::string(200, 'x') +
        "</div>\"};</script><p class=\"rating\">4.5</p></div>";
  }
  return page + "</body></html>";
}

void storePageRead(benchmark::State& state) {
  const std::string page = storePage(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Reads the untouched page: the JSON-LD block is itself a script, so it would be lost if the
    // scripts were removed first. Only the parser gets the reduced page.
    auto blocks = LitresCatalog::jsonLD(page);
    auto document = HtmlDocument::parse(LitresCatalog::removingScripts(page));
    std::size_t titles = 0;
    for (const auto& card : document->select("//*[@data-testid='art__wrapper']")) {
      // The leading dot keeps the search inside the given card. A plain // would start at the
      // document root, so every card would count the titles of the whole page.
      titles += document->select(".//a[@data-testid='art__title']", &card).size();
    }
    benchmark::DoNotOptimize(blocks);
    benchmark::DoNotOptimize(titles);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(storePageRead)->Arg(100'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond);

/// The script scans alone over a normal page and over a hostile one of the same size, made of
/// unclosed typed script tags (quadratic for a backtracking pattern).
void scriptScan(benchmark::State& state) {
  // The first argument picks the page, 0 for normal and any other value for hostile; the second is
  // its size in bytes.
  const std::size_t bytes = static_cast<std::size_t>(state.range(1));
  std::string page;
  if (state.range(0) == 0) {
    page = storePage(bytes);
  } else {
    while (page.size() < bytes) page += "<script type='application/ld+json' ";
  }
  for (auto _ : state) {
    // Both scanners get the same unmodified page, so the time is the sum of two independent
    // passes.
    benchmark::DoNotOptimize(LitresCatalog::jsonLD(page));
    benchmark::DoNotOptimize(LitresCatalog::removingScripts(page));
  }
  state.SetLabel(state.range(0) == 0 ? "normal" : "hostile");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(scriptScan)
    ->Args({0, 500'000})
    ->Args({1, 500'000})
    ->Args({0, 2'000'000})
    ->Args({1, 2'000'000})
    ->Unit(benchmark::kMillisecond);

/// For comparison, the backtracking pattern that the scanners replace, over small hostile pages
/// (it grows with the square of the size; ICU's time limit ends it past about half a second).
void scriptPattern(benchmark::State& state) {
  // Static, so the pattern is compiled once and not timed. The lazy group takes the block's body
  // up to the first closing tag, and the flags ignore case and let the dot cross line ends.
  static const TextPattern blocks(
      R"((?is)<script\b[^>]*\btype\s*=\s*["']application/ld\+json["'][^>]*>(.*?)</script\s*>)");
  std::string page;
  while (page.size() < static_cast<std::size_t>(state.range(0))) {
    // Each piece is 35 bytes, so a size of 5,000 gives 143 openings, 5,005 bytes before the final
    // bracket.
    page += "<script type='application/ld+json' ";
  }
  // The only closing bracket on the page. It lets an opening match as a complete tag that runs to
  // the end of the page, after which the pattern still finds no closing script tag; the search
  // then fails and starts again from the next opening.
  page += ">";
  for (auto _ : state) benchmark::DoNotOptimize(blocks.find(page));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
// Each size is four times the one before, so quadratic growth shows as about sixteen times the
// time per step, until the time limit cuts it off.
BENCHMARK(scriptPattern)->Arg(5'000)->Arg(20'000)->Arg(80'000)->Unit(benchmark::kMillisecond);

// Builds the same pages as scriptPattern and runs at the same sizes, so the two sets of results
// can be compared row by row. Keep the page text and the arguments of both in step.
void scriptScanSmall(benchmark::State& state) {
  std::string page;
  while (page.size() < static_cast<std::size_t>(state.range(0))) {
    page += "<script type='application/ld+json' ";
  }
  page += ">";
  for (auto _ : state) benchmark::DoNotOptimize(LitresCatalog::jsonLD(page));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(scriptScanSmall)->Arg(5'000)->Arg(20'000)->Arg(80'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
