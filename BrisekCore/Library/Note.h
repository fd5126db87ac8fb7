#pragma once

#include <string>

#include "BrisekCore/Support/Date.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Uuid.h"

namespace brisek {

/// A dated note on a card. A plain value without equality: its users compare `id`.
struct Note {
  Uuid id;
  /// When the note was made.
  Date date;
  /// The note as the user typed it.
  std::string text;

  Note() = default;
  /// A new note with a fresh random id, made at `now`; the text is kept exactly as passed (the
  /// caller prepares it).
  Note(std::string text, Date now) : id(Uuid::random()), date(now), text(std::move(text)) {}

  BRISEK_JSON_FIELDS(Note, id, date, text)
};

}  // namespace brisek
