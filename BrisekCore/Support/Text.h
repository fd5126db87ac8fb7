#pragma once

// Unicode text rules shared by the whole engine, on ICU. Strings are UTF-8 throughout.
//
// - User texts (titles, topics, notes, names) are equal when they are canonically equivalent:
//   `canonicallyEqual`, `canonicalHash`, and `comparePlain` for the plain ascending order
//   (Unicode scalar values of the composed forms; byte order for ASCII).
// - `trimmed` removes the whitespace-and-newline set from both ends: general category Z, the tab,
//   U+000A to U+000D and U+0085.
// - `fold` is the one case- and diacritic-insensitive folding, without a locale, used for every
//   search match (snapshot search, catalogue, duplicate names, metadata).
// - `compareLocalized` is the file manager's order of names in the user's locale: letter case
//   ignored at first, runs of digits compared as numbers ("file2" before "file10").
//
// Every function is safe to call from any thread; the ICU objects that are not thread-safe are
// kept one per thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brisek::text {

/// True when every byte is below 0x80.
bool isAscii(std::string_view text);
/// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool isValidUtf8(std::string_view text);

/// The canonically composed form (NFC). Text already in that form comes back unchanged.
std::string nfc(std::string_view text);
/// The same as `nfc`, for texts that are seldom in NFC already (names from disks with
/// decomposed accents): one pass of the normalizer, without checking the text first.
std::string nfcInOnePass(std::string_view text);
/// The canonically decomposed form (NFD).
std::string nfd(std::string_view text);
/// True when the text is in NFC already (cheap for ASCII).
bool isNfc(std::string_view text);

/// Equality by canonical equivalence.
bool canonicallyEqual(std::string_view a, std::string_view b);
/// A hash that agrees with `canonicallyEqual`.
std::size_t canonicalHash(std::string_view text);
/// Plain string order: code points of the NFC forms; a proper prefix comes first.
/// Negative, zero or positive.
int comparePlain(std::string_view a, std::string_view b);

/// True for the characters that trimming removes.
bool isTrimmable(char32_t c);
/// The text without trimmable characters at either end (a view into `text`).
std::string_view trimmed(std::string_view text);

/// Case- and diacritic-insensitive folding without a locale: each character is case-folded,
/// decomposed, and its non-spacing marks dropped. "Ёжик" and "ежик" fold to the same text, so
/// do "Café", "CAFE" and a decomposed "café". Two texts that fold equal match each other.
std::string fold(std::string_view text);
/// Appends the folded form of `text` to `out` (saves an allocation in bulk use).
void appendFolded(std::string& out, std::string_view text);

/// Removes diacritics only (decompose, drop non-spacing marks, compose); letter case stays.
std::string removingDiacritics(std::string_view text);

/// Locale-independent full lower-casing (the default Unicode case mapping).
std::string lowercased(std::string_view text);

/// The number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);
/// The first `count` user-perceived characters of `text` (the whole text when it is shorter).
std::string_view graphemePrefix(std::string_view text, std::size_t count);

/// Transliteration to Latin script (ICU "Any-Latin"); the text unchanged when it fails.
std::string toLatin(std::string_view text);

/// Sets the locale whose order `compareLocalized` follows (an ICU locale id such as "ru_RU"; the
/// empty id is the root collation). Until it is called, the locale named by LC_ALL, LC_COLLATE or
/// LANG is used, and the root collation under C, POSIX or no setting.
/// Tests pin the locale with it; takes effect in every thread.
void setCollationLocale(std::string_view localeID);
/// The localized standard order of names: negative, zero or positive. Letter case and accents
/// count only between names that are otherwise the same, digit runs compare as numbers. Names it
/// calls the same (canonically equivalent ones, and "file01" beside "file1") answer zero: each
/// caller's own tie rule orders them.
int compareLocalized(std::string_view a, std::string_view b);
/// A byte string whose plain byte order (memcmp, shorter first) agrees with `compareLocalized`:
/// equal keys exactly for names that compare the same.
std::string localizedSortKey(std::string_view text);
/// Appends `localizedSortKey(text)` to `out` (saves the allocations in bulk use).
void appendLocalizedSortKey(std::string& out, std::string_view text);

/// Decodes one code point at `index` and advances it; malformed bytes give U+FFFD.
char32_t nextCodePoint(std::string_view text, std::size_t& index);
/// Appends the UTF-8 form of a code point.
void appendUtf8(std::string& out, char32_t c);

}  // namespace brisek::text
