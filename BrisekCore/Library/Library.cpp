#include "BrisekCore/Library/Library.h"

#include <algorithm>
#include <unordered_set>

#include "BrisekCore/Support/Text.h"

namespace brisek {

const Media* Library::findMedia(const Uuid& id) const {
  auto it = std::find_if(media.begin(), media.end(), [&](const Media& card) { return card.id == id; });
  return it == media.end() ? nullptr : &*it;
}

Media* Library::findMedia(const Uuid& id) {
  return const_cast<Media*>(std::as_const(*this).findMedia(id));
}

const Disk* Library::findDisk(const Uuid& id) const {
  auto it = std::find_if(disks.begin(), disks.end(), [&](const Disk& disk) { return disk.id == id; });
  return it == disks.end() ? nullptr : &*it;
}

void Library::listTopic(const Topic& topic) {
  if (topic.rubric.empty()) return;
  if (std::find(topics.begin(), topics.end(), topic) == topics.end()) topics.push_back(topic);
}

void Library::save(Media card) {
  card.validate();
  if (!findDisk(card.diskID)) throw BrisekError::missingItem();

  if (Media* stored = findMedia(card.id)) {
    *stored = std::move(card);
    listTopic(stored->topic);
    return;
  }

  // A new card may not take the place of any source of a stored card. The sources are looked at
  // in place: building each card's source list would allocate for every card of the library.
  auto taken = [&](const Uuid& diskID, const std::string& path) {
    // The paths first: they differ in length far more often than the disk ids differ.
    return path == card.path && diskID == card.diskID;
  };
  for (const Media& stored : media) {
    if (taken(stored.diskID, stored.path)) throw BrisekError::duplicateMedia();
    if (stored.additionalSources) {
      for (const MediaSource& source : *stored.additionalSources) {
        if (taken(source.diskID, source.path)) throw BrisekError::duplicateMedia();
      }
    }
  }
  media.push_back(std::move(card));
  listTopic(media.back().topic);
}

std::int64_t Library::importMedia(std::vector<Media> cards, const Disk& disk) {
  bool newDisk = true;
  for (const Disk& known : disks) {
    if (known.volumeID == disk.volumeID) {
      if (!(known.id == disk.id)) throw BrisekError::duplicateMedia();
      newDisk = false;
      break;
    }
  }

  // Views into the stored cards and the batch; neither changes before the set is done with.
  std::unordered_set<std::string_view> takenPaths;
  takenPaths.reserve(media.size() + cards.size());
  for (const Media& stored : media) {
    if (stored.diskID == disk.id) takenPaths.insert(stored.path);
    if (stored.additionalSources) {
      for (const MediaSource& source : *stored.additionalSources) {
        if (source.diskID == disk.id) takenPaths.insert(source.path);
      }
    }
  }

  std::vector<std::size_t> accepted;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const Media& card = cards[i];
    if (!(card.diskID == disk.id)) throw BrisekError::invalidPath();
    if (card.path.empty()) throw BrisekError::invalidPath();
    if (card.sourceKind &&
        (*card.sourceKind == EntryKind::link || *card.sourceKind == EntryKind::other)) {
      throw BrisekError::invalidPath();
    }
    if (text::trimmed(card.title).empty()) throw BrisekError::missingTitle();
    if (card.rating && (*card.rating < 1 || *card.rating > 10)) throw BrisekError::invalidRating();
    if (takenPaths.insert(card.path).second) accepted.push_back(i);
  }
  if (accepted.empty()) return 0;

  if (newDisk) disks.push_back(disk);
  std::unordered_set<Topic> knownTopics(topics.begin(), topics.end());
  for (std::size_t i : accepted) {
    const Topic& topic = cards[i].topic;
    if (!topic.rubric.empty() && knownTopics.insert(topic).second) topics.push_back(topic);
  }
  media.reserve(media.size() + accepted.size());
  for (std::size_t i : accepted) media.push_back(std::move(cards[i]));
  return static_cast<std::int64_t>(accepted.size());
}

}  // namespace brisek
