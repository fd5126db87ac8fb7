/*
 * Turns one decoded film record into a search hit. The id and the title are checked first, so a
 * record that fails either is dropped before other work is done. The content, the page link and
 * the poster address follow; what is absent there leaves its field empty and does not reject the
 * hit.
 */
#include "BrisekCore/Metadata/PoiskKinoMovie.h"

#include <charconv>

#include "BrisekCore/Metadata/MetadataQuery.h"
#include "BrisekCore/Metadata/MetadataService.h"
#include "BrisekCore/Support/Text.h"

namespace brisek {

namespace {

// Changes A to Z only, so the bytes of other UTF-8 characters pass through and no locale plays a
// part.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

/// The first candidate that is usable (not blank), trimmed.
std::optional<std::string> firstUsable(
    std::initializer_list<const std::optional<std::string>*> candidates) {
  for (const auto* candidate : candidates) {
    if (*candidate) {
      if (auto text = nonEmpty(**candidate)) return text;
    }
  }
  return std::nullopt;
}

// The host must equal a listed one in full, so a subdomain of a listed host is refused. Only the
// URL's host is lowercased: an entry of the settings with a capital letter can never match.
bool isPosterURL(const Url& url, const MetadataSettings& settings) {
  if (url.scheme() != "https" || url.user() || url.password() || url.port()) return false;
  std::string host = asciiLower(url.host());
  for (const auto& allowed : settings.filmPosterHosts) {
    if (host == allowed) return true;
  }
  return false;
}

}  // namespace

std::optional<MetadataMatch> PoiskKinoMovie::match(const std::optional<Date>& expiration,
                                                   const MetadataSettings& settings) const {
  if (id <= 0) return std::nullopt;
  // The order is the preference: `enName` is used only when the two before it are absent or blank.
  auto title = firstUsable({&name, &alternativeName, &enName});
  if (!title) return std::nullopt;

  std::vector<std::string> directors;
  for (const auto& person : persons.value_or(std::vector<Person>{})) {
    std::string profession = text::lowercased(person.enProfession.value_or(""));
    if (profession != "director" && profession != "directors") continue;
    auto personName = firstUsable({&person.name, &person.enName});
    if (!personName) continue;
    // Keeps the order of first appearance and drops exact repeats; names that differ in case both
    // stay.
    if (std::find(directors.begin(), directors.end(), *personName) == directors.end()) {
      directors.push_back(*personName);
    }
  }
  std::string author;
  for (const auto& director : directors) {
    if (!author.empty()) author += ", ";
    author += director;
  }

  ProviderContent content;
  content.title = *title;
  content.author = author;
  // Zero counts as no rating: with kp 0 and imdb 7.4, the hit gets 7.4 and the imdb votes.
  auto inRange = [](const std::optional<double>& value) {
    return value && *value > 0 && *value <= 10;
  };
  if (rating && inRange(rating->kp)) {
    content.rating = rating->kp;
    if (votes) content.votes = votes->kp;
  } else if (rating && inRange(rating->imdb)) {
    content.rating = rating->imdb;
    if (votes) content.votes = votes->imdb;
  }
  content.year = year ? std::to_string(*year) : std::string();
  content.description =
      firstUsable({&description, &shortDescription}).value_or(std::string());
  for (const auto& genre : genres.value_or(std::vector<Genre>{})) {
    if (genre.name) content.genres.push_back(*genre.name);
  }
  content.scale = 10;

  // A present `isSeries` decides alone, even when it is false and `type` says "tv-series".
  bool series = isSeries ? *isSeries : (type == "tv-series" || type == "animated-series");
  std::string identifier = std::to_string(id);

  MetadataMatch result;
  result.details.provider = MetadataProvider::poiskKino;
  result.details.identifier = identifier;
  result.details.link = "https://" + settings.filmSiteHost + "/" + (series ? "series" : "film") +
                        "/" + identifier + "/";
  result.details.content = std::move(content);
  result.details.expiresAt = expiration;
  if (poster) {
    // The preview is tried first; one that is absent, unparsable or refused gives way to the full
    // image.
    for (const auto* candidate : {&poster->previewUrl, &poster->url}) {
      if (!*candidate) continue;
      auto url = Url::parse(**candidate);
      if (url && isPosterURL(*url, settings)) {
        result.posterURL = url->text();
        break;
      }
    }
  }
  return result;
}

}  // namespace brisek
