/*
 * Text rewriting for the book readers: markup to plain text, finding a year, and decoding bytes to
 * UTF-8. The tag functions walk the text once from left to right and share a finder that remembers
 * the next ">", which keeps the cost linear. Working byte by byte is sound in UTF-8 because the
 * ASCII characters they look for do not occur inside longer sequences.
 */
#include "BrisekCore/Metadata/BookText.h"

#include <unicode/uchar.h>

#include "BrisekCore/Support/Text.h"

namespace brisek::booktext {
namespace {

// A word character as regular expressions count it: letters, marks, decimal digits, connector
// punctuation and the two joiners.
bool isWordCharacter(char32_t c) {
  if (c == 0x200C || c == 0x200D) return true;
  UChar32 u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  auto category = u_charType(u);
  return category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
         category == U_COMBINING_SPACING_MARK || category == U_DECIMAL_DIGIT_NUMBER ||
         category == U_CONNECTOR_PUNCTUATION;
}

bool isWhiteSpace(char32_t c) {
  return c == '\t' || c == '\n' || c == 0x0B || c == '\f' || c == '\r' || c == 0x85 ||
         u_isUWhiteSpace(static_cast<UChar32>(c));
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Finds the next ">" at or after `from`, remembering the last answer so that a text with many
// "<" and no ">" is searched once, not once per "<".
class ClosingFinder {
 public:
  explicit ClosingFinder(std::string_view text) : text_(text) {}
  // Positions must not go backwards between calls: the remembered ">" is returned for any earlier
  // position, even if another one lies between. The callers keep to this, since they move forward
  // and jump past each tag found.
  std::size_t at(std::size_t from) {
    if (known_ != std::string_view::npos && known_ >= from) return known_;
    if (exhausted_) return std::string_view::npos;
    known_ = text_.find('>', from);
    if (known_ == std::string_view::npos) exhausted_ = true;
    return known_;
  }

 private:
  std::string_view text_;
  std::size_t known_ = std::string_view::npos;
  bool exhausted_ = false;
};

// The end (one past ">") of a tag starting with "<" at `at`, or npos.
std::size_t tagEnd(std::string_view text, std::size_t at, ClosingFinder& closing) {
  // "<>" and a "<" at the very end are no tags and stay in the text.
  if (at + 1 >= text.size() || text[at + 1] == '>') return std::string_view::npos;
  std::size_t close = closing.at(at + 1);
  return close == std::string_view::npos ? close : close + 1;
}

// The end of a p, div or br tag starting at `at`, or npos.
std::size_t paragraphTagEnd(std::string_view text, std::size_t at, ClosingFinder& closing) {
  std::size_t name = at + 1;
  if (name < text.size() && text[name] == '/') ++name;
  for (std::string_view candidate : {"p", "div", "br"}) {
    if (name + candidate.size() > text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < candidate.size(); ++i) {
      if (lowerAscii(text[name + i]) != candidate[i]) same = false;
    }
    if (!same) continue;
    std::size_t after = name + candidate.size();
    if (after < text.size()) {
      std::size_t index = after;
      // A word character after the name means a different tag, so "<pre>" is not taken for "<p>",
      // while "<p/>" and "<p class=...>" are.
      if (isWordCharacter(text::nextCodePoint(text, index))) continue;
    }
    std::size_t close = closing.at(after);
    if (close == std::string_view::npos) return close;
    return close + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string replaceTags(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  ClosingFinder closing(text);
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == '<') {
      std::size_t end = tagEnd(text, at, closing);
      if (end != std::string_view::npos) {
        out += replacement;
        at = end;
        continue;
      }
    }
    // A "<" that starts no tag is copied like any other character, so "a < b" without a later ">"
    // survives.
    out += text[at++];
  }
  return out;
}

// Paragraph tags must become line feeds before replaceTags runs, which would otherwise delete
// them. Line feeds are joined last, because removing other tags can bring them together.
// "<p>One</p> <p>Two</p>" first gives line feed, One, line feed, blank, line feed, Two, line feed;
// the middle three characters then become two line feeds.
std::string plainDescription(std::string_view text) {
  std::string broken;
  broken.reserve(text.size());
  {
    ClosingFinder closing(text);
    std::size_t at = 0;
    while (at < text.size()) {
      if (text[at] == '<') {
        std::size_t end = paragraphTagEnd(text, at, closing);
        if (end != std::string_view::npos) {
          broken += '\n';
          at = end;
          continue;
        }
      }
      broken += text[at++];
    }
  }
  std::string stripped = replaceTags(broken, "");
  std::string out;
  out.reserve(stripped.size());
  std::size_t at = 0;
  while (at < stripped.size()) {
    if (stripped[at] != '\n') {
      out += stripped[at++];
      continue;
    }
    // The white space after this line feed; the match ends after its last line feed.
    std::size_t scan = at + 1;
    std::size_t lastFeed = std::string_view::npos;
    while (scan < stripped.size()) {
      std::size_t next = scan;
      char32_t c = text::nextCodePoint(stripped, next);
      if (!isWhiteSpace(c)) break;
      if (c == '\n') lastFeed = scan;
      scan = next;
    }
    // A lone line feed keeps the white space behind it. That white space is copied without another
    // look ahead, so the pass stays linear.
    if (lastFeed == std::string_view::npos) {
      out += '\n';
      ++at;
    } else {
      out += "\n\n";
      // Only white space up to the last line feed is swallowed; the indentation of the following
      // line remains.
      at = lastFeed + 1;
    }
  }
  return out;
}

std::optional<std::string> firstYear(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // A maximal run of decimal digits; only a run of exactly four can be the year.
    std::string digits;
    std::string firstTwo;
    std::size_t count = 0;
    std::size_t index = at;
    char32_t c = text::nextCodePoint(text, index);
    if (!u_isdigit(static_cast<UChar32>(c))) {
      at = index;
      continue;
    }
    std::size_t runStart = at;
    at = runStart;
    while (at < text.size()) {
      std::size_t next = at;
      char32_t d = text::nextCodePoint(text, next);
      if (!u_isdigit(static_cast<UChar32>(d))) break;
      // The century test needs ASCII digits: a digit of another script is stored as a zero byte
      // and fails it. The last two digits may come from any script and are converted to ASCII.
      if (count < 2) firstTwo += static_cast<char>(d < 0x80 ? d : 0);
      if (count < 4) digits += static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(d)));
      ++count;
      at = next;
    }
    // The whole run has been consumed by now, so no part of a longer number can pass as a year.
    // "12345 1999" gives 1999, "20240101" gives nothing, and 1399 and 2100 fail the range test.
    if (count == 4 && firstTwo.size() == 2 &&
        ((firstTwo[0] == '1' && firstTwo[1] >= '4' && firstTwo[1] <= '9') ||
         (firstTwo[0] == '2' && firstTwo[1] == '0'))) {
      return digits;
    }
  }
  return std::nullopt;
}

std::string repairUtf8(std::string_view bytes) {
  // Valid text is copied as it is; the slower rebuild by code points is kept for damaged input.
  if (text::isValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t index = 0;
  while (index < bytes.size()) text::appendUtf8(out, text::nextCodePoint(bytes, index));
  return out;
}

std::optional<std::string> decodeWindows1252(std::string_view bytes) {
  static constexpr char16_t high[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char byte : bytes) {
    char32_t c = byte;
    // Outside 0x80 to 0x9F a byte equals its Unicode code point, for example 0xE9 is U+00E9, so
    // only this range goes through the table. A zero entry fails the whole text, which lets the
    // caller tell that the bytes are not in this encoding.
    if (byte >= 0x80 && byte < 0xA0) {
      c = high[byte - 0x80];
      if (c == 0) return std::nullopt;
    }
    text::appendUtf8(out, c);
  }
  return out;
}

}  // namespace brisek::booktext
