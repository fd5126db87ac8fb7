#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "BrisekCore/Library/DescriptionBlock.h"
#include "BrisekCore/Library/MediaSource.h"
#include "BrisekCore/Library/Note.h"
#include "BrisekCore/Library/Topic.h"
#include "BrisekCore/Library/WatchedLesson.h"
#include "BrisekCore/Metadata/BookReference.h"
#include "BrisekCore/Metadata/ProviderMetadata.h"
#include "BrisekCore/Support/Date.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Uuid.h"
#include "BrisekCore/Volumes/EntryKind.h"
#include "BrisekCore/Volumes/Location.h"
#include "BrisekCore/Volumes/MediaStats.h"

namespace brisek {

struct Disk;
struct Entry;
class Snapshot;

/// A card: one media item of the library (a film, a series, a course, an album, a book).
///
/// A card names one or more sources. The first, the primary source, lives in the card's own
/// fields (`diskID`, `path`, `sourceKind`, `stats`, `watchedPaths`, `sourceMissing`,
/// `sourceLinkedAt` and the private snapshot id); every further source is a `MediaSource` in
/// `additionalSources`, where an empty list counts as absent. Watched marks are kept per source
/// as paths relative to the volume root (`watchedPaths`), and per card as `watchedLessons` once
/// the card has several sources.
///
/// Cards are plain values: whoever changes one changes a copy, and the library store keeps the
/// copy only after it was written. Any thread may use a card that no other thread uses.
///
/// The page and the application may set `id`, `title`, `author`, `topic`, `description`,
/// `descriptionFormat`, `rating`, `stats`, `notes`, `poster`, `usesLitresCover`, `external` and
/// `book` directly. The other fields are readable everywhere but are changed only by the card
/// rules and by the library store.
struct Media {
  Uuid id;
  Uuid diskID;
  /// The primary source's path relative to the volume root; "" is the volume root.
  std::string path;
  std::string title;
  std::string author;
  /// Kind of the primary source's entry; absent counts as a folder.
  std::optional<EntryKind> sourceKind;
  Topic topic;
  std::string description;
  /// The formatted form of `description`, when the user formatted it.
  std::optional<std::vector<DescriptionBlock>> descriptionFormat;
  std::optional<Date> createdAt;
  /// 1 to 10 when present.
  std::optional<std::int64_t> rating;
  /// Statistics of the primary source only; further sources keep their own.
  MediaStats stats;
  std::vector<Note> notes;
  /// File name of the card's own poster in the library's "Posters" folder.
  std::optional<std::string> poster;
  /// File name of a poster kept from a book catalogue's cover, also in "Posters".
  std::optional<std::string> bookPoster;
  /// When true, provider artwork is shown in preference to the own poster.
  std::optional<bool> usesLitresCover;
  std::optional<ProviderMetadata> external;
  std::optional<BookReference> book;
  /// Watched marks of the primary source: paths relative to the volume root, ascending.
  std::optional<std::vector<std::string>> watchedPaths;
  /// True when the primary source was found missing; otherwise absent.
  std::optional<bool> sourceMissing;
  /// When the primary source was last moved to a new place.
  std::optional<Date> sourceLinkedAt;

 private:
  /// The primary source's snapshot id once it was moved; the card id serves while absent.
  std::optional<Uuid> sourceSnapshotID;

 public:
  /// The further sources, in the order they were added.
  std::optional<std::vector<MediaSource>> additionalSources;
  /// The card's watched lessons, ordered by relative path and then by size.
  std::optional<std::vector<WatchedLesson>> watchedLessons;

  /// An empty card, as the JSON reader fills it.
  Media() = default;

  /// A new card: a fresh random id, made now, without notes, posters, provider data or marks.
  /// Nothing is trimmed. Throws `BrisekError::invalidPath()` when `path` fails the relative-path
  /// rule (tested first), then what `validate()` throws.
  Media(Uuid diskID, std::string path, std::string title, std::string author, Topic topic,
        std::string description, std::optional<std::int64_t> rating, MediaStats stats,
        std::optional<EntryKind> sourceKind);

  /// Throws `BrisekError::missingTitle()` for a title that is blank after trimming, then
  /// `BrisekError::invalidRating()` for a rating outside 1 to 10. Nothing else is tested.
  void validate() const;

  // ---- Derived values; none changes the card --------------------------------------------------

  /// The primary source, built from the card's fields, followed by the additional sources.
  std::vector<MediaSource> sources() const;
  /// The primary source alone.
  MediaSource primarySource() const;
  /// The first source at `location` (disk id and path both equal, paths byte for byte).
  std::optional<MediaSource> source(const FileCatalog::Location& location) const;
  /// The primary source's snapshot id: the stored one once the source was moved, else the id.
  Uuid snapshotID() const { return sourceSnapshotID.value_or(id); }
  /// True when `sourceKind` is absent or folder.
  bool isFolder() const { return !sourceKind || *sourceKind == EntryKind::folder; }
  /// True when the card has at least one additional source.
  bool hasAdditionalSources() const { return additionalSources && !additionalSources->empty(); }

  // ---- Card rules ----------------------------------------------------------------------------
  // Each operation checks everything before its first change, so a failed operation leaves the
  // card exactly as it was. None reads or writes a file.

  /// Whether `volumePath` lies in the primary source: its own path, or (for a folder card) a
  /// valid path below it. Paths compare byte for byte.
  bool contains(std::string_view volumePath) const;

  /// Marks or unmarks a file of the primary source in `watchedPaths`, which is present and
  /// ascending afterwards. Throws `BrisekError::invalidPath()` for a folder card's own path and
  /// for a path that `contains` rejects.
  void setWatched(bool watched, std::string_view volumePath);

  /// Marks or unmarks a file of the source `sourceID` with its size. A card without additional
  /// sources keeps legacy marks (the form above); otherwise the mark goes to `watchedLessons` and
  /// the path leaves the source's legacy list. Throws `BrisekError::invalidPath()` for an unknown
  /// source, a path outside it, a folder source's own path or a negative size.
  void setWatched(bool watched, std::string_view volumePath, Uuid sourceID, std::int64_t bytes);

  /// Replaces `watchedLessons` with `lessons`, in their order (relative path, then size).
  void storeLessons(const std::set<WatchedLesson>& lessons);

  // ---- Sources (for the library store, which makes its own checks first) ---------------------

  /// Appends the entry as a further source with id and snapshot id `snapshotID`, linked now.
  /// Checks nothing: the store has made sure that the place is free, the path valid and the kind
  /// suitable. With the saved `primarySnapshot` of the primary source, the primary source's
  /// convertible legacy marks become lessons at once (see `remaining`). Never throws.
  void addSource(const Disk& disk, const Entry& entry, Uuid snapshotID,
                 const Snapshot* primarySnapshot);

  /// Moves the primary source to the entry, rewriting the legacy marks to the new place (marks
  /// outside the old place are dropped). Lessons and further sources stay. Throws
  /// `BrisekError::invalidPath()` for an invalid entry path, then
  /// `BrisekError::sourceKindMismatch()` when the entry's kind does not suit the card.
  void relink(const Disk& disk, const Entry& entry, Uuid snapshotID);

  /// Moves the source `sourceID` to the entry: the primary source through `relink`, a further
  /// source in place (same id, new place, linked now, marks rewritten). Throws
  /// `BrisekError::missingItem()` when no further source has the id, and what `relink` throws.
  void replaceSource(Uuid sourceID, const Disk& disk, const Entry& entry, Uuid snapshotID);

  /// The legacy marks of `source` that stay paths after converting those the snapshot knows as
  /// audio or video files into lessons, which go into `lessons`. Absent when the source has no
  /// legacy list; present (possibly empty) otherwise, in the stored order.
  static std::optional<std::vector<std::string>> remaining(const MediaSource& source,
                                                           const Snapshot& snapshot,
                                                           std::set<WatchedLesson>& lessons);

  // ---- Merging and reconciliation ------------------------------------------------------------

  /// Saved snapshots of sources, by source id, as the caller could load them.
  using SourceSnapshots = std::unordered_map<Uuid, std::shared_ptr<const Snapshot>>;

  /// Unites `other` into this card: all its sources become further sources of this card, lessons
  /// and notes join (notes by id, once), legacy marks of sources with a snapshot in `snapshots`
  /// become lessons, and the poster, rating and description come from `other` when asked or when
  /// this card has none. The store refuses unsuitable pairs before. Never throws.
  void unite(const Media& other, const SourceSnapshots& snapshots, bool takePoster,
             bool takeRating, bool takeDescription);

  /// Checks the sources on `diskID` against a fresh snapshot of that disk: a source found again
  /// loses its missing flag (and takes the entry's stats when `refreshStats` and the entry skipped
  /// nothing); a source the snapshot shows as gone, and that was linked no later than the
  /// snapshot was taken, is marked missing. True when the card changed. Never throws.
  bool reconcileSources(Uuid diskID, const Snapshot& snapshot, bool refreshStats);
  /// The same for the primary source alone; true when it changed.
  bool reconcileSource(const Snapshot& snapshot, bool refreshStats);

  // ---- Posters and edits ---------------------------------------------------------------------

  /// The file name of the poster the card shows: the own poster first, or the provider artwork
  /// first when `usesLitresCover` is true. The provider artwork is `bookPoster`, else the
  /// unexpired artwork of `external` at `now`.
  std::optional<std::string> displayedPoster(Date now = Date::now()) const;
  /// `poster` and `bookPoster`, those present, in this order.
  std::vector<std::string> localPosters() const;

  /// This (stored) card with the fields that an edit changed: `edited` against `base`, the copy
  /// the edit began from. Title, author, topic, description with its format, and rating come from
  /// `edited` when they differ from `base`; everything else stays as stored. Not validated.
  Media applying(const Media& edited, const Media& base) const;

  BRISEK_JSON_FIELDS(Media, id, diskID, path, title, author, sourceKind, topic, description,
                     descriptionFormat, createdAt, rating, stats, notes, poster, bookPoster,
                     usesLitresCover, external, book, watchedPaths, sourceMissing, sourceLinkedAt,
                     sourceSnapshotID, additionalSources, watchedLessons)
};

}  // namespace brisek
