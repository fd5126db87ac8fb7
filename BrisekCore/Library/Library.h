#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "BrisekCore/Library/Disk.h"
#include "BrisekCore/Library/Media.h"
#include "BrisekCore/Library/Topic.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Json.h"

namespace brisek {

/// The library document: the registered disks, the topics in use and the cards. Stored as
/// "library.json" in the library folder; the library store holds the one committed copy and
/// changes it only by running a change on a copy, writing the copy and then keeping it.
///
/// The operations below are the document's rules. Each either completes or throws a
/// `BrisekError` before it has changed anything. A plain value, used on the main thread by the
/// store; it holds no locks.
struct Library {
  /// The one format version of the document.
  static constexpr std::int64_t currentVersion = 1;

  std::int64_t version = currentVersion;
  std::string name;
  /// In order of registration.
  std::vector<Disk> disks;
  /// Every topic with a non-empty rubric that a saved card carried, in order of first use.
  std::vector<Topic> topics;
  /// The cards, in order of addition; a replaced card keeps its place.
  std::vector<Media> media;

  /// The disk of a mounted volume: the first disk with the volume's identity, unchanged (its
  /// name is not refreshed), or a new disk appended for it. Never throws.
  template <DiskVolumeFacts Volume>
  Disk registerVolume(const Volume& volume) {
    for (const Disk& disk : disks) {
      if (disk.volumeID == volume.identity) return disk;
    }
    disks.push_back(Disk(volume));
    return disks.back();
  }

  /// Runs `change` on a copy of the card `id` and saves the copy; returns what `change`
  /// returns. Throws `BrisekError::missingItem()` when there is no such card (without calling
  /// `change`), and whatever `change` or `save` throws, leaving the document unchanged.
  template <class Change>
  std::invoke_result_t<Change&, Media&> updateMedia(const Uuid& id, Change&& change) {
    const Media* card = findMedia(id);
    if (!card) throw BrisekError::missingItem();
    Media copy = *card;
    if constexpr (std::is_void_v<std::invoke_result_t<Change&, Media&>>) {
      change(copy);
      save(std::move(copy));
    } else {
      auto result = change(copy);
      save(std::move(copy));
      return result;
    }
  }

  /// Inserts a new card or replaces the card with the same id at its place, and lists its topic.
  /// Throws, in this order: what `Media::validate` throws; `BrisekError::missingItem()` when the
  /// card's own disk is not registered; `BrisekError::duplicateMedia()` when a new card's primary
  /// place (disk and path) is a source of a stored card.
  void save(Media card);

  /// Adds new cards made for one disk, skipping those whose place already has a card (only the
  /// first of several cards with one path is taken), registers the disk when it is new and some
  /// card was taken, and lists their topics. Returns the number added. Throws, before any change:
  /// `BrisekError::duplicateMedia()` when a disk with the volume's identity is registered under
  /// another id; `BrisekError::invalidPath()` for a card on another disk, with an empty path or of
  /// kind link or other; `BrisekError::missingTitle()`, `BrisekError::invalidRating()`.
  std::int64_t importMedia(std::vector<Media> cards, const Disk& disk);

  /// The first card with the id, or null.
  const Media* findMedia(const Uuid& id) const;
  Media* findMedia(const Uuid& id);
  /// The first registered disk with the id, or null.
  const Disk* findDisk(const Uuid& id) const;

  BRISEK_JSON_FIELDS(Library, version, name, disks, topics, media)

 private:
  void listTopic(const Topic& topic);
};

}  // namespace brisek
