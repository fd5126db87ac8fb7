#pragma once

// Text rules shared by the book-file readers. Book files are hostile input, so every rewrite
// here is a single left-to-right pass: a few megabytes of "<p<p<p..." cost linear time, not the
// quadratic time a backtracking pattern would take.

#include <optional>
#include <string>
#include <string_view>

namespace brisek::booktext {

/// A description in markup as plain text: every tag "<p ...>", "</div>", "<br/>" (p, div, br in
/// any case, ending there or followed by no word character) becomes a line feed, every other tag
/// (a "<", at least one character other than ">", then ">") goes, and every line feed followed
/// by white space that holds at least one more line feed becomes two line feeds.
std::string plainDescription(std::string_view text);

/// Every tag ("<", at least one character other than ">", then ">") replaced by `replacement`.
std::string replaceTags(std::string_view text, std::string_view replacement);

/// The first four-digit year from 1400 to 2099 in `text` that is not part of a longer run of
/// digits, in ASCII digits; nothing when there is none.
std::optional<std::string> firstYear(std::string_view text);

/// The bytes as UTF-8, with every malformed or cut sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view bytes);

/// The bytes decoded as Windows code page 1252; nothing when a byte has no character there.
std::optional<std::string> decodeWindows1252(std::string_view bytes);

}  // namespace brisek::booktext
