/*
 * Downloads the poster of a match and returns prepared image bytes with the moment they expire.
 * The address must pass isArtworkURL before the request, at each redirect and once more for the
 * URL that finally answered. artwork returns nothing when there is no admitted or current poster
 * and throws when the download or its reply fails; litresAttachment builds on it and turns both
 * outcomes into one error, because its attachment needs a cover.
 */
#include "BrisekCore/Imaging/PosterImage.h"
#include "BrisekCore/Metadata/MetadataService.h"
#include "BrisekCore/Support/Cancellation.h"

namespace brisek {

std::optional<MetadataService::Artwork> MetadataService::artwork(const MetadataMatch& match,
                                                                 std::stop_token stop) const {
  if (!match.posterURL) return std::nullopt;
  auto url = Url::parse(*match.posterURL);
  MetadataProvider provider = match.details.provider;
  if (!url || !isArtworkURL(*url, provider)) return std::nullopt;
  const auto& metadataExpiry = match.details.expiresAt;
  if (metadataExpiry && *metadataExpiry <= Date::now()) return std::nullopt;

  // Every hop of a redirect must itself be an admitted artwork address, and there are few.
  HttpRequest request{*url};
  request.bodyLimit = artworkBodyLimit;
  request.totalTimeoutSeconds = 60;
  // The session's own policy applies to a bare artwork fetch: it reloads, never answering from
  // the memory cache.
  request.useCache = false;
  request.maxRedirects = artworkRedirectLimit;
  request.redirectAllowed = [this, provider](const Url&, const Url& to) {
    return isArtworkURL(to, provider);
  };
  HttpReply reply;
  try {
    reply = session_->fetch(request, stop);
  } catch (...) {
    throw MetadataError::artwork();
  }
  auto final = Url::parse(reply.url);
  auto mime = reply.mimeType();
  if (reply.status < 200 || reply.status > 299 || !final || !isArtworkURL(*final, provider) ||
      !mime || !mime->starts_with("image/") || reply.body.size() > artworkBodyLimit) {
    throw MetadataError::artwork();
  }
  std::optional<Date> expiry = metadataExpiry;
  // The earlier limit wins: a record valid until 12:00 whose reply may be kept until 11:00 gives
  // 11:00. With neither limit the artwork has no expiry.
  if (auto kept = storageExpiration(reply)) {
    if (!expiry || *kept < *expiry) expiry = kept;
  }
  if (expiry && *expiry <= Date::now()) return std::nullopt;
  return Artwork{PosterImage::prepareBytes(std::move(reply.body)), expiry};
}

ProviderAttachment MetadataService::litresAttachment(const MetadataMatch& match, bool loadDetails,
                                                     std::stop_token stop) const {
  // A refetched hit replaces the passed one for both the image and the details, so the two belong
  // to the same record.
  MetadataMatch hit = loadDetails ? refetch(match.details, "", stop) : match;
  std::optional<Artwork> image;
  try {
    image = artwork(hit, stop);
  } catch (...) {
    throw MetadataError::litresArtworkRequired();
  }
  if (!image) throw MetadataError::litresArtworkRequired();
  return ProviderAttachment(hit.details, std::move(image->jpeg), image->expiresAt);
}

}  // namespace brisek
