// The edits of one card that the page makes in place: notes, the rating, watched files, and
// deleting the card with its sources' stored snapshots. Each takes the turn of library writes;
// the store changes and writes "library.json" on a worker and keeps the change only once it is
// written.

#include <coroutine>

#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Volumes/SnapshotStore.h"

namespace brisek {

Task<bool> Controller::saveNote(json::Value body) {
  Uuid id = PageArguments::id(body);
  std::string text = PageArguments::field("text", body);
  // An empty note is no edit: a note can be neither emptied nor removed here.
  if (text.empty()) co_return false;
  if (!store) throw BrisekError::invalidLibrary();
  std::optional<Uuid> noteID = PageArguments::uuid("note", body);
  Date now = services.machine->now();
  LibraryTurn turn = co_await libraryTurn();
  // The card rules are not run for a note: a card that an older version stored with a field
  // the rules now refuse can still be given notes.
  auto edit = [id, noteID, now, text = std::move(text)](LibraryStore& target) mutable {
    target.update([&](Library& library) {
      Media* card = library.findMedia(id);
      if (card == nullptr) throw BrisekError::missingItem();
      if (noteID) {
        for (Note& note : card->notes) {
          if (note.id == *noteID) {
            note.text = std::move(text);
            return;
          }
        }
      }
      card->notes.emplace_back(std::move(text), now);
    });
  };
  co_await writeLibrary(turn, std::move(edit));
  sendChange();
  co_return true;
}

Task<std::optional<std::int64_t>> Controller::rateMedia(json::Value body) {
  Uuid id = PageArguments::id(body);
  // JSON null clears the rating; a key that is absent is no answer at all.
  if (!body.is_object() || !body.contains("rating")) throw BrisekError::invalidRating();
  std::optional<std::int64_t> rating;
  if (!body["rating"].is_null()) {
    rating = PageArguments::integer("rating", body);
    if (!rating) throw BrisekError::invalidRating();
  }
  if (!store) throw BrisekError::invalidLibrary();
  LibraryTurn turn = co_await libraryTurn();
  auto edit = [id, rating](LibraryStore& target) {
    target.update([&](Library& library) {
      library.updateMedia(id, [&](Media& card) { card.rating = rating; });
    });
  };
  co_await writeLibrary(turn, std::move(edit));
  sendChange();
  co_return rating;
}

Task<bool> Controller::markMediaFile(json::Value body) {
  Uuid id = PageArguments::id(body);
  std::string path = PageArguments::path(body);
  std::optional<bool> watched = PageArguments::boolean("watched", body);
  if (!watched) throw BrisekError::missingItem();
  std::optional<std::int64_t> bytes = PageArguments::integer("bytes", body);
  if (!bytes) throw BrisekError::missingItem();
  LibraryTurn turn = co_await libraryTurn();
  // The source is looked up once the turn is held, against the card as the write before left it.
  MediaSource source = mediaSource(item(id), body);
  if (!store) throw BrisekError::invalidLibrary();
  auto edit = [id, watched = *watched, path = std::move(path), sourceID = source.id,
               bytes = *bytes](LibraryStore& target) {
    target.update([&](Library& library) {
      library.updateMedia(id,
                          [&](Media& card) { card.setWatched(watched, path, sourceID, bytes); });
    });
  };
  co_await writeLibrary(turn, std::move(edit));
  sendChange();
  co_return *watched;
}

Task<void> Controller::deleteMedia(Uuid id) {
  LibraryTurn turn = co_await libraryTurn();
  Media card = item(id);
  std::filesystem::path folder = store->snapshots();
  auto remove = [id](LibraryStore& target) { target.deleteMedia(id); };
  co_await writeLibrary(turn, std::move(remove));
  // The card is gone from "library.json"; its sources' own snapshots go after it. The disks'
  // snapshots stay: they belong to the disks.
  for (const MediaSource& source : card.sources()) {
    SnapshotStore::discard(source.snapshotID, folder);
    snapshotRevision.erase(source.id);
    Uuid sourceID = source.id;
    snapshotCache.invalidate([sourceID](const SnapshotKey& key) {
      return key.id == sourceID && key.kind == SnapshotKey::Kind::media;
    });
  }
  sendChange();
}

// ---- Commands -----------------------------------------------------------------------------------

Task<PageValue> Controller::commandSaveNote(const std::string&, const json::Value& body) {
  co_await saveNote(body);
  co_return PageValue::boolean(true);
}

Task<PageValue> Controller::commandRateMedia(const std::string&, const json::Value& body) {
  std::optional<std::int64_t> rating = co_await rateMedia(body);
  co_return rating ? PageValue::integer(*rating) : PageValue::null();
}

Task<PageValue> Controller::commandMarkMediaFile(const std::string&, const json::Value& body) {
  co_return PageValue::boolean(co_await markMediaFile(body));
}

Task<PageValue> Controller::commandDeleteMedia(const std::string&, const json::Value& body) {
  co_await deleteMedia(PageArguments::id(body));
  co_return PageValue::boolean(true);
}

}  // namespace brisek
