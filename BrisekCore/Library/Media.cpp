#include "BrisekCore/Library/Media.h"

#include "BrisekCore/Library/BrisekError.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/RelativePath.h"

namespace brisek {

Media::Media(Uuid diskID, std::string path, std::string title, std::string author, Topic topic,
             std::string description, std::optional<std::int64_t> rating, MediaStats stats,
             std::optional<EntryKind> sourceKind)
    : id(Uuid::random()), createdAt(Date::now()) {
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

void Media::validate() const {
  if (text::trimmed(title).empty()) throw BrisekError::missingTitle();
  if (rating && (*rating < 1 || *rating > 10)) throw BrisekError::invalidRating();
}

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

bool Media::contains(std::string_view volumePath) const {
  return pathInside(path, isFolder(), volumePath).has_value();
}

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

  if (sourceID == id) {
    removeMark(watchedPaths, volumePath);
  } else {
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

Media Media::applying(const Media& edited, const Media& base) const {
  Media result = *this;
  if (!text::canonicallyEqual(edited.title, base.title)) result.title = edited.title;
  if (!text::canonicallyEqual(edited.author, base.author)) result.author = edited.author;
  if (!(edited.topic == base.topic)) result.topic = edited.topic;
  if (!text::canonicallyEqual(edited.description, base.description) ||
      edited.descriptionFormat != base.descriptionFormat) {
    result.description = edited.description;
    result.descriptionFormat = edited.descriptionFormat;
  }
  if (edited.rating != base.rating) result.rating = edited.rating;
  return result;
}

}  // namespace brisek
