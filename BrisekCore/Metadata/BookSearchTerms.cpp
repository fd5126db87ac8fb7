/*
 * Cleans a raw title and author for catalogue searches and ranks the answers by author. The
 * constructor works in a fixed order: white space first, then the archive tag, then an author in
 * parentheses, then the edition note, because each of these patterns is anchored at the end of the
 * text and can match only once the part behind it is gone. Ranking compares sets of transliterated
 * words, so names in different scripts or word orders can still meet.
 */
#include "BrisekCore/Metadata/BookSearchTerms.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "BrisekCore/Metadata/MetadataQuery.h"
#include "BrisekCore/Metadata/TextPattern.h"
#include "BrisekCore/Support/Text.h"

namespace brisek {

namespace {

// A separator or an opening bracket must come before the tag, so a longer word that merely ends in
// these letters is left alone.
const TextPattern& archiveTag() {
  static const TextPattern pattern(
      R"((?i)(?:[\s._–—-]+|(?=[\[(]))(?:[\[(]\s*)?(?:z[ .-]*library|z[ .-]*lib(?:[ .-]*org)?)(?:\s*[\])])?$)");
  return pattern;
}

// The parenthesis must open with a letter and hold 3 to 161 characters, so "(2)" or "(1999)" is
// not taken for an author.
const TextPattern& authorAfterEdition() {
  static const TextPattern pattern(R"(\s*\(([\p{L}][\p{L}\p{M}.ʼ'’\s-]{2,160})\)$)");
  return pattern;
}

// Needs a separator before the note and the end of the text after it: "Algorithms, 3rd edition"
// loses ", 3rd edition".
const TextPattern& editionNote() {
  static const TextPattern pattern(
      R"((?i)[\s.,:;–—-]+(?:\(?\s*(?:[0-9]+\s*[-‑–]?\s*е?\s*изд(?:ание)?\.?|(?:[0-9]+(?:st|nd|rd|th)|first|second|third|fourth)\s+ed(?:ition)?\.?))(?:\s*\))?$)");
  return pattern;
}

/// Trims the given ASCII characters from both ends.
std::string trimChars(std::string_view text, std::string_view chars) {
  auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(chars);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string BookSearchTerms::normalized(std::string_view text, std::size_t limit) {
  std::string joined;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
    piece.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = text::nextCodePoint(text, i);
    if (c == U'_' || u_isUWhiteSpace(static_cast<UChar32>(c))) {
      flush();
    } else {
      piece.append(text.substr(start, i - start));
    }
  }
  flush();
  return std::string(text::graphemePrefix(joined, limit));
}

BookSearchTerms::BookSearchTerms(std::string_view rawTitle, std::string_view rawAuthor) {
  std::string t = archiveTag().replaceAll(normalized(rawTitle, 250), "");
  std::string foundAuthor;
  // The parenthesis counts as an author only when an edition note stands right before it.
  // "Algorithms, 3rd ed. (Jane Doe)" is split, while "Dune (novel)" keeps its parenthesis.
  if (auto match = authorAfterEdition().find(t); match && editionNote().contains(match->before)) {
    foundAuthor = trimChars(match->matched, "() ");
    t = match->before;
  }
  title = t;
  // A title that is nothing but an edition note would become empty, so the full title is kept
  // instead.
  bookTitle = nonEmpty(editionNote().replaceAll(t, "")).value_or(t);
  author = nonEmpty(normalized(rawAuthor, 180)).value_or(foundAuthor);
}

std::string BookSearchTerms::latin(std::string_view text) {
  // u_isalpha counts the prime signs as letters, so leaving them in would make authorWords see
  // different words for the same name.
  static const TextPattern primes("[ʹʺ]");
  return primes.replaceAll(text::removingDiacritics(text::toLatin(text)), "");
}

std::set<std::string> BookSearchTerms::authorWords(std::string_view text) {
  std::string lower = text::lowercased(latin(text));
  std::set<std::string> words;
  std::string word;
  auto flush = [&] {
    // Dropping words of one or two characters keeps initials from scoring: "J. R. Tolkien" yields
    // only "tolkien".
    if (text::graphemeCount(word) > 2) words.insert(word);
    word.clear();
  };
  for (std::size_t i = 0; i < lower.size();) {
    std::size_t start = i;
    char32_t c = text::nextCodePoint(lower, i);
    if (u_isalpha(static_cast<UChar32>(c))) {
      word.append(lower, start, i - start);
    } else {
      flush();
    }
  }
  flush();
  return words;
}

std::vector<MetadataMatch> BookSearchTerms::rankByAuthor(std::vector<MetadataMatch> matches) const {
  auto wanted = authorWords(author);
  if (wanted.empty()) return matches;
  std::vector<std::pair<std::size_t, MetadataMatch>> scored;
  scored.reserve(matches.size());
  for (auto& match : matches) {
    std::size_t score = 0;
    const auto& content = match.details.content;
    for (const auto& word : authorWords(content ? content->author : std::string())) {
      // Both sides are sets, so a repeated word scores once. With "john" and "smith" wanted,
      // "Smith, John" scores 2 and "John Brown" 1.
      score += wanted.count(word);
    }
    scored.emplace_back(score, std::move(match));
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<MetadataMatch> ranked;
  ranked.reserve(scored.size());
  for (auto& [score, match] : scored) ranked.push_back(std::move(match));
  return ranked;
}

}  // namespace brisek
