// Applying online catalogue data to a target: a remembered hit chosen by the page
// ("metadataSelect") or a card's stored provider link loaded again ("metadataRefetch"). Both end
// in `applyMetadata`, which completes the data in the background and stores the attachment on
// the open draft, on a batch row, or on the card in one library write.

#include <optional>
#include <string>
#include <utility>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Metadata/MetadataError.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Cancellation.h"

namespace brisek {

namespace {

/// The provider data completed for one target, with the text of a step that failed or of a
/// limit met.
struct CompletedMetadata {
  ProviderAttachment attachment;
  std::optional<std::string> warning;
};

/// Completes a hit on a worker: the bookstore's attachment with its required cover, or for the
/// other catalogues the details when asked for, the artwork when it may be kept, and the storage
/// rule. Details and artwork are optional: their failure becomes the warning.
CompletedMetadata complete(const MetadataMatch& hit, const MetadataService& service,
                           const std::shared_ptr<KeyStore>& keys, bool loadDetails,
                           bool showLitresCover, std::stop_token stop) {
  if (hit.details.provider == MetadataProvider::litres) {
    ProviderAttachment attachment = service.litresAttachment(hit, loadDetails, stop);
    attachment.showCover = showLitresCover;
    return {std::move(attachment), std::nullopt};
  }
  MetadataMatch working = hit;
  std::optional<std::string> warning;
  auto optionalStep = [&](auto&& step) {
    try {
      step();
    } catch (const MetadataError& error) {
      warning = error.errorDescription();
    } catch (const BrisekError& error) {
      warning = error.errorDescription();
    }
  };
  if (loadDetails) {
    optionalStep([&] {
      if (hit.details.provider == MetadataProvider::openLibrary) {
        working = service.refetch(hit.details, "", stop);
      } else if (hit.details.provider == MetadataProvider::poiskKino) {
        // Without a stored key the hit is applied as it came, without a word.
        if (auto key = Controller::storedKey(keys, MetadataProvider::poiskKino)) {
          working = service.movieDetails(hit, *key, stop);
        }
      }
    });
  }
  std::optional<MetadataService::Artwork> artwork;
  optionalStep([&] { artwork = service.artwork(working, stop); });
  if (!working.details.forStorage(Date::now()).content) {
    warning =
        std::string(label(working.details.provider)) + std::string(MetadataApplied::linkOnlySuffix);
  }
  ProviderAttachment attachment(working.details,
                                artwork ? std::optional(std::move(artwork->jpeg)) : std::nullopt,
                                artwork ? artwork->expiresAt : std::nullopt);
  attachment.showCover = true;
  return {std::move(attachment), std::move(warning)};
}

}  // namespace

Task<MetadataApplied> Controller::applyMetadata(MetadataMatch match, MetadataTarget target,
                                                bool loadDetails, bool showLitresCover) {
  metadataSource(target);
  Uuid requestGeneration = generation;
  // Named, not a temporary of the `co_await`: GCC 12 destroys such a temporary's captures twice.
  auto work = [match = std::move(match), service = metadataService, keys = services.keys,
               loadDetails, showLitresCover](std::stop_token stop) {
    return complete(match, service, keys, loadDetails, showLitresCover, std::move(stop));
  };
  CompletedMetadata completed = co_await catalogWork(std::move(work));
  if (generation != requestGeneration) throw CancellationError();
  metadataSource(target);

  switch (target.place) {
    case MetadataTarget::Place::card: {
      LibraryTurn turn = co_await libraryTurn();
      // Read again once the turn is held: edits of the card's other fields made meanwhile are
      // kept.
      Media card = item(target.id);
      if (!store) throw BrisekError::invalidLibrary();
      auto save = [card = std::move(card),
                   attachment = completed.attachment](LibraryStore& open) mutable {
        open.saveMedia(std::move(card), PosterEdit::keep(), std::nullopt, attachment);
      };
      co_await writeLibrary(turn, std::move(save));
      sendChange();
      break;
    }
    case MetadataTarget::Place::batch:
      batchEnrichments.insert_or_assign(*target.path, completed.attachment);
      break;
    case MetadataTarget::Place::draft:
      // Kept until the draft is saved or ended; no file changes and the page is not told.
      draft->enrichment = completed.attachment;
      break;
  }
  bool persistent = completed.attachment.metadata.forStorage(Date::now()).content.has_value();
  co_return MetadataApplied{std::move(completed.attachment.metadata), persistent,
                            std::move(completed.warning)};
}

Task<PageValue> Controller::commandMetadataSelect(const std::string&, const json::Value& body) {
  const MetadataHit& hit = rememberedHit(body);
  const std::optional<ProviderContent>& content = hit.match.details.content;
  // Only a hit that carries everything the card shows is applied as it came; Open Library's
  // search hits always lack the work's description.
  bool loadDetails = hit.match.details.provider == MetadataProvider::openLibrary || !content ||
                     content->author.empty() || content->description.empty();
  MetadataApplied applied = co_await applyMetadata(hit.match, hit.target, loadDetails, true);
  co_return encode(applied);
}

Task<PageValue> Controller::commandMetadataRefetch(const std::string&, const json::Value& body) {
  Uuid id = PageArguments::id(body);
  const Media& card = item(id);
  if (!card.external) throw BrisekError::missingItem();
  ProviderMetadata stored = *card.external;
  if (!supportsSearch(stored.provider)) throw MetadataError::legacyProvider();

  Uuid requestGeneration = generation;
  auto work = [stored, service = metadataService, keys = services.keys](std::stop_token stop) {
    std::string key;
    if (requiresKey(stored.provider)) key = storedKey(keys, stored.provider).value_or("");
    return service.refetch(stored, key, std::move(stop));
  };
  MetadataMatch reloaded = co_await catalogWork(std::move(work));
  if (generation != requestGeneration) throw CancellationError();
  // The card as it is now decides whether the bookstore's cover is shown.
  const Media& current = item(id);
  bool showLitresCover = current.usesLitresCover.value_or(false) || !current.poster;
  MetadataTarget target{MetadataTarget::Place::card, id, std::nullopt};
  MetadataApplied applied =
      co_await applyMetadata(std::move(reloaded), std::move(target), false, showLitresCover);
  co_return encode(applied);
}

}  // namespace brisek
