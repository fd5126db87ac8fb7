#include "BrisekCore/Support/JsonWriter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "BrisekCore/Support/Json.h"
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

#if defined(__SSE2__)
// Bit i set when byte i of the sixteen at `data` needs escaping. SSE2 belongs to every x86-64
// processor.
inline unsigned escapes16(const char* data) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
  // Unsigned "at most 0x1F": the larger of the byte and 0x1F is 0x1F.
  __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, lastControl), lastControl);
  __m128i special = _mm_or_si128(
      control, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

// The index of the first byte from `from` on that needs escaping, or `size`: sixteen bytes at a
// time with SSE2, then eight at a time in a plain word, then byte by byte.
inline std::size_t nextEscape(const char* data, std::size_t from, std::size_t size) {
  std::size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= size; i += 16) {
    if (unsigned mask = escapes16(data + i)) return i + std::countr_zero(mask);
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      if (std::uint64_t mask = escapes(word)) return i + std::countr_zero(mask) / 8;
    }
  }
  while (i < size && !needsEscape(static_cast<unsigned char>(data[i]))) ++i;
  return i;
}

// Copies up to 32 bytes with a few loads and stores that may overlap, instead of a call.
inline void copySmall(char* to, const char* from, std::size_t size) {
  if (size >= 16) {
    if (size > 32) {
      std::memcpy(to, from, size);
      return;
    }
    char head[16], tail[16];
    std::memcpy(head, from, 16);
    std::memcpy(tail, from + size - 16, 16);
    std::memcpy(to, head, 16);
    std::memcpy(to + size - 16, tail, 16);
  } else if (size >= 8) {
    std::uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + size - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + size - 8, &tail, 8);
  } else if (size >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + size - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + size - 4, &tail, 4);
  } else {
    for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
  }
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

// The digits of `value` at `at`; answers the end.
char* writeUnsigned(char* at, std::uint64_t value) {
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
  // it, 1 / 2^(shift + 1) (the ends too when m is even, as reading rounds half to even). Scaled
  // by 2 * 10^k * 2^shift every quantity is an integer: a k-digit fraction N / 10^k fits when
  // 2 * |N * 2^shift - m * 10^k| is within 10^k. The first k that fits gives the shortest text, and the N
  // nearest to m * 10^k / 2^shift the closest one; at least 1 and with a fraction, it is always
  // written in fixed form. A mantissa of exactly 2^52, whose lower neighbour is nearer, is left
  // to std::to_chars.
  using Wide = unsigned __int128;
  if (fraction == 0) return std::to_chars(start, start + 32, value).ptr;
  const Wide unit = Wide{1} << shift;
  const Wide half = unit >> 1;
  Wide scaled = m;
  Wide bound = 1;  // 10^k
  bool even = (m & 1) == 0;
  for (int k = 1; k <= 17; ++k) {
    scaled *= 10;
    bound *= 10;
    Wide remainder = scaled & (unit - 1);
    Wide nearest = scaled >> shift;
    // The nearer of the two neighbours; an exact tie goes to the even one, as std::to_chars's
    // own rounding does.
    if (remainder > half || (remainder == half && (nearest & 1) != 0)) ++nearest;
    Wide candidate = nearest << shift;
    Wide distance = candidate > scaled ? candidate - scaled : scaled - candidate;
    if (2 * distance < bound || (even && 2 * distance == bound)) {
      // All digits, then the last k moved one place on to make room for the point: the whole
      // part is at least 1, so there are more than k digits.
      char* end = writeUnsigned(at, static_cast<std::uint64_t>(nearest));
      std::memmove(end - k + 1, end - k, static_cast<std::size_t>(k));
      end[-k] = '.';
      return end + 1;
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

void Writer::beginObject() {
  beforeValue();
  put('{');
  needComma_ = false;
}

void Writer::endObject() {
  put('}');
  needComma_ = true;
}

void Writer::beginArray() {
  beforeValue();
  put('[');
  needComma_ = false;
}

void Writer::endArray() {
  put(']');
  needComma_ = true;
}

void Writer::quoted(std::string_view text, bool isKey) {
  const char* data = text.data();
  std::size_t size = text.size();
  // Room for the whole text unescaped with its comma, quotes and colon; an escape asks for more.
  char* at = room(size + 4);
  char* begin = at;
  if (needComma_) *at++ = ',';
  *at++ = '"';
  std::size_t start = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  if (size < 16) {
    // A short text is checked in a copy whose spare bytes are masked off.
    char block[16] = {};
    copySmall(block, data, size);
    unsigned mask = escapes16(block) & ((1u << size) - 1);
    i = mask == 0 ? size : static_cast<std::size_t>(std::countr_zero(mask));
  } else {
    i = nextEscape(data, 0, size);
  }
#else
  i = nextEscape(data, 0, size);
#endif
  while (i < size) {
    copySmall(at, data + start, i - start);
    at += i - start;
    advance(static_cast<std::size_t>(at - begin));
    // The rest of the text and the closing marks still need room.
    at = begin = room(6 + (size - i) + 3);
    at += writeEscape(at, static_cast<unsigned char>(data[i]));
    start = i + 1;
    i = nextEscape(data, start, size);
  }
  copySmall(at, data + start, size - start);
  at += size - start;
  *at++ = '"';
  if (isKey) *at++ = ':';
  advance(static_cast<std::size_t>(at - begin));
}

void Writer::key(std::string_view name) {
  quoted(name, true);
  needComma_ = false;
}

void Writer::fieldKey(std::string_view name) {
  char* at = room(name.size() + 4);
  char* begin = at;
  if (needComma_) *at++ = ',';
  *at++ = '"';
  copySmall(at, name.data(), name.size());
  at += name.size();
  *at++ = '"';
  *at++ = ':';
  advance(static_cast<std::size_t>(at - begin));
  needComma_ = false;
}

void Writer::string(std::string_view text) {
  quoted(text, false);
  needComma_ = true;
}

void Writer::uuid(const Uuid& id) {
  char* at = room(39);
  char* begin = at;
  if (needComma_) *at++ = ',';
  *at++ = '"';
  const auto& bytes = id.bytes();
  auto pair = [&](std::size_t i) {
    std::memcpy(at, &hexPairs[2 * bytes[i]], 2);
    at += 2;
  };
  pair(0), pair(1), pair(2), pair(3);
  *at++ = '-';
  pair(4), pair(5);
  *at++ = '-';
  pair(6), pair(7);
  *at++ = '-';
  pair(8), pair(9);
  *at++ = '-';
  pair(10), pair(11), pair(12), pair(13), pair(14), pair(15);
  *at++ = '"';
  advance(static_cast<std::size_t>(at - begin));
  needComma_ = true;
}

void Writer::number(std::int64_t value) {
  beforeValue();
  char* at = room(24);
  advance(static_cast<std::size_t>(std::to_chars(at, at + 24, value).ptr - at));
  needComma_ = true;
}

void Writer::number(std::uint64_t value) {
  beforeValue();
  char* at = room(24);
  advance(static_cast<std::size_t>(std::to_chars(at, at + 24, value).ptr - at));
  needComma_ = true;
}

void Writer::number(double value) {
  if (!std::isfinite(value)) throw EncodingError("a number that is not finite cannot be encoded");
  beforeValue();
  char* at = room(32);
  advance(static_cast<std::size_t>(shortest(at, value) - at));
  needComma_ = true;
}

void Writer::boolean(bool value) {
  beforeValue();
  put(value ? std::string_view("true") : std::string_view("false"));
  needComma_ = true;
}

void Writer::raw(std::string_view json) {
  beforeValue();
  put(json);
  needComma_ = true;
}

void Writer::null() {
  beforeValue();
  put(std::string_view("null"));
  needComma_ = true;
}

void Writer::appendEscaped(std::string& out, std::string_view text) {
  Writer writer(out);
  writer.quoted(text, false);
}

}  // namespace brisek::json
