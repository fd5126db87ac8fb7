/*
 * Runs ICU regular expressions over UTF-8 by converting the text to UTF-16, matching there and
 * converting the pieces back. Each call makes its own matcher from the shared compiled pattern, so
 * calls share no changing state. On an ICU error `find` gives nothing and `replaceAll` returns the
 * text as it came.
 */
#include "BrisekCore/Metadata/TextPattern.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdlib>

namespace brisek {

namespace {

// ICU counts its time limit in steps of roughly a millisecond of matching.
constexpr int32_t matchTimeLimit = 500;

// The length is narrowed to 32 bits, so a text must stay below 2 GiB.
icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

struct TextPattern::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

TextPattern::TextPattern(std::string_view pattern) : compiled_(std::make_unique<Compiled>()) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError error{};
  compiled_->pattern.reset(icu::RegexPattern::compile(fromUtf8(pattern), 0, error, status));
  if (U_FAILURE(status) || !compiled_->pattern) std::abort();
}

// Defined here because `unique_ptr` needs the complete `Compiled` to delete it.
TextPattern::~TextPattern() = default;

std::optional<TextPattern::Match> TextPattern::find(std::string_view text) const {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString input = fromUtf8(text);
  // The matcher refers to `input` without copying it, so `input` must stay alive and unchanged as
  // long as the matcher is used.
  std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(input, status));
  if (U_FAILURE(status)) return std::nullopt;
  matcher->setTimeLimit(matchTimeLimit, status);
  if (!matcher->find(status) || U_FAILURE(status)) return std::nullopt;
  int32_t start = matcher->start(status);
  int32_t end = matcher->end(status);
  if (U_FAILURE(status)) return std::nullopt;
  Match match;
  // Offsets count UTF-16 units, not bytes, so pieces are cut from `input`: in "é1" the digit
  // starts at 1, but at byte 2 of `text`.
  match.before = toUtf8(icu::UnicodeString(input, 0, start));
  match.matched = toUtf8(icu::UnicodeString(input, start, end - start));
  match.after = toUtf8(icu::UnicodeString(input, end));
  for (int32_t group = 1; group <= matcher->groupCount(); ++group) {
    int32_t groupStart = matcher->start(group, status);
    int32_t groupEnd = matcher->end(group, status);
    // A group that took no part starts at -1. Its empty entry keeps the numbering, with group n at
    // index n - 1.
    if (U_FAILURE(status) || groupStart < 0) {
      match.groups.emplace_back();
      status = U_ZERO_ERROR;
      continue;
    }
    match.groups.emplace_back(
        toUtf8(icu::UnicodeString(input, groupStart, groupEnd - groupStart)));
  }
  return match;
}

std::string TextPattern::replaceAll(std::string_view text, std::string_view replacement) const {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString input = fromUtf8(text);
  std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(input, status));
  if (U_FAILURE(status)) return std::string(text);
  matcher->setTimeLimit(matchTimeLimit, status);
  // Built by hand rather than with RegexMatcher::replaceAll, whose replacement text gives "$"
  // and "\" a meaning.
  icu::UnicodeString out;
  icu::UnicodeString with = fromUtf8(replacement);
  // End of the last match copied. For "a-b-c" with "-" replaced by "_", it goes 0, 2, 4, and the
  // tail "c" completes "a_b_c".
  int32_t copied = 0;
  while (matcher->find(status) && U_SUCCESS(status)) {
    int32_t start = matcher->start(status);
    int32_t end = matcher->end(status);
    out.append(input, copied, start - copied);
    out.append(with);
    copied = end;
  }
  // Running out of time also ends the loop; the partly built text is then discarded.
  if (U_FAILURE(status)) return std::string(text);
  out.append(input, copied, input.length() - copied);
  return toUtf8(out);
}

}  // namespace brisek
