/*
 * Keeps a library folder: the JSON document and the image files that its cards name. A change to
 * the cards starts from a copy of `library_`; `commit` writes the changed copy to disk, and only
 * then does memory take it over, at once or, during a deferral, in `finishDeferred`. Image files
 * are ordered around that write: new ones are made before it and old ones are removed after it, so
 * that a failed write leaves the old document with its files. Removing a file may fail silently,
 * which leaves an unused file behind but does not undo the change.
 */
#include "BrisekCore/Library/LibraryStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <set>
#include <unordered_set>

#include "BrisekCore/Metadata/MetadataError.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Support/Posix.h"
#include "BrisekCore/Volumes/Entry.h"
#include "BrisekCore/Volumes/Location.h"
#include "BrisekCore/Volumes/RelativePath.h"
#include "BrisekCore/Volumes/Snapshot.h"

namespace brisek {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view documentName = "library.json";

/// A library document larger than this is not one the program wrote; the limit keeps a
/// library folder from elsewhere from exhausting memory.
constexpr std::size_t maxDocumentBytes = std::size_t{1} << 30;

/// Removes a file, ignoring every failure (a file already gone included).
void removeQuietly(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

/// Makes a folder that must not exist yet, without making its parents.
void makeFolder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0777) != 0) throwErrno();
}

/// A path without trailing separators, so that its last component is its file name.
fs::path withoutTrailingSeparator(fs::path path) {
  // "/a/b/" has an empty file name and becomes "/a/b". The root is its own parent, so the
  // comparison with `root_path` is what ends the loop for "/".
  while (!path.has_filename() && path.has_parent_path() && path != path.root_path()) {
    path = path.parent_path();
  }
  return path;
}

/// The library document with the cards replaced.
Library withMedia(const Library& library, std::vector<Media> media) {
  // Copies field by field so that the old cards, which would be replaced anyway, are not copied
  // first. A field added to `Library` must be added here too, or changes made through this helper
  // would lose it.
  Library copy;
  copy.version = library.version;
  copy.name = library.name;
  copy.disks = library.disks;
  copy.topics = library.topics;
  copy.media = std::move(media);
  return copy;
}

std::string artworkName() { return std::string(LibraryStore::artworkPrefix) + Uuid::random().text() + ".jpg"; }

}  // namespace

LibraryStore::LibraryStore(fs::path folder, Library library)
    : folder_(std::move(folder)),
      library_(std::move(library)),
      writer_([](const fs::path& file, std::string_view bytes) {
        files::writeAtomically(file, bytes);
      }) {}

std::unique_ptr<LibraryStore> LibraryStore::create(const fs::path& given) {
  fs::path folder = withoutTrailingSeparator(given);
  std::error_code statusError;
  // `symlink_status` does not follow links, so a dangling link at this place also counts as
  // existing. When the status cannot be read, the decision is left to `mkdir` below.
  if (fs::symlink_status(folder, statusError).type() != fs::file_type::not_found &&
      !statusError) {
    throw BrisekError::existingLibrary();
  }
  // Stays outside the try block: if another process makes the folder after the check above,
  // `mkdir` fails here and the handler's `remove_all` never touches that folder.
  makeFolder(folder);
  try {
    Library library;
    library.version = Library::currentVersion;
    // The library is named after its folder without the last extension: "Films.lib" gives "Films".
    library.name = folder.filename().stem().string();
    std::unique_ptr<LibraryStore> store(new LibraryStore(folder, std::move(library)));
    makeFolder(store->snapshots());
    makeFolder(store->postersFolder());
    // The document is written last, so a folder that holds one also has its subfolders. It goes
    // through `write` and not `commit`, because `library_` already holds this value.
    store->write(store->library_);
    return store;
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    throw;
  }
}

std::unique_ptr<LibraryStore> LibraryStore::open(const fs::path& path) {
  // Accepts either the library folder or the document inside it; for the document, its parent is
  // the library folder.
  fs::path folder = path.filename() == documentName ? path.parent_path() : path;
  Library library;
  try {
    std::string text = files::readBounded(folder / documentName, maxDocumentBytes);
    library = json::decodeText<Library>(text);
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the document, so it is passed on instead of being
    // reported as an invalid library.
    throw;
  } catch (const std::exception&) {
    throw BrisekError::invalidLibrary();
  }
  if (library.version != Library::currentVersion) throw BrisekError::invalidLibrary();
  std::unique_ptr<LibraryStore> store(new LibraryStore(std::move(folder), std::move(library)));
  // Writers killed in the middle of a write leave their temporary files behind; nothing else
  // ever removes them.
  for (const fs::path& place :
       {store->folder_, store->snapshots(), store->postersFolder(), store->artworkFolder()}) {
    // Runs only after the document has been read and its version accepted, so a folder that is
    // refused is left untouched.
    files::removeStalePending(place);
  }
  return store;
}

void LibraryStore::write(const Library& library) const {
  // The whole text is made before the writer is called, so a document that cannot be encoded
  // leaves the file on disk as it was.
  std::string bytes = json::encodeText(library);
  writer_(folder_ / documentName, bytes);
}

void LibraryStore::commit(Library library) {
  // Must come first: when writing throws, neither `library_` nor `pending_` has changed. In a
  // deferral the disk is then ahead of `library_`. The operations below start from `library_` and
  // not from `pending_`, so a second commit in the same deferral would replace the first one's
  // change.
  write(library);
  if (deferred_) {
    pending_ = std::move(library);
  } else {
    library_ = std::move(library);
  }
}

void LibraryStore::beginDeferred() {
  deferred_ = true;
  // Drops a change left from an earlier deferral, so that `finishDeferred` can only install one
  // committed after this call.
  pending_.reset();
}

std::optional<Library> LibraryStore::finishDeferred() {
  deferred_ = false;
  if (!pending_) return std::nullopt;
  // The old document is moved out to the caller instead of being destroyed here. Without a commit
  // since `beginDeferred` the result is empty and `library_` stays as it is.
  std::optional<Library> replaced = std::move(library_);
  library_ = std::move(*pending_);
  pending_.reset();
  return replaced;
}

// ---- File names -----------------------------------------------------------------------------

bool LibraryStore::passesNameCheck(std::string_view name, std::string_view prefix) {
  // Names can come from the stored document and from callers and are appended to a folder path.
  // Prefix and suffix alone would let a name such as prefix + "a/../../b.jpg" lead out of the
  // folder; refusing "/" keeps the file directly inside it.
  return name.starts_with(prefix) && name.ends_with(".jpg") && RelativePath::isValid(name) &&
         name.find('/') == std::string_view::npos;
}

// Only forms a path with a fresh random id; the caller creates the folder and the file.
fs::path LibraryStore::newPosterURL() const {
  return postersFolder() / (std::string(posterPrefix) + Uuid::random().text() + ".jpg");
}

// Checks the name alone. A returned path does not mean that the file exists.
std::optional<fs::path> LibraryStore::posterURL(std::string_view name) const {
  if (!passesNameCheck(name, posterPrefix)) return std::nullopt;
  return postersFolder() / name;
}

std::optional<fs::path> LibraryStore::providerPosterURL(std::string_view name) const {
  Date now = Date::now();
  for (const Media& card : library_.media) {
    if (!card.external) continue;
    // The record is reduced to what may be stored at this moment, so artwork that has expired
    // since the last save is not found here even while its file and its name in the document
    // remain.
    std::optional<std::string> artwork = card.external->forStorage(now).artwork;
    if (artwork && *artwork == name) {
      if (!passesNameCheck(name, artworkPrefix)) return std::nullopt;
      return artworkFolder() / name;
    }
  }
  return std::nullopt;
}

void LibraryStore::discardUnusedPosters(const std::vector<std::string>& names) const {
  if (names.empty()) return;
  std::unordered_set<std::string> used;
  // Looks at `newest()`, because during a deferral `library_` still holds the cards from before
  // the commit and would make replaced posters look used. For the same reason callers invoke this
  // after committing.
  for (const Media& card : newest().media) {
    if (card.poster) used.insert(*card.poster);
    if (card.bookPoster) used.insert(*card.bookPoster);
  }
  std::set<std::string> distinct(names.begin(), names.end());
  for (const std::string& name : distinct) {
    // A name that another card still uses survives, as does one that is not of the poster form;
    // callers may therefore pass every name that could have become unused.
    if (used.contains(name) || !passesNameCheck(name, posterPrefix)) continue;
    removeQuietly(postersFolder() / name);
  }
}

void LibraryStore::discardUnusedArtwork(const std::vector<std::string>& names) const {
  if (names.empty()) return;
  std::unordered_set<std::string> used;
  for (const Media& card : newest().media) {
    // Takes the name as stored, without `forStorage`: expired artwork counts as used until a
    // card's record really drops it.
    if (card.external && card.external->artwork) used.insert(*card.external->artwork);
  }
  std::set<std::string> distinct(names.begin(), names.end());
  for (const std::string& name : distinct) {
    if (used.contains(name) || !passesNameCheck(name, artworkPrefix)) continue;
    removeQuietly(artworkFolder() / name);
  }
}

// ---- Saving cards ---------------------------------------------------------------------------

std::int64_t LibraryStore::withAttachments(
    std::vector<Media> cards, const std::unordered_map<std::string, ProviderAttachment>& attachments,
    const std::unordered_map<Uuid, fs::path>& importedPosters,
    const std::function<std::int64_t(std::vector<Media>)>& commit) {
  // Files in `made` are removed when a step throws; the other two lists are acted on only after
  // the commit has returned, since until then the stored cards still name those files.
  std::vector<fs::path> made;
  std::vector<fs::path> artworkToRemove;
  std::vector<std::string> postersToDiscard;
  std::int64_t result = 0;
  try {
    std::unordered_map<Uuid, const Media*> existing;
    // These pointers lead into `library_.media`, which a commit may replace, so they are used only
    // in the loop before it.
    for (const Media& card : library_.media) existing.emplace(card.id, &card);
    Date now = Date::now();

    for (Media& card : cards) {
      if (auto imported = importedPosters.find(card.id); imported != importedPosters.end()) {
        fs::create_directories(postersFolder());
        fs::path target = newPosterURL();
        // Recorded before copying, so that a partly copied file is also removed on failure.
        made.push_back(target);
        fs::copy_file(imported->second, target);
        card.poster = target.filename().string();
      }

      // Attachments are keyed by the card's path, imported posters by its id. A card without an
      // attachment keeps its provider fields as the caller set them.
      auto found = attachments.find(card.path);
      if (found == attachments.end()) continue;
      const ProviderAttachment& attachment = found->second;
      ProviderMetadata metadata = attachment.metadata;
      MetadataProvider provider = metadata.provider;
      auto existingCard = existing.find(card.id);
      const Media* old = existingCard == existing.end() ? nullptr : existingCard->second;

      if (provider == MetadataProvider::litres &&
          (!attachment.image || attachment.image->empty() ||
           (attachment.expiresAt && *attachment.expiresAt <= now))) {
        // The image must be present, non-empty and unexpired. An expiry equal to `now` already
        // counts as expired. The throw undoes the files made for earlier cards of the batch.
        throw MetadataError::litresArtworkRequired();
      }
      if (attachment.image && isBookSource(provider)) {
        fs::create_directories(postersFolder());
        fs::path target = newPosterURL();
        made.push_back(target);
        files::writeAtomically(target, *attachment.image);
        if (old && old->bookPoster) postersToDiscard.push_back(*old->bookPoster);
        // An image from a book source becomes the card's own poster file, so the provider record
        // must not name it as artwork as well; otherwise it would be treated as cached provider
        // data and could expire.
        card.bookPoster = target.filename().string();
        metadata.artwork.reset();
        metadata.artworkExpiresAt.reset();
      } else if (attachment.image) {
        // An image that has already expired would be dropped from the record at once and its
        // file never named by any card, so it is not written at all.
        bool expired = attachment.expiresAt ? *attachment.expiresAt <= now
                                            : provider == MetadataProvider::googleBooks;
        // An expiry date decides when there is one. Without it, a Google Books image counts as
        // expired and an image from another provider does not.
        if (!expired) {
          fs::create_directories(artworkFolder());
          fs::path target = artworkFolder() / artworkName();
          made.push_back(target);
          files::writeAtomically(target, *attachment.image);
          metadata.artwork = target.filename().string();
          metadata.artworkExpiresAt = attachment.expiresAt;
        }
      }
      // Set after the image step, because `metadata.artwork` and its expiry are filled in or
      // cleared there.
      card.external = metadata.forStorage(now);
      if (provider == MetadataProvider::litres && attachment.showCover) {
        card.usesLitresCover = true;
      } else {
        card.usesLitresCover.reset();
      }
      if (old && old->external && old->external->artwork &&
          card.external->artwork != old->external->artwork &&
          passesNameCheck(*old->external->artwork, artworkPrefix)) {
        // Queued only when the new record no longer names the old file. These files are later
        // removed without a search through the other cards, which relies on an artwork file
        // belonging to a single card.
        artworkToRemove.push_back(artworkFolder() / *old->external->artwork);
      }
    }
    // Calls the function parameter, which hides the member `commit`. The callers' functions build
    // the changed document and call the member themselves.
    result = commit(std::move(cards));
  } catch (...) {
    for (const fs::path& file : made) removeQuietly(file);
    throw;
  }
  for (const fs::path& file : artworkToRemove) removeQuietly(file);
  discardUnusedPosters(postersToDiscard);
  return result;
}

void LibraryStore::saveMedia(Media card, const PosterEdit& poster,
                             const std::optional<Disk>& registering,
                             const std::optional<ProviderAttachment>& enrichment) {
  std::unordered_map<std::string, ProviderAttachment> attachments;
  // The key is copied from the card here, before the card is moved into the list below;
  // `withAttachments` finds the attachment by the same path.
  if (enrichment) attachments.emplace(card.path, *enrichment);
  bool importingMetadata = enrichment.has_value();
  std::vector<Media> cards;
  cards.push_back(std::move(card));
  withAttachments(std::move(cards), attachments, {}, [&](std::vector<Media> prepared) {
    // `withAttachments` has already set the book poster and cover flag from the attachment;
    // `importingMetadata` tells `persistMedia` to leave them alone. The 1 returned below only
    // satisfies the common signature.
    persistMedia(std::move(prepared.front()), poster, registering, importingMetadata);
    return std::int64_t{1};
  });
}

void LibraryStore::persistMedia(Media card, const PosterEdit& poster,
                                const std::optional<Disk>& registering, bool importingMetadata) {
  const Media* existing = library_.findMedia(card.id);
  std::vector<std::string> oldPosters;
  std::vector<std::string> oldArtwork;
  // The names are copied now because committing may replace `library_` and leave `existing`
  // pointing to a card that is gone.
  if (existing) {
    oldPosters = existing->localPosters();
    if (existing->external && existing->external->artwork) {
      oldArtwork.push_back(*existing->external->artwork);
    }
  }

  std::optional<fs::path> made;
  switch (poster.kind) {
    case PosterEdit::Kind::keep:
      // The stored poster wins over whatever name the caller's card carries; a new card gets none.
      card.poster = existing ? existing->poster : std::nullopt;
      break;
    case PosterEdit::Kind::remove:
      card.poster.reset();
      // Without new metadata, removing the poster also removes the covers that came from a
      // provider. With it, those fields were just filled in by `withAttachments` and must stay.
      if (!importingMetadata) {
        card.bookPoster.reset();
        card.usesLitresCover.reset();
      }
      break;
    case PosterEdit::Kind::replace: {
      fs::create_directories(postersFolder());
      fs::path target = newPosterURL();
      // Remembered outside the switch because the file must also go when the save below fails; the
      // inner handler covers only a failed write.
      made = target;
      try {
        files::writeAtomically(target, poster.image);
      } catch (...) {
        removeQuietly(target);
        throw;
      }
      card.poster = target.filename().string();
      if (!importingMetadata) {
        card.bookPoster.reset();
        card.usesLitresCover.reset();
      }
      break;
    }
  }

  // Taken before the card is moved into `save`, for finding it again afterwards.
  Uuid id = card.id;
  try {
    Library copy = library_;
    // The disk must be in the copy before `save`, which refuses a card on an unregistered disk. If
    // saving fails, the registration vanishes with the copy.
    if (registering && !copy.findDisk(registering->id)) copy.disks.push_back(*registering);
    copy.save(std::move(card));
    commit(std::move(copy));
  } catch (...) {
    if (made) removeQuietly(*made);
    throw;
  }

  const Media* saved = newest().findMedia(id);
  std::vector<std::string> kept = saved ? saved->localPosters() : std::vector<std::string>{};
  std::vector<std::string> replaced;
  for (const std::string& name : oldPosters) {
    // With old posters "a" and "b" and a saved card that still names "b", only "a" is passed on.
    // `discardUnusedPosters` then checks that no other card uses it.
    if (std::find(kept.begin(), kept.end(), name) == kept.end()) replaced.push_back(name);
  }
  discardUnusedPosters(replaced);
  discardUnusedArtwork(oldArtwork);
}

std::int64_t LibraryStore::saveImportedMedia(
    std::vector<Media> cards, const Disk& disk,
    const std::unordered_map<std::string, ProviderAttachment>& attachments,
    const std::unordered_map<std::string, fs::path>& importedPosters) {
  // Applies the same rule as `Library::importMedia`, but before any image is copied: a card
  // skipped only there would leave its new files without a card that names them.
  std::unordered_set<std::string> taken;
  for (const Media& card : library_.media) {
    if (card.diskID == disk.id) taken.insert(card.path);
    if (!card.additionalSources) continue;
    for (const MediaSource& source : *card.additionalSources) {
      if (source.diskID == disk.id) taken.insert(source.path);
    }
  }
  std::vector<Media> kept;
  std::unordered_map<Uuid, fs::path> posters;
  for (Media& card : cards) {
    // Insertion fails both for a place that a stored card has and for a path met earlier in this
    // batch, so the first card with a path wins.
    if (!taken.insert(card.path).second) continue;
    if (auto poster = importedPosters.find(card.path); poster != importedPosters.end()) {
      // Changes the key from path to card id, which is how `withAttachments` looks posters up.
      posters.emplace(card.id, poster->second);
    }
    kept.push_back(std::move(card));
  }
  // Runs even when no card is left, so `importMedia` still refuses a volume registered under
  // another disk id; otherwise it adds 0.
  return withAttachments(std::move(kept), attachments, posters, [&](std::vector<Media> prepared) {
    Library copy = library_;
    std::int64_t added = copy.importMedia(std::move(prepared), disk);
    commit(std::move(copy));
    return added;
  });
}

std::int64_t LibraryStore::saveCatalogMedia(std::vector<Media> cards, const std::vector<Disk>& disks,
                                            const std::unordered_map<Uuid, fs::path>& importedPosters) {
  // Places compare by their bytes, as the library's own rules do: two names of one disk that
  // differ only in Unicode normalisation are two files, and each may become a card.
  std::unordered_map<Uuid, std::unordered_set<std::string>> taken;
  for (const Media& card : library_.media) {
    taken[card.diskID].insert(card.path);
    if (!card.additionalSources) continue;
    for (const MediaSource& source : *card.additionalSources) {
      taken[source.diskID].insert(source.path);
    }
  }
  std::vector<Media> kept;
  for (Media& card : cards) {
    // Paths are compared per disk: "a/b.mkv" on two disks gives two cards, twice on one disk gives
    // one.
    if (taken[card.diskID].insert(card.path).second) kept.push_back(std::move(card));
  }
  if (kept.empty()) return 0;
  return withAttachments(std::move(kept), {}, importedPosters, [&](std::vector<Media> prepared) {
    std::unordered_map<Uuid, std::vector<Media>> byDisk;
    for (Media& card : prepared) byDisk[card.diskID].push_back(std::move(card));
    // All disks are imported into one copy and committed once, so an error on a later disk
    // discards the cards of the earlier ones as well.
    Library copy = library_;
    std::int64_t added = 0;
    for (const Disk& disk : disks) {
      auto group = byDisk.find(disk.id);
      if (group == byDisk.end()) continue;
      added += copy.importMedia(std::move(group->second), disk);
      // The group's cards have been moved out; erasing it makes a disk listed twice find nothing
      // the second time.
      byDisk.erase(group);
    }
    commit(std::move(copy));
    return added;
  });
}

// ---- Card maintenance -----------------------------------------------------------------------

bool LibraryStore::reconcileMedia(Uuid diskID, const Snapshot& snapshot, bool refreshStats) {
  // Works on a copy of the cards and reports whether any changed. Without a change nothing is
  // written.
  if (library_.media.empty()) return false;
  std::vector<Media> cards = library_.media;
  bool changed = false;
  for (Media& card : cards) {
    // Called for every card, even after one has changed: joining the calls with a short-circuiting
    // "or" would leave the later cards unreconciled.
    if (card.reconcileSources(diskID, snapshot, refreshStats)) changed = true;
  }
  if (!changed) return false;
  Library copy = withMedia(library_, std::move(cards));
  commit(std::move(copy));
  return true;
}

void LibraryStore::relinkMedia(Uuid id, const Disk& disk, const Entry& entry, Uuid snapshotID,
                               std::optional<Uuid> replacing, bool adding,
                               const Snapshot* primarySnapshot) {
  // A card's primary source goes by the card's own id, so without `replacing` the primary source
  // is the one replaced.
  Uuid replaced = replacing.value_or(id);
  auto atNewPlace = [&](const Uuid& diskID, const std::string& path) {
    return diskID == disk.id && path == entry.path;
  };
  // `Library::save` compares places only for new cards, so a stored card that moves to another
  // place must be checked here.
  for (const Media& card : library_.media) {
    std::optional<Uuid> sourceID;
    if (atNewPlace(card.diskID, card.path)) {
      sourceID = card.id;
    } else if (card.additionalSources) {
      for (const MediaSource& source : *card.additionalSources) {
        if (atNewPlace(source.diskID, source.path)) {
          sourceID = source.id;
          break;
        }
      }
    }
    // The place may be occupied only by the very source being replaced, which allows relinking a
    // source to its own path. When adding, any occupant is a duplicate, even one in the same card.
    if (sourceID && (adding || !(card.id == id) || !(*sourceID == replaced))) {
      throw BrisekError::duplicateMedia();
    }
  }

  Library copy = library_;
  if (!copy.findDisk(disk.id)) copy.disks.push_back(disk);
  const Media* stored = copy.findMedia(id);
  if (!stored) throw BrisekError::missingItem();
  if (!RelativePath::isValid(entry.path)) throw BrisekError::invalidPath();
  // A folder card accepts only a folder, and any other card only a kind that can be imported as a
  // file, so relinking cannot turn one sort of card into the other.
  bool suits = stored->isFolder() ? entry.kind == EntryKind::folder : canImportFile(entry.kind);
  if (!suits) throw BrisekError::sourceKindMismatch();

  Media card = *stored;
  if (adding) {
    card.addSource(disk, entry, snapshotID, primarySnapshot);
  } else {
    card.replaceSource(replaced, disk, entry, snapshotID);
  }
  copy.save(std::move(card));
  commit(std::move(copy));
}

void LibraryStore::mergeMedia(Uuid id, Uuid otherID, const Media::SourceSnapshots& snapshots,
                              bool takePoster, bool takeRating, bool takeDescription) {
  // Merging a card with itself would erase it at the end, so equal ids are refused first.
  if (id == otherID) throw BrisekError::duplicateMedia();
  const Media* stay = library_.findMedia(id);
  if (!stay) throw BrisekError::missingItem();
  const Media* other = library_.findMedia(otherID);
  if (!other) throw BrisekError::missingItem();
  if (stay->isFolder() != other->isFolder()) throw BrisekError::sourceKindMismatch();
  std::vector<MediaSource> staySources = stay->sources();
  for (const MediaSource& source : other->sources()) {
    for (const MediaSource& mine : staySources) {
      // One place shared by both cards is enough to refuse the merge; otherwise the united card
      // could list the same file twice.
      if (source.diskID == mine.diskID && source.path == mine.path) {
        throw BrisekError::duplicateMedia();
      }
    }
  }

  // Collects the poster names of both cards while they still exist. Which ones survive depends on
  // what `unite` takes over, so the discard calls sort that out after the commit.
  std::vector<std::string> posters = stay->localPosters();
  for (std::string& name : other->localPosters()) posters.push_back(std::move(name));
  // Uniting may replace the staying card's provider record with the other card's, and the other
  // card goes: either artwork file may be left without a card that names it.
  std::vector<std::string> artwork;
  for (const Media* card : {stay, other}) {
    if (card->external && card->external->artwork) artwork.push_back(*card->external->artwork);
  }

  Media removed = *other;
  Library copy = library_;
  copy.findMedia(id)->unite(removed, snapshots, takePoster, takeRating, takeDescription);
  // Always finds the card: `copy` was made from `library_`, where `other` was found above. Erasing
  // the end iterator would be undefined.
  auto gone = std::find_if(copy.media.begin(), copy.media.end(),
                           [&](const Media& card) { return card.id == otherID; });
  copy.media.erase(gone);
  commit(std::move(copy));

  discardUnusedPosters(posters);
  discardUnusedArtwork(artwork);
}

void LibraryStore::deleteMedia(Uuid id) {
  auto found = std::find_if(library_.media.begin(), library_.media.end(),
                            [&](const Media& card) { return card.id == id; });
  if (found == library_.media.end()) throw BrisekError::missingItem();
  // An index carries over to the copied list, whereas an iterator into `library_.media` cannot be
  // used on it.
  std::size_t index = static_cast<std::size_t>(found - library_.media.begin());
  // Copied because the commit may replace the list that `found` points into, and the file names
  // are needed afterwards.
  Media deleted = *found;

  Library copy = library_;
  copy.media.erase(copy.media.begin() + static_cast<std::ptrdiff_t>(index));
  commit(std::move(copy));

  discardUnusedPosters(deleted.localPosters());
  // Every artwork file belongs to one card: once its card is gone nothing would ever remove it.
  if (deleted.external && deleted.external->artwork) {
    discardUnusedArtwork({*deleted.external->artwork});
  }
}

void LibraryStore::purgeProviderCache(std::optional<MetadataProvider> provider, Date now) {
  std::vector<fs::path> copies;
  std::vector<fs::path> artworkToRemove;
  bool changed = false;
  bool committed = false;
  try {
    std::vector<Media> cards = library_.media;
    for (Media& card : cards) {
      if (!card.external) continue;
      const ProviderMetadata& old = *card.external;
      // Expired data is dropped from records of every provider; the provider given, if any,
      // additionally loses its content and artwork whatever their age.
      ProviderMetadata kept = old.forStorage(now);
      if (provider && *provider == old.provider) {
        kept.content.reset();
        kept.artwork.reset();
      } else if (isBookSource(old.provider) && !card.bookPoster && old.artwork &&
                 passesNameCheck(*old.artwork, artworkPrefix)) {
        // A book card without its own book poster keeps its cover: the cached artwork is copied to
        // a poster file, and the record then gives up the artwork name. If the file is missing,
        // the record stays as `forStorage` left it.
        fs::path artworkFile = artworkFolder() / *old.artwork;
        std::error_code statusError;
        if (fs::exists(artworkFile, statusError)) {
          fs::create_directories(postersFolder());
          fs::path target = newPosterURL();
          copies.push_back(target);
          fs::copy_file(artworkFile, target);
          card.bookPoster = target.filename().string();
          kept.artwork.reset();
          kept.artworkExpiresAt.reset();
        }
      }
      // Only lost content or a changed artwork name counts. A record that differs in other ways
      // alone is not replaced, so it does not cause a write.
      bool dropped = (old.content && !kept.content) || kept.artwork != old.artwork;
      if (!dropped) continue;
      if (old.artwork && !kept.artwork && passesNameCheck(*old.artwork, artworkPrefix)) {
        // Must precede the assignment below: `old` refers to the card's own record, which that
        // assignment overwrites.
        artworkToRemove.push_back(artworkFolder() / *old.artwork);
      }
      card.external = std::move(kept);
      changed = true;
    }
    if (!changed) {
      for (const fs::path& file : copies) removeQuietly(file);
      return;
    }
    Library copy = withMedia(library_, std::move(cards));
    commit(std::move(copy));
    // From here on the stored cards name the copied posters, so the handler must no longer remove
    // them.
    committed = true;
  } catch (...) {
    if (!committed) {
      for (const fs::path& file : copies) removeQuietly(file);
    }
    throw;
  }
  // The old artwork goes only now; had the commit failed, the document would still name these
  // files.
  for (const fs::path& file : artworkToRemove) removeQuietly(file);
}

}  // namespace brisek
