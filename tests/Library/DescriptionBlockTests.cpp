/*
 * Checks the decoding of formatted blocks against the plain description they belong to. Decoding
 * succeeds only when the plain lines of the blocks, joined by line feeds, give that description,
 * so each case pairs a JSON array with a text. The helpers build JSON, not blocks, so that values
 * out of range can reach the decoder. Well-formed blocks that break a limit or do not match fail
 * with invalidDescription, while JSON of the wrong shape fails with the JSON layer's own errors.
 */
#include <gtest/gtest.h>

#include "BrisekCore/Library/DescriptionBlock.h"
#include "BrisekCore/Support/BrisekError.h"

namespace brisek {
namespace {

using Kind = DescriptionBlock::Kind;

json::Value block(const char* kind, std::int64_t depth, std::int64_t ordinal,
                  std::vector<std::pair<std::string, std::int64_t>> runs) {
  json::Value array = json::Value::array();
  for (auto& [text, style] : runs) array.push_back({{"text", text}, {"style", style}});
  return {{"kind", kind}, {"depth", depth}, {"ordinal", ordinal}, {"runs", array}};
}

// Builds the array explicitly, so a single block still gives an array of one element.
json::Value list(std::initializer_list<json::Value> blocks) {
  json::Value array = json::Value::array();
  for (const auto& b : blocks) array.push_back(b);
  return array;
}

// False means either that decoding succeeded or that the code was a different one. JSON errors are
// not caught here.
bool invalidDescription(const json::Value& value, std::string_view description) {
  try {
    DescriptionBlock::decode(value, description);
  } catch (const BrisekError& error) {
    return error.code() == BrisekError::Code::invalidDescription;
  }
  return false;
}

TEST(DescriptionBlock, MarkersAndPlainLines) {
  // Depth adds no indentation to the plain line, and the ordinal shows up only for numbers: the
  // heading below has ordinal 7 and still no marker.
  DescriptionBlock bullet{Kind::bullet, 3, 0, {{"one", 0}}};
  EXPECT_EQ(bullet.marker(), "\u2022");
  EXPECT_EQ(bullet.plainText(), "\u2022 one");
  DescriptionBlock number{Kind::number, 8, 3, {{"x", 1}}};
  EXPECT_EQ(number.plainText(), "3. x");
  number.ordinal = -2;
  EXPECT_EQ(number.plainText(), "-2. x");
  DescriptionBlock heading{Kind::heading, 2, 7, {{"Ti", 2}, {"tle", 0}}};
  EXPECT_FALSE(heading.marker());
  EXPECT_EQ(heading.plainText(), "Title");

  // The style is a set of bits: 15 switches on all four, and 4 alone is underlining.
  DescriptionBlock::Run run{"r", 15};
  EXPECT_TRUE(run.isBold() && run.isItalic() && run.isUnderlined() && run.isStruckThrough());
  run.style = 4;
  EXPECT_FALSE(run.isBold() || run.isItalic() || run.isStruckThrough());
  EXPECT_TRUE(run.isUnderlined());
}

TEST(DescriptionBlock, DecodesBlocksThatGiveTheDescription) {
  struct Case {
    json::Value value;
    std::string description;
  };
  // Runs join without a separator, so "Hel" and "lo" give "Hello". A block without runs is an
  // empty line, which puts two line feeds between "Title" and "Body". The bullet row uses the
  // outermost accepted values: depth 8, ordinals -99999 and 99999, style 15.
  const Case accepted[] = {
      {json::Value::array(), ""},
      {list({block("paragraph", 0, 0, {{"Hel", 1}, {"lo", 0}})}), "Hello"},
      {list({block("heading", 0, 0, {{"Title", 0}}), block("paragraph", 0, 0, {}),
             block("paragraph", 0, 0, {{"Body", 0}})}),
       "Title\n\nBody"},
      {list({block("bullet", 8, -99999, {{"one", 15}}), block("number", 0, 99999, {{"x", 0}})}),
       "\u2022 one\n99999. x"},
      // A trailing line feed needs a last empty block.
      {list({block("paragraph", 0, 0, {{"a", 0}}), block("paragraph", 0, 0, {})}), "a\n"},
      // Canonically equivalent texts match.
      {list({block("paragraph", 0, 0, {{"Cafe\u0301", 0}})}), "Caf\u00e9"},
  };
  for (const Case& c : accepted) {
    auto blocks = DescriptionBlock::decode(c.value, c.description);
    EXPECT_EQ(blocks.size(), c.value.size());
    // Decoding must not normalise anything: the decomposed accent matches a composed description,
    // yet is written back as it came.
    EXPECT_EQ(json::encode(blocks), c.value) << c.description;
  }
  auto blocks = DescriptionBlock::decode(list({block("number", 1, 3, {{"x", 5}})}), "3. x");
  EXPECT_EQ(blocks[0], (DescriptionBlock{Kind::number, 1, 3, {{"x", 5}}}));
}

TEST(DescriptionBlock, RefusesBlocksOutOfRangeOrNotMatching) {
  struct Case {
    json::Value value;
    std::string description;
  };
  // In the rows with a value out of range or an empty run, the description does match the blocks,
  // so the refusal can only come from that value. The first two rows and the last two are in range
  // and fail on the text alone.
  const Case refused[] = {
      {json::Value::array(), "text"},
      {list({block("paragraph", 0, 0, {})}), "x"},
      {list({block("paragraph", 9, 0, {{"x", 0}})}), "x"},
      {list({block("paragraph", -1, 0, {{"x", 0}})}), "x"},
      {list({block("number", 0, 100000, {{"x", 0}})}), "100000. x"},
      {list({block("number", 0, -100000, {{"x", 0}})}), "-100000. x"},
      {list({block("paragraph", 0, 0, {{"x", 16}})}), "x"},
      {list({block("paragraph", 0, 0, {{"x", -1}})}), "x"},
      {list({block("paragraph", 0, 0, {{"", 0}, {"x", 0}})}), "x"},
      {list({block("paragraph", 0, 0, {{"Hello", 0}})}), "Hello\n"},
      {list({block("paragraph", 0, 0, {{"hello", 0}})}), "Hello"},
  };
  for (const Case& c : refused) {
    EXPECT_TRUE(invalidDescription(c.value, c.description)) << c.value.dump();
  }
}

TEST(DescriptionBlock, LimitsOnBlocksAndBytes) {
  json::Value many = json::Value::array();
  std::string description;
  for (int i = 0; i < 10'000; ++i) {
    many.push_back(block("paragraph", 0, 0, {{"a", 0}}));
    // The first line gets no line feed in front, since line feeds only separate blocks.
    description += i ? "\na" : "a";
  }
  EXPECT_EQ(DescriptionBlock::decode(many, description).size(), 10'000u);
  many.push_back(block("paragraph", 0, 0, {{"a", 0}}));
  // The description grows along with the blocks, so the count of 10,001 is the only thing wrong.
  EXPECT_TRUE(invalidDescription(many, description + "\na"));

  // One block whose JSON text is just over the limit, even though it matches.
  std::string longText(1'000'000, 'x');
  EXPECT_TRUE(invalidDescription(list({block("paragraph", 0, 0, {{longText, 0}})}), longText));
  // Written compactly, the JSON around the text takes 75 characters. This block comes to 999,975
  // and passes, while the one above comes to 1,000,075 and fails.
  std::string fitting(999'900, 'x');
  EXPECT_NO_THROW(DescriptionBlock::decode(list({block("paragraph", 0, 0, {{fitting, 0}})}), fitting));
}

TEST(DescriptionBlock, MalformedJsonFailsWithTheDecodersError) {
  // Kind names are case-sensitive.
  json::Value badKind = list({block("Paragraph", 0, 0, {{"x", 0}})});
  EXPECT_THROW(DescriptionBlock::decode(badKind, "x"), json::DecodingError);
  json::Value notArray = block("paragraph", 0, 0, {{"x", 0}});
  EXPECT_THROW(DescriptionBlock::decode(notArray, "x"), json::DecodingError);
  // An empty description would match an empty line, so the absent key is what fails.
  json::Value missingRuns = list({{{"kind", "paragraph"}, {"depth", 0}, {"ordinal", 0}}});
  EXPECT_THROW(DescriptionBlock::decode(missingRuns, ""), json::DecodingError);
  json::Value fractionalDepth = list({block("paragraph", 0, 0, {{"x", 0}})});
  fractionalDepth[0]["depth"] = 1.5;
  EXPECT_THROW(DescriptionBlock::decode(fractionalDepth, "x"), json::DecodingError);
  // Text that is not UTF-8 cannot be written as JSON.
  json::Value broken = list({block("paragraph", 0, 0, {{"\xff", 0}})});
  // Both texts hold the same byte, so a mismatch cannot be the cause.
  EXPECT_THROW(DescriptionBlock::decode(broken, "\xff"), json::EncodingError);
}

}  // namespace
}  // namespace brisek
