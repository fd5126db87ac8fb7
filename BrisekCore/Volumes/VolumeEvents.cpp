/*
 * Turns file system events into the answer a scan needs: which folders to rescan, or that the
 * whole volume must be read. The source's thread pushes batches into the journal, where each
 * recorded event gets a serial and either a folder or no folder, meaning everything. A checkpoint
 * condenses the pending events under the same lock without removing them; a later commit with that
 * checkpoint sets the baseline date and drops the events it covered. The watcher class ties one
 * journal to one inotify source and compares identities to tell whether the journal still vouches
 * for the volume.
 */
#include "BrisekCore/Volumes/VolumeEvents.h"

#include <algorithm>
#include <exception>
#include <unordered_set>

#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/InotifyWatcher.h"
#include "BrisekCore/Volumes/RelativePath.h"

namespace brisek {

namespace {

/// The folder an event asks to rescan, or none for "everything".
std::optional<std::string> directoryOf(std::string_view path, std::uint32_t flags, bool goingBack) {
  if (goingBack || (flags & VolumeEvents::Flag::everything) != 0) return std::nullopt;
  std::size_t start = path.find_first_not_of('/');
  path = start == std::string_view::npos ? std::string_view() : path.substr(start);
  // An event on the root itself ends here too, since its path is empty once the leading slashes
  // are gone.
  if (path.empty() || !RelativePath::isValid(path)) return std::nullopt;
  // Other bits do not matter to the choice: itemIsDir with itemModified still names the folder
  // itself, while itemIsDir with itemCreated names its parent.
  constexpr std::uint32_t kindBits = VolumeEvents::Flag::itemIsDir |
                                     VolumeEvents::Flag::itemCreated |
                                     VolumeEvents::Flag::itemRemoved;
  // A folder that still exists and whose own entry changed is rescanned itself; anything else
  // (a file, a folder made or removed) changes the listing of its parent.
  if ((flags & kindBits) == VolumeEvents::Flag::itemIsDir) return std::string(path);
  return RelativePath::parent(path);
}

}  // namespace

// MARK: Journal

void VolumeEvents::Journal::receive(std::span<const std::string> paths,
                                    std::span<const std::uint32_t> flags,
                                    std::span<const std::uint64_t> ids) {
  if (flags.size() < paths.size() || ids.size() < paths.size()) return;
  std::lock_guard guard(lock_);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if ((flags[i] & Flag::historyDone) != 0) continue;
    // With 10 as the highest id so far, an id of 7 makes the event stand for everything; 0 is
    // exempt and an equal id passes.
    bool goingBack = ids[i] != 0 && ids[i] < lastID_;
    lastID_ = std::max(lastID_, ids[i]);
    std::optional<std::string> directory = directoryOf(paths[i], flags[i], goingBack);
    ++serial_;
    if (pending_.size() >= maxPending) {
      // Past the cap the detail is given up rather than kept growing: one event that asks for
      // everything stands for all that were pending.
      pending_.clear();
      // Carries the newest serial, so committing a checkpoint taken earlier cannot drop it.
      pending_.push_back(Event{serial_, std::nullopt});
    } else {
      pending_.push_back(Event{serial_, std::move(directory)});
    }
  }
}

VolumeEvents::Checkpoint VolumeEvents::Journal::checkpoint(std::optional<Date> previous,
                                                           bool forceFull,
                                                           bool sameJournal) const {
  std::lock_guard guard(lock_);
  // Without a list, each early return below means a whole-volume scan, yet still carries the
  // serial that commit needs.
  Checkpoint result{serial_, std::nullopt};
  if (!sameJournal || forceFull || !previous || !baseline_ || *baseline_ != *previous) {
    return result;
  }
  // The views point into the strings of `pending_`, which stay put while the lock is held.
  std::unordered_set<std::string_view> set;
  for (const Event& event : pending_) {
    // A change in the root's own listing cannot be expressed as a list entry, so it costs a whole
    // scan.
    if (!event.directory || event.directory->empty()) return result;
    set.insert(*event.directory);
  }
  std::vector<std::string> kept;
  for (std::string_view directory : set) {
    bool covered = false;
    // Tries each ancestor, cutting only at slashes: "a/b/c" looks up "a/b", then "a", so "a"
    // covers it but never covers "ab".
    for (std::size_t slash = directory.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = directory.rfind('/', slash - 1)) {
      if (set.contains(directory.substr(0, slash))) {
        covered = true;
        break;
      }
    }
    if (!covered) kept.emplace_back(directory);
  }
  // Counted after nested folders are folded into their ancestors: 128 pass, 129 give a whole scan.
  if (kept.size() > maxDirectories) return result;
  std::sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
    return text::comparePlain(a, b) < 0;
  });
  result.directories = std::move(kept);
  return result;
}

void VolumeEvents::Journal::commit(const Checkpoint& checkpoint, Date date) {
  std::lock_guard guard(lock_);
  baseline_ = date;
  // Events recorded during the scan may be absent from its snapshot: with a checkpoint at serial
  // 5, events 6 and 7 stay for the next one.
  std::erase_if(pending_,
                [&](const Event& event) { return event.serial <= checkpoint.serial; });
}

std::uint64_t VolumeEvents::Journal::serial() const {
  std::lock_guard guard(lock_);
  return serial_;
}

std::uint64_t VolumeEvents::Journal::lastID() const {
  std::lock_guard guard(lock_);
  return lastID_;
}

std::size_t VolumeEvents::Journal::pendingCount() const {
  std::lock_guard guard(lock_);
  return pending_.size();
}

// MARK: VolumeEvents

VolumeEvents::VolumeEvents(MountedVolume volume, std::shared_ptr<Journal> journal,
                           std::unique_ptr<InotifyWatcher> source)
    : volume_(std::move(volume)),
      journalID_(source->initialIdentity()),
      journal_(std::move(journal)),
      source_(std::move(source)) {}

// Defined here because destroying `source_` needs the complete InotifyWatcher type, which the
// header only declares.
VolumeEvents::~VolumeEvents() = default;

std::shared_ptr<VolumeEvents> VolumeEvents::start(const MountedVolume& volume) {
  auto journal = std::make_shared<Journal>();
  std::unique_ptr<InotifyWatcher> source;
  try {
    // The source's thread holds the journal, never the watcher: the last reference to the watcher
    // is therefore never dropped on that thread.
    source = std::make_unique<InotifyWatcher>(
        volume.root, volume.device,
        [journal](std::span<const std::string> paths, std::span<const std::uint32_t> flags,
                  std::span<const std::uint64_t> ids) { journal->receive(paths, flags, ids); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::shared_ptr<VolumeEvents>(
      new VolumeEvents(volume, std::move(journal), std::move(source)));
}

VolumeEvents::Checkpoint VolumeEvents::checkpoint(std::optional<Date> previous,
                                                  bool forceFull) const {
  // Must precede the identity check, as delivering outstanding events may itself change the
  // identity.
  source_->flush();
  bool sameJournal = source_->identity() == journalID_;
  return journal_->checkpoint(previous, forceFull, sameJournal);
}

void VolumeEvents::commit(const Checkpoint& checkpoint, Date date) {
  journal_->commit(checkpoint, date);
}

std::optional<VolumeEvents::FolderLoan> VolumeEvents::lendFolders() {
  std::unique_ptr<InotifyWatcher::Loan> loan = source_->lend();
  if (!loan) return std::nullopt;
  // The folders are not watched yet: whatever the journal holds, it cannot vouch for them.
  bool sameJournal = source_->identity() == journalID_;
  // Forcing a full scan leaves the list out; the serial still bounds what a later commit forgets.
  return FolderLoan{journal_->checkpoint(std::nullopt, true, sameJournal), std::move(loan)};
}

std::size_t VolumeEvents::watchCount() const { return source_->watchCount(); }

void VolumeEvents::injectKernelEventForTesting(std::uint32_t mask) { source_->inject(mask); }

}  // namespace brisek
