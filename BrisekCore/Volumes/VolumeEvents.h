#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "BrisekCore/Support/Date.h"
#include "BrisekCore/Volumes/MountedVolume.h"
#include "BrisekCore/Volumes/VolumeTraversal.h"

namespace brisek {

class InotifyWatcher;

/// Remembers, between two scans of the same disk, which folders of one mounted volume changed.
///
/// A watcher records events only from the moment it starts and keeps nothing on disk. Before a
/// scan the caller asks for a `Checkpoint`: nothing changed (an empty list), these folders changed
/// (rescan and merge only them), or the journal cannot tell (no list: scan the whole volume). After
/// the new snapshot is published the caller hands the checkpoint back to `commit`, which makes that
/// snapshot the baseline and forgets the events it covers.
///
/// Calling protocol (the scan of a registered disk):
/// 1. Take the disk's watcher or create one with `start`; without a watcher the scan is a
///    whole-volume scan and nothing is committed.
/// 2. `checkpoint(previous, forceFull)` with the previous snapshot's date (none without one) and
///    `forceFull` when the user asked for a full scan, there is no previous snapshot, or the previous
///    snapshot's root counts skipped entries. A new watcher lends the watching of its folders to
///    the scan instead (`lendFolders`), whose checkpoint then asks for the whole volume.
/// 3. With a previous snapshot and a list: empty ends the scan as unchanged (nothing written,
///    nothing committed); otherwise rescan those folders and merge them. When that fails for a
///    reason other than cancellation, take a new checkpoint with `forceFull` and scan everything.
/// 4. After publishing, and only when the new snapshot's root counts no skipped entries, call
///    `commit` with the checkpoint and the new snapshot's date.
///
/// The event source is the kernel's inotify, read by one thread of the watcher's own (its delivery
/// queue); the journal logic (`Journal`) does not depend on it. Linux has no persistent journal, so
/// the journal identity is a new random UUID per watcher: a watcher started later never vouches for
/// changes it did not see, and its first checkpoint always asks for a whole-volume scan. When the
/// source can no longer see every change (a folder it cannot watch, the root gone, the descriptor
/// failing) the identity changes, and every later checkpoint asks for a whole-volume scan.
///
/// Threads: `start` and `commit` are short and may run on any thread (the main thread, by the
/// protocol); `checkpoint` blocks until the source has delivered every earlier event, so it runs on
/// a background task. Dropping the last reference stops the source's thread from whichever thread
/// drops it.
class VolumeEvents final {
 public:
  /// The journal's answer before a scan. Clients read only `directories` and hand the checkpoint
  /// back to `commit` unchanged.
  struct Checkpoint {
    /// The journal's serial when the checkpoint was taken.
    std::uint64_t serial = 0;
    /// None: scan the whole volume. Empty: nothing changed since the baseline. Otherwise exactly
    /// the folders to rescan: valid relative paths, never the root, none inside another, at most
    /// `Journal::maxDirectories`, in ascending plain text order.
    std::optional<std::vector<std::string>> directories;

    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
  };

  /// Bits of an event's flag word, as the event source reports them to `Journal::receive`.
  struct Flag {
    static constexpr std::uint32_t mustScanSubDirs = 0x1;
    static constexpr std::uint32_t userDropped = 0x2;
    static constexpr std::uint32_t kernelDropped = 0x4;
    static constexpr std::uint32_t eventIdsWrapped = 0x8;
    /// Marks the end of replayed history; such an event records nothing.
    static constexpr std::uint32_t historyDone = 0x10;
    static constexpr std::uint32_t rootChanged = 0x20;
    static constexpr std::uint32_t mount = 0x40;
    static constexpr std::uint32_t unmount = 0x80;
    static constexpr std::uint32_t itemCreated = 0x100;
    static constexpr std::uint32_t itemRemoved = 0x200;
    static constexpr std::uint32_t itemInodeMetaMod = 0x400;
    static constexpr std::uint32_t itemRenamed = 0x800;
    static constexpr std::uint32_t itemModified = 0x1000;
    static constexpr std::uint32_t itemFinderInfoMod = 0x2000;
    static constexpr std::uint32_t itemChangeOwner = 0x4000;
    static constexpr std::uint32_t itemXattrMod = 0x8000;
    static constexpr std::uint32_t itemIsFile = 0x10000;
    static constexpr std::uint32_t itemIsDir = 0x20000;
    static constexpr std::uint32_t itemIsSymlink = 0x40000;
    static constexpr std::uint32_t itemIsHardlink = 0x100000;
    static constexpr std::uint32_t itemIsLastHardlink = 0x200000;
    /// Any of these makes the event say "everything must be rescanned".
    static constexpr std::uint32_t everything = mustScanSubDirs | userDropped | kernelDropped |
                                                eventIdsWrapped | rootChanged | mount | unmount |
                                                itemRenamed | itemIsHardlink | itemIsLastHardlink;
  };

  /// The platform-independent journal: events recorded since the last commit, shared by the event
  /// source's thread and the callers of `checkpoint` and `commit`. Every member takes the one lock
  /// inside, so any thread may call it; none throws except on memory exhaustion.
  class Journal {
   public:
    static constexpr std::size_t maxPending = 8192;
    static constexpr std::size_t maxDirectories = 128;

    /// Records one delivered batch: event paths relative to the volume root (leading "/" ignored),
    /// their flag words (`Flag`) and their event ids, index-aligned. Extra flags or ids beyond the
    /// number of paths are ignored; a batch with fewer flags or ids than paths is ignored whole.
    void receive(std::span<const std::string> paths, std::span<const std::uint32_t> flags,
                 std::span<const std::uint64_t> ids);

    /// The checkpoint of the journal as it is now; changes nothing. `sameJournal` is false when
    /// the source's identity is no longer the one the watcher started with.
    Checkpoint checkpoint(std::optional<Date> previous, bool forceFull, bool sameJournal) const;

    /// Makes `date` the baseline and drops every pending event with a serial up to the
    /// checkpoint's; later events stay.
    void commit(const Checkpoint& checkpoint, Date date);

    /// Counts, for tests and diagnostics.
    std::uint64_t serial() const;
    std::uint64_t lastID() const;
    std::size_t pendingCount() const;

   private:
    struct Event {
      std::uint64_t serial = 0;
      /// None: everything must be rescanned. The empty text names the volume root.
      std::optional<std::string> directory;
    };

    mutable std::mutex lock_;
    std::uint64_t serial_ = 0;
    std::uint64_t lastID_ = 0;
    std::optional<Date> baseline_;
    std::vector<Event> pending_;
  };

  /// Starts watching `volume`: installs the root's watch at once; the watches of every other
  /// folder are put by the first whole-volume walk (`lendFolders`), or else on the source's
  /// thread before the first checkpoint is answered. Nothing when the kernel refuses (no inotify
  /// instance left, the root cannot be watched); never throws except on memory exhaustion.
  static std::shared_ptr<VolumeEvents> start(const MountedVolume& volume);

  ~VolumeEvents();
  VolumeEvents(const VolumeEvents&) = delete;
  VolumeEvents& operator=(const VolumeEvents&) = delete;

  /// The volume given at start.
  const MountedVolume& volume() const { return volume_; }
  /// The journal identity the watcher started with (upper-case UUID text).
  const std::string& journalID() const { return journalID_; }

  /// Blocking: waits until the source has recorded every event that happened before the call,
  /// then reads the journal. Never call it from the source's thread. Throws nothing.
  Checkpoint checkpoint(std::optional<Date> previous, bool forceFull) const;

  /// Short; see `Journal::commit`. `checkpoint` must come from this watcher.
  void commit(const Checkpoint& checkpoint, Date date);

  /// What the scan that walks the whole volume first gets in place of `checkpoint`: a checkpoint
  /// that asks for the whole volume, and the watching of the volume's folders, to be handed to
  /// that walk (`SnapshotReader::scan`). The walk puts each folder's watch when it opens the
  /// folder, before it reads it: a change after the checkpoint is either read by the walk or
  /// recorded after it. A walk that does not read every folder (cancelled, failed, a folder
  /// left out), or `folders` dropped without a walk, leaves the next checkpoint asking for the
  /// whole volume, and the source watches the tree itself.
  struct FolderLoan {
    Checkpoint checkpoint;
    std::unique_ptr<FolderWatch> folders;
  };
  /// Blocking, like `checkpoint`. None once the folders are watched or being watched (an
  /// earlier loan, an earlier checkpoint): take a checkpoint then.
  std::optional<FolderLoan> lendFolders();

  /// The number of kernel watches the source holds now (after the first checkpoint: one per
  /// folder of the volume).
  std::size_t watchCount() const;

  /// Feeds one kernel event without a watch (`IN_Q_OVERFLOW`, `IN_UNMOUNT` ...) through the
  /// source's thread as if the kernel had queued it; returns once it is recorded. For tests of
  /// what the kernel does not let a test provoke.
  void injectKernelEventForTesting(std::uint32_t mask);

 private:
  VolumeEvents(MountedVolume volume, std::shared_ptr<Journal> journal,
               std::unique_ptr<InotifyWatcher> source);

  MountedVolume volume_;
  std::string journalID_;
  std::shared_ptr<Journal> journal_;
  std::unique_ptr<InotifyWatcher> source_;
};

}  // namespace brisek
