/*
 * Holds the non-template part of the JSON codec: text checks, parsing, dumping, error paths, and
 * the date and UUID coders. Text enters through `parse`, which runs `checkNesting` before the
 * nlohmann parser, and leaves through `dump`; both turn the library's exceptions into this codec's
 * own error types. A decoding error starts without a path, and each enclosing decoder rethrows it
 * through `inKey` or `atIndex`, so the path grows from the innermost value outwards.
 */
#include "BrisekCore/Support/Json.h"

#include <cstring>

namespace brisek::json {

// The base class is initialised first, so it reads both strings before they are moved into the
// members.
DecodingError::DecodingError(std::string path, std::string reason)
    : std::runtime_error(path.empty() ? reason : path + ": " + reason),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

DecodingError DecodingError::inKey(std::string_view key) const {
  std::string path(key);
  if (!path_.empty()) {
    // An index joins without a dot: key "media" before "[3].rating" gives "media[3].rating", while
    // "a" before "b" gives "a.b".
    if (path_.front() != '[') path += '.';
    path += path_;
  }
  return DecodingError(std::move(path), reason_);
}

DecodingError DecodingError::atIndex(std::size_t index) const {
  std::string path(1, '[');
  path += std::to_string(index);
  path += ']';
  if (!path_.empty()) {
    if (path_.front() != '[') path += '.';
    path += path_;
  }
  return DecodingError(std::move(path), reason_);
}

const char* typeName(const Value& value) {
  // Must come before the next test, since `is_number` is true for floating-point values too.
  if (value.is_number_float()) return "a floating-point number";
  if (value.is_number()) return "an integer";
  return value.type_name();
}

void throwTypeMismatch(const char* expected, const Value& value) {
  throw DecodingError(std::string("expected ") + expected + ", found " + typeName(value));
}

void checkNesting(std::string_view text) {
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
    throw DecodingError("the text holds a NUL byte");
  }
  std::size_t depth = 0;
  const char* at = text.data();
  const char* end = at + text.size();
  while (at < end) {
    char c = *at++;
    if (c == '"') {
      // Skips the string: up to the next quote that no backslash escapes (an unclosed string
      // runs to the end, which the parser then reports).
      while (at < end) {
        const char* stop =
            static_cast<const char*>(std::memchr(at, '"', static_cast<std::size_t>(end - at)));
        if (stop == nullptr) return;
        std::size_t backslashes = 0;
        // An odd run of backslashes escapes the quote, an even run is only escaped backslashes: \"
        // goes on, \\" closes. The count stops at `at`, so it never reaches back past the opening
        // quote or an earlier escaped one.
        for (const char* back = stop; back > at && back[-1] == '\\'; --back) ++backslashes;
        at = stop + 1;
        if (backslashes % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      // The 128th open level passes and the 129th throws.
      if (++depth > maxDepth) {
        throw DecodingError("the text nests arrays and objects more than " +
                            std::to_string(maxDepth) + " levels deep");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

Value parse(std::string_view text) {
  checkNesting(text);
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& error) {
    throw DecodingError(std::string("the text is not valid JSON (") + error.what() + ")");
  }
}

std::string dump(const Value& value) {
  try {
    // Invalid UTF-8 fails rather than being written out as broken JSON.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& error) {
    throw EncodingError(error.what());
  }
}

Value Coder<Date>::encode(const Date& value, const Options& options) {
  double number = options.dates == DateEncoding::secondsSince2001 ? value.secondsSince2001
                                                                  : value.unixMilliseconds();
  // Tests the number in the chosen unit, after any conversion.
  if (!std::isfinite(number)) throw EncodingError("a date that is not finite cannot be encoded");
  return number;
}

void Coder<Date>::write(Writer& writer, const Date& value, const Options& options) {
  double number = options.dates == DateEncoding::secondsSince2001 ? value.secondsSince2001
                                                                  : value.unixMilliseconds();
  if (!std::isfinite(number)) throw EncodingError("a date that is not finite cannot be encoded");
  writer.number(number);
}

Date Coder<Date>::decode(const Value& value, const Options& options) {
  if (!value.is_number()) throwTypeMismatch("a date (number)", value);
  double number = value.get<double>();
  if (options.dates == DateEncoding::secondsSince2001) return Date{number};
  // Milliseconds become seconds with the fraction kept: 1500 gives 1.5.
  return Date::fromUnixSeconds(number / 1000.0);
}

Uuid Coder<Uuid>::decode(const Value& value, const Options&) {
  if (!value.is_string()) throwTypeMismatch("a UUID string", value);
  auto parsed = Uuid::parse(value.get_ref<const std::string&>());
  if (!parsed) throw DecodingError("\"" + value.get<std::string>() + "\" is not a UUID");
  return *parsed;
}

}  // namespace brisek::json
