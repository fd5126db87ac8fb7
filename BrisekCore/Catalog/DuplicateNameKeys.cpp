#include "BrisekCore/Catalog/DuplicateNameKeys.h"

#include <functional>

#include "BrisekCore/Support/Text.h"

namespace brisek::duplicates {

namespace {

/// Writes the lower-cased form of `name` to `out` where that needs no Unicode library: every
/// character ASCII, from Latin-1 (U+0080 to U+00FF) or basic Cyrillic (U+0400 to U+045F). Such a
/// name has no combining marks and is composed already, and so is its lower-cased form, which
/// these one-to-one mappings give exactly as the default case mapping does. False for any other
/// name, or one longer than `capacity`.
bool lowerSimpleName(std::string_view name, char* out, std::size_t capacity) {
  if (name.size() > capacity) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(name.data());
  std::size_t n = name.size();
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = in[i];
    if (c < 0x80) {
      out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      continue;
    }
    if (i + 1 >= n || (in[i + 1] & 0xC0) != 0x80) return false;
    unsigned char b = in[i + 1];
    unsigned char lead = c;
    if (c == 0xC2) {
      // U+0080 to U+00BF: no letters with case.
    } else if (c == 0xC3) {
      if (b <= 0x9E && b != 0x97) b = static_cast<unsigned char>(b + 0x20);  // À to Þ, not ×
    } else if (c == 0xD0) {
      if (b <= 0x8F) {  // Ѐ to Џ
        lead = 0xD1;
        b = static_cast<unsigned char>(b + 0x10);
      } else if (b <= 0x9F) {  // А to П
        b = static_cast<unsigned char>(b + 0x20);
      } else if (b <= 0xAF) {  // Р to Я
        lead = 0xD1;
        b = static_cast<unsigned char>(b - 0x20);
      }
    } else if (c == 0xD1) {
      if (b > 0x9F) return false;  // beyond џ: letters with other mappings
    } else {
      return false;
    }
    out[i] = static_cast<char>(lead);
    out[i + 1] = static_cast<char>(b);
    ++i;
  }
  return true;
}

}  // namespace

bool isSimpleComposed(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = in[i];
    if (c < 0x80) continue;
    if (i + 1 >= n || (in[i + 1] & 0xC0) != 0x80) return false;
    unsigned char b = in[i + 1];
    if (!(c == 0xC2 || c == 0xC3 || c == 0xD0 || (c == 0xD1 && b <= 0x9F))) return false;
    ++i;
  }
  return true;
}

std::string nameKey(std::string_view name) {
  char lowered[256];
  if (lowerSimpleName(name, lowered, sizeof lowered)) return std::string(lowered, name.size());
  std::string composed = text::nfcInOnePass(name);
  // Decomposed accents on Latin or Cyrillic letters compose to a simple name.
  if (lowerSimpleName(composed, lowered, sizeof lowered)) {
    return std::string(lowered, composed.size());
  }
  std::string key = text::lowercased(composed);
  if (!text::isNfc(key)) key = text::nfc(key);
  return key;
}

std::uint32_t nameKeyHash(std::string_view name, std::int64_t bytes) {
  std::uint64_t hash;
  char lowered[256];
  if (lowerSimpleName(name, lowered, sizeof lowered)) {
    hash = std::hash<std::string_view>{}(std::string_view(lowered, name.size()));
  } else {
    hash = std::hash<std::string>{}(nameKey(name));
  }
  hash ^= static_cast<std::uint64_t>(bytes) * 0x9E3779B97F4A7C15ull;
  hash = (hash ^ (hash >> 29)) * 0xBF58476D1CE4E5B9ull;
  hash ^= hash >> 32;
  return static_cast<std::uint32_t>(hash);
}

}  // namespace brisek::duplicates
