#include "BrisekCore/Support/JsonWriter.h"

#include <charconv>
#include <cmath>

#include "BrisekCore/Support/Json.h"

namespace brisek::json {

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
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + start, i - start);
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
  out.append(text.data() + start, text.size() - start);
  out.push_back('"');
}

}  // namespace brisek::json
