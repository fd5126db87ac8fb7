/*
 * Searches Open Library and reloads single works. `searchBooks` runs a series of ever broader
 * tries through `requestBooks` and stops at the first that finds something; `match` turns each
 * document into a hit or drops it. `refreshWork` fetches one work and fills the gaps in the stored
 * content from it. Both routes pass identifiers through `workIdentifier` before using them in an
 * address, and both build the cover address with `cover`.
 */
#include "BrisekCore/Metadata/BookSearchTerms.h"
#include "BrisekCore/Metadata/MetadataService.h"
#include "BrisekCore/Metadata/OpenLibraryRecords.h"
#include "BrisekCore/Metadata/TextPattern.h"

namespace brisek {

std::optional<std::string> OpenLibraryWork::workIdentifier(std::string_view text) {
  if (text.starts_with("/works/")) text.remove_prefix(7);
  // The size test comes first, so the cut below cannot run out of range: for "OL45W" it takes
  // "45". Between 1 and 12 digits fit. As only "OL", digits and "W" remain, the result can go into
  // a path without escaping.
  if (text.size() < 4 || text.size() > 15 || !text.starts_with("OL") || text.back() != 'W') {
    return std::nullopt;
  }
  for (char c : text.substr(2, text.size() - 3)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(text);
}

std::optional<std::string> OpenLibraryWork::cover(const std::optional<std::int64_t>& id,
                                                  const MetadataSettings& settings) {
  // Zero and negative ids give no address.
  if (!id || *id < 1) return std::nullopt;
  // With "default=false" the cover server answers a missing cover with an error instead of a blank
  // image, which could otherwise be taken for a cover.
  return "https://" + settings.bookCoverHost + "/b/id/" + std::to_string(*id) +
         "-M.jpg?default=false";
}

std::optional<MetadataMatch> OpenLibrarySearch::Document::match(
    const std::optional<Date>& expiration, const MetadataSettings& settings) const {
  auto identifier = OpenLibraryWork::workIdentifier(key);
  if (!identifier) return std::nullopt;
  auto trimmedTitle = title ? nonEmpty(*title) : std::nullopt;
  if (!trimmedTitle) return std::nullopt;
  // Built only to check that the address is valid; the stored link is written as text below.
  auto link = Url::build("https", settings.bookApiHost, "/works/" + *identifier, {});
  if (!link) return std::nullopt;

  ProviderContent content;
  content.title = *trimmedTitle;
  for (const auto& name : author_name.value_or(std::vector<std::string>{})) {
    if (!content.author.empty()) content.author += ", ";
    content.author += name;
  }
  content.year = first_publish_year ? std::to_string(*first_publish_year) : std::string();
  content.scale = 5;

  MetadataMatch result;
  result.details.provider = MetadataProvider::openLibrary;
  result.details.identifier = *identifier;
  result.details.link = "https://" + settings.bookApiHost + "/works/" + *identifier;
  result.details.content = std::move(content);
  result.details.expiresAt = expiration;
  // Kept with the hit so that `refreshWork` can rebuild the cover address even when the work lists
  // no covers.
  result.details.coverID = cover_i;
  result.posterURL = OpenLibraryWork::cover(cover_i, settings);
  return result;
}

std::vector<MetadataMatch> MetadataService::requestBooks(const std::vector<Url::QueryItem>& items,
                                                         std::stop_token stop) const {
  // Asks only for the fields that `match` reads.
  std::vector<Url::QueryItem> fields = {
      {"fields", "key,title,author_name,first_publish_year,cover_i"},
      {"limit", "12"},
      {"lang", "ru"}};
  fields.insert(fields.end(), items.begin(), items.end());
  auto [search, reply] = request<OpenLibrarySearch>(MetadataProvider::openLibrary, "/search.json",
                                                    fields, "", std::move(stop));
  auto expiration = storageExpiration(reply);
  std::vector<MetadataMatch> matches;
  for (const auto& document : search.docs) {
    // Documents without a usable key or title are left out, so there may be fewer than 12 hits, or
    // none, which sends `searchBooks` on to its next try.
    if (auto match = document.match(expiration, *settings_)) matches.push_back(std::move(*match));
  }
  return matches;
}

MetadataSearchResponse MetadataService::searchBooks(const MetadataQuery& query,
                                                    std::stop_token stop) const {
  BookSearchTerms terms(query.title, query.author);
  const std::string& t = terms.title;
  const std::string& b = terms.bookTitle;
  const std::string& a = terms.author;
  const std::string& i = query.isbn;

  if (!i.empty()) {
    auto isbn = MetadataQuery::findISBN(i);
    // A mistyped ISBN is reported at once, before any request, rather than passed over in favour
    // of the title.
    if (!isbn) throw MetadataError::invalidISBN();
    auto matches = requestBooks({{"q", "isbn:" + *isbn}}, stop);
    if (!matches.empty()) {
      MetadataSearchResponse response{std::move(matches)};
      response.bookTitle = b;
      return response;
    }
  }
  // An author alone is not enough to search. An ISBN that found nothing, with no title to fall
  // back on, gives an empty result marked as missing, not an error.
  if (t.empty()) {
    if (i.empty()) throw MetadataError::emptyQuery();
    MetadataSearchResponse response;
    response.missingISBN = true;
    return response;
  }

  std::vector<Url::QueryItem> titleTry = {{"title", t}};
  if (!a.empty()) titleTry.push_back({"author", a});
  auto matches = requestBooks(titleTry, stop);
  if (!matches.empty()) {
    MetadataSearchResponse response{std::move(matches)};
    response.missingISBN = !i.empty();
    response.bookTitle = b;
    return response;
  }

  std::vector<std::string> broader;
  // The bare title is tried without the author. It is left out when no author was given and there
  // was no edition note, because that would repeat the request just made.
  if (!(a.empty() && b == t)) broader.push_back(b);
  // Static, so the pattern is compiled once; the language makes its first initialisation
  // thread-safe.
  static const TextPattern cyrillic(R"(\p{Cyrillic})");
  if (cyrillic.contains(b)) {
    std::string latinTitle = BookSearchTerms::latin(b);
    if (latinTitle != b && std::find(broader.begin(), broader.end(), latinTitle) == broader.end()) {
      broader.push_back(latinTitle);
    }
  }
  // Each try waits for its own request slot, so the list is kept short: with the ISBN and the
  // title try, a search makes at most four requests.
  for (const auto& title : broader) {
    auto found = requestBooks({{"title", title}}, stop);
    if (found.empty()) continue;
    // The author was not part of this request, so it is used to order the hits instead.
    MetadataSearchResponse response{terms.rankByAuthor(std::move(found))};
    response.missingISBN = !i.empty();
    // Stays false when only the author was dropped or the title was put into Latin letters, since
    // no edition note was removed then.
    response.broaderEditionSearch = b != t;
    response.bookTitle = b;
    return response;
  }
  MetadataSearchResponse response;
  response.missingISBN = !i.empty();
  response.bookTitle = b;
  return response;
}

MetadataMatch MetadataService::refreshWork(const ProviderMetadata& stored,
                                           std::stop_token stop) const {
  auto identifier = OpenLibraryWork::workIdentifier(stored.identifier);
  if (!identifier) throw MetadataError::invalidResponse();
  auto [work, reply] = request<OpenLibraryWork>(
      MetadataProvider::openLibrary, "/works/" + *identifier + ".json", {}, "", std::move(stop));
  // The key may come with or without "/works/"; a reply about any other work is refused.
  if (work.key != "/works/" + *identifier && work.key != *identifier) {
    throw MetadataError::invalidResponse();
  }
  auto workTitle = nonEmpty(work.title);
  if (!workTitle) throw MetadataError::invalidResponse();

  ProviderContent content;
  const auto& old = stored.content;
  // The stored title wins, and the work's title only fills a blank one. The author below comes
  // from the stored content alone, as this reply is not read for authors.
  content.title = old ? nonEmpty(old->title).value_or(*workTitle) : *workTitle;
  content.author = old ? old->author : std::string();
  std::optional<std::string> oldYear = old ? nonEmpty(old->year) : std::nullopt;
  content.year = oldYear ? *oldYear : work.first_publish_date.value_or("");
  // Here the order is reversed: a description in the reply replaces the stored one, which stays
  // only when the reply has none.
  if (work.description) {
    content.description = work.description->text;
  } else if (old) {
    content.description = old->description;
  }
  content.scale = 5;

  // Starting from a copy keeps the provider, identifier, link and cover id; only what the reload
  // changes is set below.
  ProviderMetadata details = stored;
  details.content = std::move(content);
  details.expiresAt = storageExpiration(reply);
  // The old image and its expiry go together; the hit's `posterURL` says where to fetch the cover
  // again.
  details.artwork.reset();
  details.artworkExpiresAt.reset();
  // A stored cover id is kept, so a reload does not change the cover. Otherwise the first positive
  // id is taken: -1, 0, 7 gives 7.
  if (!details.coverID) {
    for (auto id : work.covers.value_or(std::vector<std::int64_t>{})) {
      if (id >= 1) {
        details.coverID = id;
        break;
      }
    }
  }
  MetadataMatch result{details};
  result.posterURL = OpenLibraryWork::cover(details.coverID, *settings_);
  return result;
}

}  // namespace brisek
