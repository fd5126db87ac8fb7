/*
 * Checks how arguments are read out of a page request's JSON body. Two strictness levels are
 * covered. An identifier or path that does not fit its rule throws a BrisekError with a fixed text
 * for the page, while the typed reads answer an absent value, or an empty string for trimmed
 * fields, and never throw in these cases. The tests share no state: each builds its bodies from
 * literal JSON and calls PageArguments directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Support/BrisekError.h"

namespace brisek {
namespace {

json::Value body(std::string_view text) { return json::parse(text); }

// Letter case does not matter, but the form does: surrounding spaces, braces, missing hyphens and
// a non-hex digit are refused, not repaired.
TEST(PageArgumentsTest, IdIsAStrictUuidString) {
  const Uuid expected = *Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  EXPECT_EQ(PageArguments::id(body(R"({"id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})")), expected);
  EXPECT_EQ(PageArguments::id(body(R"({"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"})")), expected);
  const char* refused[] = {
      R"({})",
      R"({"id":null})",
      R"({"id":42})",
      R"({"id":" 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})",
      R"({"id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d "})",
      R"({"id":"{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}"})",
      R"({"id":"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d"})",
      R"({"id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4g"})",
      R"({"id":["0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"]})",
  };
  // Only BrisekError is caught, so an exception of another type ends the test as a failure instead
  // of passing for a refusal.
  for (const char* text : refused) {
    try {
      PageArguments::id(body(text));
      ADD_FAILURE() << text << " was accepted";
    } catch (const BrisekError& error) {
      EXPECT_EQ(error.errorDescription(), "Элемент больше не доступен.") << text;
    }
  }
}

TEST(PageArgumentsTest, PathFollowsTheRelativePathRule) {
  struct Case {
    const char* body;
    const char* expected;  // null: refused
  };
  const Case cases[] = {
      {R"({"path":""})", ""},
      {R"({"path":"Films/Кино 1.mkv"})", "Films/Кино 1.mkv"},
      {R"({"path":" a "})", " a "},
      {R"({"path":"...hidden/x"})", "...hidden/x"},
      {R"({})", nullptr},
      {R"({"path":7})", nullptr},
      {R"({"path":"/a"})", nullptr},
      {R"({"path":"a/"})", nullptr},
      {R"({"path":"a//b"})", nullptr},
      {R"({"path":"a/./b"})", nullptr},
      {R"({"path":"../b"})", nullptr},
      {R"({"path":".."})", nullptr},
      {R"({"path":"a\u0000b"})", nullptr},
  };
  for (const Case& c : cases) {
    // The pointer is tested, not the text, because an empty path is an accepted value.
    if (c.expected != nullptr) {
      EXPECT_EQ(PageArguments::path(body(c.body)), c.expected) << c.body;
      continue;
    }
    try {
      PageArguments::path(body(c.body));
      ADD_FAILURE() << c.body << " was accepted";
    } catch (const BrisekError& error) {
      EXPECT_EQ(error.errorDescription(), "Путь выходит за пределы выбранного тома.") << c.body;
    }
  }
}

TEST(PageArgumentsTest, FieldsAreTrimmedAndLenient) {
  struct Case {
    const char* body;
    const char* expected;
  };
  // Trimming covers Unicode white space at both ends and leaves inner spaces alone.
  const Case cases[] = {
      {R"({"title":"  word \n"})", "word"},
      {R"({"title":"\u0085\u00a0\u2003word\u3000\t\r"})", "word"},
      {R"({"title":"a  b"})", "a  b"},
      {R"({"title":"\u200bword"})", "\u200bword"},  // a zero-width space is not white space
      {R"({"title":12})", ""},
      {R"({"title":null})", ""},
      {R"({"title":true})", ""},
      {R"({})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PageArguments::field("title", body(c.body)), c.expected) << c.body;
  EXPECT_EQ(PageArguments::field("title", json::Value("not an object")), "");
}

TEST(PageArgumentsTest, IntegersMustBeExactAndInRange) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> expected;
  };
  // The form of the number does not matter, only its value: 7.0 is read as 7, but 9.3e18 is whole
  // and still lies above INT64_MAX, about 9.22e18.
  const Case cases[] = {
      {"7", 7},
      {"-3", -3},
      {"7.0", 7},
      {"-0.0", 0},
      {"9223372036854775807", INT64_MAX},
      {"7.5", std::nullopt},
      {"1e300", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"9.3e18", std::nullopt},
      {"\"7\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    auto request = body(std::string(R"({"offset":)") + c.value + "}");
    EXPECT_EQ(PageArguments::integer("offset", request), c.expected) << c.value;
  }
  // The range is that of the requested type: 3000000000 fits 64 bits but exceeds the int limit of
  // 2147483647.
  EXPECT_EQ(PageArguments::integer<int>("offset", body(R"({"offset":3000000000})")), std::nullopt);
  EXPECT_EQ(PageArguments::integer<int>("offset", body(R"({"offset":-2147483648})")), INT32_MIN);
}

TEST(PageArgumentsTest, TypedReadsCountOtherKindsAsAbsent) {
  // "full" holds the string "true", which must not count as a boolean. The spaces in "text" show
  // that this read does not trim.
  auto request = body(R"({"full":"true","visible":true,"x":1.25,"n":3,"text":" t ","u":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","bad":"x"})");
  EXPECT_EQ(PageArguments::boolean("full", request), std::nullopt);
  EXPECT_EQ(PageArguments::boolean("visible", request), true);
  EXPECT_EQ(PageArguments::boolean("missing", request), std::nullopt);
  EXPECT_EQ(PageArguments::number("x", request), 1.25);
  EXPECT_EQ(PageArguments::number("n", request), 3.0);
  EXPECT_EQ(PageArguments::number("text", request), std::nullopt);
  EXPECT_EQ(PageArguments::text("text", request), " t ");
  EXPECT_EQ(PageArguments::text("n", request), std::nullopt);
  EXPECT_EQ(PageArguments::uuid("u", request), Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"));
  EXPECT_EQ(PageArguments::uuid("bad", request), std::nullopt);
}

}  // namespace
}  // namespace brisek
