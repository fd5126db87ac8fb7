#include "BrisekCore/Volumes/SnapshotJsonSlicer.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <bit>
#include <limits>
#include <string_view>

#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Processor.h"

namespace brisek::snapshot_json {

namespace {

/// The bits of the characters escaped by a backslash, given the backslashes of a block of 64
/// characters; `escapedCarry` says whether the first character of the block is escaped, and
/// says it of the next block on return.
inline std::uint64_t escapedBits(std::uint64_t backslashes, std::uint64_t& escapedCarry) {
  constexpr std::uint64_t evenBits = 0x5555'5555'5555'5555ull;
  backslashes &= ~escapedCarry;
  std::uint64_t followsEscape = backslashes << 1 | escapedCarry;
  // A run of backslashes escapes the character after it when its length is odd: the sum below
  // carries each run that starts on an odd bit to its end.
  std::uint64_t oddStarts = backslashes & ~evenBits & ~followsEscape;
  std::uint64_t evenStartSums;
  escapedCarry = __builtin_add_overflow(oddStarts, backslashes, &evenStartSums) ? 1 : 0;
  std::uint64_t invert = evenStartSums << 1;
  return (evenBits ^ invert) & followsEscape;
}

/// Where the layout scan stands between blocks of 64 characters: the escape and the string that
/// go on into the next block, the nesting outside strings, whether it is inside a large object
/// and the next cut due there. Kept apart from the objects found, so that it stays in registers.
struct LayoutCursor {
  std::size_t sliceBytes;
  std::uint64_t escapedCarry = 0;
  std::uint64_t inStringCarry = 0;
  std::int64_t depth = 0;
  bool inObject = false;  // inside an object value of the top-level object
  std::size_t target = 0;

  /// The quotes of a block that are not escaped, given its quotes and backslashes.
  std::uint64_t unescaped(std::uint64_t quotes, std::uint64_t backslashes) {
    if ((backslashes | escapedCarry) != 0) quotes &= ~escapedBits(backslashes, escapedCarry);
    return quotes;
  }
  /// The characters of a block inside strings (from an opening quote up to, not including, its
  /// closing quote), given the prefix XOR of its unescaped quotes.
  std::uint64_t inStrings(std::uint64_t quotesPrefixXor) {
    std::uint64_t inString = quotesPrefixXor ^ inStringCarry;
    inStringCarry = static_cast<std::uint64_t>(static_cast<std::int64_t>(inString) >> 63);
    return inString;
  }
  /// Whether a cut is due within the block at `at`: its commas are then wanted.
  bool seeking(std::size_t at) const { return inObject && at + 63 >= target; }
  /// Whether the text ended outside strings and brackets.
  bool closed() const { return inStringCarry == 0 && depth == 0; }
};

/// Takes the block of 64 characters at `at` (`block`): its opening and closing brackets and (when
/// seeking) commas outside strings, one bit per character, found by one of the kernels below;
/// this part is the same for all of them. False when the brackets do not nest. The characters
/// are visited one by one only where the nesting may come down to the level of the large
/// objects' members; deeper, nothing but the depth changes.
template <class CheckNesting>
__attribute__((always_inline)) inline bool takeLayoutBlock(
    LayoutCursor& cursor, LargeObject& current, std::vector<LargeObject>& found, const char* block,
    std::size_t at, std::uint64_t opens, std::uint64_t closes, std::uint64_t commas,
    CheckNesting&& checkNesting) {
  // Nesting past the limit is refused as a text read whole refuses it; the brackets are followed
  // one by one only in a block that may reach it.
  if (cursor.depth + std::popcount(opens) > static_cast<std::int64_t>(json::maxDepth)) {
    std::int64_t level = cursor.depth;
    for (std::uint64_t events = opens | closes; events != 0; events &= events - 1) {
      bool open = (opens >> std::countr_zero(events)) & 1u;
      level += open ? 1 : -1;
      if (level > static_cast<std::int64_t>(json::maxDepth)) checkNesting();
    }
  }
  if (cursor.depth - std::popcount(closes) > 2) {
    cursor.depth += std::popcount(opens) - std::popcount(closes);
    return true;
  }
  for (std::uint64_t events = opens | closes | commas; events != 0; events &= events - 1) {
    unsigned index = static_cast<unsigned>(std::countr_zero(events));
    std::uint64_t bit = std::uint64_t{1} << index;
    std::size_t position = at + index;
    if (opens & bit) {
      if (cursor.depth == 1 && block[index] == '{') {
        cursor.inObject = true;
        current = LargeObject{position, 0, 0, {}, {}};
        cursor.target = position + cursor.sliceBytes;
      } else if (cursor.depth == 2 && cursor.inObject) {
        ++current.members;
      }
      ++cursor.depth;
    } else if (closes & bit) {
      if (--cursor.depth < 0) return false;
      if (cursor.depth == 1 && cursor.inObject) {
        if (block[index] != '}') return false;
        cursor.inObject = false;
        current.end = position;
        if (position - current.begin >= cursor.sliceBytes) found.push_back(std::move(current));
      }
    } else if (cursor.depth == 2 && cursor.inObject && position >= cursor.target) {
      current.cuts.push_back(position);
      current.membersBefore.push_back(current.members);
      cursor.target = position + cursor.sliceBytes;
    }
  }
  return true;
}

/// A text whose bytes are all there: `scanLayout`'s.
struct WholeText {
  const char* text;
  std::size_t size;
  std::size_t awaitBytes(std::size_t) const { return size; }
};

/// A text that arrives while it is scanned: `scanLayoutArriving`'s.
struct ArrivingText {
  ConsumableText* text;
  std::size_t awaitBytes(std::size_t bytes) const { return text->awaitBytes(bytes); }
};

/// The bytes of `source` there are at least `at + 64` of, or all of them once it has no more:
/// asked only when the scan passes what arrived so far, so once per piece of an arriving text.
template <class Source>
inline std::size_t readyFor(const Source& source, std::size_t at, std::size_t ready) {
  return ready >= at + 64 ? ready : source.awaitBytes(at + 64);
}

/// The text's own report of nesting past the limit, from the whole text (it is waited for).
template <class Source>
[[noreturn]] void failNesting(const char* text, const Source& source) {
  json::checkNesting(
      std::string_view(text, source.awaitBytes(std::numeric_limits<std::size_t>::max())));
  // The scan saw the nesting go past the limit, so the whole text's check reports it too, unless
  // the text stopped arriving short of its end (its maker's failure is the outcome then).
  throw NeedsWholeText{};
}

/// The 64 characters at `at` of a text of `size` bytes, padded with spaces into `tail` at the end.
inline const char* blockAt(const char* text, std::size_t size, std::size_t at, char (&tail)[64]) {
  if (size - at >= 64) return text + at;
  std::memset(tail, ' ', sizeof tail);
  std::memcpy(tail, text + at, size - at);
  return tail;
}

#if defined(__x86_64__)
#define BRISEK_LAYOUT_WIDE __attribute__((target("avx2,pclmul,popcnt,bmi")))

BRISEK_LAYOUT_WIDE inline std::uint64_t bitsOf(__m256i low, __m256i high, char wanted) {
  __m256i pattern = _mm256_set1_epi8(wanted);
  auto lowBits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, pattern)));
  auto highBits =
      static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, pattern)));
  return std::uint64_t{lowBits} | std::uint64_t{highBits} << 32;
}

/// The layout scan with 256-bit vectors: each block's characters are compared 32 at a time, and
/// the characters inside strings are the carry-less product of the quotes with all ones.
template <class Source>
BRISEK_LAYOUT_WIDE std::optional<std::vector<LargeObject>> scanLayoutWide(const char* text,
                                                                          const Source& source,
                                                                          std::size_t sliceBytes) {
  LayoutCursor cursor{sliceBytes};
  LargeObject current;
  std::vector<LargeObject> found;
  alignas(32) char tail[64];
  const __m256i caseBit = _mm256_set1_epi8(0x20);
  std::size_t ready = 0;
  for (std::size_t at = 0; at < (ready = readyFor(source, at, ready)); at += 64) {
    const char* block = blockAt(text, ready, at, tail);
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
    __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
    std::uint64_t quotes = bitsOf(low, high, '"');
    std::uint64_t backslashes = bitsOf(low, high, '\\');
    // "{" and "[" differ only in the bit 0x20, and so do "}" and "]".
    __m256i lowFolded = _mm256_or_si256(low, caseBit);
    __m256i highFolded = _mm256_or_si256(high, caseBit);
    std::uint64_t opens = bitsOf(lowFolded, highFolded, '{');
    std::uint64_t closes = bitsOf(lowFolded, highFolded, '}');
    quotes = cursor.unescaped(quotes, backslashes);
    std::uint64_t inString =
        cursor.inStrings(static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_clmulepi64_si128(
            _mm_set_epi64x(0, static_cast<long long>(quotes)), _mm_set1_epi8(-1), 0))));
    std::uint64_t commas = cursor.seeking(at) ? bitsOf(low, high, ',') & ~inString : 0;
    if (!takeLayoutBlock(cursor, current, found, block, at, opens & ~inString, closes & ~inString,
                         commas, [&] { failNesting(text, source); })) {
      return std::nullopt;
    }
  }
  if (!cursor.closed()) return std::nullopt;
  return found;
}

#undef BRISEK_LAYOUT_WIDE
#endif

/// The same scan in plain C++: the bits of a block one character at a time, the characters
/// inside strings by a prefix XOR of the quotes.
template <class Source>
std::optional<std::vector<LargeObject>> scanLayoutPlain(const char* text, const Source& source,
                                                        std::size_t sliceBytes) {
  LayoutCursor cursor{sliceBytes};
  LargeObject current;
  std::vector<LargeObject> found;
  char tail[64];
  std::size_t ready = 0;
  for (std::size_t at = 0; at < (ready = readyFor(source, at, ready)); at += 64) {
    const char* block = blockAt(text, ready, at, tail);
    std::uint64_t quotes = 0, backslashes = 0, opens = 0, closes = 0, commas = 0;
    for (unsigned i = 0; i < 64; ++i) {
      char c = block[i];
      char folded = static_cast<char>(c | 0x20);
      quotes |= std::uint64_t{c == '"'} << i;
      backslashes |= std::uint64_t{c == '\\'} << i;
      opens |= std::uint64_t{folded == '{'} << i;
      closes |= std::uint64_t{folded == '}'} << i;
      commas |= std::uint64_t{c == ','} << i;
    }
    std::uint64_t prefixXor = cursor.unescaped(quotes, backslashes);
    for (unsigned shift = 1; shift < 64; shift *= 2) prefixXor ^= prefixXor << shift;
    std::uint64_t inString = cursor.inStrings(prefixXor);
    if (!cursor.seeking(at)) commas = 0;
    if (!takeLayoutBlock(cursor, current, found, block, at, opens & ~inString, closes & ~inString,
                         commas & ~inString, [&] { failNesting(text, source); })) {
      return std::nullopt;
    }
  }
  if (!cursor.closed()) return std::nullopt;
  return found;
}

template <class Source>
std::optional<std::vector<LargeObject>> scanLayoutOf(const char* text, const Source& source,
                                                     std::size_t sliceBytes) {
#if defined(__x86_64__)
  const auto& features = processor::features();
  if (features.avx2 && features.pclmul && features.popcnt && features.bmi1) {
    return scanLayoutWide(text, source, sliceBytes);
  }
#endif
  return scanLayoutPlain(text, source, sliceBytes);
}

}  // namespace

std::optional<std::vector<LargeObject>> scanLayout(const char* text, std::size_t size,
                                                   std::size_t sliceBytes) {
  return scanLayoutOf(text, WholeText{text, size}, sliceBytes);
}

std::optional<std::vector<LargeObject>> scanLayoutArriving(ConsumableText& text,
                                                           std::size_t sliceBytes) {
  return scanLayoutOf(text.data(), ArrivingText{&text}, sliceBytes);
}

Skeleton skeletonOf(std::string_view text, const std::vector<LargeObject>& objects) {
  Skeleton skeleton;
  std::size_t kept = text.size();
  for (const auto& large : objects) kept -= large.end + 1 - large.begin;
  skeleton.text.reserve(kept + 2 * objects.size() + simdjson::SIMDJSON_PADDING);
  std::size_t from = 0;
  for (const auto& large : objects) {
    skeleton.text.append(text.substr(from, large.begin - from));
    skeleton.placeholders.push_back(skeleton.text.size());
    skeleton.text.append("{}");
    from = large.end + 1;
  }
  skeleton.text.append(text.substr(from));
  skeleton.objects = &objects;
  return skeleton;
}

}  // namespace brisek::snapshot_json
