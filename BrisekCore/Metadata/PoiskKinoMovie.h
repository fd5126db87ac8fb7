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

/// One film as the film catalogue sends it (a search hit or the whole reply of a details
/// request). Decoded strictly: a listed key of another JSON type fails the whole reply; missing
/// and null keys are absent; other keys are ignored. Read only, never written.
struct PoiskKinoMovie {
  struct Poster {
    std::optional<std::string> url;
    std::optional<std::string> previewUrl;
    BRISEK_JSON_FIELDS(Poster, url, previewUrl)
  };
  struct Rating {
    std::optional<double> kp;
    std::optional<double> imdb;
    BRISEK_JSON_FIELDS(Rating, kp, imdb)
  };
  struct Votes {
    std::optional<std::int64_t> kp;
    std::optional<std::int64_t> imdb;
    BRISEK_JSON_FIELDS(Votes, kp, imdb)
  };
  struct Genre {
    std::optional<std::string> name;
    BRISEK_JSON_FIELDS(Genre, name)
  };
  struct Person {
    std::optional<std::string> name;
    std::optional<std::string> enName;
    std::optional<std::string> enProfession;
    BRISEK_JSON_FIELDS(Person, name, enName, enProfession)
  };

  std::int64_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> alternativeName;
  std::optional<std::string> enName;
  std::optional<std::int64_t> year;
  std::optional<std::string> description;
  std::optional<std::string> shortDescription;
  std::optional<Poster> poster;
  std::optional<Rating> rating;
  std::optional<Votes> votes;
  std::optional<std::vector<Genre>> genres;
  std::optional<std::vector<Person>> persons;
  std::optional<std::string> type;
  std::optional<bool> isSeries;

  BRISEK_JSON_FIELDS(PoiskKinoMovie, id, name, alternativeName, enName, year, description,
                     shortDescription, poster, rating, votes, genres, persons, type, isSeries)

  /// The search hit of this film, its content expiring at `expiration`; nothing when the id is
  /// not positive or no title is usable. The poster URL is kept only on an accepted poster host.
  std::optional<MetadataMatch> match(const std::optional<Date>& expiration,
                                     const MetadataSettings& settings) const;
};

/// The reply of a film search.
struct PoiskKinoList {
  std::vector<PoiskKinoMovie> docs;
  BRISEK_JSON_FIELDS(PoiskKinoList, docs)
};

}  // namespace brisek
