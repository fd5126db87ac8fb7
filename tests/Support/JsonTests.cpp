#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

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

// Records whose first fields may be absent: the writer knows at compile time where a comma goes
// before a key, except after fields that are all optional, where it asks whether one was written.
struct LeadingOptionals {
  std::optional<std::int64_t> first;
  std::optional<std::string> second;
  std::int64_t always = 0;
  std::optional<bool> last;
  BRISEK_JSON_FIELDS(LeadingOptionals, first, second, always, last)
};

struct OnlyOptionals {
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> second;
  BRISEK_JSON_FIELDS(OnlyOptionals, first, second)
};

TEST(Json, CommasBeforeKeysWhateverOptionalFieldsArePresent) {
  // Every combination of present fields, alone and as the second element of a list, against
  // the value tree's text.
  for (unsigned present = 0; present < 8; ++present) {
    LeadingOptionals leading;
    if (present & 1) leading.first = 10;
    if (present & 2) leading.second = "два";
    leading.always = 3;
    if (present & 4) leading.last = false;
    OnlyOptionals only;
    if (present & 1) only.first = 1;
    if (present & 2) only.second = 22;
    EXPECT_EQ(json::encodeText(leading), json::dump(json::encode(leading))) << present;
    EXPECT_EQ(json::encodeText(std::vector{leading, leading}),
              json::dump(json::encode(std::vector{leading, leading})))
        << present;
    EXPECT_EQ(json::encodeText(std::vector{only, only}),
              json::dump(json::encode(std::vector{only, only})))
        << present;
  }
  EXPECT_EQ(json::encodeText(OnlyOptionals{}), "{}");
  EXPECT_EQ(json::encodeText(OnlyOptionals{std::nullopt, 2}), R"({"second":2})");
  EXPECT_EQ(json::encodeText(LeadingOptionals{std::nullopt, "б", 0, true}),
            R"({"second":"б","always":0,"last":true})");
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

/// `depth` arrays around `inner`, each inner level after an element written to confuse a scan
/// that does not know strings: a string holding brackets and an escaped quote.
std::string nested(std::size_t depth, const std::string& inner = "0") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"(["[{\"",)";
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += ']';
  return text;
}

TEST(Json, TextsNestedPastTheLimitOrWithBytesAfterTheValueAreRefused) {
  // The limit the program runs with, at its edge, and far past it (70,000 levels overflowed the
  // stack when a parsed value was copied).
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {nested(json::maxDepth), true},
      {nested(json::maxDepth - 1, R"({"a":1})"), true},
      {nested(json::maxDepth + 1), false},
      {nested(json::maxDepth - 1, R"({"a":{}})"), false},
      {std::string(70'000, '['), false},
      {std::string(60'000, '{'), false},
      {R"({"title":"a"})", true},
      {"{\"title\":\"a\"} \n\t", true},
      {std::string(R"({"title":"a"})") + '\0' + "more", false},
      {std::string("{\"title\":\"a\0b\"}", 15), false},
      {R"({"title":"a"} {})", false},
      {R"({"title":"a"}x)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    if (c.accepted) {
      json::Value value = json::parse(c.text);
      json::Value copy = value;  // copying and writing recurse once per level
      EXPECT_EQ(json::parse(json::dump(copy)), value);
    } else {
      EXPECT_THROW(json::parse(c.text), json::DecodingError);
    }
  }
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
  writer.finish();
  auto parsed = json::parse(out);
  EXPECT_EQ(parsed["title"], "a \"quoted\"\\ line\n\x01 и ещё");
  EXPECT_EQ(parsed["list"].dump(), R"([-3,0.1,false,null,{}])");
  EXPECT_EQ(parsed["big"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_THROW(writer.number(std::nan("")), json::EncodingError);
}

// Texts are checked sixteen, then eight bytes at a time, then byte by byte: a character that
// must be escaped is found wherever it stands, and bytes of multi-byte characters never are.
TEST(JsonWriter, EscapesEveryCharacterWhereverItStands) {
  auto reference = [](std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c == '\n') out += "\\n";
      else if (c == '\t') out += "\\t";
      else if (c == '\r') out += "\\r";
      else if (c == '\b') out += "\\b";
      else if (c == '\f') out += "\\f";
      else if (c < 0x20) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", c);
        out += escape;
      } else out += static_cast<char>(c);
    }
    return out + "\"";
  };
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f",
                                  "\xd0\xb9", "\xe2\x80\x94", " "};
  for (std::size_t length = 0; length <= 140; ++length) {
    for (const auto& special : specials) {
      for (std::size_t at = 0; at <= length; at += (length > 40 ? 7 : 1)) {
        std::string text(length, 'a');
        text.insert(at, special);
        if (length % 5 == 0) text += special;  // a second one further on
        std::string written;
        {
          json::Writer writer(written);
          writer.beginArray();
          writer.string(text);
          writer.key(text);
          writer.endArray();
        }
        ASSERT_EQ(written, "[" + reference(text) + "," + reference(text) + ":]")
            << length << " " << at;
        std::string escaped;
        json::Writer::appendEscaped(escaped, text);
        ASSERT_EQ(escaped, reference(text));
      }
    }
  }
}

// Numbers take a road of their own where it is quick; the text must be the one std::to_chars
// gives, for the shapes the files and replies hold and for arbitrary bit patterns.
TEST(JsonWriter, WritesNumbersAsStdToChars) {
  std::mt19937_64 rng(7);
  auto check = [](double value) {
    char expected[64];
    char written[64];
    char* expectedEnd = std::to_chars(expected, expected + 64, value).ptr;
    char* writtenEnd = json::Writer::shortest(written, value);
    ASSERT_EQ(std::string_view(written, writtenEnd - written),
              std::string_view(expected, expectedEnd - expected))
        << std::hexfloat << value;
  };
  for (double value : {1.0, -1.0, 0.0, -0.0, 0.5, 1.5, 10.0, 100000.0, 1e6, 123456789012345.0,
                       4503599627370495.5, 9007199254740991.0, 9007199254740992.0, 2.0, 4.0,
                       1.0000000000000002, 0.1, 1e-300, 1e300, 5e-324,
                       std::numeric_limits<double>::max(), 1700000000123.4567, 2.9999999999999996}) {
    check(value);
    check(-value);
  }
  for (int i = 0; i < 500'000; ++i) {
    std::uint64_t draw = rng();
    // Dates in milliseconds and in seconds since 2001, durations, ratings, whole counts, and raw
    // bit patterns.
    double date = 1.0e12 + static_cast<double>(draw % 1'000'000'000'000) +
                  static_cast<double>(rng() % 1'000'000'000) / 1e9;
    check(date);
    check(static_cast<double>(draw % 1'000'000'000) / 1000.0 + 6e8);
    // Short binary fractions make exact ties between two shortest texts.
    check(static_cast<double>(draw % 10'000'000'000'000) + static_cast<double>(rng() % 64) / 64);
    check(static_cast<double>(draw % 100'000) / 4.0);
    check(static_cast<double>(draw % 100) / 10.0);
    check(static_cast<double>(draw % 10'000'000'000'000));
    check(static_cast<double>(draw >> 11) * std::pow(10.0, static_cast<int>(draw % 40) - 20));
    double raw = std::bit_cast<double>(draw);
    if (std::isfinite(raw)) check(raw);
  }
}

// Whole numbers are written eight digits at a time; every length, both ends of each, and the
// extremes give the text std::to_chars gives.
TEST(JsonWriter, WritesWholeNumbersAsStdToChars) {
  std::vector<std::int64_t> values = {0, std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max()};
  std::mt19937_64 rng(11);
  for (std::int64_t power = 1, digits = 1; digits <= 18; power *= 10, ++digits) {
    for (std::int64_t value : {power - 1, power, power + 1, 10 * power - 1,
                               power + static_cast<std::int64_t>(rng() % (9 * power))}) {
      values.push_back(value);
      values.push_back(-value);
    }
  }
  for (std::int64_t value : values) {
    std::string written;
    {
      json::Writer writer(written);
      writer.beginArray();
      writer.number(value);
      writer.number(static_cast<std::uint64_t>(value));
      writer.endArray();
    }
    EXPECT_EQ(written, "[" + std::to_string(value) + "," +
                           std::to_string(static_cast<std::uint64_t>(value)) + "]");
  }
}

// Each width of the scan for bytes to escape (a plain word, SSE2, AVX2, as far as this processor
// has them) stops at the first such byte wherever it stands, before and after whole blocks and
// in texts shorter than one, and copies exactly the bytes before it.
TEST(JsonWriter, EveryScanWidthStopsAtTheFirstByteToEscape) {
  const std::string filler = "a\x7f \xd0\xb8z~\x80";
  for (unsigned width : {8u, 16u, 32u}) {
    for (std::size_t size = 0; size <= 80; ++size) {
      std::string plain;
      while (plain.size() < size) plain += filler;
      plain.resize(size);
      for (std::size_t at = 0; at <= size; ++at) {
        for (char special : {'"', '\\', '\x1f', '\0'}) {
          std::string text = plain;
          if (at < size) text[at] = special;
          // A second one further on never hides the first.
          if (at + 3 < size) text[at + 3] = '"';
          std::string copied(size, '\xff');
          std::size_t run = json::copyPlainRun(text, copied.data(), width);
          ASSERT_EQ(run, at) << width << " " << size << " " << at;
          ASSERT_EQ(copied.substr(0, run), text.substr(0, run)) << width << " " << size << " " << at;
          if (at == size) break;
        }
      }
    }
  }
}

TEST(JsonWriter, AppendsToWhatTheStringHoldsAndEndsItAtTheText) {
  std::string out = "prefix:";
  out.reserve(4096);
  {
    json::Writer writer(out);
    writer.beginObject();
    writer.fieldKey("id");
    writer.uuid(*Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
    writer.fieldKey("long");
    writer.string(std::string(5000, 'x'));
    writer.endObject();
  }
  EXPECT_EQ(out, "prefix:{\"id\":\"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D\",\"long\":\"" +
                     std::string(5000, 'x') + "\"}");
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
