#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BrisekCore/Support/Json.h"

namespace brisek {

/// One block of a card's formatted description: a paragraph, heading, bulleted or numbered list
/// item at a nesting depth, made of runs of styled text. The formatting never holds text of its
/// own: its blocks joined by line feeds (`plainText`) give exactly the card's plain description.
///
/// Plain values; any thread may use them. Stored in "library.json" as the card's
/// "descriptionFormat" and received from the page when a card is saved.
struct DescriptionBlock {
  enum class Kind { paragraph, heading, bullet, number };

  /// A piece of text with one set of inline styles.
  struct Run {
    /// Bits of `style`.
    static constexpr std::int64_t bold = 1;
    static constexpr std::int64_t italic = 2;
    static constexpr std::int64_t underlined = 4;
    static constexpr std::int64_t struckThrough = 8;

    std::string text;
    std::int64_t style = 0;

    bool isBold() const { return (style & bold) != 0; }
    bool isItalic() const { return (style & italic) != 0; }
    bool isUnderlined() const { return (style & underlined) != 0; }
    bool isStruckThrough() const { return (style & struckThrough) != 0; }

    /// Equal styles and canonically equivalent texts.
    friend bool operator==(const Run& a, const Run& b);

    BRISEK_JSON_FIELDS(Run, text, style)
  };

  /// Limits that `decode` enforces.
  static constexpr std::size_t maxJsonBytes = 1'000'000;
  static constexpr std::size_t maxBlocks = 10'000;
  static constexpr std::int64_t maxDepth = 8;
  static constexpr std::int64_t maxOrdinal = 99'999;
  static constexpr std::int64_t maxStyle = 15;

  Kind kind = Kind::paragraph;
  std::int64_t depth = 0;
  /// The number shown for a numbered item; kept for every kind.
  std::int64_t ordinal = 0;
  /// May be empty (an empty paragraph).
  std::vector<Run> runs;

  /// "•" for a bullet, the ordinal and "." for a numbered item, none otherwise.
  std::optional<std::string> marker() const;
  /// The block's line in the plain description: the marker and one space when there is a
  /// marker, then the texts of the runs.
  std::string plainText() const;

  /// Reads a formatting sent by the page and checks it against `description`, the plain text the
  /// card will store. Throws `BrisekError::invalidDescription()` when the compact JSON text of
  /// `value` is over `maxJsonBytes`, there are more than `maxBlocks` blocks, a depth, ordinal or
  /// style is out of range, a run's text is empty, or the blocks' lines joined by "\n" are not
  /// canonically equivalent to `description`. A value that has no JSON text throws
  /// `json::EncodingError`; one that is not a list of blocks throws `json::DecodingError`.
  static std::vector<DescriptionBlock> decode(const json::Value& value,
                                              std::string_view description);

  /// The plain description that `blocks` give: their lines joined by "\n".
  static std::string plainText(const std::vector<DescriptionBlock>& blocks);

  /// Equal kinds, depths and ordinals, and runs equal element by element.
  friend bool operator==(const DescriptionBlock&, const DescriptionBlock&) = default;

  BRISEK_JSON_FIELDS(DescriptionBlock, kind, depth, ordinal, runs)
};

}  // namespace brisek

BRISEK_JSON_ENUM(brisek::DescriptionBlock::Kind,
                 {brisek::DescriptionBlock::Kind::paragraph, "paragraph"},
                 {brisek::DescriptionBlock::Kind::heading, "heading"},
                 {brisek::DescriptionBlock::Kind::bullet, "bullet"},
                 {brisek::DescriptionBlock::Kind::number, "number"})
