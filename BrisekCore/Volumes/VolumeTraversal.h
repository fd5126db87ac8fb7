#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "BrisekCore/Support/Posix.h"
#include "BrisekCore/Volumes/FileInfo.h"

namespace brisek {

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
/// One owner uses a traversal at a time; different traversals are independent. Open
/// descriptors are bounded: deep down, the descriptors of far ancestors are closed and reopened
/// by path (and checked again) when the walk comes back to them.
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
  };

  /// Positions the walk before `root` (an absolute path). Throws the POSIX error of a failing
  /// lstat of the root.
  explicit VolumeTraversal(std::string root);
  VolumeTraversal(const VolumeTraversal&) = delete;
  VolumeTraversal& operator=(const VolumeTraversal&) = delete;
  ~VolumeTraversal();

  /// The next record, or null when the walk is over. The record stays valid until the next call
  /// of `next` or `skipCurrent`. Throws the POSIX error of a failure that ends the whole walk.
  const Record* next();

  /// After `next` gave a folder record, leaves out everything below that folder.
  void skipCurrent();

 private:
  struct Item {
    std::string name;
    struct stat facts;
    int statError;  // 0 when `facts` holds the item's lstat
    unsigned char type;  // d_type
  };
  struct Frame {
    UniqueFd fd;
    std::size_t pathLength;  // length of the folder's absolute path in `path_`
    dev_t device;
    ino_t inode;
    std::vector<Item> items;
    std::size_t index = 0;
  };

  void enter(const struct stat& facts);
  int reopen(Frame& frame);
  int readFolder(Frame& frame);
  void closeFarAncestors();

  std::string path_;
  Record record_;
  std::vector<Frame> stack_;
  dev_t rootDevice_ = 0;
  bool started_ = false;
  // The folder of the last record, still to be entered unless `skipCurrent` comes first.
  bool pendingEnter_ = false;
  struct stat pendingFacts_ {};
  std::vector<char> buffer_;
};

}  // namespace brisek
