// Saving the open draft as a card ("saveMedia"): the form's fields, the draft's captured snapshot
// kept as the card's own, a new disk registered, one write of the library.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Library/DescriptionBlock.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/SnapshotStore.h"

namespace brisek {

namespace {

namespace fs = std::filesystem;

// The length of a text in UTF-16 code units, the unit in which the page counts.
std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t index = 0; index < text.size();) {
    units += text::nextCodePoint(text, index) > 0xFFFF ? 2 : 1;
  }
  return units;
}

// Removes the staging file on every way out of a save that has not published it.
struct StagedFile {
  fs::path path;
  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    if (path.empty()) return;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

}  // namespace

Task<Uuid> Controller::saveDraft(json::Value body) {
  if (!draft) throw BrisekError::missingItem();
  const Uuid id = PageArguments::id(body);
  openDraft(id);
  if (!store) throw BrisekError::invalidLibrary();
  const Uuid startGeneration = generation;
  const fs::path folder = store->snapshots();

  // Compressing and writing a captured tree can take seconds: it is staged in the background,
  // and the main thread later only renames the finished file.
  StagedFile staged;
  SharedSnapshot scope = draft->scope;
  if (scope) {
    auto stage = [scope, folder] { return SnapshotStore::stage(*scope, folder); };
    staged.path = co_await runInBackground(WorkPriority::utility, std::move(stage));
  }
  if (generation != startGeneration || !draft || draft->id != id) throw CancellationError();
  LibraryTurn turn = co_await libraryTurn();
  if (!draft || draft->id != id) throw CancellationError();
  const Draft& open = *draft;

  // The volume may have been registered since the draft was opened: its disk is used then.
  Disk cardDisk = open.disk;
  for (const Disk& known : store->library().disks) {
    if (known.volumeID == open.disk.volumeID) {
      cardDisk = known;
      break;
    }
  }

  Topic topic(PageArguments::field("rubric", body), PageArguments::field("category", body));
  std::string description = PageArguments::field("description", body);
  if (utf16Length(description) > maxDescriptionUnits) throw BrisekError::invalidDescription();
  std::optional<std::int64_t> rating = PageArguments::integer("rating", body);
  Media card(cardDisk.id, open.path, PageArguments::field("title", body),
             PageArguments::field("author", body), std::move(topic), description, rating,
             open.stats, open.kind);
  if (const json::Value* format = PageArguments::entry("descriptionFormat", body)) {
    card.descriptionFormat = DescriptionBlock::decode(*format, description);
  }
  // An edit takes only what the form changed since the draft opened, over the card as stored
  // now, so that changes other commands made meanwhile stay.
  if (open.item) card = item(open.item->id).applying(card, *open.item);
  if (open.bookFields) {
    BookReference current = card.book.value_or(BookReference{});
    const BookReference& read = open.bookFields->reference;
    card.book = BookReference{read.isbn.empty() ? current.isbn : read.isbn,
                              read.year.empty() ? current.year : read.year};
  }

  // Publishing and the library write follow each other without another command between them,
  // so that no reader sees the card's snapshot file without the card for longer than the write
  // takes. The draft's values are copied: it stays open, unchanged, when the write fails.
  bool published = false;
  if (!staged.path.empty()) {
    SnapshotStore::publish(staged.path, card.id, folder);
    staged.path.clear();
    published = true;
  }
  const Uuid cardID = card.id;
  auto save = [card, poster = open.poster, cardDisk,
               enrichment = open.enrichment](LibraryStore& target) mutable {
    target.saveMedia(std::move(card), poster, cardDisk, enrichment);
  };
  auto withdraw = [&] {
    if (published) SnapshotStore::discard(cardID, folder);
  };
  co_await writeLibrary(turn, std::move(save), std::move(withdraw));

  if (published) {
    snapshotRevision[card.id] = Uuid::random();
    snapshotCache.invalidate([&](const SnapshotKey& key) {
      return key.id == card.id && key.kind == SnapshotKey::Kind::media;
    });
    snapshotCache.insert(scope, snapshotKey(card.id));
  }
  draft.reset();
  refreshVolumes();
  beginInitialScans();
  sendChange();
  co_return card.id;
}

Task<PageValue> Controller::commandSaveMedia(const std::string&, const json::Value& body) {
  Uuid saved = co_await saveDraft(body);
  co_return PageValue::string(saved.text());
}

}  // namespace brisek
