#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/statfs.h>

#include "BrisekCore/Support/Posix.h"
#include "BrisekCore/Volumes/FileInfo.h"

namespace brisek {

/// Told of the folders of a walk as the walk reads them, so that something can be set up on
/// each folder before its items are read (the event journal's watches: a change made after
/// that is either read by the walk or reported).
class FolderWatch {
 public:
  virtual ~FolderWatch() = default;
  /// Called with each folder open (and checked to be the folder the walk found) before its
  /// items are read, from the walk's reader threads at once. `parent` is what the call for the
  /// folder above returned; the walk's root comes first, with -1 and an empty name. A folder
  /// may come more than once (read again after running out of descriptors).
  virtual int opened(int fd, int parent, std::string_view name) = 0;
  /// Called once, when the walk is over and its readers have stopped: `whole` when it reached
  /// its end and read every folder below its root on the root's device (none was left out,
  /// none failed to be read but for a folder that was gone).
  virtual void walked(bool whole) = 0;
};

/// Walks one directory tree of a volume and hands out one `Record` per item, in preorder (a
/// folder before its contents), on demand. The walk never follows a symbolic link, never enters
/// a folder on another device than the root's (the folder itself is still reported), never
/// changes the working directory, and reports problems of single items inside their records
/// instead of failing.
///
/// Every folder is opened relative to its parent's descriptor with `O_NOFOLLOW | O_DIRECTORY`
/// and checked with fstat against the facts its record carried, so a folder swapped for a link
/// or for another folder between the two is never read. Its names come from getdents64 and its
/// items are stat'ed with fstatat relative to the same descriptor; the kind given by `d_type`
/// stands in for an item whose stat fails. Entries of a folder come in the order the file system
/// returns them.
///
/// A folder that cannot be read is reported twice: first when it is met (no error), then, when
/// the walk tries to enter it, again with `error` set; nothing below it is reported. The same
/// holds for the root.
///
/// Folders may be read ahead of the walk by reader threads of the traversal's own: each opens,
/// checks and reads one folder exactly as above, relative to its parent's descriptor, and the
/// walk takes the result when it comes to that folder, so records, their order and their errors
/// are the same as those of a walk on one thread. Readers take the waiting folder that the walk
/// comes to first; a bounded number of folders and items is read ahead (their items wait in
/// memory, their descriptors stay open until their own sub-folders are opened), and a skipped
/// folder's read-ahead is dropped with everything below.
///
/// One owner uses a traversal at a time; different traversals are independent. Open
/// descriptors are bounded: deep down, the descriptors of far ancestors are closed, but for one
/// every few levels, and reopened name by name from the nearest one still open (each step
/// checked again) when the walk comes back to them. No folder is ever opened by its whole path
/// but the root, so depth and long names do not matter.
class VolumeTraversal {
 public:
  struct Record {
    /// The root path as given, then "/" and the names below it.
    std::string absolutePath;
    /// The text after the last "/" of `absolutePath` (the whole path when there is none).
    std::string_view name;
    /// The item's lstat facts; absent when the stat failed.
    std::optional<FileInfo> info;
    /// The record is the root of the walk.
    bool top = false;
    /// The item's problem (a failed stat, or a folder that could not be read); empty otherwise.
    std::error_code error;
    /// The item is a folder (also one that cannot be read).
    bool directory = false;
    /// For a folder that a reader has read ahead already: the ID of its file system, as
    /// fstatfs(2) of the folder opened (and checked) for the read gives it.
    bool fileSystemKnown = false;
    fsid_t fileSystem{};
  };

  /// Positions the walk before `root` (an absolute path), with `readers` threads reading
  /// folders ahead (0: none, every folder is read by the walk itself; `automatic`: one per core
  /// the process may run on, at most 16). Throws the POSIX error of a failing lstat of the root,
  /// and `std::system_error` when a thread cannot be started.
  ///
  /// Readers take the folders in the walk's own order, so that the owner finds each folder read
  /// when it comes to it and makes no system call per item itself (bench/scan, BM_Traversal).
  static constexpr unsigned automatic = ~0u;
  /// `watch`, when given, must outlive the traversal; it is told of every folder read.
  explicit VolumeTraversal(std::string root, unsigned readers = 0, FolderWatch* watch = nullptr);
  VolumeTraversal(const VolumeTraversal&) = delete;
  VolumeTraversal& operator=(const VolumeTraversal&) = delete;
  ~VolumeTraversal();

  /// The next record, or null when the walk is over. The record stays valid until the next call
  /// of `next` or `skipCurrent`. Throws the POSIX error of a failure that ends the whole walk.
  const Record* next();

  /// After `next` gave a folder record, leaves out everything below that folder.
  void skipCurrent();

  /// After `next` gave a folder record: the ID of that folder's file system, as statfs(2)
  /// gives it, into `id`. Returns 0, or the errno of the failure (ENOENT when the folder is no
  /// longer the one recorded). A folder whose path is too long for the system is reached
  /// through the descriptors of the walk, never by that path.
  int fileSystemOfCurrent(fsid_t& id);

 private:
  struct Folder;
  struct ReadAhead;
  struct Spare;
  using SharedFd = std::shared_ptr<UniqueFd>;

  struct Item {
    std::size_t nameOffset;  // the name's place in its folder's `names`
    std::size_t nameLength;
    struct stat facts;
    int statError;  // 0 when `facts` holds the item's lstat
    unsigned char type;  // d_type
    std::shared_ptr<Folder> ahead;  // the read of this folder started ahead of the walk
  };
  struct Frame {
    SharedFd fd;
    std::size_t pathLength;  // length of the folder's absolute path in `path_`
    dev_t device;
    ino_t inode;
    std::vector<Item> items;
    std::string names;
    std::size_t index = 0;
    std::size_t aheadCursor = 0;  // items before it were considered for reading ahead
    std::vector<std::uint32_t> place;  // the indices of the items on the way down to it
    int watch = -1;  // what `FolderWatch::opened` gave for it
  };
  // One folder read: its descriptor, its items, or the error that kept it from being read.
  struct FolderRead {
    SharedFd fd;
    std::vector<Item> items;
    std::string names;
    int error = 0;
    std::size_t aheadCursor = 0;  // items before it were considered for reading ahead
    bool fileSystemKnown = false;  // `fileSystem` holds fstatfs(2) of `fd`
    fsid_t fileSystem{};
    int watch = -1;  // what `FolderWatch::opened` gave for it
  };

  void enter(const struct stat& facts, Item* item);
  // Gives the frame at `depth` of the stack its descriptor again; 0 or the errno.
  int reopen(std::size_t depth);
  static void readFolderAt(int parentFd, const char* name, dev_t device, ino_t inode,
                           std::vector<char>& buffer, FolderWatch* watch, int parentWatch,
                           FolderRead& out);
  static int readItems(int fd, std::vector<char>& buffer, std::vector<Item>& items,
                       std::string& names);
  void closeFarAncestors();
  void startReadsAhead();
  void giveBack();

  std::string path_;
  Record record_;
  std::vector<Frame> stack_;
  dev_t rootDevice_ = 0;
  bool started_ = false;
  // The folder of the last record, still to be entered unless `skipCurrent` comes first.
  bool pendingEnter_ = false;
  struct stat pendingFacts_ {};
  // Where the item of the last folder record lives: its frame's depth and index.
  std::size_t pendingDepth_ = 0;
  std::size_t pendingIndex_ = 0;
  std::vector<char> buffer_;
  std::unique_ptr<ReadAhead> readAhead_;
  FolderWatch* watch_ = nullptr;
  // The walk reached its end; a folder below the root was left out or could not be read.
  bool ended_ = false;
  bool leftOut_ = false;
  // Done with by the walk, to be handed back to the readers together.
  std::vector<Spare> returned_;
  std::vector<std::shared_ptr<Folder>> taken_;
};

}  // namespace brisek
