#pragma once

#include <string>
#include <utility>

namespace brisek {

/// What saving a card does to the card's own poster: replace it with new image bytes (a JPEG
/// made by `PosterImage`), keep the poster the stored card has (none for a new card), or remove
/// it. Never stored; the card workflows keep one in an open draft. A plain value.
struct PosterEdit {
  enum class Kind { replace, keep, remove };

  Kind kind = Kind::keep;
  /// The new poster's bytes; used only by `replace`.
  std::string image;

  static PosterEdit replace(std::string image) { return {Kind::replace, std::move(image)}; }
  static PosterEdit keep() { return {Kind::keep, {}}; }
  static PosterEdit remove() { return {Kind::remove, {}}; }
};

}  // namespace brisek
