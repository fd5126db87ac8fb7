// The metadata commands that look data up without changing a card: the search form proposed for
// a target ("metadataSuggestion"), a provider search whose hits are remembered
// ("metadataSearch"), and the full film record of one remembered hit ("metadataPreview"); with
// the readers of a request's target and provider that the other metadata commands share.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Metadata/BookFileMetadata.h"
#include "BrisekCore/Metadata/MetadataError.h"
#include "BrisekCore/Metadata/MetadataQuery.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Volumes/VolumeDiscovery.h"

namespace brisek {

namespace {

/// The last non-empty "/"-separated piece of `path`, or nothing for the volume root.
std::optional<std::string> lastComponent(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

MetadataTarget Controller::metadataTarget(const json::Value& body) {
  auto text = PageArguments::text("target", body);
  std::optional<MetadataTarget::Place> place =
      text ? MetadataTarget::placeNamed(*text) : std::nullopt;
  if (!place) throw BrisekError::missingItem();
  MetadataTarget target;
  target.place = *place;
  if (*place == MetadataTarget::Place::batch) target.path = PageArguments::path(body);
  target.id = PageArguments::id(body);
  return target;
}

MetadataProvider Controller::metadataProvider(const json::Value& body) {
  auto text = PageArguments::text("provider", body);
  if (!text) throw BrisekError::missingItem();
  if (*text == "poiskKino") return MetadataProvider::poiskKino;
  if (*text == "openLibrary") return MetadataProvider::openLibrary;
  if (*text == "litres") return MetadataProvider::litres;
  if (*text == "googleBooks" || *text == "tmdb") throw MetadataError::legacyProvider();
  throw BrisekError::missingItem();
}

Controller::MetadataSource Controller::metadataSource(const MetadataTarget& target) const {
  switch (target.place) {
    case MetadataTarget::Place::card: {
      const Media& card = item(target.id);
      return {disk(card.diskID), card.path, card.title, card.author};
    }
    case MetadataTarget::Place::draft:
      if (!draft || draft->id != target.id) break;
      return {draft->disk, draft->path, draft->name, draft->item ? draft->item->author : ""};
    case MetadataTarget::Place::batch: {
      if (!batch || batch->id != target.id || !target.path) break;
      // A row is named by its exact path in the whole subtree; only file rows take metadata,
      // never folders, links or other entries.
      for (const Entry& entry : *batch->nested) {
        if (entry.path == *target.path && entry.canImportFile()) {
          return {batch->disk, entry.path, entry.suggestedTitle(), ""};
        }
      }
      break;
    }
  }
  throw BrisekError::missingItem();
}

std::optional<std::string> Controller::storedKey(const std::shared_ptr<KeyStore>& keys,
                                                 MetadataProvider provider) {
  // Without a key store no keyring is reached, which the page learns as the keyring's failure.
  if (!keys) throw MetadataError::credential(-1);
  return keys->read(provider);
}

Task<PageValue> Controller::commandMetadataSuggestion(const std::string&, const json::Value& body) {
  MetadataTarget target = metadataTarget(body);
  MetadataProvider provider = metadataProvider(body);
  MetadataSource source = metadataSource(target);

  // The book file is read through the volume that holds it now, when one is mounted alone; a
  // draft's or batch row's otherwise through the draft's own volume, a card's not at all.
  std::optional<MountedVolume> volume = VolumeDiscovery::uniqueMatch(source.disk.volumeID, volumes);
  if (!volume && target.place != MetadataTarget::Place::card && draft) volume = draft->volume;
  std::string fileName = lastComponent(source.path).value_or(source.title);
  std::string titleField = PageArguments::field("title", body);
  std::string authorField = PageArguments::field("author", body);
  std::optional<BookReference> reference;
  if (target.place == MetadataTarget::Place::card) {
    reference = item(target.id).book;
  } else if (target.place == MetadataTarget::Place::draft) {
    // The fields read from the draft's book file win over the edited card's stored reference.
    if (draft->bookFields) {
      reference = draft->bookFields->reference;
    } else if (draft->item) {
      reference = draft->item->book;
    }
  }

  Uuid requestGeneration = generation;
  // Named, not a temporary of the `co_await`: GCC 12 destroys such a temporary's captures twice.
  auto work = [=]() -> MetadataQuery {
    bool book = isBookSource(provider);
    std::optional<std::filesystem::path> local;
    if (book && !reference && volume && BookFileMetadata::supports(source.path)) {
      try {
        local = volume->resolve(source.path);
      } catch (...) {
        // A file that cannot be reached safely is simply not read.
      }
    }
    MetadataQuery first = MetadataQuery::suggestion(
        fileName, authorField.empty() ? source.author : authorField, local, provider);
    if (book) {
      std::string title =
          !titleField.empty() ? titleField : (reference ? source.title : first.title);
      std::string isbn = reference && !reference->isbn.empty() ? reference->isbn : first.isbn;
      return MetadataQuery::bookSuggestion(title, first.author, "", isbn);
    }
    // A typed title goes through the same derivation, which splits a year off it and drops
    // release tags; the file name's year serves when the typed title has none.
    std::string text = !titleField.empty() ? titleField : first.title;
    MetadataQuery second = MetadataQuery::suggestion(text, "", std::nullopt, provider);
    return MetadataQuery(second.title, "", second.year.empty() ? first.year : second.year, "");
  };
  MetadataQuery query = co_await catalogWork(std::move(work));
  if (generation != requestGeneration) throw CancellationError();
  metadataSource(target);
  co_return encode(query);
}

Task<PageValue> Controller::commandMetadataSearch(const std::string&, const json::Value& body) {
  MetadataTarget target = metadataTarget(body);
  metadataSource(target);
  MetadataProvider provider = metadataProvider(body);
  MetadataQuery query(PageArguments::field("title", body), PageArguments::field("author", body),
                      PageArguments::field("year", body), PageArguments::field("isbn", body));

  Uuid requestGeneration = generation;
  auto work = [provider, query, service = metadataService,
               keys = services.keys](std::stop_token stop) {
    std::string key;
    if (requiresKey(provider)) key = storedKey(keys, provider).value_or("");
    return service.search(provider, query, key, std::move(stop));
  };
  MetadataSearchResponse response = co_await catalogWork(std::move(work));
  if (generation != requestGeneration) throw CancellationError();
  metadataSource(target);

  // The memory is bounded by emptying it at the search after it has passed the limit; hits of
  // one search are never split.
  if (metadataResults.size() > metadataResultsLimit) metadataResults.clear();
  SearchResults results;
  results.matches.reserve(response.matches.size());
  for (MetadataMatch& match : response.matches) {
    Uuid id = Uuid::random();
    metadataResults.insert_or_assign(id, MetadataHit{target, match});
    results.matches.push_back({id, std::move(match)});
  }
  results.missingISBN = response.missingISBN;
  results.broaderEditionSearch = response.broaderEditionSearch;
  results.bookTitle = std::move(response.bookTitle);
  co_return encode(results);
}

Controller::MetadataHit& Controller::rememberedHit(const json::Value& body) {
  MetadataTarget target = metadataTarget(body);
  std::optional<Uuid> id = PageArguments::uuid("match", body);
  if (!id) throw BrisekError::missingItem();
  auto it = metadataResults.find(*id);
  if (it == metadataResults.end() || !(it->second.target == target)) {
    throw BrisekError::missingItem();
  }
  return it->second;
}

Task<PageValue> Controller::commandMetadataPreview(const std::string&, const json::Value& body) {
  const MetadataHit& hit = rememberedHit(body);
  if (hit.match.details.provider != MetadataProvider::poiskKino) throw BrisekError::missingItem();
  Uuid id = *PageArguments::uuid("match", body);
  MetadataTarget target = hit.target;
  MetadataMatch match = hit.match;

  Uuid requestGeneration = generation;
  auto work = [match, service = metadataService, keys = services.keys](std::stop_token stop) {
    std::optional<std::string> key = storedKey(keys, MetadataProvider::poiskKino);
    if (!key) throw MetadataError::missingKey(MetadataProvider::poiskKino);
    return service.movieDetails(match, *key, std::move(stop));
  };
  MetadataMatch detailed = co_await catalogWork(std::move(work));
  if (generation != requestGeneration) throw CancellationError();
  // The memory may have been emptied meanwhile; the reference taken above is not used again.
  auto it = metadataResults.find(id);
  if (it == metadataResults.end()) throw CancellationError();
  metadataSource(target);
  it->second.match = detailed;
  co_return encode(SearchResult{id, std::move(detailed)});
}

}  // namespace brisek
