#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "BrisekCore/Volumes/VolumeTraversal.h"

namespace brisek {

/// The event source of `VolumeEvents` on Linux: inotify watches on every folder of one volume,
/// read by one thread of its own, translated into batches of (path relative to the volume root,
/// flag word of `VolumeEvents::Flag`, increasing event id).
///
/// Translation: a change to a file gives the file's path with file flags (its folder is marked);
/// a folder created or removed gives the folder's path with `itemIsDir` and `itemCreated` or
/// `itemRemoved` (its parent is marked); a change to a folder's own attributes gives the folder
/// with `itemIsDir` alone (the folder itself is marked); a rename of anything gives `itemRenamed`;
/// a queue overflow gives `kernelDropped`; an unmount `unmount`; the root removed or moved
/// `rootChanged`; a folder that cannot be watched `mustScanSubDirs`.
///
/// The folders below the root get their watches in one of two ways. A walk of the whole tree
/// that is about to run anyway (the first scan) may borrow the job (`lend`): it puts the watch
/// on each folder when it opens it, before it reads it, so the tree is listed once; events wait
/// in the kernel's queue until the walk is over and its watches are placed in the tree. Else
/// the source's thread walks the tree itself when it is first asked to `flush`. A walk that
/// borrowed the job and did not read every folder leaves an event that asks for everything,
/// and the source walks the tree again.
///
/// New folders get their watches as they appear, and are listed once after that, so that items
/// made in them before the watch existed are reported too. Watches never leave the volume's device
/// and never follow symbolic links. The map from watch descriptors to folders is a tree of names,
/// so a renamed folder keeps the right paths for everything below it.
///
/// `identity` is a random UUID text that changes for good when the source can no longer see every
/// change: a folder it cannot watch, the root removed, moved or unmounted, or the descriptor failing.
///
/// Threads: every member but the constructor's caller-side checks runs the kernel work on the
/// source's own thread; `flush`, `watchCount` and `inject` wait for it and must not be called from
/// it (they return at once when called there, or after the thread has ended). The delivery
/// function runs on the source's thread, one batch at a time. The destructor stops and joins the
/// thread; it never joins the thread from itself.
class InotifyWatcher {
 public:
  struct State;

  using Deliver = std::function<void(std::span<const std::string> paths,
                                     std::span<const std::uint32_t> flags,
                                     std::span<const std::uint64_t> ids)>;

  /// Opens an inotify descriptor and watches `root` (which must be a folder on `device`), then
  /// starts the thread; the rest of the tree is watched by a walk that borrows the job, or on the
  /// first `flush`. Throws the POSIX error of a failing call.
  InotifyWatcher(const std::filesystem::path& root, std::uint64_t device, Deliver deliver);
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  /// Returns once every folder is watched (the thread walks the tree first, unless a walk has
  /// borrowed that) and every event the kernel queued before the call has been delivered.
  void flush();

  /// The watching of the tree's folders, lent to one walk of the whole tree from the root:
  /// `opened` puts the watch on the folder (any number of threads at once), `walked` hands the
  /// job back. Dropped without `walked`, it counts as a walk that did not read every folder.
  class Loan final : public FolderWatch {
   public:
    explicit Loan(std::shared_ptr<State> state);
    ~Loan() override;
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    int opened(int fd, int parent, std::string_view name) override;
    void walked(bool whole) override;

   private:
    std::shared_ptr<State> state_;
    bool returned_ = false;
  };

  /// Lends the watching of the tree's folders to a walk about to start, once every event queued
  /// before the call has been delivered. None once the tree is watched or being watched (by an
  /// earlier loan or a `flush`). Must not be called from the source's thread.
  std::unique_ptr<Loan> lend();

  /// The identity the source started with, fixed before its thread ran.
  const std::string& initialIdentity() const { return initialIdentity_; }
  /// The current identity (upper-case UUID text).
  std::string identity() const;

  /// The number of watches held, after a flush.
  std::size_t watchCount();

  /// Handles one event with the given mask and no watch descriptor as if the kernel had queued it,
  /// then returns once it is delivered.
  void inject(std::uint32_t mask);

 private:
  std::string initialIdentity_;
  std::shared_ptr<State> state_;
};

}  // namespace brisek
