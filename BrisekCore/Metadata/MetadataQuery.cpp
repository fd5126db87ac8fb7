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
  if (at > 0 && isDigit(text[at - 1])) return std::nullopt;
  if (text.substr(at, 2) == "97" && at + 2 < text.size() &&
      (text[at + 2] == '8' || text[at + 2] == '9')) {
    std::size_t body = at + 3;
    if (body < text.size() && isSeparator(text[body])) ++body;
    if (auto end = bodyAt(text, body)) return end;
  }
  return bodyAt(text, at);
}

bool checks(const std::string& isbn) {
  int values[13];
  if (isbn.size() != 10 && isbn.size() != 13) return false;
  for (std::size_t i = 0; i < isbn.size(); ++i) values[i] = isbn[i] == 'X' ? 10 : isbn[i] - '0';
  if (isbn.size() == 10) {
    int sum = 0;
    for (std::size_t i = 0; i < 10; ++i) {
      if (values[i] == 10 && i != 9) return false;
      sum += values[i] * static_cast<int>(10 - i);
    }
    return sum % 11 == 0;
  }
  {
    int sum = 0;
    for (std::size_t i = 0; i < 13; ++i) {
      if (values[i] == 10) return false;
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
    at = *end;
  }
  return std::nullopt;
}

}  // namespace brisek
