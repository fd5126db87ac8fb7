#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisek {

/// A compiled ICU regular expression over UTF-8 texts, for the short texts of the metadata code
/// (titles, names, file names). Matching runs under a time limit, so a hostile text cannot keep a
/// thread busy; a match that runs out of time counts as no match.
///
/// Compile once (a function-local constant); `find` and `replaceAll` are const and may run on
/// several threads at once. The constructor aborts on a pattern that does not compile, since
/// every pattern is a constant of the code.
class TextPattern {
 public:
  struct Match {
    /// The text before the match, the match itself and the text after it.
    std::string before;
    std::string matched;
    std::string after;
    /// The capture groups, 1 upwards; absent for a group that took no part.
    std::vector<std::optional<std::string>> groups;
  };

  explicit TextPattern(std::string_view pattern);
  ~TextPattern();
  TextPattern(const TextPattern&) = delete;
  TextPattern& operator=(const TextPattern&) = delete;

  /// The first match, or nothing.
  std::optional<Match> find(std::string_view text) const;
  /// True when the pattern matches somewhere in the text.
  bool contains(std::string_view text) const { return find(text).has_value(); }
  /// Every match replaced by `replacement`, taken literally.
  std::string replaceAll(std::string_view text, std::string_view replacement) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace brisek
