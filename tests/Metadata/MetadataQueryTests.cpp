/*
 * Pins how a search query is derived from a file name and then refined into book search terms. The
 * path cases go through MetadataQuery::suggestion, where the provider decides the shape of the
 * query: a title and a year for a film, a title, an author and perhaps an ISBN for a book. The
 * later tests hand titles and authors straight to BookSearchTerms, which splits off edition notes
 * and authors in parentheses, cuts long input, orders matches by author and transliterates
 * Cyrillic. Expectations are exact strings, so a changed pattern or limit shows up here.
 */
#include <gtest/gtest.h>

#include "BrisekCore/Metadata/BookSearchTerms.h"
#include "BrisekCore/Metadata/MetadataQuery.h"

namespace brisek {
namespace {

TEST(MetadataQuery, FilmSuggestionsFromNames) {
  struct Case {
    const char* name;
    const char* title;
    const char* year;
  };
  // A name that is nothing but a year serves as both title and year, so the title is not left
  // empty. 2060 stays in the title and 12019 is not searched for a year inside it. The ending txt
  // is kept as a word, while mkv, avi and mp4 are dropped.
  const Case cases[] = {
      {"/Volumes/Films/Some.Film.1999.1080p.BluRay.x264.mkv", "Some Film", "1999"},
      {"Movie_Name.2160p.WEB-DL.mkv", "Movie Name", ""},
      {"2001.mkv", "2001", "2001"},
      {"Old Film (1950) [DVDRip].avi", "Old Film", "1950"},
      {"C:\\Films\\Another_Film.2060.mp4", "Another Film 2060", ""},
      {"Plain name.txt", "Plain name txt", ""},
      {"12019.mkv", "12019", ""},
  };
  for (const auto& c : cases) {
    // The author argument is filled in to show that a film query discards it.
    auto query = MetadataQuery::suggestion(c.name, "Ignored", std::nullopt,
                                           MetadataProvider::poiskKino);
    EXPECT_EQ(query.title, c.title) << c.name;
    EXPECT_EQ(query.year, c.year) << c.name;
    EXPECT_EQ(query.author, "") << c.name;
    EXPECT_EQ(query.isbn, "") << c.name;
  }
}

TEST(MetadataQuery, BookSuggestionsFromNames) {
  struct Case {
    const char* name;
    const char* title;
  };
  // The double ending .fb2.zip goes as a whole, AZW3 matches in capitals, and backslashes separate
  // folders on whatever platform runs the test.
  const Case cases[] = {
      {"C:\\Books\\Sample_Book_Title.fb2.zip", "Sample Book Title"},
      {"Title - Z-Library.epub", "Title"},
      {"Title [Z Library].pdf", "Title"},
      {"Title (z-lib.org).mobi", "Title"},
      {"/books/Книга.AZW3", "Книга"},
  };
  for (const auto& c : cases) {
    auto query = MetadataQuery::suggestion(c.name, "  Anna  ", std::nullopt,
                                           MetadataProvider::openLibrary);
    EXPECT_EQ(query.title, c.title) << c.name;
    EXPECT_EQ(query.author, "Anna") << c.name;
  }
}

TEST(MetadataQuery, BookSuggestionFindsTheIsbnInTheName) {
  auto query = MetadataQuery::suggestion("Title ISBN 978-3-16-148410-0.pdf", "", std::nullopt,
                                         MetadataProvider::litres);
  EXPECT_EQ(query.isbn, "9783161484100");
  // A path that names no readable book falls back to the name.
  query = MetadataQuery::suggestion("/nonexistent/Some_Title.epub", "", "/nonexistent/Some_Title.epub",
                                    MetadataProvider::openLibrary);
  EXPECT_EQ(query, MetadataQuery("Some Title", "", "", ""));
}

TEST(MetadataQuery, FieldsAreTrimmedAndEncodedInOrder) {
  MetadataQuery query(" Title\n", "\tA ", " 1999 ", " 123 ");
  EXPECT_EQ(query, MetadataQuery("Title", "A", "1999", "123"));
  // Empty fields are written as empty strings instead of being left out, and the key order is part
  // of the expectation.
  EXPECT_EQ(json::encodeText(MetadataQuery()), R"({"title":"","author":"","year":"","isbn":""})");
  EXPECT_EQ(nonEmpty(" \n "), std::nullopt);
  EXPECT_EQ(nonEmpty(" x "), "x");
}

TEST(BookSearchTerms, EditionNotesAndAuthorsInParentheses) {
  auto query = MetadataQuery::bookSuggestion("Sample Book. 2nd ed. (Anna Example)", "", "2001",
                                             "isbn");
  EXPECT_EQ(query, MetadataQuery("Sample Book. 2nd ed.", "Anna Example", "2001", "isbn"));
  // Two titles come out: title keeps the edition note for a precise search, bookTitle loses it for
  // a wider one.
  BookSearchTerms terms("Sample Book. 2nd ed. (Anna Example)", "");
  EXPECT_EQ(terms.bookTitle, "Sample Book");
  // An author given by the caller wins over the one in parentheses, which is still removed from
  // the title.
  BookSearchTerms given("Sample Book. 2nd ed. (Anna Example)", "A. Example");
  EXPECT_EQ(given.author, "A. Example");
  EXPECT_EQ(given.title, "Sample Book. 2nd ed.");

  BookSearchTerms russian("Сказки. 2-е изд. (Анна Пример)", "");
  EXPECT_EQ(russian.title, "Сказки. 2-е изд.");
  EXPECT_EQ(russian.bookTitle, "Сказки");
  EXPECT_EQ(russian.author, "Анна Пример");
  // Without an edition note before it, the name in parentheses stays part of the title and the
  // author stays empty.
  BookSearchTerms kept("Сказки (Анна Пример)", "");
  EXPECT_EQ(kept.title, "Сказки (Анна Пример)");
  EXPECT_EQ(kept.author, "");
  BookSearchTerms third("Учебник, 3 издание", "");
  EXPECT_EQ(third.bookTitle, "Учебник");
  BookSearchTerms english("Guide (Second Edition)", "");
  EXPECT_EQ(english.bookTitle, "Guide");
}

TEST(BookSearchTerms, LimitsAreAppliedBeforeThePatterns) {
  // The text has 259 characters. Cutting at 250 leaves the 245 letters and " titl", so no edition
  // note remains to be matched.
  std::string title = std::string(245, 'a') + " title 2nd ed.";
  BookSearchTerms terms(title, std::string(200, 'b'));
  EXPECT_EQ(terms.title.size(), 250u);
  EXPECT_EQ(terms.bookTitle, terms.title);  // the note lies beyond the 250th character
  EXPECT_EQ(terms.author.size(), 180u);
  EXPECT_EQ(BookSearchTerms::normalized("  a_b \n\t c  ", 10), "a b c");
  // Combining sequences are never cut.
  EXPECT_EQ(BookSearchTerms::normalized("e\u0301e\u0301e\u0301", 2), "e\u0301e\u0301");
}

MetadataMatch byAuthor(const std::string& id, const std::string& author) {
  MetadataMatch match{{MetadataProvider::openLibrary, id, "https://books.test/works/" + id}};
  match.details.content = ProviderContent{"T", author, "", "", {}, std::nullopt, std::nullopt, 5};
  return match;
}

std::vector<std::string> ids(const std::vector<MetadataMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& match : matches) out.push_back(match.details.identifier);
  return out;
}

TEST(BookSearchTerms, RankByAuthorWords) {
  std::vector<MetadataMatch> matches = {byAuthor("1", "Other Person"), byAuthor("2", "Anna Other"),
                                        byAuthor("3", "Example, Anna"), byAuthor("4", "Anna X")};
  matches.push_back(MetadataMatch{{MetadataProvider::openLibrary, "5", "https://books.test/5"}});
  // Match 3 shares both words with the wanted author, 2 and 4 share Anna and keep their order, 1
  // shares none. Match 5 has no content at all and stays behind 1, as it was given.
  EXPECT_EQ(ids(BookSearchTerms("T", "Anna Example").rankByAuthor(matches)),
            (std::vector<std::string>{"3", "2", "4", "1", "5"}));
  // Neither word occurs in any of the authors, so all matches tie and the given order stands.
  EXPECT_EQ(ids(BookSearchTerms("T", "Al Xu").rankByAuthor(matches)),
            (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // Case and diacritics are folded on both sides, so Zoë meets ZOE.
  EXPECT_EQ(ids(BookSearchTerms("T", "Zoë").rankByAuthor({byAuthor("a", "Max"), byAuthor("b", "ZOE")})),
            (std::vector<std::string>{"b", "a"}));
  // Words are compared in lower-case Latin letters, and single initials are left out.
  EXPECT_EQ(BookSearchTerms::authorWords("Лев Толстой, A. B."),
            (std::set<std::string>{"lev", "tolstoj"}));
}

TEST(BookSearchTerms, LatinTransliteration) {
  EXPECT_EQ(BookSearchTerms::latin("Война и мир"), "Vojna i mir");
  // The hard sign vanishes and ё becomes a plain e.
  EXPECT_EQ(BookSearchTerms::latin("Объём"), "Obem");
  EXPECT_EQ(BookSearchTerms::latin("Zoë"), "Zoe");
}

}  // namespace
}  // namespace brisek
