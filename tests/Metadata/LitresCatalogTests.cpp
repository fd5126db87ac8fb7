/*
 * Tests the store catalogue on two levels. The rule tests call LitresCatalog directly with
 * addresses, script elements and JSON-LD records, without any traffic. The fixture tests go
 * through loadEdition or MetadataService to a local HTTPS server that serves recorded or built
 * pages. A search reads cards from the search page, may load the book pages of exact titles, and
 * then orders the matches by the wanted author or ISBN. Which pages get loaded is part of the
 * behaviour, so several tests check the recorded requests or count the loads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "BrisekCore/Metadata/LitresCatalog.h"
#include "BrisekCore/Metadata/MetadataService.h"
#include "BrisekCore/Metadata/TextPattern.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/Clock.h"
#include "HttpsTestServer.h"
#include "OnlineFixtures.h"

namespace brisek {
namespace {

using test::HttpsTestServer;
using test::errorOf;
using Response = HttpsTestServer::Response;

// Host names only, with no connect-to entries, which is enough for the rules that make no
// requests.
const MetadataSettings hosts = HttpsTestServer::hosts();

// The parse result is used unchecked, so the text must be a well-formed address.
std::optional<std::string> idOf(const char* text) {
  return LitresCatalog::bookID(*Url::parse(text), hosts);
}

TEST(LitresCatalogRules, BookIdsOfStorePages) {
  // The number is kept as text, so its leading zeros survive.
  EXPECT_EQ(idOf("https://store.test/book/anna-example/sample-book-0001234/"), "0001234");
  EXPECT_EQ(idOf("https://store.test/audiobook/anna-example/sample-book-1234567/?a=1#x"),
            "1234567");
  // The last path segment may also be the bare number, with no title before it.
  EXPECT_EQ(idOf("https://store.test/book/anna/1234567"), "1234567");
  // Twelve digits are the longest accepted number; the thirteen on the next line are refused, not
  // shortened.
  EXPECT_EQ(idOf("https://store.test/book/anna/title-123456789012"), "123456789012");
  EXPECT_EQ(idOf("https://store.test/book/anna/title-1234567890123"), std::nullopt);
  EXPECT_EQ(idOf("https://store.test/book/anna/title-12a4"), std::nullopt);
  // The number has to stand in the last segment. A closing slash is fine, but a further segment is
  // not.
  EXPECT_EQ(idOf("https://store.test/book/anna/title-1234567/more/"), std::nullopt);
  EXPECT_EQ(idOf("https://store.test/series/anna/title-1234567/"), std::nullopt);
  // The path is good in these four. A port, plain HTTP, a user name or a foreign host is each
  // enough to refuse the address.
  EXPECT_EQ(idOf("https://store.test:8443/book/anna/title-1234567/"), std::nullopt);
  EXPECT_EQ(idOf("http://store.test/book/anna/title-1234567/"), std::nullopt);
  EXPECT_EQ(idOf("https://u@store.test/book/anna/title-1234567/"), std::nullopt);
  EXPECT_EQ(idOf("https://elsewhere.test/book/anna/title-1234567/"), std::nullopt);
}

TEST(LitresCatalogRules, ScriptsAreFoundByALinearScan) {
  std::string page =
      "a<SCRIPT type=\"application/ld+json\">{\"x\":1}</script >b<scripts>c</script>"
      "<script>var s='<script type=\"application/ld+json\">'</script>d"
      "<script\ntype = 'APPLICATION/LD+JSON' id=2>[2]</Script>e<script>unclosed";
  // "<scripts>" is another element, so it is no match and stays in the text. The "'" comes from a
  // tag written inside the string of an ordinary script: jsonLD() finds that inner tag, while
  // removingScripts() starts at the outer one and cuts up to the first closing tag. A script that
  // is never closed is left alone.
  EXPECT_EQ(LitresCatalog::jsonLD(page), (std::vector<std::string>{"{\"x\":1}", "'", "[2]"}));
  EXPECT_EQ(LitresCatalog::removingScripts(page), "ab<scripts>c</script>de<script>unclosed");

  // A hostile page of unclosed tags, as large as a page may be, stays fast (a backtracking
  // pattern takes hours over it).
  std::string hostile;
  // No piece contains ">", so from every "<script" a pattern would run on to the end of the page
  // before giving up.
  while (hostile.size() < LitresCatalog::pageLimit)
    hostile += "<script type='application/ld+json' ";
  double start = monotonicSeconds();
  EXPECT_TRUE(LitresCatalog::jsonLD(hostile).empty());
  EXPECT_EQ(LitresCatalog::removingScripts(hostile), hostile);
  // One ">" at the very end completes the opening tags, but there is still no closing tag, so
  // again nothing is found or removed.
  hostile += ">";
  EXPECT_TRUE(LitresCatalog::jsonLD(hostile).empty());
  EXPECT_EQ(LitresCatalog::removingScripts(hostile), hostile);
  // The limit covers four scans and is generous. It is there to tell a linear scan from a
  // quadratic one, not to measure speed.
  EXPECT_LT(monotonicSeconds() - start, 10.0);
}

// The scanners give what the store-page patterns give, on random pages built from the pieces
// that matter to them.
TEST(LitresCatalogRules, ScannersAgreeWithThePatterns) {
  // These patterns are the reference. They ignore letter case, let the dot cross line breaks, and
  // stop at the first closing tag because of the lazy ".*?".
  static const TextPattern scripts(R"((?is)<script\b[^>]*>.*?</script\s*>)");
  static const TextPattern blocks(
      R"((?is)<script\b[^>]*\btype\s*=\s*["']application/ld\+json["'][^>]*>(.*?)</script\s*>)");
  // The fixed seed gives the same pages on every run of one build, so a failure can be repeated.
  std::mt19937 random(7);
  // An entry listed twice is drawn twice as often, which keeps enough well-formed elements among
  // the damaged ones.
  auto pick = [&](const std::vector<std::string>& choices) {
    return choices[random() % choices.size()];
  };
  // Pages of script elements, each piece of them right or slightly wrong.
  auto element = [&] {
    // The near misses probe two things the scanners must do as the patterns do: letter case beyond
    // ASCII, as with "ſ", which folds to "s", and where the tag name ends, as with "<scripts" and
    // "<scriptя".
    std::string out = pick({"<script", "<SCRIPT", "<ſcript", "<scripts", "<scriptя",
                            "<script\xcc\x81", "<", "<script", "<script"});
    out += pick({"", " ", "\n", "\xc2\xa0", "x", "-", "_", "\xcc\x81", "\xe2\x80\x8d", " id=1 "});
    // About one tag in four gets no type attribute at all.
    if (random() % 4 != 0) {
      out += pick({"", "", "data-", "x", "\xcc\x81", "_", "\xe2\x80\x8d"});
      out += pick({"type", "TYPE", "tyṗe", "type"});
      std::vector<std::string> spaces = {"", "", " ", "\v", "\xc2\x85", "\xe2\x80\x83", "\t\n"};
      out += pick(spaces) + pick({"=", "=", ""}) + pick(spaces);
      // The closing quote may differ from the opening one, or be absent. The pattern asks for a
      // quote at both ends but not for the same kind, and the scanner has to agree.
      std::string quote = pick({"\"", "'", ""});
      out += quote +
             pick({"application/ld+json", "APPLICATION/LD+JſON", "application/ld+jsonx",
                   "text/javascript", "application/ld+json"}) +
             pick({quote, quote, "\"", "'", ""});
      out += pick({"", " a=b", ">x"});
    }
    // One tag in ten lacks its ">", and below one element in five lacks its closing tag, so a
    // match may run on into the next element.
    if (random() % 10 != 0) out += ">";
    out += pick({"", "x", "{}", "<script>", "я", "</scrip"});
    if (random() % 5 != 0) {
      out += pick({"</script>", "</SCRIPT >", "</script\v>", "</script\xc2\xa0>", "</scriptx>",
                   "</ſcript\n>", "</script", "</script>"});
    }
    return out;
  };
  std::size_t blocksFound = 0;
  std::size_t scriptsRemoved = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string page;
    int count = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < count; ++i) page += pick({"", "a", ">", "<"}) + element();

    std::vector<std::string> expected;
    std::string rest = page;
    // Builds the expected list by searching again in what follows the last match. It stops at the
    // same number of blocks as jsonLD(), or pages with more would differ.
    while (expected.size() < LitresCatalog::jsonLDBlocks) {
      auto match = blocks.find(rest);
      if (!match) break;
      expected.push_back(match->groups.at(0).value_or(""));
      rest = match->after;
    }
    ASSERT_EQ(LitresCatalog::jsonLD(page), expected) << page;
    blocksFound += expected.size();
    // The comparison adds 1 for a page that got shorter, so this counts pages and not scripts.
    scriptsRemoved += LitresCatalog::removingScripts(page).size() != page.size();
    ASSERT_EQ(LitresCatalog::removingScripts(page), scripts.replaceAll(page, "")) << page;
  }
  // The pages are varied enough to hold matches of both patterns.
  EXPECT_GT(blocksFound, 100u);
  EXPECT_GT(scriptsRemoved, 1000u);
}

TEST(LitresCatalogRules, JsonLDBlocksInOrderAtMostTwelve) {
  std::string page;
  // Fourteen blocks are offered, numbered 0 to 13. The first twelve are kept, so the last one is
  // "11".
  for (int i = 0; i < 14; ++i) {
    page += "<script type=\"application/ld+json\">" + std::to_string(i) + "</script>";
  }
  auto blocks = LitresCatalog::jsonLD(page);
  ASSERT_EQ(blocks.size(), 12u);
  EXPECT_EQ(blocks.front(), "0");
  EXPECT_EQ(blocks.back(), "11");
  // "type" must start a word: "data-type" counts, "datatype" does not.
  EXPECT_EQ(LitresCatalog::jsonLD("<script type=\"text/javascript\">1</script>"
                                  "<script datatype=\"application/ld+json\">2</script>"
                                  "<script data-type=\"application/ld+json\">3</script>"),
            std::vector<std::string>{"3"});
}

// The number 1000002 also stands in the address written by record(), because a record of another
// book is not used.
const char* bookURL = "https://store.test/book/anna-example/sample-book-1000002/";

// Runs the step that turns a page's parts into a match, with no page to load. The description and
// subtitle are the texts found on the page itself, and nullopt means the page had none.
MetadataMatch editionOf(const std::vector<std::string>& documents,
                        std::optional<std::string> description = std::nullopt,
                        std::optional<std::string> subtitle = std::nullopt) {
  static const MetadataService service(hosts);
  return LitresCatalog::edition(*Url::parse(bookURL), documents, description, subtitle, service);
}

// The extra text is pasted right after the address, so it must be empty or start with a comma.
std::string record(const std::string& extra) {
  return R"({"@type":"Book","name":"T","url":"https://store.test/book/a/t-1000002/")" + extra + "}";
}

TEST(LitresCatalogRules, EditionFieldsFromJsonLD) {
  EXPECT_EQ(editionOf({record(R"(,"author":{"name":"A"})")}).details.content->author, "A");
  EXPECT_EQ(editionOf({record(R"(,"author":[{"name":"A"},{"name":"B"}])")}).details.content->author,
            "A, B");
  // A plain string is not read as an author. One entry without a name empties the whole field,
  // rather than leaving a partial list such as "A".
  EXPECT_EQ(editionOf({record(R"(,"author":"A")")}).details.content->author, "");
  EXPECT_EQ(editionOf({record(R"(,"author":[{"name":"A"},{}])")}).details.content->author, "");
  // The year is read from the start of the date, given as text or as a number. "May 2019" does not
  // begin with a year and gives none.
  EXPECT_EQ(editionOf({record(R"(,"datePublished":"2019-01-02")")}).details.content->year, "2019");
  EXPECT_EQ(editionOf({record(R"(,"datePublished":2019)")}).details.content->year, "2019");
  EXPECT_EQ(editionOf({record(R"(,"datePublished":"May 2019")")}).details.content->year, "");
  // Hyphens are removed from the ISBN, and a text that is no ISBN leaves the field unset without
  // spoiling the record.
  EXPECT_EQ(editionOf({record(R"(,"isbn":"978-0-306-40615-7")")}).details.content->isbn,
            "9780306406157");
  EXPECT_EQ(editionOf({record(R"(,"isbn":"letters")")}).details.content->isbn, std::nullopt);
  // The page's description goes before the record's, but a blank one counts as missing. Whichever
  // is used is trimmed: " P " gives "P".
  EXPECT_EQ(editionOf({record(R"(,"description":" D ")")}, "  ").details.content->description, "D");
  EXPECT_EQ(editionOf({record(R"(,"description":"D")")}, " P ").details.content->description, "P");
  // Long descriptions are cut, here from 12,000 characters to 10,000.
  EXPECT_EQ(editionOf({record("")}, std::string(12'000, 'x')).details.content->description.size(),
            10'000u);
  // The edition follows the same order: the page's subtitle first, and bookEdition when that is
  // blank or missing.
  EXPECT_EQ(
      editionOf({record(R"(,"bookEdition":" E ")")}, std::nullopt, " S ").details.content->edition,
      "S");
  EXPECT_EQ(
      editionOf({record(R"(,"bookEdition":" E ")")}, std::nullopt, " ").details.content->edition,
      "E");
  EXPECT_EQ(editionOf({record("")}).details.content->edition, std::nullopt);

  // A cover is taken only from the cover host and only when its file name carries the book's
  // number. 1000003 belongs to another book, and the last address has the right number on a
  // foreign host. The match itself survives without a cover.
  EXPECT_EQ(
      editionOf({record(R"(,"image":"https://cdn.store.test/pub/c/cover/1000002.jpg")")}).posterURL,
      "https://cdn.store.test/pub/c/cover/1000002.jpg");
  EXPECT_EQ(
      editionOf({record(R"(,"image":"https://cdn.store.test/pub/c/cover/1000003.jpg")")}).posterURL,
      std::nullopt);
  EXPECT_EQ(
      editionOf({record(R"(,"image":"https://elsewhere.test/pub/c/cover/1000002.jpg")")}).posterURL,
      std::nullopt);
}

TEST(LitresCatalogRules, UnusableRecordsAreSkipped) {
  std::string good = record("");
  // Besides wrong names, types and numbers, the list holds values of an unexpected kind (an array
  // as the type, a number as the ISBN, an object as the image), a good record wrapped in an array,
  // one made too large by 96,000 characters of padding, and one nested too deep.
  for (std::string bad :
       {std::string(
            R"({"@type":["Book"],"name":"T","url":"https://store.test/book/a/t-1000002/"})"),
        record(R"(,"isbn":5)"), record(R"(,"image":{"url":"x"})"), std::string("[") + good + "]",
        std::string(R"({"@type":"Book","name":" ","url":"https://store.test/book/a/t-1000002/"})"),
        std::string(R"({"@type":"Book","name":"T","url":"https://store.test/book/a/t-2000000/"})"),
        std::string(R"({"@type":"Movie","name":"T","url":"https://store.test/book/a/t-1000002/"})"),
        record(R"(,"padding":")" + std::string(96'000, 'x') + "\""),
        // Nested past the limit, with the record's own object.
        record(R"(,"nested":)" + std::string(json::maxDepth, '[') +
               std::string(json::maxDepth, ']'))}) {
    // On its own a bad record leaves nothing to use, which is an error.
    EXPECT_EQ(errorOf([&] { editionOf({bad}); }), MetadataError::invalidResponse())
        << bad.substr(0, 80);
    // Followed by a good record, the bad one is passed over. This differs from the film search,
    // where one malformed film fails the reply.
    EXPECT_EQ(editionOf({bad, good}).details.identifier, "1000002");
  }
}

// The service gets settings() here, whose connect-to entries lead to the server; the rule tests
// need only the host names.
class LitresCatalogTest : public ::testing::Test {
 protected:
  HttpsTestServer server;
  MetadataService service{server.settings()};

  /// Serves the recorded pages by path; the search page for "/search/".
  void servePages(std::map<std::string, std::string> pages) {
    // The map is captured by value because the handler is called long after servePages() has
    // returned. Paths that are not in it get 404.
    server.setHandler([pages](const HttpsTestServer::Request& request) {
      auto it = pages.find(request.path());
      if (it == pages.end()) return Response::html("missing", 404);
      return Response::html(test::onlineFixture(it->second));
    });
  }
};

TEST_F(LitresCatalogTest, BookPageReadsJsonLDAndPageTexts) {
  servePages({{"/book/anna-example/sample-book-1000002/", "litres-book.html"}});
  auto match = LitresCatalog::loadEdition(*Url::parse(bookURL), service, {});
  auto request = server.requests().at(0);
  EXPECT_EQ(request.headers["accept"], "text/html");
  // The address in brackets is makerAddress from the settings.
  EXPECT_EQ(request.headers["user-agent"], "Brisek (https://brisek.test)");
  EXPECT_EQ(match.details.identifier, "1000002");
  EXPECT_EQ(match.details.link, bookURL);
  const auto& content = *match.details.content;
  EXPECT_EQ(content.title, "Sample Book");
  EXPECT_EQ(content.author, "Anna Example, Second Author");
  EXPECT_EQ(content.year, "2019");
  // The paragraphs of the description stay separated by an empty line.
  EXPECT_EQ(content.description, "Первый абзац.\n\nВторой абзац.");
  EXPECT_EQ(content.isbn, "9783161484100");
  EXPECT_EQ(content.edition, "2-е издание");
  EXPECT_EQ(content.scale, 5);
  EXPECT_EQ(match.posterURL, "https://cdn.store.test/pub/c/cover_415/1000002.jpg");
}

TEST_F(LitresCatalogTest, AudiobookAndPagesWithoutRecords) {
  servePages({{"/audiobook/anna-example/sample-book-read-aloud-1000003/", "litres-audiobook.html"},
              {"/book/x/none-1000009/", "litres-nojsonld.html"}});
  auto match = LitresCatalog::loadEdition(
      *Url::parse("https://store.test/audiobook/anna-example/sample-book-read-aloud-1000003/"),
      service, {});
  EXPECT_EQ(match.details.content->author, "Anna Example");
  EXPECT_EQ(match.details.content->description, "Из записи.");
  EXPECT_EQ(match.details.content->year, "2019");
  EXPECT_FALSE(match.details.content->isbn);
  EXPECT_FALSE(match.posterURL);  // the image names another book
  // A page without a usable record is an error, not a match with empty fields.
  EXPECT_EQ(errorOf([&] {
              LitresCatalog::loadEdition(*Url::parse("https://store.test/book/x/none-1000009/"),
                                         service, {});
            }),
            MetadataError::invalidResponse());
}

TEST_F(LitresCatalogTest, PagesThatAreRefused) {
  server.setHandler([](const HttpsTestServer::Request& request) {
    if (request.path() == "/book/a/huge-1/") {
      // One byte over the limit is enough to refuse the page.
      return Response::html(std::string(LitresCatalog::pageLimit + 1, 'x'));
    }
    // These bytes are not valid UTF-8. The page is refused, not read with replacement characters.
    if (request.path() == "/book/a/cp1251-2/") return Response::html("\xea\xed\xe8\xe3\xe0");
    // The redirect leads from book 3 to book 4, so the answer would be about another book. In the
    // next case the author and title parts change, but the number stays 5.
    if (request.path() == "/book/a/moved-3/") return Response::redirect("/book/a/other-4/");
    if (request.path() == "/book/a/same-5/") return Response::redirect("/book/b/same-again-5/");
    if (request.path() == "/book/a/gone-6/") return Response::html("gone", 410);
    return Response::html(test::onlineFixture("litres-nojsonld.html"));
  });
  auto load = [&](const std::string& path) {
    return errorOf(
        [&] { LitresCatalog::loadEdition(*Url::parse("https://store.test" + path), service, {}); });
  };
  EXPECT_EQ(load("/book/a/huge-1/"), MetadataError::invalidResponse());
  EXPECT_EQ(load("/book/a/cp1251-2/"), MetadataError::invalidResponse());
  EXPECT_EQ(load("/book/a/moved-3/"), MetadataError::invalidResponse());
  // The same book after a redirect is accepted; this page simply has no record.
  EXPECT_EQ(load("/book/a/same-5/"), MetadataError::invalidResponse());
  // The error is the same as for a refused redirect, so the recorded path is what shows that this
  // one was followed.
  EXPECT_EQ(server.requests().back().path(), "/book/b/same-again-5/");
  // An HTTP failure keeps its status in the error, unlike the pages above whose content is
  // refused.
  EXPECT_EQ(load("/book/a/gone-6/"), MetadataError::request(MetadataProvider::litres, 410));
}

TEST_F(LitresCatalogTest, RefreshChecksTheStoredLinkFirst) {
  // The identifier says 1000001 while the link carries 1000002. That is noticed from the stored
  // data alone, so no request is made. Once the two agree, the page is loaded.
  ProviderMetadata stored{MetadataProvider::litres, "1000001", bookURL};
  EXPECT_EQ(errorOf([&] { service.refetch(stored, "", {}); }), MetadataError::invalidResponse());
  EXPECT_TRUE(server.requests().empty());
  servePages({{"/book/anna-example/sample-book-1000002/", "litres-book.html"}});
  stored.identifier = "1000002";
  EXPECT_EQ(service.refetch(stored, "", {}).details.content->title, "Sample Book");
}

MetadataSearchResponse searchFor(MetadataService& service, const std::string& title,
                                 const std::string& author = "", const std::string& isbn = "") {
  return service.search(MetadataProvider::litres, MetadataQuery(title, author, "", isbn), "", {});
}

std::vector<std::string> ids(const MetadataSearchResponse& response) {
  std::vector<std::string> out;
  for (const auto& match : response.matches) out.push_back(match.details.identifier);
  return out;
}

TEST_F(LitresCatalogTest, SearchURLs) {
  auto url = [](const std::string& title, const std::string& isbn) {
    return LitresCatalog::searchURL(MetadataQuery(title, "Author", "", isbn), hosts).text();
  };
  // The title is searched only up to the full stop, so "2nd ed." is dropped, and the author does
  // not enter the address.
  EXPECT_EQ(url("Sample Book. 2nd ed.", ""), "https://store.test/search/?q=Sample%20Book");
  // With no title, the ISBN becomes the search text, without its hyphens.
  EXPECT_EQ(url("", "978-3-16-148410-0"), "https://store.test/search/?q=9783161484100");
  // A pasted book address is returned as it is, before the ISBN is looked at. The full search
  // still refuses a bad ISBN with such an address, as a later test checks.
  EXPECT_EQ(url(bookURL, "bad"), bookURL);
  EXPECT_EQ(errorOf([&] { url("Title", "bad"); }), MetadataError::invalidISBN());
  // The query still has an author here, but an author alone is not enough to search with.
  EXPECT_EQ(errorOf([&] { url("", ""); }), MetadataError::emptyQuery());
}

TEST_F(LitresCatalogTest, SearchReadsCardsWithoutLoadingBooks) {
  servePages({{"/search/", "litres-search.html"}});
  // One card carries the wanted title exactly and no ISBN is wanted: no book page is loaded.
  auto response = searchFor(service, "Another Title", "Anna Example");
  // The single request is the search page itself.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].query("q"), "Another Title");
  EXPECT_EQ(response.bookTitle, "Another Title");
  EXPECT_FALSE(response.missingISBN);
  // Ranked by author: the two cards by Anna Example first, in page order.
  EXPECT_EQ(ids(response), (std::vector<std::string>{"1000002", "1000003", "1000001", "1000004"}));
  const auto& first = response.matches[0];
  // The comma in the card's text does not keep it from matching the wanted "Anna Example" in the
  // ranking.
  EXPECT_EQ(first.details.content->author, "Anna, Example");
  EXPECT_FALSE(first.posterURL);  // the cover names another book
  // The link keeps the query part that the card gave it, and the number is still read from the
  // path.
  EXPECT_EQ(response.matches[2].details.link,
            "https://store.test/book/other-person/sample-book-1000001/?from=search");
  EXPECT_EQ(response.matches[2].details.content->title, "Sample Book");
  EXPECT_EQ(response.matches[2].posterURL, "https://cdn.store.test/pub/c/cover_200/1000001.jpg");
  EXPECT_FALSE(response.matches[1].posterURL);  // on another host
}

TEST_F(LitresCatalogTest, ExactTitlesAreLoadedAndTheWantedIsbnMovesFirst) {
  // Atomic because the handler runs on the server's connection threads, possibly several at a
  // time.
  std::atomic<int> bookLoads = 0;
  server.setHandler([&](const HttpsTestServer::Request& request) {
    if (request.path() == "/search/")
      return Response::html(test::onlineFixture("litres-search.html"));
    ++bookLoads;
    if (request.path() == "/book/anna-example/sample-book-1000002/") {
      return Response::html(test::onlineFixture("litres-book.html"));
    }
    // The other two book pages fail, which must not fail the search.
    return Response::html("down", 503);
  });
  // Three cards carry the title exactly (letter case aside): they are loaded; the one book page
  // that loads carries the ISBN and moves first, the failed loads keep their card matches.
  auto response = searchFor(service, "sample book", "", "9783161484100");
  EXPECT_EQ(bookLoads.load(), 3);
  ASSERT_EQ(response.matches.size(), 4u);
  EXPECT_EQ(response.matches[0].details.identifier, "1000002");
  EXPECT_EQ(response.matches[0].details.content->isbn, "9783161484100");
  EXPECT_FALSE(response.missingISBN);
  EXPECT_EQ(response.matches[1].details.identifier, "1000001");
  EXPECT_FALSE(response.matches[1].details.content->isbn);

  bookLoads = 0;
  // No match has this ISBN. The same three pages are loaded to find out, the order of the page
  // stays as it was, and missingISBN reports the result.
  response = searchFor(service, "Sample Book", "", "978-0-306-40615-7");
  EXPECT_EQ(bookLoads.load(), 3);
  EXPECT_TRUE(response.missingISBN);
  EXPECT_EQ(response.matches[0].details.identifier, "1000001");

  // Without an ISBN, two or more exact titles are loaded too; the loaded page replaces its card
  // where it stands.
  bookLoads = 0;
  response = searchFor(service, "Sample Book");
  EXPECT_EQ(bookLoads.load(), 3);
  EXPECT_FALSE(response.missingISBN);
  EXPECT_EQ(ids(response), (std::vector<std::string>{"1000001", "1000002", "1000003", "1000004"}));
  EXPECT_EQ(response.matches[1].details.content->isbn, "9783161484100");
  EXPECT_EQ(response.matches[1].details.content->author, "Anna Example, Second Author");
}

TEST_F(LitresCatalogTest, CancelledSearchEndsWithCancellationOnceItsLoadsStop) {
  server.setHandler([](const HttpsTestServer::Request& request) {
    if (request.path() == "/search/") {
      return Response::html(test::onlineFixture("litres-search.html"));
    }
    Response slow = Response::html(std::string(100'000, ' '));  // ten seconds
    // The 100,000 bytes go out as 100 pieces of 1,000 with 100 ms after each, which makes the ten
    // seconds.
    slow.chunk = 1'000;
    slow.pause = std::chrono::milliseconds(100);
    return slow;
  });
  std::stop_source stop;
  std::thread canceller([&] {
    // The search page is answered at once, so after 300 ms the search should be busy with the slow
    // book pages.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  double start = monotonicSeconds();
  EXPECT_THROW(service.search(MetadataProvider::litres, MetadataQuery("Sample Book", "", "", ""),
                              "", stop.get_token()),
               CancellationError);
  // EXPECT_THROW does not leave the test, so the join is reached even when the expectation fails.
  // Destroying a thread that was not joined would end the program.
  canceller.join();
  // Less than the ten seconds of one slow page, so the loads were broken off and not waited for.
  EXPECT_LT(monotonicSeconds() - start, 5.0);
}

TEST_F(LitresCatalogTest, PastedBookPageAndEmptyResults) {
  // Only the book page is served, and a search page would get 404. The result therefore shows that
  // the pasted address was loaded directly.
  servePages({{"/book/anna-example/sample-book-1000002/", "litres-book.html"}});
  auto response = searchFor(service, bookURL, "", "9780306406157");
  EXPECT_EQ(ids(response), std::vector<std::string>{"1000002"});
  // The page carries 9783161484100 and another valid ISBN was wanted. The book is still returned,
  // with the flag set.
  EXPECT_TRUE(response.missingISBN);
  EXPECT_FALSE(response.bookTitle);
  EXPECT_EQ(errorOf([&] { searchFor(service, bookURL, "", "12"); }), MetadataError::invalidISBN());

  // The heading marks a real search page, so having no cards on it means that nothing was found.
  server.setHandler([](const auto&) {
    return Response::html(
        R"(<html><body><h1 data-testid="search-title__wrapper">Ничего</h1></body></html>)");
  });
  response = searchFor(service, "Nothing", "", "9783161484100");
  EXPECT_TRUE(response.matches.empty());
  // Set because an ISBN was wanted and nothing carries it. The same empty result without an ISBN
  // leaves it unset.
  EXPECT_TRUE(response.missingISBN);
  response = searchFor(service, "Nothing");
  EXPECT_FALSE(response.missingISBN);

  // Neither cards nor the heading: the page is not recognised as a search result, and that is an
  // error rather than an empty list.
  server.setHandler([](const auto&) { return Response::html("<html><body>Other</body></html>"); });
  EXPECT_EQ(errorOf([&] { searchFor(service, "Nothing"); }), MetadataError::invalidResponse());
  EXPECT_EQ(errorOf([&] { searchFor(service, "", "Author only"); }), MetadataError::emptyQuery());
}

TEST_F(LitresCatalogTest, AtMostTwelveCards) {
  std::string page = "<html><body>";
  for (int i = 1; i <= 20; ++i) {
    // Twenty cards, of which only the twelfth names the wanted author, the last one within the
    // limit. No card has exactly the title "Title", so the ranking rests on the author alone.
    page += "<div data-testid='art__wrapper'><a data-testid='art__title' href='/book/a/t-" +
            std::to_string(i) + "/'>Title " + std::to_string(i) +
            "</a><a data-testid='art__authorName--link'>" + (i == 12 ? "Anna Example" : "X") +
            "</a></div>";
  }
  server.setHandler([&](const auto&) { return Response::html(page + "</body></html>"); });
  auto response = searchFor(service, "Title", "Anna Example");
  ASSERT_EQ(response.matches.size(), 12u);
  // Card 12 moves to the front and the others keep their page order behind it, starting with card
  // 1.
  EXPECT_EQ(response.matches[0].details.identifier, "12");
  EXPECT_EQ(response.matches[1].details.identifier, "1");
}

}  // namespace
}  // namespace brisek
