#pragma once

// The name-mode keys of the duplicate finder: a file name lower-cased and composed, and a hash
// of it with the size. Names of the common scripts are lower-cased without the Unicode library.

#include <cstdint>
#include <string>
#include <string_view>

namespace brisek::duplicates {

/// True for a text whose every character is ASCII, from Latin-1 (U+0080 to U+00FF) or basic
/// Cyrillic (U+0400 to U+045F): such a text has no combining marks and is composed already.
bool isSimpleComposed(std::string_view text);

/// The name-mode key of a file name: its composed form, lower-cased without a locale, composed
/// again so that canonically equivalent keys are equal bytes.
std::string nameKey(std::string_view name);

/// A hash of the name-mode key of a file with its size: equal keys and sizes give equal hashes.
/// A name that needs no Unicode library is lower-cased on the stack, without making the key.
std::uint32_t nameKeyHash(std::string_view name, std::int64_t bytes);

}  // namespace brisek::duplicates
