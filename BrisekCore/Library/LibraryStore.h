#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "BrisekCore/Library/Library.h"
#include "BrisekCore/Library/PosterEdit.h"
#include "BrisekCore/Metadata/MetadataProvider.h"
#include "BrisekCore/Metadata/ProviderAttachment.h"

namespace brisek {

struct Entry;
class Snapshot;

/// One open library: the library folder on disk and the document read from it. The store is
/// the only writer of "library.json", and every change follows one discipline: copy the
/// committed document, change the copy, write the copy whole and atomically, and only after the
/// write succeeded make the copy the committed document. So `library()` is always the last
/// content of "library.json" that was written or read.
///
/// The folder holds "library.json", "Snapshots", "Posters" ("poster_" + UUID + ".jpg") and, once
/// its first file is written, "ProviderArtwork" ("provider_" + UUID + ".jpg"); nothing else.
/// Operations that make image files make them before the write and remove them again on every
/// failure; files a change makes obsolete are removed only after the commit, and a failure to
/// remove one is ignored.
///
/// Used from one thread at a time; no locks. The application runs one operation at a time on a
/// worker through `beginDeferred` and `finishDeferred` (see there); everything else about the
/// store is unchanged by that. Errors: `BrisekError`
/// for what the user can act on, `MetadataError::litresArtworkRequired()` for a bookstore
/// attachment without its cover, `std::system_error` from the file system and
/// `json::EncodingError` from encoding, each passed on unchanged.
class LibraryStore {
 public:
  /// Writes the document's bytes to "library.json"; the default writes atomically. Tests replace
  /// it to make a write fail.
  using DocumentWriter =
      std::function<void(const std::filesystem::path& file, std::string_view bytes)>;

  /// Makes a new, empty library folder at `folder` (the parent must exist) named after the
  /// folder without its extension, with "Snapshots", "Posters" and "library.json". Throws
  /// `BrisekError::existingLibrary()` when anything exists at the path (nothing is touched), the
  /// file-system error when the folder cannot be made, and the error of a failed sub-folder or
  /// first write after removing the new folder again.
  static std::unique_ptr<LibraryStore> create(const std::filesystem::path& folder);

  /// Opens the library at `path`: a library folder, or the "library.json" inside one. Throws
  /// `BrisekError::invalidLibrary()` when the file is missing or unreadable, is no valid
  /// document, or has a version other than 1. Checks and creates nothing else; removes the
  /// temporary files that killed writers left in the folder and its three sub-folders
  /// (`files::removeStalePending`).
  static std::unique_ptr<LibraryStore> open(const std::filesystem::path& path);

  LibraryStore(const LibraryStore&) = delete;
  LibraryStore& operator=(const LibraryStore&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  /// The committed document.
  const Library& library() const { return library_; }
  /// The folder of snapshot files (not tested for existence).
  std::filesystem::path snapshots() const { return folder_ / "Snapshots"; }

  /// Runs `change` on a copy of the document, writes the copy (also when nothing changed) and
  /// commits it; returns what `change` returns. Throws what `change` or the write throws, with
  /// nothing committed.
  template <class Change>
  std::invoke_result_t<Change&, Library&> update(Change&& change) {
    Library copy = library_;
    if constexpr (std::is_void_v<std::invoke_result_t<Change&, Library&>>) {
      change(copy);
      commit(std::move(copy));
    } else {
      auto result = change(copy);
      commit(std::move(copy));
      return result;
    }
  }

  // ---- Writing off the calling thread --------------------------------------------------------

  /// Begins a deferred operation: until `finishDeferred`, an operation that writes
  /// "library.json" keeps the written document as pending instead of committing it, so that
  /// the operation can run on another thread while the owner's thread goes on reading
  /// `library()`.
  ///
  /// The contract, with T the owner's thread (the main thread of the application):
  ///   1. T calls `beginDeferred`.
  ///   2. Exactly one operation (`update`, `saveMedia`, ...) runs, on any one thread. It reads
  ///      the committed document, which nobody changes meanwhile, and its own pending one.
  ///   3. Meanwhile T may read `library()`, `folder()` and the file-name helpers, and must not
  ///      start another operation, change the writer, or call `finishDeferred`.
  ///   4. Once the operation has returned or thrown (and that is known to T through some
  ///      synchronisation, such as the hand-back of a job), T calls `finishDeferred`.
  void beginDeferred();
  /// Ends a deferred operation on the owner's thread: commits the pending document if one was
  /// written, also when the operation threw after its write (the file on disk is what counts),
  /// and answers the document it replaced, for the caller to free where it costs nothing; no
  /// value when nothing was written.
  std::optional<Library> finishDeferred();

  // ---- Cards with their image files -----------------------------------------------------------

  /// Inserts a new card or replaces the card with its id, applying `poster` to its own poster,
  /// registering `registering` when no disk has its id, and attaching `enrichment` (provider
  /// record, book cover or artwork file). Throws what `Library::save` throws, the bookstore's
  /// `MetadataError::litresArtworkRequired()`, and file-system and write errors; a failure leaves
  /// no new file and the document as it was.
  void saveMedia(Media card, const PosterEdit& poster, const std::optional<Disk>& registering,
                 const std::optional<ProviderAttachment>& enrichment);

  /// Adds new cards of one disk made from a folder's entries, skipping cards whose place already
  /// has a source on that disk (and repeats within the batch), with attachments and prepared
  /// poster files (copied, never moved) by card path. Returns the number added. Writes also when
  /// no card is left.
  std::int64_t saveImportedMedia(
      std::vector<Media> cards, const Disk& disk,
      const std::unordered_map<std::string, ProviderAttachment>& attachments,
      const std::unordered_map<std::string, std::filesystem::path>& importedPosters);

  /// Adds new cards of a catalogue selection, possibly on several disks, skipping cards whose
  /// place is already a source of a card, with prepared poster files by card id. Cards whose disk
  /// is not in `disks` are not added. Returns the number added; writes nothing when no card is
  /// left.
  std::int64_t saveCatalogMedia(
      std::vector<Media> cards, const std::vector<Disk>& disks,
      const std::unordered_map<Uuid, std::filesystem::path>& importedPosters);

  /// The poster file of that name, or nothing when the name fails the poster name check. Does
  /// not test that the file exists.
  std::optional<std::filesystem::path> posterURL(std::string_view name) const;
  /// The artwork file of that name while some card names it as unexpired artwork, else nothing.
  std::optional<std::filesystem::path> providerPosterURL(std::string_view name) const;

  // ---- Card maintenance -----------------------------------------------------------------------

  /// Reconciles every card's sources on `diskID` with a fresh snapshot of that disk; writes only
  /// when some card changed, and returns whether one did. Throws only the write error.
  bool reconcileMedia(Uuid diskID, const Snapshot& snapshot, bool refreshStats);

  /// Points a source of the card (`replacing`, else the primary source) at `entry` on `disk`, or
  /// adds the entry as a further source when `adding`; registers `disk` when new. Throws, in this
  /// order: `BrisekError::duplicateMedia()` when another source stands at the place,
  /// `missingItem()`, `invalidPath()`, `sourceKindMismatch()`, then the card rule's, the save's
  /// and the write's errors.
  void relinkMedia(Uuid id, const Disk& disk, const Entry& entry, Uuid snapshotID,
                   std::optional<Uuid> replacing, bool adding, const Snapshot* primarySnapshot);

  /// Merges the card `other` into the card `id` and removes `other`, then removes the poster and
  /// artwork files that no card names any more. Throws `BrisekError::duplicateMedia()` for the
  /// same id twice, `missingItem()` for a missing card, `sourceKindMismatch()` for a folder card
  /// with a file card, `duplicateMedia()` for overlapping sources, and the write error.
  void mergeMedia(Uuid id, Uuid other, const Media::SourceSnapshots& snapshots, bool takePoster,
                  bool takeRating, bool takeDescription);

  /// Deletes the card, then removes its poster files that no other card names and its artwork
  /// file. Throws `BrisekError::missingItem()` and the write error.
  void deleteMedia(Uuid id);

  /// Drops provider content and artwork that expired at `now` (and everything of `provider`,
  /// when given), keeps book-catalogue artwork as the card's book poster, writes only when
  /// something changed, and removes the dropped artwork files after the commit.
  void purgeProviderCache(std::optional<MetadataProvider> provider, Date now);

  // ---- File names -----------------------------------------------------------------------------

  /// Whether `name` is a bare file name that begins with `prefix`, ends with ".jpg" and is a
  /// valid relative path without "/".
  static bool passesNameCheck(std::string_view name, std::string_view prefix);
  static constexpr std::string_view posterPrefix = "poster_";
  static constexpr std::string_view artworkPrefix = "provider_";

  std::filesystem::path postersFolder() const { return folder_ / "Posters"; }
  std::filesystem::path artworkFolder() const { return folder_ / "ProviderArtwork"; }

  /// Replaces the writer of "library.json" (for tests that make writes fail).
  void setDocumentWriter(DocumentWriter writer) { writer_ = std::move(writer); }

 private:
  LibraryStore(std::filesystem::path folder, Library library);

  /// Encodes `library` and writes it to "library.json"; throws the encoding or write error.
  void write(const Library& library) const;
  /// Writes `library` and makes it the committed document, or the pending one in a deferred
  /// operation; throws the write's error with nothing changed.
  void commit(Library library);
  /// The newest document: the pending one while a deferred operation has written, else the
  /// committed one. What an operation reads after its write.
  const Library& newest() const { return pending_ ? *pending_ : library_; }

  /// A new, unused poster location: "Posters"/"poster_" + new UUID + ".jpg".
  std::filesystem::path newPosterURL() const;

  /// Removes the poster files of `names` that no card of the newest document names (ignoring
  /// failures).
  void discardUnusedPosters(const std::vector<std::string>& names) const;
  /// Removes the artwork files of `names` that no card of the newest document names (ignoring
  /// failures).
  void discardUnusedArtwork(const std::vector<std::string>& names) const;

  /// The attachment step shared by the three save operations: copies imported posters, writes
  /// book covers and artwork files, sets the cards' provider data, runs `commit` with the
  /// prepared cards, and removes replaced artwork and book covers after it; on any failure
  /// removes the files it made.
  std::int64_t withAttachments(
      std::vector<Media> cards,
      const std::unordered_map<std::string, ProviderAttachment>& attachments,
      const std::unordered_map<Uuid, std::filesystem::path>& importedPosters,
      const std::function<std::int64_t(std::vector<Media>)>& commit);

  void persistMedia(Media card, const PosterEdit& poster, const std::optional<Disk>& registering,
                    bool importingMetadata);

  std::filesystem::path folder_;
  Library library_;
  DocumentWriter writer_;
  /// Between `beginDeferred` and `finishDeferred`.
  bool deferred_ = false;
  /// The document a deferred operation wrote, committed by `finishDeferred`.
  std::optional<Library> pending_;
};

}  // namespace brisek
