#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/JsonWriter.h"

namespace brisek {
namespace {

enum class Shade { light, dark };

struct Sample {
  std::string title;
  std::optional<std::string> author;
  std::int32_t rating = 0;
  std::optional<double> seconds;
  Date created;
  Uuid id;
  std::vector<Shade> shades;
  bool flag = false;

  friend bool operator==(const Sample&, const Sample&) = default;
  BRISEK_JSON_FIELDS(Sample, title, author, rating, seconds, created, id, shades, flag)
};

}  // namespace
}  // namespace brisek

BRISEK_JSON_ENUM(brisek::Shade, {brisek::Shade::light, "light"}, {brisek::Shade::dark, "dark"})

namespace brisek {
namespace {

Sample sample() {
  Sample s;
  s.title = "Сказки";
  s.rating = 7;
  s.created = Date{123456789.123456789};
  s.id = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  s.shades = {Shade::dark, Shade::light};
  s.flag = true;
  return s;
}

TEST(Json, EncodesKeysInDeclarationOrderAndOmitsAbsentOptionals) {
  EXPECT_EQ(json::encodeText(sample()),
            R"({"title":"Сказки","rating":7,"created":123456789.12345679,)"
            R"("id":"0F8FAD5B-D9CB-469F-A165-70867728950E","shades":["dark","light"],"flag":true})");
  Sample withOptionals = sample();
  withOptionals.author = "Автор";
  withOptionals.seconds = 1.5;
  EXPECT_EQ(json::encodeText(withOptionals),
            R"({"title":"Сказки","author":"Автор","rating":7,"seconds":1.5,)"
            R"("created":123456789.12345679,"id":"0F8FAD5B-D9CB-469F-A165-70867728950E",)"
            R"("shades":["dark","light"],"flag":true})");
}

TEST(Json, DirectTextAndValueTreeAgree) {
  Sample s = sample();
  s.author = "line\nbreak \"quoted\"";
  s.seconds = 0.1;
  EXPECT_EQ(json::encodeText(s), json::dump(json::encode(s)));
  EXPECT_EQ(json::encodeText(std::optional<int>()), "null");
  EXPECT_EQ(json::encodeText(std::vector<Sample>{s, s}), json::dump(json::encode(std::vector<Sample>{s, s})));
}

TEST(Json, RoundTripsEveryBitOfADate) {
  for (double seconds : {0.0, -1.0, 123456789.123456789, 1e-300, 7.0e8 / 3.0,
                         std::nextafter(800000000.0, 1e9)}) {
    Sample s = sample();
    s.created = Date{seconds};
    Sample back = json::decodeText<Sample>(json::encodeText(s));
    std::uint64_t a, b;
    std::memcpy(&a, &s.created.secondsSince2001, 8);
    std::memcpy(&b, &back.created.secondsSince2001, 8);
    EXPECT_EQ(a, b) << seconds;
  }
}

TEST(Json, DatesInMillisecondsSince1970ForThePage) {
  json::Options page{json::DateEncoding::millisecondsSince1970};
  EXPECT_EQ(json::encode(Date::fromUnixSeconds(1.5), page).get<double>(), 1500.0);
  EXPECT_EQ(json::decode<Date>(json::Value(1500.0), page).unixSeconds(), 1.5);
  EXPECT_EQ(json::encode(Date{0}).get<double>(), 0.0);
}

TEST(Json, DecodingIgnoresUnknownKeysAndReadsNullAsAbsent) {
  auto value = json::encode(sample());
  value["unknown"] = {1, 2, 3};
  value["author"] = nullptr;
  Sample decoded = json::decode<Sample>(value);
  EXPECT_EQ(decoded, sample());
}

TEST(Json, DecodingFailures) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    const char* path;
  };
  const Case cases[] = {
      {"missing required key", [](json::Value& v) { v.erase("title"); }, "title"},
      {"null for a required key", [](json::Value& v) { v["rating"] = nullptr; }, "rating"},
      {"7.5 for an integer", [](json::Value& v) { v["rating"] = 7.5; }, "rating"},
      {"integer out of range", [](json::Value& v) { v["rating"] = 4294967296LL; }, "rating"},
      {"1e300 for an integer", [](json::Value& v) { v["rating"] = 1e300; }, "rating"},
      {"string for an integer", [](json::Value& v) { v["rating"] = "7"; }, "rating"},
      {"number for a string", [](json::Value& v) { v["title"] = 1; }, "title"},
      {"1 for a Boolean", [](json::Value& v) { v["flag"] = 1; }, "flag"},
      {"unknown enum text", [](json::Value& v) { v["shades"][1] = "dim"; }, "shades[1]"},
      {"not a UUID", [](json::Value& v) { v["id"] = "xyz"; }, "id"},
      {"object for an array", [](json::Value& v) { v["shades"] = json::Value::object(); }, "shades"},
  };
  for (const auto& c : cases) {
    auto value = json::encode(sample());
    c.change(value);
    try {
      json::decode<Sample>(value);
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const json::DecodingError& error) {
      EXPECT_EQ(error.path(), c.path) << c.name;
    }
  }
  EXPECT_THROW(json::decodeText<Sample>("{\"title\":"), json::DecodingError);
  EXPECT_THROW(json::decodeText<Sample>("[]"), json::DecodingError);
}

TEST(Json, WholeFloatsAreIntegersAndLowerCaseUuidsAreRead) {
  auto value = json::encode(sample());
  value["rating"] = 7.0;
  value["id"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(json::decode<Sample>(value), sample());
  EXPECT_EQ(json::decode<std::int64_t>(json::Value(-9223372036854775807LL - 1)),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(json::decode<std::uint64_t>(json::parse("18446744073709551615")),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_THROW(json::decode<std::uint64_t>(json::Value(-1)), json::DecodingError);
  EXPECT_THROW(json::decode<std::int64_t>(json::Value(9223372036854775808.0)), json::DecodingError);
}

TEST(Json, NonFiniteNumbersAreNeverEncoded) {
  Sample s = sample();
  s.seconds = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(json::encode(s), json::EncodingError);
  s.seconds = std::numeric_limits<double>::infinity();
  EXPECT_THROW(json::encode(s), json::EncodingError);
  s.seconds.reset();
  s.created = Date{std::numeric_limits<double>::quiet_NaN()};
  EXPECT_THROW(json::encode(s), json::EncodingError);
}

TEST(JsonWriter, WritesTheSameTextAsTheRecordCodec) {
  std::string out;
  json::Writer writer(out);
  writer.beginObject();
  writer.key("title");
  writer.string("a \"quoted\"\\ line\n\x01 и ещё");
  writer.key("list");
  writer.beginArray();
  writer.number(std::int64_t{-3});
  writer.number(0.1);
  writer.boolean(false);
  writer.null();
  writer.beginObject();
  writer.endObject();
  writer.endArray();
  writer.key("big");
  writer.number(std::uint64_t{18446744073709551615ull});
  writer.endObject();
  auto parsed = json::parse(out);
  EXPECT_EQ(parsed["title"], "a \"quoted\"\\ line\n\x01 и ещё");
  EXPECT_EQ(parsed["list"].dump(), R"([-3,0.1,false,null,{}])");
  EXPECT_EQ(parsed["big"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_THROW(writer.number(std::nan("")), json::EncodingError);
}

// Texts are checked for bytes to escape many at a time: each such byte at every position of
// texts of 0 to 40 bytes, around it bytes that need none (ASCII, multi-byte UTF-8, 0x7f, 0x20),
// gives the escaping one byte at a time gives, and reads back as the text.
TEST(JsonWriter, EscapesEveryByteThatNeedsItWhereverItStands) {
  auto escapedOneByOne = [](std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
      auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (byte < 0x20) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", byte);
        out += escape;
      } else {
        out += c;
      }
    }
    return out + "\"";
  };
  const std::string filler = "a\x7f \xd0\xb8z~";  // "и" is two bytes
  auto isByte = [](const std::string& text, std::size_t at, unsigned char byte) {
    return at < text.size() && static_cast<unsigned char>(text[at]) == byte;
  };
  for (char special : {'"', '\\', '\n', '\t', '\x01', '\x1f', '\0'}) {
    for (std::size_t size = 1; size <= 40; ++size) {
      for (std::size_t at = 0; at < size; ++at) {
        std::string text;
        while (text.size() < size) text += filler;
        text.resize(size);
        text[at] = special;
        // No half of "и" is left without the other.
        for (std::size_t i = 0; i < size; ++i) {
          if (isByte(text, i, 0xd0) && !isByte(text, i + 1, 0xb8)) text[i] = 'b';
          if (isByte(text, i, 0xb8) && (i == 0 || !isByte(text, i - 1, 0xd0))) text[i] = 'c';
        }
        SCOPED_TRACE(std::to_string(size) + " bytes, at " + std::to_string(at));
        std::string out;
        json::Writer::appendEscaped(out, text);
        EXPECT_EQ(out, escapedOneByOne(text));
        EXPECT_EQ(json::parse(out).get<std::string>(), text);
      }
    }
  }
  std::string none;
  json::Writer::appendEscaped(none, "");
  EXPECT_EQ(none, "\"\"");
}

}  // namespace
}  // namespace brisek
