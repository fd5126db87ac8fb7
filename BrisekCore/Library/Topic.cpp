/*
 * Builds topics from trimmed text, and compares and hashes them by canonical form, so that equal
 * topics also hash alike.
 */
#include "BrisekCore/Library/Topic.h"

#include "BrisekCore/Support/Text.h"

namespace brisek {

Topic::Topic(std::string_view rubric, std::string_view category)
    : rubric(text::trimmed(rubric)) {
  // `this->` picks the trimmed member, not the parameter; a rubric of only spaces therefore leaves
  // the category empty.
  if (!this->rubric.empty()) this->category = std::string(text::trimmed(category));
}

bool operator==(const Topic& a, const Topic& b) {
  return text::canonicallyEqual(a.rubric, b.rubric) &&
         text::canonicallyEqual(a.category, b.category);
}

}  // namespace brisek

std::size_t std::hash<brisek::Topic>::operator()(const brisek::Topic& topic) const noexcept {
  std::size_t seed = brisek::text::canonicalHash(topic.rubric);
  return seed ^ (brisek::text::canonicalHash(topic.category) + 0x9E3779B97F4A7C15ull +
                 (seed << 6) + (seed >> 2));
}
