/*
 * Rebuilds the plain text of formatted blocks from their markers and runs, and lets `decode`
 * accept a formatting only when that rebuilt text matches the description stored beside it.
 */
#include "BrisekCore/Library/DescriptionBlock.h"

#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Text.h"

namespace brisek {

bool operator==(const DescriptionBlock::Run& a, const DescriptionBlock::Run& b) {
  // Texts compare by canonical equivalence, not by bytes: "é" as one code point equals "e"
  // followed by a combining acute accent. The defaulted comparison of blocks relies on this
  // operator for its runs.
  return a.style == b.style && text::canonicallyEqual(a.text, b.text);
}

std::optional<std::string> DescriptionBlock::marker() const {
  switch (kind) {
    case Kind::bullet: return std::string("\u2022");
    case Kind::number: return std::to_string(ordinal) + ".";
    case Kind::paragraph:
    case Kind::heading: return std::nullopt;
  }
  return std::nullopt;
}

std::string DescriptionBlock::plainText() const {
  std::string line;
  if (auto mark = marker()) {
    line = std::move(*mark);
    line += ' ';
  }
  for (const Run& run : runs) line += run.text;
  return line;
}

std::string DescriptionBlock::plainText(const std::vector<DescriptionBlock>& blocks) {
  std::string text;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // The line feed goes between blocks only: no blocks give an empty text, and two empty
    // paragraphs give a single "\n".
    if (i > 0) text += '\n';
    text += blocks[i].plainText();
  }
  return text;
}

std::vector<DescriptionBlock> DescriptionBlock::decode(const json::Value& value,
                                                       std::string_view description) {
  // The size limit is on the compact text, as the page would send it; measuring it also proves
  // that the value can be written as JSON at all.
  if (json::dump(value).size() > maxJsonBytes) throw BrisekError::invalidDescription();

  auto blocks = json::decode<std::vector<DescriptionBlock>>(value);
  if (blocks.size() > maxBlocks) throw BrisekError::invalidDescription();

  for (const DescriptionBlock& block : blocks) {
    if (block.depth < 0 || block.depth > maxDepth) throw BrisekError::invalidDescription();
    if (block.ordinal < -maxOrdinal || block.ordinal > maxOrdinal) {
      throw BrisekError::invalidDescription();
    }
    for (const Run& run : block.runs) {
      if (run.text.empty() || run.style < 0 || run.style > maxStyle) {
        throw BrisekError::invalidDescription();
      }
    }
  }

  // Markers are part of the compared text: a bullet with the run "milk" matches only a description
  // line "• milk", not "milk".
  if (!text::canonicallyEqual(plainText(blocks), description)) {
    throw BrisekError::invalidDescription();
  }
  return blocks;
}

}  // namespace brisek
