#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "BrisekCore/Support/Json.h"

namespace brisek {

/// Where a card is filed: a rubric (genre, subject) and a category inside it. The library keeps
/// the list of topics in use; topics serve as set members and list keys.
///
/// Equal when both texts are canonically equivalent (letter case counts); the hash agrees. A
/// plain value; any thread may use it.
struct Topic {
  std::string rubric;
  /// Empty whenever the rubric is empty, when made by the trimming constructor. A topic read
  /// from a file keeps what the file holds.
  std::string category;

  Topic() = default;
  /// Trims both texts at their ends (white space and line breaks); the category is dropped when
  /// the trimmed rubric is empty. Inner spaces and letter case stay.
  Topic(std::string_view rubric, std::string_view category);

  friend bool operator==(const Topic& a, const Topic& b);

  BRISEK_JSON_FIELDS(Topic, rubric, category)
};

}  // namespace brisek

template <>
struct std::hash<brisek::Topic> {
  std::size_t operator()(const brisek::Topic& topic) const noexcept;
};
