#include "BrisekCore/Metadata/MetadataQuery.h"

#include <vector>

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
  if (asciiLower(name).ends_with(".fb2.zip")) return std::string(name.substr(0, name.size() - 8));
  static const std::vector<std::string_view> extensions = {
      "avi", "m4v", "mkv", "mov", "mp4", "mpeg", "webm", "pdf", "epub", "mobi", "fb2", "azw3"};
  auto dot = name.rfind('.');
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
  if (auto match = yearPattern.find(stem)) {
    titlePart = match->before;
    year = match->matched;
  }
  titlePart = releaseTag.replaceAll(titlePart, "");
  titlePart = separators.replaceAll(titlePart, " ");
  std::string title = trimTitle(titlePart);
  if (title.empty()) title = stem;
  return MetadataQuery(title, "", year, "");
}

MetadataQuery bookSuggestionFromName(const std::string& stem, std::string_view author,
                                     const std::optional<std::filesystem::path>& localURL) {
  (void)localURL;
  BookSearchTerms terms(stem, author);
  return MetadataQuery(terms.title, terms.author, "", "");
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
