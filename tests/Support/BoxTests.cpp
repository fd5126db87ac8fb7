/*
 * Checks `Box`, a holder of at most one value, from three sides: comparison, copying and
 * assignment, and JSON. `Pair` is the boxed value and `Holder` a record with a boxed field, so the
 * JSON test can tell an empty field from an empty box standing alone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "BrisekCore/Support/Box.h"

namespace brisek {
namespace {

struct Pair {
  int left = 0;
  int right = 0;
  friend bool operator==(const Pair&, const Pair&) = default;
  BRISEK_JSON_FIELDS(Pair, left, right)
};

struct Holder {
  std::string title;
  Box<Pair> pair;
  friend bool operator==(const Holder&, const Holder&) = default;
  BRISEK_JSON_FIELDS(Holder, title, pair)
};

TEST(Box, ComparesByValueLikeAnOptional) {
  Box<Pair> empty;
  Box<Pair> one = Pair{1, 2};
  // The comparisons run while the table is built; the loop only reports them, by index. "case 6",
  // for example, is `one == empty`.
  struct Case {
    bool equal;
    bool expected;
  } cases[] = {
      {empty == Box<Pair>(), true},
      {empty == std::nullopt, true},
      {empty == std::optional<Pair>(), true},
      {one == Box<Pair>(Pair{1, 2}), true},
      {one == std::optional<Pair>(Pair{1, 2}), true},
      {one == Pair{1, 2}, true},
      {one == empty, false},
      {empty == one, false},
      {one == std::nullopt, false},
      {one == Pair{1, 3}, false},
      {one == std::optional<Pair>(), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].equal, cases[i].expected) << "case " << i;
  }
  EXPECT_THROW(empty.value(), std::bad_optional_access);
  EXPECT_EQ(one.value_or(Pair{}), (Pair{1, 2}));
  EXPECT_EQ(empty.value_or(Pair{5, 6}), (Pair{5, 6}));
}

TEST(Box, CopiesAreDeepAndAssignmentsFollowTheSource) {
  Box<Pair> original = Pair{1, 2};
  Box<Pair> copy = original;
  // If the two boxes shared one value, `original->right` would now be 9.
  copy->right = 9;
  EXPECT_EQ(original->right, 2);

  copy = original;
  EXPECT_EQ(copy, original);
  copy = std::optional<Pair>();
  EXPECT_FALSE(copy);
  copy = std::optional<Pair>(Pair{3, 4});
  EXPECT_EQ(*copy, (Pair{3, 4}));
  copy.emplace(Pair{5, 6});
  EXPECT_EQ(copy.optional(), std::optional<Pair>(Pair{5, 6}));
  copy.reset();
  EXPECT_FALSE(copy.has_value());

  Box<Pair> moved = std::move(original);
  EXPECT_EQ(*moved, (Pair{1, 2}));
  // Assigning through a reference makes source and target the same box; an assignment that dropped
  // the old value before reading the source would lose it.
  const Box<Pair>& self = moved;
  moved = self;
  EXPECT_EQ(*moved, (Pair{1, 2}));
}

TEST(Box, JsonLeavesAnEmptyFieldOutAndReadsNullOrAbsenceAsEmpty) {
  EXPECT_EQ(json::encodeText(Holder{"a", {}}), R"({"title":"a"})");
  EXPECT_EQ(json::encodeText(Holder{"a", Pair{1, 2}}), R"({"title":"a","pair":{"left":1,"right":2}})");
  EXPECT_EQ(json::decodeText<Holder>(R"({"title":"a","pair":null})"), (Holder{"a", {}}));
  EXPECT_EQ(json::decodeText<Holder>(R"({"title":"a"})"), (Holder{"a", {}}));
  EXPECT_EQ(json::decodeText<Holder>(R"({"title":"a","pair":{"left":1,"right":2}})"),
            (Holder{"a", Pair{1, 2}}));
  // Only a null or absent `pair` reads as empty. One that is present but lacks `right` is an
  // error.
  EXPECT_THROW(json::decodeText<Holder>(R"({"title":"a","pair":{"left":1}})"),
               json::DecodingError);
  // With no key to leave out, an empty box has to be written as null.
  EXPECT_EQ(json::encodeText(Box<Pair>()), "null");
  EXPECT_EQ(json::decodeText<Box<Pair>>("null"), std::nullopt);
}

}  // namespace
}  // namespace brisek
