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
