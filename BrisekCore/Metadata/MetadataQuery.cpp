/*
 * Finds a valid ISBN in free text and proposes search queries from file names or edited book
 * fields. suggestion strips the name to a stem, then splits by provider: films get a title and
 * year by patterns, books combine the file's own metadata with the given author and the stem. Both
 * book paths clean title and author through BookSearchTerms, and the MetadataQuery constructor
 * trims whatever reaches it.
 */
#include "BrisekCore/Metadata/MetadataQuery.h"


namespace brisek {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSeparator(char c) { return c == ' ' || c == '-'; }

// Nine digits, each with an optional separator, then a digit or "x", not followed by a digit.
// Returns the end of the candidate. No step has an alternative that could succeed where the
// taken one failed (a separator is never a digit), so one pass decides.
std::optional<std::size_t> bodyAt(std::string_view text, std::size_t at) {
  for (int digit = 0; digit < 9; ++digit) {
    if (at >= text.size() || !isDigit(text[at])) return std::nullopt;
    ++at;
    // A single separator is skipped, the one after the ninth digit included, so "0-306-40615-2"
    // fits while a double hyphen ends the attempt.
    if (at < text.size() && isSeparator(text[at])) ++at;
  }
  if (at >= text.size()) return std::nullopt;
  char last = text[at];
  if (!isDigit(last) && last != 'x' && last != 'X') return std::nullopt;
  ++at;
  if (at < text.size() && isDigit(text[at])) return std::nullopt;
  return at;
}

// The end of the candidate that starts at `at`: with the 978/979 prefix when that fits, else
// without it (the order in which a backtracking matcher would try them).
std::optional<std::size_t> candidateAt(std::string_view text, std::size_t at) {
  // A candidate may not begin inside a longer run of digits; bodyAt checks the same at the other
  // end.
  if (at > 0 && isDigit(text[at - 1])) return std::nullopt;
  if (text.substr(at, 2) == "97" && at + 2 < text.size() &&
      (text[at + 2] == '8' || text[at + 2] == '9')) {
    std::size_t body = at + 3;
    if (body < text.size() && isSeparator(text[body])) ++body;
    // The prefix is tried first because a spaced 13-digit number can also hold a ten-character
    // candidate: in "978-0-306-406-15-7" the shorter form would stop after "406". When it does not
    // fit, as in a ten-digit number beginning with 978, the plain form below still gets its turn.
    if (auto end = bodyAt(text, body)) return end;
  }
  return bodyAt(text, at);
}

bool checks(const std::string& isbn) {
  int values[13];
  // Must come before the loop, which writes one element of the 13-element array for each
  // character.
  if (isbn.size() != 10 && isbn.size() != 13) return false;
  for (std::size_t i = 0; i < isbn.size(); ++i) values[i] = isbn[i] == 'X' ? 10 : isbn[i] - '0';
  if (isbn.size() == 10) {
    int sum = 0;
    for (std::size_t i = 0; i < 10; ++i) {
      // "X" stands for ten and is valid just as the last character of an ISBN-10. For 0306406152
      // the weighted sum is 132, which is 12 times 11, so it passes.
      if (values[i] == 10 && i != 9) return false;
      sum += values[i] * static_cast<int>(10 - i);
    }
    return sum % 11 == 0;
  }
  {
    int sum = 0;
    for (std::size_t i = 0; i < 13; ++i) {
      if (values[i] == 10) return false;
      // For 9780306406157 the weights 1, 3, 1 and so on give 100, so it passes. A final "X", which
      // bodyAt lets through, is refused above.
      sum += values[i] * (i % 2 == 0 ? 1 : 3);
    }
    return sum % 10 == 0;
  }
}

}  // namespace

std::optional<std::string> MetadataQuery::findISBN(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = candidateAt(text, at);
    if (!end) {
      ++at;
      continue;
    }
    std::string kept;
    kept.reserve(16);
    for (std::size_t i = at; i < *end; ++i) {
      char c = text[i];
      if (isDigit(c)) kept += c;
      if (c == 'x' || c == 'X') kept += 'X';
    }
    if (checks(kept)) return kept;
    // A candidate that fails its check is skipped whole, so no character is scanned again from
    // inside it and the search stays linear.
    at = *end;
  }
  return std::nullopt;
}

}  // namespace brisek

#include <vector>

#include "BrisekCore/Metadata/BookFileMetadata.h"
#include "BrisekCore/Metadata/BookSearchTerms.h"
#include "BrisekCore/Metadata/TextPattern.h"
#include "BrisekCore/Support/Text.h"

namespace brisek {

namespace {

/// The last non-empty piece of a name or path split at "/" and "\".
std::string_view lastPiece(std::string_view text) {
  std::string_view last;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      // Empty pieces do not replace the last one, so "/films/Dune/" gives "Dune".
      if (i > start) last = text.substr(start, i - start);
      start = i + 1;
    }
  }
  return last;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

/// The name without a known media or book extension.
std::string stemOf(std::string_view filename) {
  std::string_view name = lastPiece(filename);
  // The double extension is cut first, all 8 bytes of it, because the list below looks at the last
  // extension alone and does not know "zip".
  if (asciiLower(name).ends_with(".fb2.zip")) return std::string(name.substr(0, name.size() - 8));
  static const std::vector<std::string_view> extensions = {
      "avi", "m4v", "mkv", "mov", "mp4", "mpeg", "webm", "pdf", "epub", "mobi", "fb2", "azw3"};
  auto dot = name.rfind('.');
  // A dot in first place is no extension separator, so ".pdf" stays whole. An unknown ending also
  // stays, which keeps a title such as "Vol. 2" intact.
  if (dot != std::string_view::npos && dot > 0) {
    std::string extension = asciiLower(name.substr(dot + 1));
    for (auto known : extensions) {
      if (extension == known) return std::string(name.substr(0, dot));
    }
  }
  return std::string(name);
}

/// Trims white space, line breaks and the characters "-", "(" and "[" from both ends.
std::string trimTitle(std::string_view text) {
  auto strip = [](char32_t c) { return text::isTrimmable(c) || c == U'-' || c == U'(' || c == U'['; };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    std::size_t next = begin;
    if (!strip(text::nextCodePoint(text, next))) break;
    begin = next;
  }
  while (end > begin) {
    // Steps back over UTF-8 continuation bytes to the start of the last character, so a multi-byte
    // character is tested and removed as a unit.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    if (!strip(text::nextCodePoint(text, probe))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

MetadataQuery filmSuggestion(const std::string& stem) {
  static const TextPattern yearPattern(R"((?<!\d)(19\d{2}|20[0-5]\d)(?!\d))");
  static const TextPattern releaseTag(
      R"((?i)(?:[._ \-\[\(]+)(?:[1248][0-9]{2,3}p|4k|2160p|bluray|blu-ray|web[- .]?dl|webrip|hdr|hevc|x26[45]|h26[45]|dvdrip).*)");
  static const TextPattern separators("[._]+");
  std::string titlePart = stem;
  std::string year;
  // What precedes the year becomes the title, so release tags after it drop out: "Dune.2021.1080p"
  // gives "Dune" and 2021. The pattern takes 1900 to 2059 and refuses four digits inside a longer
  // number.
  if (auto match = yearPattern.find(stem)) {
    titlePart = match->before;
    year = match->matched;
  }
  // Matters most when no year was found: the tag and everything after it go, so "Dune.1080p.x264"
  // becomes "Dune".
  titlePart = releaseTag.replaceAll(titlePart, "");
  titlePart = separators.replaceAll(titlePart, " ");
  std::string title = trimTitle(titlePart);
  // A name that begins with its year leaves nothing before it; "2012" then serves as both title
  // and year.
  if (title.empty()) title = stem;
  return MetadataQuery(title, "", year, "");
}

MetadataQuery bookSuggestionFromName(const std::string& stem, std::string_view author,
                                     const std::optional<std::filesystem::path>& localURL) {
  std::optional<BookFileMetadata> book;
  if (localURL) book = BookFileMetadata::read(*localURL, false);
  std::string title = stem;
  if (book) {
    if (auto read = nonEmpty(book->title)) title = *read;
  }
  std::string writer;
  // The order is the reverse of the title's: a given author beats the one in the file, while the
  // file's title beats the stem.
  if (auto given = nonEmpty(author)) {
    writer = *given;
  } else if (book) {
    writer = book->author;
  }
  std::string isbn;
  if (book) {
    if (auto read = nonEmpty(book->reference.isbn)) isbn = *read;
  }
  // The name is searched just when the file supplied no ISBN. The year has no such fallback and
  // stays empty without a readable book.
  if (isbn.empty()) isbn = MetadataQuery::findISBN(stem).value_or("");
  std::string year = book ? book->reference.year : std::string();
  BookSearchTerms terms(title, writer);
  return MetadataQuery(terms.title, terms.author, year, isbn);
}

}  // namespace

MetadataQuery::MetadataQuery(std::string_view title, std::string_view author,
                             std::string_view year, std::string_view isbn)
    : title(text::trimmed(title)), author(text::trimmed(author)), year(text::trimmed(year)),
      isbn(text::trimmed(isbn)) {}

std::optional<std::string> nonEmpty(std::string_view text) {
  std::string_view trimmed = text::trimmed(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

MetadataQuery MetadataQuery::suggestion(std::string_view filename, std::string_view author,
                                        const std::optional<std::filesystem::path>& localURL,
                                        MetadataProvider provider) {
  std::string stem = stemOf(filename);
  // Film names ignore author and localURL, so no file is opened for them; every other provider
  // takes the book path.
  if (provider == MetadataProvider::poiskKino || provider == MetadataProvider::tmdb) {
    return filmSuggestion(stem);
  }
  return bookSuggestionFromName(stem, author, localURL);
}

MetadataQuery MetadataQuery::bookSuggestion(std::string_view title, std::string_view author,
                                            std::string_view year, std::string_view isbn) {
  BookSearchTerms terms(title, author);
  return MetadataQuery(terms.title, terms.author, year, isbn);
}

}  // namespace brisek
