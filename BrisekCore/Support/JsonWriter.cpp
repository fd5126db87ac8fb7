#include "BrisekCore/Support/JsonWriter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Processor.h"
#include "BrisekCore/Support/Uuid.h"

namespace brisek::json {

namespace {

constexpr std::uint64_t ones = 0x0101010101010101ull;
constexpr std::uint64_t highs = 0x8080808080808080ull;

// A mask whose lowest set bit lies in the first byte of `word` (in memory order) that JSON must
// escape: a control character, a quote or a backslash. Bytes of multi-byte UTF-8 characters
// (0x80 and above) never match. Borrows only run towards higher bytes, so the lowest flagged
// byte is always a true match; higher flags may be false and are never used.
inline std::uint64_t escapes(std::uint64_t word) {
  std::uint64_t control = (word - 0x20 * ones) & ~word;
  std::uint64_t quote = word ^ (0x22 * ones);
  std::uint64_t backslash = word ^ (0x5C * ones);
  quote = (quote - ones) & ~quote;
  backslash = (backslash - ones) & ~backslash;
  return (control | quote | backslash) & highs;
}

inline bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The plain run at the start of a text: copies to `to` the bytes of `data` before the first one
// that needs escaping, and answers their count (`size` when none does). `to` has room for `size`
// bytes; a run may store some of them twice.
using PlainRun = std::size_t (*)(const char* data, std::size_t size, char* to);

// Eight bytes at a time in a plain word, then byte by byte: the twin of the vector forms below,
// for other processors and for processes that must not use the vector forms.
std::size_t plainRunWords(const char* data, std::size_t size, char* to) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      std::memcpy(to + i, &word, 8);
      if (std::uint64_t mask = escapes(word)) return i + std::countr_zero(mask) / 8;
    }
  }
  for (; i < size && !needsEscape(static_cast<unsigned char>(data[i])); ++i) to[i] = data[i];
  return i;
}

#if defined(__SSE2__)
// Bit i set when byte i of the sixteen needs escaping.
inline unsigned escapes16(__m128i bytes) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  // Unsigned "at most 0x1F": the larger of the byte and 0x1F is 0x1F.
  __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, lastControl), lastControl);
  __m128i special = _mm_or_si128(
      control, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}

// A whole text of fewer than sixteen bytes, read in two words that may overlap (no block is
// assembled on the stack: reading a block back from smaller stores stalls the processor).
inline std::size_t plainShortRun(const char* data, std::size_t size, char* to) {
  if (size >= 4 && std::endian::native == std::endian::little) {
    // The first and the last half of the bytes, eight or four of each.
    std::size_t half = size >= 8 ? 8 : 4;
    std::uint64_t head = 0, tail = 0;
    std::memcpy(&head, data, half);
    std::memcpy(&tail, data + size - half, half);
    std::memcpy(to, &head, half);
    std::memcpy(to + size - half, &tail, half);
    if (std::uint64_t mask = escapes(head) & (half == 8 ? ~0ull : 0x80808080ull)) {
      return static_cast<std::size_t>(std::countr_zero(mask) / 8);
    }
    // The head has none, so the first escape in the tail lies beyond it.
    if (std::uint64_t mask = escapes(tail) & (half == 8 ? ~0ull : 0x80808080ull)) {
      return size - half + static_cast<std::size_t>(std::countr_zero(mask) / 8);
    }
    return size;
  }
  std::size_t i = 0;
  for (; i < size && !needsEscape(static_cast<unsigned char>(data[i])); ++i) to[i] = data[i];
  return i;
}

// The last bytes of a run of at least sixteen, from `at` on (fewer than sixteen): the run's
// last sixteen bytes are checked and stored again where they stand, since up to `at` they are
// plain and already copied as they are.
inline std::size_t plainTail16(const char* data, std::size_t at, std::size_t size, char* to) {
  std::size_t rest = size - at;
  __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + size - 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + size - 16), bytes);
  unsigned mask = escapes16(bytes) >> (16 - rest);
  return at + (mask == 0 ? rest : static_cast<std::size_t>(std::countr_zero(mask)));
}

// Sixteen bytes at a time, each block stored as it is loaded and then checked, so that the text
// is read once. SSE2 belongs to every x86-64 processor.
std::size_t plainRun16(const char* data, std::size_t size, char* to) {
  if (size < 16) return plainShortRun(data, size, to);
  std::size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), bytes);
    if (unsigned mask = escapes16(bytes)) return i + std::countr_zero(mask);
  }
  return i == size ? i : plainTail16(data, i, size, to);
}

// Thirty-two bytes at a time where the processor has AVX2.
__attribute__((target("avx2"))) std::size_t plainRun32(const char* data, std::size_t size,
                                                        char* to) {
  if (size < 16) return plainShortRun(data, size, to);
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i lastControl = _mm256_set1_epi8(0x1F);
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), bytes);
    __m256i control = _mm256_cmpeq_epi8(_mm256_max_epu8(bytes, lastControl), lastControl);
    __m256i special =
        _mm256_or_si256(control, _mm256_or_si256(_mm256_cmpeq_epi8(bytes, quote),
                                                 _mm256_cmpeq_epi8(bytes, backslash)));
    if (auto mask = static_cast<unsigned>(_mm256_movemask_epi8(special))) {
      return i + std::countr_zero(mask);
    }
  }
  if (i + 16 <= size) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), bytes);
    if (unsigned mask = escapes16(bytes)) return i + std::countr_zero(mask);
    i += 16;
  }
  return i == size ? i : plainTail16(data, i, size, to);
}
#endif

// The form that reads at most `width` bytes at a time and that the process may use.
PlainRun plainRunOfWidth(unsigned width) {
#if defined(__SSE2__)
  const auto& features = processor::features();
  if (width >= 32 && features.avx2) return &plainRun32;
  if (width >= 16 && features.sse2) return &plainRun16;
#endif
  (void)width;
  return &plainRunWords;
}

// The widest form the process may use, and whether it may read sixteen bytes at a time, chosen
// on the first call.
struct PlainRunChoice {
  PlainRun widest;
  bool vector;
};

const PlainRunChoice& plainRunChoice() {
  static const PlainRunChoice chosen{plainRunOfWidth(32), plainRunOfWidth(16) != &plainRunWords};
  return chosen;
}

// The plain run as the widest form finds it. Most texts of a record are short (names, paths,
// titles, file names): those of 16 to 32 bytes are checked here in two blocks of sixteen that
// may overlap, those below 16 in two words, without a call; longer ones go to the widest form.
inline std::size_t plainRun(const char* data, std::size_t size, char* to) {
  const PlainRunChoice& choice = plainRunChoice();
#if defined(__SSE2__)
  if (size <= 32 && choice.vector) {
    if (size < 16) return plainShortRun(data, size, to);
    __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
    __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + size - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), head);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + size - 16), tail);
    // Bit i for byte i of the text; where the blocks overlap, both give the same bit.
    std::uint32_t mask = escapes16(head) | escapes16(tail) << (size - 16);
    return mask == 0 ? size : static_cast<std::size_t>(std::countr_zero(mask));
  }
#endif
  return choice.widest(data, size, to);
}

// Writes the escape of one byte at `at` (room for 6); answers its length.
std::size_t writeEscape(char* at, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  char second = 0;
  switch (c) {
    case '"': second = '"'; break;
    case '\\': second = '\\'; break;
    case '\n': second = 'n'; break;
    case '\r': second = 'r'; break;
    case '\t': second = 't'; break;
    case '\b': second = 'b'; break;
    case '\f': second = 'f'; break;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      std::memcpy(at, escape, sizeof escape);
      return sizeof escape;
    }
  }
  at[0] = '\\';
  at[1] = second;
  return 2;
}

// Each byte's two upper-case hexadecimal digits.
constexpr auto hexPairs = [] {
  std::array<char, 512> table{};
  constexpr char digits[] = "0123456789ABCDEF";
  for (int i = 0; i < 256; ++i) {
    table[2 * i] = digits[i >> 4];
    table[2 * i + 1] = digits[i & 0x0F];
  }
  return table;
}();

// The eight decimal digits of `value` (below 10^8), leading zeros included, as the bytes of a
// word in memory order: the number is halved into four-digit, then two-digit, then one-digit
// parts side by side in the lanes of one word, each step a multiplication by a reciprocal.
inline std::uint64_t eightDigits(std::uint64_t value) {
  std::uint64_t fours = value / 10000 | (value % 10000) << 32;
  // t / 100 for t below 10000 in each 32-bit lane: (t * 5243) >> 19.
  std::uint64_t hundreds = ((fours * 5243) >> 19) & 0x0000007F0000007Full;
  std::uint64_t twos = hundreds | (fours - hundreds * 100) << 16;
  // t / 10 for t below 100 in each 16-bit lane: (t * 103) >> 10.
  std::uint64_t tens = ((twos * 103) >> 10) & 0x000F000F000F000Full;
  return tens | (twos - tens * 10) << 8;
}

// Stores the digits of `value` (1 to 10^8 - 1) without leading zeros, eight bytes at once;
// answers the end.
inline char* writeBelow1e8(char* at, std::uint64_t value) {
  std::uint64_t digits = eightDigits(value);
  int zeros = std::countr_zero(digits) / 8;
  digits = (digits + 0x3030303030303030ull) >> (8 * zeros);
  std::memcpy(at, &digits, 8);
  return at + 8 - zeros;
}

// The digits of `value` at `at`, which has room for 24 bytes; answers the end.
char* writeUnsigned(char* at, std::uint64_t value) {
  constexpr std::uint64_t e8 = 100'000'000;
  if constexpr (std::endian::native == std::endian::little) {
    if (value == 0) {
      *at = '0';
      return at + 1;
    }
    if (value < e8) return writeBelow1e8(at, value);
    if (value < e8 * e8) {
      at = writeBelow1e8(at, value / e8);
      std::uint64_t digits = eightDigits(value % e8) + 0x3030303030303030ull;
      std::memcpy(at, &digits, 8);
      return at + 8;
    }
  }
  return std::to_chars(at, at + 20, value).ptr;
}

}  // namespace

char* Writer::shortest(char* at, double value) {
  // Whole numbers, and numbers of at least 1 with a fraction, below 2^53 in magnitude take a
  // road of integer arithmetic; std::to_chars (the shortest text that reads back to the same
  // double, fixed or scientific, whichever is shorter) writes everything else, and the road
  // gives the same text as it would.
  double magnitude = std::fabs(value);
  if (!(magnitude >= 1.0 && magnitude < 9007199254740992.0)) {
    return std::to_chars(at, at + 32, value).ptr;
  }
  char* start = at;
  if (value < 0) *at++ = '-';
  auto bits = std::bit_cast<std::uint64_t>(magnitude);
  int shift = 1075 - static_cast<int>(bits >> 52);  // magnitude = m / 2^shift, 0 <= shift <= 52
  std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  std::uint64_t m = fraction | (std::uint64_t{1} << 52);
  if (shift == 0 || (m & ((std::uint64_t{1} << shift) - 1)) == 0) {
    // A whole number: its digits are shortest unless five or more trailing zeros make the
    // scientific form ("1e+06") shorter.
    std::uint64_t whole = m >> shift;
    if (whole % 100000 != 0) return writeUnsigned(at, whole);
    return std::to_chars(start, start + 32, value).ptr;
  }
  // The texts that read back as this double are those within half a unit in the last place of
  // it, 1 / 2^(shift + 1) (the ends too when m is even, as reading rounds half to even). The
  // whole part is fixed; the fraction F = f / 2^shift takes one digit at a time: after k digits
  // D, F * 10^k = D + r / 2^shift, and the nearer of D and D + 1 (an exact tie going to the even
  // one, as std::to_chars's own rounding does) fits when twice its distance, r or 2^shift - r,
  // is within 10^k. The first k that fits gives the shortest text, and that neighbour the
  // closest one; at least 1 and with a fraction, it is always written in fixed form. Every
  // quantity stays below 2^57. A mantissa of exactly 2^52, whose lower neighbour is nearer, and
  // a fraction that rounds up into the whole part are left to std::to_chars.
  if (fraction == 0) return std::to_chars(start, start + 32, value).ptr;
  const std::uint64_t unit = std::uint64_t{1} << shift;
  const std::uint64_t half = unit >> 1;
  const bool even = (m & 1) == 0;
  char* whole = at;
  at = writeUnsigned(at, m >> shift);
  // Seventeen significant digits always suffice.
  const auto fractionDigits = 17 - static_cast<int>(at - whole);
  *at++ = '.';
  char* digits = at;
  std::uint64_t r = m & (unit - 1);
  std::uint64_t bound = 1;  // 10^k
  for (int k = 1; k <= fractionDigits; ++k) {
    r *= 10;
    bound *= 10;
    auto digit = static_cast<unsigned>(r >> shift);
    r &= unit - 1;
    *at++ = static_cast<char>('0' + digit);
    bool up = r > half || (r == half && (digit & 1) != 0);
    std::uint64_t distance = up ? unit - r : r;
    if (2 * distance < bound || (even && 2 * distance == bound)) {
      if (!up) return at;
      // One more in the last digit, carried to the left through nines.
      char* digit = at - 1;
      while (*digit == '9') {
        *digit = '0';
        if (digit == digits) return std::to_chars(start, start + 32, value).ptr;
        --digit;
      }
      ++*digit;
      return at;
    }
  }
  return std::to_chars(start, start + 32, value).ptr;
}

void Writer::grow(std::size_t bytes) {
  // The room is made a few kilobytes at a time: `resize` fills it once, while it is about to be
  // written and so still in the cache, and the string's own doubling keeps growing cheap.
  constexpr std::size_t step = 8192;
  out_.resize(length_ + std::max(bytes, step));
}

void Writer::quoted(std::string_view text, bool isKey) {
  const char* data = text.data();
  std::size_t size = text.size();
  // Room for the whole text unescaped with its comma, quotes and colon; an escape asks for more.
  char* at = room(size + 4);
  char* begin = at;
  at[0] = ',';
  at += needComma_ ? 1 : 0;
  *at++ = '"';
  std::size_t i = 0;
  for (;;) {
    std::size_t run = plainRun(data + i, size - i, at);
    at += run;
    i += run;
    if (i == size) break;
    advance(static_cast<std::size_t>(at - begin));
    // The rest of the text and the closing marks still need room.
    at = begin = room(6 + (size - i) + 3);
    at += writeEscape(at, static_cast<unsigned char>(data[i]));
    ++i;
  }
  *at++ = '"';
  if (isKey) *at++ = ':';
  advance(static_cast<std::size_t>(at - begin));
}

void Writer::key(std::string_view name) {
  quoted(name, true);
  needComma_ = false;
}

void Writer::uuid(const Uuid& id) {
  // The 32 digits first, then placed around the dashes: 8-4-4-4-12.
  alignas(16) char digits[32];
  const auto& bytes = id.bytes();
#if defined(__SSE2__)
  // The table stays reachable, as every fast path's twin is, when the plain paths are forced.
  static const bool vector = processor::features().sse2;
  if (vector) {
    __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data()));
    const __m128i low = _mm_set1_epi8(0x0F);
    __m128i high = _mm_and_si128(_mm_srli_epi16(value, 4), low);
    value = _mm_and_si128(value, low);
    // Each byte's high digit before its low one; a digit above 9 becomes a letter, 'A' - '0' -
    // 10 further on.
    auto text = [&](__m128i nibbles) {
      __m128i letters =
          _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8(7));
      return _mm_add_epi8(nibbles, _mm_add_epi8(letters, _mm_set1_epi8('0')));
    };
    _mm_store_si128(reinterpret_cast<__m128i*>(digits), text(_mm_unpacklo_epi8(high, value)));
    _mm_store_si128(reinterpret_cast<__m128i*>(digits + 16),
                    text(_mm_unpackhi_epi8(high, value)));
  } else
#endif
  {
    for (std::size_t i = 0; i < 16; ++i) std::memcpy(digits + 2 * i, &hexPairs[2 * bytes[i]], 2);
  }
  char* at = room(39);
  at[0] = ',';
  std::size_t comma = needComma_ ? 1 : 0;
  at += comma;
  at[0] = '"';
  std::memcpy(at + 1, digits, 8);
  at[9] = '-';
  std::memcpy(at + 10, digits + 8, 4);
  at[14] = '-';
  std::memcpy(at + 15, digits + 12, 4);
  at[19] = '-';
  std::memcpy(at + 20, digits + 16, 4);
  at[24] = '-';
  std::memcpy(at + 25, digits + 20, 12);
  at[37] = '"';
  advance(comma + 38);
  needComma_ = true;
}

void Writer::wholeNumber(std::int64_t value) {
  char* at = room(26);
  char* begin = at;
  at[0] = ',';
  at += needComma_ ? 1 : 0;
  auto magnitude = static_cast<std::uint64_t>(value);
  if (value < 0) {
    *at++ = '-';
    magnitude = ~magnitude + 1;  // also for the most negative value
  }
  advance(static_cast<std::size_t>(writeUnsigned(at, magnitude) - begin));
  needComma_ = true;
}

void Writer::wholeNumber(std::uint64_t value) {
  char* at = room(25);
  char* begin = at;
  at[0] = ',';
  at += needComma_ ? 1 : 0;
  advance(static_cast<std::size_t>(writeUnsigned(at, value) - begin));
  needComma_ = true;
}

void Writer::number(double value) {
  if (!std::isfinite(value)) throw EncodingError("a number that is not finite cannot be encoded");
  beforeValue();
  char* at = room(32);
  advance(static_cast<std::size_t>(shortest(at, value) - at));
  needComma_ = true;
}

void Writer::raw(std::string_view json) {
  beforeValue();
  put(json);
  needComma_ = true;
}

std::size_t copyPlainRun(std::string_view text, char* to, unsigned width) {
  return plainRunOfWidth(width)(text.data(), text.size(), to);
}

void Writer::appendEscaped(std::string& out, std::string_view text) {
  Writer writer(out);
  writer.quoted(text, false);
}

}  // namespace brisek::json
