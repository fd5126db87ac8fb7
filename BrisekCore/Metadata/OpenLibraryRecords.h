#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BrisekCore/Metadata/MetadataMatch.h"
#include "BrisekCore/Metadata/MetadataSettings.h"
#include "BrisekCore/Support/Date.h"
#include "BrisekCore/Support/Json.h"

namespace brisek {

/// The reply of an Open Library search, decoded strictly (a listed key of another JSON type
/// fails the reply; unknown keys are ignored). Read only.
struct OpenLibrarySearch {
  struct Document {
    std::string key;
    std::optional<std::string> title;
    std::optional<std::vector<std::string>> author_name;
    std::optional<std::int64_t> first_publish_year;
    std::optional<std::int64_t> cover_i;

    BRISEK_JSON_FIELDS(Document, key, title, author_name, first_publish_year, cover_i)

    /// The hit of this document, its content expiring at `expiration`; nothing when the key
    /// names no work or the title is blank.
    std::optional<MetadataMatch> match(const std::optional<Date>& expiration,
                                       const MetadataSettings& settings) const;
  };

  std::vector<Document> docs;
  BRISEK_JSON_FIELDS(OpenLibrarySearch, docs)
};

/// The reply of an Open Library work request. Read only.
struct OpenLibraryWork {
  /// A work description, given as text or as an object with a text "value"; any other shape
  /// reads as empty text, never as a failure.
  struct Description {
    std::string text;
  };

  std::string title;
  std::string key;
  std::optional<Description> description;
  std::optional<std::string> first_publish_date;
  std::optional<std::vector<std::int64_t>> covers;

  BRISEK_JSON_FIELDS(OpenLibraryWork, title, key, description, first_publish_date, covers)

  /// The cover address of a cover id; nothing for an absent id or one below 1.
  static std::optional<std::string> cover(const std::optional<std::int64_t>& id,
                                          const MetadataSettings& settings);
  /// The identifier with one leading "/works/" removed when it is "OL", 1 to 12 digits, "W".
  static std::optional<std::string> workIdentifier(std::string_view text);
};

}  // namespace brisek

template <>
struct brisek::json::Coder<brisek::OpenLibraryWork::Description> {
  static Value encode(const brisek::OpenLibraryWork::Description& value, const Options&) {
    return value.text;
  }
  static brisek::OpenLibraryWork::Description decode(const Value& value, const Options&) {
    if (value.is_string()) return {value.get<std::string>()};
    if (value.is_object()) {
      auto it = value.find("value");
      if (it != value.end() && it->is_string()) return {it->get<std::string>()};
    }
    return {};
  }
};
