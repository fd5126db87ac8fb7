#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BrisekCore/Metadata/BookRequestSpacing.h"
#include "BrisekCore/Metadata/HttpSession.h"
#include "BrisekCore/Metadata/MetadataError.h"
#include "BrisekCore/Metadata/MetadataMatch.h"
#include "BrisekCore/Metadata/MetadataQuery.h"
#include "BrisekCore/Metadata/MetadataSearchResponse.h"
#include "BrisekCore/Metadata/MetadataSettings.h"
#include "BrisekCore/Metadata/ProviderAttachment.h"
#include "BrisekCore/Metadata/ProviderMetadata.h"
#include "BrisekCore/Support/Date.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Url.h"

namespace brisek {

/// The one entry point to the online catalogues: the film catalogue (with the user's API key),
/// Open Library and the bookstore's pages. It holds the HTTP session and the spacing of Open
/// Library requests; copies share both.
///
/// Every operation runs on the caller's thread and blocks for the network; the controller calls
/// them from background work. They throw `MetadataError` (whose text the user sees) or
/// `CancellationError` when `stop` is triggered, at any moment of a transfer.
class MetadataService {
 public:
  /// The distant past (0001-01-01 00:00:00 UTC): data that must not be kept expires then.
  static constexpr Date distantPast{-63114076800.0};
  /// The most bytes a JSON reply of a catalogue may have; more is an invalid reply.
  static constexpr std::size_t jsonBodyLimit = 8'000'000;

  /// A service on the program's settings, or on the given ones. A session may be given (tests
  /// wrap the real one); otherwise one is made from the settings. The spacing of book requests
  /// may be given too (tests pass one on their own clock).
  explicit MetadataService(MetadataSettings settings = MetadataSettings::standard(),
                           std::shared_ptr<HttpSession> session = nullptr,
                           std::shared_ptr<BookRequestSpacing> bookRequests = nullptr);

  const MetadataSettings& settings() const { return *settings_; }
  HttpSession& session() const { return *session_; }
  BookRequestSpacing& bookRequests() const { return *bookRequests_; }

  /// Searches one catalogue: the film catalogue with `key`, Open Library or the bookstore
  /// (without a key); the older providers fail with `legacyProvider`.
  MetadataSearchResponse search(MetadataProvider provider, const MetadataQuery& query,
                                const std::string& key, std::stop_token stop) const;
  /// Reloads one film of the film catalogue; nothing of `match` but its identifier is used.
  MetadataMatch movieDetails(const MetadataMatch& match, const std::string& key,
                             std::stop_token stop) const;
  /// Reloads a card's stored provider link from its catalogue.
  MetadataMatch refetch(const ProviderMetadata& stored, const std::string& key,
                        std::stop_token stop) const;

  /// A prepared artwork image and until when it may be kept (absent: no limit).
  struct Artwork {
    std::string jpeg;
    std::optional<Date> expiresAt;
  };

  /// Fetches and prepares the hit's poster or cover when the artwork address rule admits it and
  /// the hit's content is still fresh; nothing when there is nothing to keep. Redirects are
  /// followed only to admitted addresses, and the transfer ends as soon as the body passes
  /// `artworkBodyLimit`. Throws `MetadataError::artwork()` for a failed fetch or an unusable
  /// reply, `BrisekError::invalidPoster()` for a body that is no image.
  std::optional<Artwork> artwork(const MetadataMatch& match, std::stop_token stop) const;
  /// The bookstore hit with its cover, reloaded first when `loadDetails` is true. Throws what
  /// the reload throws, and `MetadataError::litresArtworkRequired()` when no cover comes.
  ProviderAttachment litresAttachment(const MetadataMatch& match, bool loadDetails,
                                      std::stop_token stop) const;

  static constexpr std::size_t artworkBodyLimit = 8'000'000;
  static constexpr int artworkRedirectLimit = 5;

  /// The JSON GET of the film catalogue and Open Library: the reply decoded strictly as `T`,
  /// with the reply itself. See `requestReply` for the checks.
  template <class T>
  std::pair<T, HttpReply> request(MetadataProvider provider, std::string_view path,
                                  const std::vector<Url::QueryItem>& fields,
                                  const std::string& key, std::stop_token stop) const {
    HttpReply reply = requestReply(provider, path, fields, key, std::move(stop));
    try {
      return {json::decodeText<T>(reply.body), std::move(reply)};
    } catch (const json::DecodingError&) {
      throw MetadataError::invalidResponse();
    }
  }

  /// Sends the JSON GET for the film catalogue (`poiskKino`, with `key` in "X-API-KEY") or Open
  /// Library (after its one-second slot) to the provider's host and checks the reply: transfer
  /// failures become `offline`, a reply from another host or over the size limit
  /// `invalidResponse`, a status outside 200-299 (a refused redirect included) `request`.
  HttpReply requestReply(MetadataProvider provider, std::string_view path,
                         const std::vector<Url::QueryItem>& fields, const std::string& key,
                         std::stop_token stop) const;

  /// The freshness limit stated by the reply's "max-age" (less its "Age"), or absent.
  static std::optional<Date> cacheExpiration(const HttpReply& reply, Date now);
  /// Until when data taken from the reply may be kept with a card: the distant past when the
  /// reply forbids caching or its "max-age" does not read, its freshness limit when it has one,
  /// absent (no limit) when it says nothing.
  static std::optional<Date> storageExpiration(const HttpReply& reply);
  /// True when the URL may be fetched as the provider's artwork: "https", no user, password or
  /// port, a host on the provider's list (and for the bookstore a path under "/pub/c/").
  bool isArtworkURL(const Url& url, MetadataProvider provider) const;

 private:
  MetadataSearchResponse searchFilms(const MetadataQuery& query, const std::string& key,
                                     std::stop_token stop) const;
  /// The Open Library search: the ISBN, then the title with the author, then broader titles.
  MetadataSearchResponse searchBooks(const MetadataQuery& query, std::stop_token stop) const;
  /// One Open Library search request with the items of one try.
  std::vector<MetadataMatch> requestBooks(const std::vector<Url::QueryItem>& items,
                                          std::stop_token stop) const;
  /// Reloads an Open Library work and merges it into the stored content.
  MetadataMatch refreshWork(const ProviderMetadata& stored, std::stop_token stop) const;

  std::shared_ptr<const MetadataSettings> settings_;
  std::shared_ptr<HttpSession> session_;
  std::shared_ptr<BookRequestSpacing> bookRequests_;
};

}  // namespace brisek
