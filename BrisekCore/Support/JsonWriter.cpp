#include "BrisekCore/Support/JsonWriter.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <charconv>
#include <cmath>

#include "BrisekCore/Support/Json.h"

namespace brisek::json {

namespace {

// The position of the first byte of `text` at or after `from` that JSON needs escaped (a
// control character, a quote or a backslash), or the size of `text`. Snapshots write millions
// of paths, nearly all without any: sixteen bytes are checked at a time.
std::size_t nextToEscape(std::string_view text, std::size_t from) {
  const char* data = text.data();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  for (; i + 16 <= text.size(); i += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // A byte up to 0x1F is one that an unsigned max with 0x1F leaves at 0x1F.
    __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, lastControl), lastControl);
    __m128i special = _mm_or_si128(
        control, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    if (auto mask = static_cast<unsigned>(_mm_movemask_epi8(special)); mask != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(mask));
    }
  }
#endif
  for (; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
  }
  return i;
}

}  // namespace

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::endObject() {
  out_.push_back('}');
  first_.pop_back();
}

void Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::endArray() {
  out_.push_back(']');
  first_.pop_back();
}

void Writer::key(std::string_view name) {
  beforeValue();
  appendEscaped(out_, name);
  out_.push_back(':');
  afterKey_ = true;
}

void Writer::string(std::string_view text) {
  beforeValue();
  appendEscaped(out_, text);
}

void Writer::number(std::int64_t value) {
  beforeValue();
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void Writer::number(std::uint64_t value) {
  beforeValue();
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void Writer::number(double value) {
  if (!std::isfinite(value)) throw EncodingError("a number that is not finite cannot be encoded");
  beforeValue();
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void Writer::boolean(bool value) {
  beforeValue();
  out_.append(value ? "true" : "false");
}

void Writer::raw(std::string_view json) {
  beforeValue();
  out_.append(json);
}

void Writer::null() {
  beforeValue();
  out_.append("null");
}

void Writer::appendEscaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  while (true) {
    std::size_t i = nextToEscape(text, start);
    out.append(text.data() + start, i - start);
    if (i == text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    start = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default: {
        char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.push_back('"');
}

}  // namespace brisek::json
