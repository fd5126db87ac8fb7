/*
 * Checks how a range of items is split across threads: the parts must cover each item once and in
 * ascending order, and a failure in several parts must surface as one predictable exception.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "BrisekCore/Support/ParallelRanges.h"

namespace brisek {
namespace {

TEST(ParallelRanges, PartsCoverEveryItemOnceInAscendingOrder) {
  for (std::size_t count : {0u, 1u, 999u, 100'000u}) {
    std::vector<std::atomic<int>> seen(count);
    std::size_t parts = parallelParts(count, 1000);
    std::vector<std::pair<std::size_t, std::size_t>> bounds(parts);
    parallelRanges(count, 1000, [&](std::size_t part, std::size_t begin, std::size_t end) {
      bounds[part] = {begin, end};
      for (std::size_t i = begin; i < end; ++i) ++seen[i];
    });
    // With a count of 0 this loop does nothing, yet the checks below still need at least one part,
    // because front and back of an empty vector are undefined.
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i], 1) << count << " " << i;
    EXPECT_EQ(bounds.front().first, 0u);
    EXPECT_EQ(bounds.back().second, count);
    for (std::size_t p = 1; p < parts; ++p) EXPECT_EQ(bounds[p].first, bounds[p - 1].second);
  }
}

TEST(ParallelRanges, RethrowsTheLowestFailingPartAfterAllParts) {
  // Three parts mean that at least two throw, so there is a lowest failure to pick.
  if (parallelParts(100'000, 1) < 3) GTEST_SKIP() << "needs three hardware threads";
  std::atomic<std::size_t> done = 0;
  try {
    parallelRanges(100'000, 1, [&](std::size_t part, std::size_t, std::size_t) {
      if (part >= 1) throw std::runtime_error("part " + std::to_string(part));
      ++done;
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "part 1");
  }
  EXPECT_EQ(done, 1u);
}

}  // namespace
}  // namespace brisek
