/*
 * Builds media cards and changes their sources, the places on disks where a card's content lies:
 * adding, moving, merging and checking against disk snapshots. A card carries its primary source
 * in its own fields and the others in `additionalSources`; `primarySource` and `sources` present
 * both in one shape. Watched state has two forms: volume paths kept per source, and lessons
 * (relative path plus byte size) kept per card, which fit several copies of the same content.
 * `remaining` turns the first form into the second once a snapshot supplies the sizes. The code
 * changes the card in memory only, so storing it is up to the caller.
 */
#include "BrisekCore/Library/Media.h"

#include <algorithm>
#include <limits>

#include "BrisekCore/Library/Disk.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/Entry.h"
#include "BrisekCore/Volumes/RelativePath.h"
#include "BrisekCore/Volumes/Snapshot.h"

namespace brisek {

Media::Media(Uuid diskID, std::string path, std::string title, std::string author, Topic topic,
             std::string description, std::optional<std::int64_t> rating, MediaStats stats,
             std::optional<EntryKind> sourceKind)
    : id(Uuid::random()), createdAt(Date::now()) {
  // The path is tested before it is moved into the card; title and rating are tested by `validate`
  // once the fields are set. A throw from either leaves no card behind.
  if (!RelativePath::isValid(path)) throw BrisekError::invalidPath();
  this->diskID = diskID;
  this->path = std::move(path);
  this->title = std::move(title);
  this->author = std::move(author);
  this->sourceKind = sourceKind;
  this->topic = std::move(topic);
  this->description = std::move(description);
  this->rating = rating;
  this->stats = stats;
  validate();
}

// A title of blanks alone counts as missing. An absent rating is valid, and a present one must lie
// in 1 to 10, so 0 is not a way to say "unrated".
void Media::validate() const {
  if (text::trimmed(title).empty()) throw BrisekError::missingTitle();
  if (rating && (*rating < 1 || *rating > 10)) throw BrisekError::invalidRating();
}

// The primary source borrows the card's own id. `setWatched` and `replaceSource` rely on this when
// they compare a source id with `id` to choose between the card's fields and `additionalSources`.
MediaSource Media::primarySource() const {
  return MediaSource{
      .id = id,
      .diskID = diskID,
      .path = path,
      .kind = sourceKind,
      .snapshotID = snapshotID(),
      .linkedAt = sourceLinkedAt,
      .missing = sourceMissing,
      .stats = stats,
      .watchedPaths = watchedPaths,
  };
}

// Returns copies, primary first, so changes to the result do not reach the card. `unite` uses this
// to turn the other card's primary source into an ordinary further one.
std::vector<MediaSource> Media::sources() const {
  std::vector<MediaSource> result;
  result.reserve(1 + (additionalSources ? additionalSources->size() : 0));
  result.push_back(primarySource());
  if (additionalSources) {
    result.insert(result.end(), additionalSources->begin(), additionalSources->end());
  }
  return result;
}

std::optional<MediaSource> Media::source(const FileCatalog::Location& location) const {
  if (diskID == location.diskID && path == location.path) return primarySource();
  if (additionalSources) {
    for (const MediaSource& source : *additionalSources) {
      if (source.diskID == location.diskID && source.path == location.path) return source;
    }
  }
  return std::nullopt;
}

}  // namespace brisek

namespace brisek {

namespace {

/// Removes every occurrence of `path` from a list of watched paths; an absent list stays absent.
void removeMark(std::optional<std::vector<std::string>>& marks, std::string_view path) {
  if (!marks) return;
  std::erase_if(*marks, [&](const std::string& mark) { return mark == path; });
}

}  // namespace

// Looks at the primary source alone; paths in additional sources are not considered.
bool Media::contains(std::string_view volumePath) const {
  return pathInside(path, isFolder(), volumePath).has_value();
}

// Marks a path of the primary source. The set drops repeats and sorts the marks, and removing the
// last mark leaves an empty list, not an absent one. A folder card cannot be marked as a whole,
// only paths inside it.
void Media::setWatched(bool watched, std::string_view volumePath) {
  if (isFolder() && volumePath == path) throw BrisekError::invalidPath();
  if (!contains(volumePath)) throw BrisekError::invalidPath();
  std::set<std::string, std::less<>> marks;
  if (watchedPaths) marks.insert(watchedPaths->begin(), watchedPaths->end());
  if (watched) {
    marks.emplace(volumePath);
  } else if (auto it = marks.find(volumePath); it != marks.end()) {
    marks.erase(it);
  }
  watchedPaths = std::vector<std::string>(marks.begin(), marks.end());
}

// Marks a path in the source with the given id. With a single source the mark stays a volume path;
// with several it becomes a lesson, shared by the copies. For a source folder "Go", the file
// "Go/01.mp4" of 700 bytes is stored as "01.mp4" with 700, so the same file under another source
// folder matches too.
void Media::setWatched(bool watched, std::string_view volumePath, Uuid sourceID,
                       std::int64_t bytes) {
  std::optional<MediaSource> source;
  if (sourceID == id) {
    source = primarySource();
  } else if (additionalSources) {
    for (const MediaSource& candidate : *additionalSources) {
      if (candidate.id == sourceID) {
        source = candidate;
        break;
      }
    }
  }
  if (!source) throw BrisekError::invalidPath();
  auto relative = source->relativePath(volumePath);
  if (!relative) throw BrisekError::invalidPath();
  if (source->isFolder() && relative->empty()) throw BrisekError::invalidPath();
  // Tested before the single-source branch, so a negative size is refused even where the size is
  // not used.
  if (bytes < 0) throw BrisekError::invalidPath();

  if (!hasAdditionalSources()) {
    setWatched(watched, volumePath);
    return;
  }

  std::set<WatchedLesson> lessons;
  if (watchedLessons) lessons.insert(watchedLessons->begin(), watchedLessons->end());
  WatchedLesson lesson{std::move(*relative), bytes};
  if (watched) {
    lessons.insert(std::move(lesson));
  } else {
    lessons.erase(lesson);
  }
  storeLessons(lessons);

  // The lesson now carries the state, so the older path mark for the same file goes in both
  // directions. If it stayed after unwatching, the file would still be recorded as watched.
  if (sourceID == id) {
    removeMark(watchedPaths, volumePath);
  } else {
    // `additionalSources` is present here, because an id other than the card's own was found in it
    // above.
    for (MediaSource& candidate : *additionalSources) {
      if (candidate.id == sourceID) {
        removeMark(candidate.watchedPaths, volumePath);
        break;
      }
    }
  }
}

void Media::storeLessons(const std::set<WatchedLesson>& lessons) {
  watchedLessons = std::vector<WatchedLesson>(lessons.begin(), lessons.end());
}

// Provider artwork is the book poster or, failing that, the external artwork still allowed at
// `now`. The cover flag only decides which side wins: when true, provider artwork comes before
// `poster`, otherwise after it. Either one stands in when the other is absent.
std::optional<std::string> Media::displayedPoster(Date now) const {
  std::optional<std::string> providerArtwork = bookPoster;
  if (!providerArtwork && external) providerArtwork = external->forStorage(now).artwork;
  if (usesLitresCover.value_or(false)) return providerArtwork ? providerArtwork : poster;
  return poster ? poster : providerArtwork;
}

std::vector<std::string> Media::localPosters() const {
  std::vector<std::string> names;
  if (poster) names.push_back(*poster);
  if (bookPoster) names.push_back(*bookPoster);
  return names;
}

// Three-way merge: takes from `edited` just the fields that differ from `base` and keeps this
// card's current values elsewhere. If base and edited both have rating 5 while this card now has
// 8, the 8 stays; if the edit cleared the rating, it is cleared here as well.
Media Media::applying(const Media& edited, const Media& base) const {
  Media result = *this;
  if (!text::canonicallyEqual(edited.title, base.title)) result.title = edited.title;
  if (!text::canonicallyEqual(edited.author, base.author)) result.author = edited.author;
  if (!(edited.topic == base.topic)) result.topic = edited.topic;
  // Text and format travel together, since a description read in the wrong format would change its
  // meaning.
  if (!text::canonicallyEqual(edited.description, base.description) ||
      edited.descriptionFormat != base.descriptionFormat) {
    result.description = edited.description;
    result.descriptionFormat = edited.descriptionFormat;
  }
  if (edited.rating != base.rating) result.rating = edited.rating;
  return result;
}

}  // namespace brisek

namespace brisek {

namespace {

/// The entry recorded at `path`: the root when the path is the root's, else the stored entry.
const Entry* entryAt(const Snapshot& snapshot, std::string_view path) {
  return snapshot.entry(path);
}

/// Whether a source of this sort (folder or file) may stand at the entry.
bool suits(bool sourceIsFolder, const Entry& entry) {
  return sourceIsFolder ? entry.kind == EntryKind::folder : canImportFile(entry.kind);
}

/// The date from which a snapshot may say that a source is gone: the date the source was linked,
/// else the card's creation, else the beginning of time.
Date linkDate(const std::optional<Date>& linkedAt, const std::optional<Date>& createdAt) {
  if (linkedAt) return *linkedAt;
  if (createdAt) return *createdAt;
  // With neither date known, the lowest value lets a snapshot of any date report the source as
  // gone.
  return Date{std::numeric_limits<double>::lowest()};
}

/// `base` and `rest` joined by "/", leaving out whichever is empty.
std::string joined(std::string_view base, std::string_view rest) {
  if (base.empty()) return std::string(rest);
  if (rest.empty()) return std::string(base);
  std::string result;
  result.reserve(base.size() + 1 + rest.size());
  result.append(base).append("/").append(rest);
  return result;
}

/// The rest of `mark` after `folder` and "/", when the mark lies below the folder; every valid
/// mark lies below the volume root.
std::optional<std::string_view> below(std::string_view folder, std::string_view mark) {
  // The separator test keeps sibling names apart: for folder "Books", "Books/a.mp3" gives "a.mp3",
  // while "Books2/a.mp3" and "Books" itself give nothing. The result is a view into `mark` and
  // must not outlive it.
  if (folder.empty()) return mark;
  if (mark.size() > folder.size() + 1 && mark.starts_with(folder) && mark[folder.size()] == '/') {
    return mark.substr(folder.size() + 1);
  }
  return std::nullopt;
}

bool isBlank(std::string_view text) { return text::trimmed(text).empty(); }

}  // namespace

// The new source takes `snapshotID` as its own id, so that id must not already belong to a source
// of this card. Path, kind and duplicate places are not tested here; the caller has to settle them
// first.
void Media::addSource(const Disk& disk, const Entry& entry, Uuid snapshotID,
                      const Snapshot* primarySnapshot) {
  MediaSource source{
      .id = snapshotID,
      .diskID = disk.id,
      .path = entry.path,
      .kind = entry.kind,
      .snapshotID = snapshotID,
      .linkedAt = Date::now(),
      .missing = std::nullopt,
      .stats = entry.stats,
      .watchedPaths = std::nullopt,
  };
  if (!additionalSources) additionalSources.emplace();
  additionalSources->push_back(std::move(source));

  // With a further source present, marks belong in the lesson form, so the primary source's
  // existing path marks are converted as far as the snapshot knows them. Without a snapshot they
  // stay as paths.
  if (primarySnapshot) {
    std::set<WatchedLesson> lessons;
    if (watchedLessons) lessons.insert(watchedLessons->begin(), watchedLessons->end());
    watchedPaths = remaining(primarySource(), *primarySnapshot, lessons);
    storeLessons(lessons);
  }
}

// Both checks come before the first change, so a throw leaves the card as it was. The card's id
// and its lessons stay; lessons are relative to the source and need no rewriting.
void Media::relink(const Disk& disk, const Entry& entry, Uuid snapshotID) {
  if (!RelativePath::isValid(entry.path)) throw BrisekError::invalidPath();
  if (!suits(isFolder(), entry)) throw BrisekError::sourceKindMismatch();

  // Marks are rewritten while `path` and `sourceKind` still describe the old place. Moving a
  // folder from "A" to "B/C" turns "A/x.mp3" into "B/C/x.mp3"; marks outside the old place are
  // dropped.
  if (watchedPaths) {
    std::vector<std::string> moved;
    for (const std::string& mark : *watchedPaths) {
      if (!RelativePath::isValid(mark)) continue;
      if (!isFolder()) {
        if (mark == path) moved.push_back(entry.path);
        continue;
      }
      if (mark == path) continue;
      if (auto rest = below(path, mark)) moved.push_back(joined(entry.path, *rest));
    }
    watchedPaths = std::move(moved);
  }
  diskID = disk.id;
  path = entry.path;
  sourceKind = entry.kind;
  stats = entry.stats;
  sourceMissing.reset();
  // The new link date keeps an older snapshot from declaring the freshly linked source missing in
  // `reconcileSource`.
  sourceLinkedAt = Date::now();
  sourceSnapshotID = snapshotID;
}

void Media::replaceSource(Uuid sourceID, const Disk& disk, const Entry& entry, Uuid snapshotID) {
  if (sourceID == id) {
    relink(disk, entry, snapshotID);
    return;
  }
  MediaSource* old = nullptr;
  if (additionalSources) {
    for (MediaSource& candidate : *additionalSources) {
      if (candidate.id == sourceID) {
        old = &candidate;
        break;
      }
    }
  }
  if (!old) throw BrisekError::missingItem();

  // The new marks are worked out before `*old` is overwritten, as they depend on its old path and
  // kind. The source keeps its id, so references to it still hold.
  std::optional<std::vector<std::string>> marks;
  if (old->watchedPaths) {
    marks.emplace();
    for (const std::string& mark : *old->watchedPaths) {
      if (!RelativePath::isValid(mark)) continue;
      std::optional<std::string_view> rest;
      if (mark == old->path) {
        rest = std::string_view();
      } else if (old->isFolder()) {
        rest = below(old->path, mark);
      }
      if (rest) marks->push_back(joined(entry.path, *rest));
    }
  }
  *old = MediaSource{
      .id = old->id,
      .diskID = disk.id,
      .path = entry.path,
      .kind = entry.kind,
      .snapshotID = snapshotID,
      .linkedAt = Date::now(),
      .missing = std::nullopt,
      .stats = entry.stats,
      .watchedPaths = std::move(marks),
  };
}

// Moves audio and video marks that the snapshot can resolve into `lessons`, with the size recorded
// there, and returns the marks left over. A mark outside the source, not in the snapshot or of
// another kind is kept, so no watched state is lost.
std::optional<std::vector<std::string>> Media::remaining(const MediaSource& source,
                                                         const Snapshot& snapshot,
                                                         std::set<WatchedLesson>& lessons) {
  if (!source.watchedPaths) return std::nullopt;
  std::vector<std::string> kept;
  for (const std::string& mark : *source.watchedPaths) {
    std::optional<std::string> relative = source.relativePath(mark);
    const Entry* entry = relative ? entryAt(snapshot, mark) : nullptr;
    if (entry && (entry->kind == EntryKind::audio || entry->kind == EntryKind::video)) {
      lessons.insert(WatchedLesson{std::move(*relative), entry->stats.bytes});
    } else {
      kept.push_back(mark);
    }
  }
  return kept;
}

// Takes over the other card's sources, lessons and notes, while this card's id, title and author
// stay. The caller must have ruled out overlapping sources.
void Media::unite(const Media& other, const SourceSnapshots& snapshots, bool takePoster,
                  bool takeRating, bool takeDescription) {
  std::vector<MediaSource> further = additionalSources.value_or(std::vector<MediaSource>{});
  for (MediaSource& source : other.sources()) further.push_back(std::move(source));

  std::set<WatchedLesson> lessons;
  if (watchedLessons) lessons.insert(watchedLessons->begin(), watchedLessons->end());
  if (other.watchedLessons) lessons.insert(other.watchedLessons->begin(), other.watchedLessons->end());

  // Snapshots are looked up by source id, and the other card's former primary source is found
  // under that card's id. A missing or null snapshot leaves that source's marks as paths.
  auto snapshotOf = [&](const Uuid& sourceID) -> const Snapshot* {
    auto it = snapshots.find(sourceID);
    return it == snapshots.end() ? nullptr : it->second.get();
  };
  if (const Snapshot* snapshot = snapshotOf(id)) {
    watchedPaths = remaining(primarySource(), *snapshot, lessons);
  }
  for (MediaSource& source : further) {
    if (const Snapshot* snapshot = snapshotOf(source.id)) {
      source.watchedPaths = remaining(source, *snapshot, lessons);
    }
  }
  additionalSources = std::move(further);
  storeLessons(lessons);

  for (const Note& note : other.notes) {
    bool known = std::any_of(notes.begin(), notes.end(),
                             [&](const Note& mine) { return mine.id == note.id; });
    if (!known) notes.push_back(note);
  }

  // One moment serves both cards, so artwork cannot expire between the two questions.
  Date now = Date::now();
  if (takePoster || !displayedPoster(now)) {
    if (std::optional<std::string> shown = other.displayedPoster(now)) {
      std::vector<std::string> local = other.localPosters();
      if (std::find(local.begin(), local.end(), *shown) != local.end()) {
        // A local file becomes the plain `poster`, even if it was the other card's book poster.
        // The book poster and the cover flag are cleared so that nothing takes precedence over it.
        poster = std::move(*shown);
        bookPoster.reset();
        usesLitresCover.reset();
      } else {
        // The shown image is external artwork, so this card's local posters must go or they would
        // be displayed instead. The provider record comes along because it names the artwork.
        poster.reset();
        bookPoster.reset();
        external = other.external;
        usesLitresCover = other.usesLitresCover;
      }
    }
  }

  // An explicit request copies an absent rating too, which clears this card's own.
  if (takeRating || !rating) rating = other.rating;

  if (takeDescription || isBlank(description)) {
    description = other.description;
    descriptionFormat = other.descriptionFormat;
  }
}

bool Media::reconcileSources(Uuid diskID, const Snapshot& snapshot, bool refreshStats) {
  // The primary source is handled first and its result kept, so the loop over further sources runs
  // whether or not it changed.
  bool changed = this->diskID == diskID && reconcileSource(snapshot, refreshStats);
  if (!additionalSources) return changed;
  for (MediaSource& source : *additionalSources) {
    if (!(source.diskID == diskID)) continue;
    MediaSource before = source;
    const Entry* entry = entryAt(snapshot, source.path);
    if (entry && suits(source.isFolder(), *entry)) {
      source.missing.reset();
      // Stats that skipped something are incomplete and do not replace the stored ones.
      if (refreshStats && entry->stats.skipped == 0) source.stats = entry->stats;
    } else if (!(snapshot.date < linkDate(source.linkedAt, createdAt)) &&
               (entry || source.path == snapshot.root.path ||
                snapshot.confirmsAbsence(source.path))) {
      // Reached when the snapshot is no older than the link and an unsuitable entry stands at the
      // path, the path is the snapshot's root, or the absence is confirmed. A mere gap in the
      // snapshot is not enough.
      source.missing = true;
    }
    if (!(source == before)) changed = true;
  }
  return changed;
}

// Applies the same rules to the card's own fields and returns true when there is something worth
// saving.
bool Media::reconcileSource(const Snapshot& snapshot, bool refreshStats) {
  const Entry* entry = entryAt(snapshot, path);
  if (entry && suits(isFolder(), *entry)) {
    if (refreshStats && entry->stats.skipped == 0 && !(stats == entry->stats)) {
      stats = entry->stats;
      sourceMissing.reset();
      return true;
    }
    // A stored false is cleared too, but only a change from missing to present is reported.
    bool wasMissing = sourceMissing.value_or(false);
    sourceMissing.reset();
    return wasMissing;
  }
  if (sourceMissing.value_or(false)) return false;
  if (snapshot.date < linkDate(sourceLinkedAt, createdAt)) return false;
  // An entry of the wrong sort, such as a file where the folder stood, passes this test and counts
  // as missing without a confirmed absence.
  if (!entry && !snapshot.confirmsAbsence(path)) return false;
  sourceMissing = true;
  return true;
}

}  // namespace brisek
