/*
 * Gives card tests ready values, so that a case spells out only what it is about. Paths are plain
 * strings relative to the volume, and two fixed disk ids let a source be put on one disk or the
 * other. Entries are built first and then moved into a snapshot, which is handed out as a pointer
 * to const. Errors are turned into optional codes that compare like any other value.
 */
#pragma once

// Small builders shared by the card tests: cards, sources, entries and snapshots.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrisekCore/Library/Disk.h"
#include "BrisekCore/Library/Media.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Volumes/Entry.h"
#include "BrisekCore/Volumes/Snapshot.h"

namespace brisek::test {

// The parse result is dereferenced unchecked, so both texts have to stay valid UUIDs.
inline const Uuid diskA = *Uuid::parse("11111111-2222-3333-4444-555555555555");
inline const Uuid diskB = *Uuid::parse("AAAAAAAA-2222-3333-4444-555555555555");

inline Disk diskWithID(Uuid id) {
  Disk disk;
  disk.id = id;
  disk.volumeID = "volume-" + id.text();
  disk.name = "Disk";
  return disk;
}

inline Media folderCard(std::string path, Uuid disk = diskA) {
  return Media(disk, std::move(path), "T", "", Topic(), "", std::nullopt, MediaStats{},
               std::nullopt);
}
inline Media fileCard(std::string path, Uuid disk = diskA) {
  return Media(disk, std::move(path), "T", "", Topic(), "", std::nullopt, MediaStats{},
               EntryKind::video);
}

inline MediaSource additional(std::string path, std::optional<EntryKind> kind = std::nullopt,
                              Uuid disk = diskA) {
  MediaSource source;
  // One fresh value serves as both ids, which is also what addSource gives a source it adds.
  source.id = source.snapshotID = Uuid::random();
  source.diskID = disk;
  source.path = std::move(path);
  source.kind = kind;
  return source;
}

// A non-zero `skipped` marks stats that reconciling must not copy into a card.
inline MediaStats bytes(std::int64_t count, std::int64_t skipped = 0) {
  MediaStats stats;
  stats.bytes = count;
  stats.files = 1;
  stats.skipped = skipped;
  return stats;
}

inline Entry entry(std::string path, EntryKind kind, MediaStats stats = {}) {
  Entry made;
  auto slash = path.rfind('/');
  // The name is cut out before `path` is moved away: "A/f.mkv" gives "f.mkv", while "A" and "" are
  // their own names.
  made.name = slash == std::string::npos ? path : path.substr(slash + 1);
  made.path = std::move(path);
  made.kind = kind;
  made.stats = stats;
  return made;
}

/// A snapshot taken at `date` of the folder `root` with the given entries below it; without
/// `unreadable` the snapshot carries no list of unreadable places.
inline std::shared_ptr<const Snapshot> snapshot(Date date, Entry root, std::vector<Entry> entries,
                                                std::optional<std::vector<std::string>> unreadable =
                                                    std::vector<std::string>{}) {
  auto made = std::make_shared<Snapshot>();
  made->date = date;
  made->root = std::move(root);
  for (Entry& e : entries) made->setEntry(std::move(e));
  if (unreadable) made->unreadablePaths.emplace(unreadable->begin(), unreadable->end());
  return made;
}

// Returns nullopt when the operation finishes normally. An exception of another type is not caught
// and fails the test.
inline std::optional<BrisekError::Code> failure(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const BrisekError& error) {
    return error.code();
  }
  return std::nullopt;
}

using Paths = std::vector<std::string>;

}  // namespace brisek::test
