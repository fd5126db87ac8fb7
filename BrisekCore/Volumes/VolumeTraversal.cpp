#include "BrisekCore/Volumes/VolumeTraversal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "BrisekCore/Support/ParallelRanges.h"

namespace brisek {

namespace {

// Descriptors kept open along the current path; deeper walks close the descriptors of
// ancestors further up, so a very deep tree cannot exhaust the process's limit, and reopen one
// when the walk comes back to it: name by name from the nearest ancestor still open, never by
// its whole path, which may be longer than the system takes (PATH_MAX).
constexpr std::size_t kOpenFolders = 48;
// Every this many levels an ancestor keeps its descriptor however deep the walk goes, so that a
// reopen takes at most this many steps, and a tree thousands of levels deep holds a descriptor
// per this many levels.
constexpr std::size_t kAnchorSpacing = 32;
constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Folders read ahead and not yet taken by the walk. Each may hold a descriptor (its own, lent to
// its sub-folders waiting to be read), so the bound also keeps a few scans at once inside the
// usual limit of 1024 descriptors (a walk of a million entries holds about 40 at once). With
// fewer, readers that stopped at the bound while the walk's next folders were still waiting
// left those to the walk itself (bench/scan_side_by_side.sh).
constexpr std::size_t kFoldersAhead = 256;
// Items of folders read ahead and not yet taken by the walk: the bound of their memory.
constexpr std::size_t kItemsAhead = 64 * 1024;
constexpr std::size_t kBufferSize = 64 * 1024;
// Folders the walk is done with, handed back to the readers in batches of this many: their item
// lists for reuse, and what is left of them to be freed.
constexpr std::size_t kReturnBatch = 64;
// Item lists kept for reuse at most.
constexpr std::size_t kSpareLists = 128;

std::error_code errorOf(int code) { return posixError(code).code(); }

}  // namespace

struct VolumeTraversal::Spare {
  std::vector<Item> items;
  std::string names;
};

namespace {

std::string_view lastComponent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  return std::string_view(path).substr(slash + 1);
}

// A read that ran out of descriptors says nothing about the folder: the walk reads it again.
bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

}  // namespace

// A folder read ahead of the walk. Its fields are guarded by the read-ahead lock, except the
// inputs (fixed once queued) and the outputs, which only the thread that runs the read writes
// before it sets `done`, and which only the walk touches after that.
struct VolumeTraversal::Folder {
  enum class State { queued, running, done, dropped, taken };

  SharedFd parentFd;
  std::string name;
  dev_t device;
  ino_t inode;
  // What `FolderWatch::opened` gave for the parent.
  int parentWatch = -1;
  // The folder's place in the walk: the indices of the items on the way down to it.
  std::vector<std::uint32_t> place;
  // Changed under the read-ahead lock; once a reader has set `done`, the walk alone touches the
  // folder and may look at it without the lock.
  std::atomic<State> state = State::queued;
  FolderRead read;
};

namespace {

// Orders the queue as a heap whose top is the folder the walk comes to first: places compare
// as sequences, and an ancestor comes before everything below it.
struct LaterInWalk {
  template <class F>
  bool operator()(const F& a, const F& b) const {
    return std::lexicographical_compare(b->place.begin(), b->place.end(), a->place.begin(),
                                        a->place.end());
  }
};

}  // namespace

struct VolumeTraversal::ReadAhead {
  std::mutex lock;
  std::condition_variable work;      // readers wait for folders
  std::condition_variable finished;  // the walk waits for a folder's read
  // A heap by `LaterInWalk`: readers take the folder the walk comes to first, so that the
  // reads run ahead of the walk in its own order however many readers finish in between.
  // Folders taken by the walk itself or given up stay in it until a reader pops them.
  std::vector<std::shared_ptr<Folder>> queue;
  // Item lists (cleared or not) that the walk is done with, for readers to read into: the walk
  // then neither frees memory that readers allocated, nor do readers touch fresh memory.
  std::vector<Spare> spares;
  // What the walk is done with and readers free: folders it took.
  std::vector<std::shared_ptr<Folder>> garbage;
  // Folders read and not yet taken or given up, and their items. Readers wait while either
  // bound is reached: the walk has enough to go on with. Only readers add to them (under the
  // lock) and only the walk takes off (also without it).
  std::atomic<std::size_t> doneAhead = 0;
  std::atomic<std::size_t> itemsAhead = 0;
  bool stopping = false;
  dev_t rootDevice = 0;
  FolderWatch* watch = nullptr;
  std::vector<std::thread> threads;

  // Readers that found no room wait until the walk has taken half of what was ahead: waking
  // them for every folder taken would cost the walk a system call each time.
  bool waiting = false;

  static bool full(std::size_t done, std::size_t items) {
    return done >= kFoldersAhead || items >= kItemsAhead;
  }
  static bool low(std::size_t done, std::size_t items) {
    return done <= kFoldersAhead / 2 && items <= kItemsAhead / 2;
  }
  bool full() const { return full(doneAhead, itemsAhead); }

  // Counts off a read folder that the walk took or gave up, and wakes the waiting readers when
  // that leaves little ahead. Readers only add, so the counts after this call are at least the
  // ones computed here; a reader sets `waiting` under the lock before it waits, so a wake-up
  // is lost only when the counts are not low, and then a later call finds them low.
  void release(const Folder& folder, bool locked) {
    std::size_t items = folder.read.items.size();
    doneAhead.fetch_sub(1);
    std::size_t after = itemsAhead.fetch_sub(items) - items;
    if (!low(doneAhead, after)) return;
    std::unique_lock guard(lock, std::defer_lock);
    if (!locked) guard.lock();
    if (!waiting) return;
    waiting = false;
    work.notify_all();
  }

  // Makes the folders to read for every sub-folder among `items` from `cursor` on, of the
  // folder at `place`; no lock is needed for items that no other thread sees. Returns the
  // cursor past the last item.
  std::size_t prepare(const SharedFd& parentFd, int parentWatch, std::vector<Item>& items,
                      const std::string& names, const std::vector<std::uint32_t>& place,
                      std::size_t cursor, std::vector<std::shared_ptr<Folder>>& out) const {
    for (; cursor < items.size(); ++cursor) {
      Item& item = items[cursor];
      if (item.ahead || item.statError != 0 || !S_ISDIR(item.facts.st_mode) ||
          item.facts.st_dev != rootDevice) {
        continue;
      }
      auto folder = std::make_shared<Folder>();
      folder->parentFd = parentFd;
      folder->parentWatch = parentWatch;
      folder->name.assign(names, item.nameOffset, item.nameLength);
      folder->device = item.facts.st_dev;
      folder->inode = item.facts.st_ino;
      folder->place.reserve(place.size() + 1);
      folder->place = place;
      folder->place.push_back(static_cast<std::uint32_t>(cursor));
      item.ahead = folder;
      out.push_back(std::move(folder));
    }
    return cursor;
  }

  // Queues the folders `prepare` made; the lock is held.
  void start(std::vector<std::shared_ptr<Folder>>& folders) {
    for (auto& folder : folders) {
      queue.push_back(std::move(folder));
      std::push_heap(queue.begin(), queue.end(), LaterInWalk());
    }
    std::size_t added = folders.size();
    folders.clear();
    if (added == 0) return;
    if (full()) {
      // Readers are woken once the walk has taken enough.
      waiting = true;
    } else {
      // Wake only as many readers as there are folders.
      if (added >= threads.size()) {
        work.notify_all();
      } else {
        for (std::size_t i = 0; i < added; ++i) work.notify_one();
      }
    }
  }

  // Gives up a folder and, recursively, everything started below it; the lock is held.
  void drop(Folder& folder) {
    switch (folder.state) {
      case Folder::State::queued:
      case Folder::State::running: folder.state = Folder::State::dropped; return;
      case Folder::State::dropped:
      case Folder::State::taken: return;
      case Folder::State::done: break;
    }
    folder.state = Folder::State::dropped;
    release(folder, true);
    for (Item& item : folder.read.items) {
      if (item.ahead) drop(*item.ahead);
    }
    folder.read = FolderRead();
  }

  void run() {
    std::vector<char> buffer(kBufferSize);
    std::vector<std::shared_ptr<Folder>> below;
    std::vector<std::shared_ptr<Folder>> done;
    std::unique_lock guard(lock);
    while (true) {
      work.wait(guard, [&] {
        if (stopping || (!queue.empty() && !full())) return true;
        if (full()) waiting = true;
        return false;
      });
      if (stopping) return;
      std::pop_heap(queue.begin(), queue.end(), LaterInWalk());
      std::shared_ptr<Folder> folder = std::move(queue.back());
      queue.pop_back();
      if (folder->state != Folder::State::queued) continue;
      folder->state = Folder::State::running;
      FolderRead read;
      if (!spares.empty()) {
        read.items = std::move(spares.back().items);
        read.names = std::move(spares.back().names);
        spares.pop_back();
      }
      done.swap(garbage);
      guard.unlock();
      done.clear();
      read.items.clear();
      read.names.clear();
      try {
        readFolderAt(folder->parentFd->get(), folder->name.c_str(), folder->device,
                     folder->inode, buffer, watch, folder->parentWatch, read);
        if (read.error == 0) {
          struct statfs facts;
          if (::fstatfs(read.fd->get(), &facts) == 0) {
            read.fileSystem = facts.f_fsid;
            read.fileSystemKnown = true;
          }
          read.aheadCursor =
              prepare(read.fd, read.watch, read.items, read.names, folder->place, 0, below);
          // Every sub-folder is about to be started (each holds the descriptor it opens
          // from): the folder gives its own reference back at once.
          read.fd.reset();
        }
      } catch (const std::bad_alloc&) {
        // The folder then carries ENOMEM, which ends a scan, instead of ending the process.
        read = FolderRead();
        read.error = ENOMEM;
        below.clear();
      }
      guard.lock();
      folder->parentFd.reset();
      if (folder->state == Folder::State::dropped) {
        guard.unlock();
        below.clear();
        read = FolderRead();
        guard.lock();
        continue;
      }
      folder->read = std::move(read);
      ++doneAhead;
      itemsAhead += folder->read.items.size();
      start(below);
      folder->state = Folder::State::done;
      finished.notify_all();
    }
  }
};

VolumeTraversal::VolumeTraversal(std::string root, unsigned readers, FolderWatch* watch)
    : path_(std::move(root)), watch_(watch) {
  if (::lstat(path_.c_str(), &pendingFacts_) != 0) throwErrno();
  rootDevice_ = pendingFacts_.st_dev;
  buffer_.resize(kBufferSize);
  if (readers == automatic) readers = availableCores();
  if (readers > 0 && S_ISDIR(pendingFacts_.st_mode)) {
    readAhead_ = std::make_unique<ReadAhead>();
    readAhead_->rootDevice = rootDevice_;
    readAhead_->watch = watch_;
    ReadAhead* shared = readAhead_.get();
    try {
      for (unsigned i = 0; i < readers; ++i) shared->threads.emplace_back([shared] { shared->run(); });
    } catch (...) {
      {
        std::lock_guard guard(shared->lock);
        shared->stopping = true;
      }
      shared->work.notify_all();
      for (auto& thread : shared->threads) thread.join();
      throw;
    }
  }
}

VolumeTraversal::~VolumeTraversal() {
  if (readAhead_) {
    {
      std::lock_guard guard(readAhead_->lock);
      readAhead_->stopping = true;
    }
    readAhead_->work.notify_all();
    for (auto& thread : readAhead_->threads) thread.join();
  }
  // Only now: no reader opens a folder after this.
  if (watch_ != nullptr) watch_->walked(ended_ && !leftOut_);
}

const VolumeTraversal::Record* VolumeTraversal::next() {
  if (!started_) {
    started_ = true;
    record_.absolutePath = path_;
    record_.name = lastComponent(record_.absolutePath);
    record_.info = FileInfo(pendingFacts_);
    record_.top = true;
    record_.fileSystemKnown = false;
    record_.error = {};
    record_.directory = S_ISDIR(pendingFacts_.st_mode);
    pendingEnter_ = record_.directory;
    return &record_;
  }
  if (pendingEnter_) {
    pendingEnter_ = false;
    std::size_t before = stack_.size();
    Item* item = before == 0 ? nullptr : &stack_[pendingDepth_].items[pendingIndex_];
    enter(pendingFacts_, item);
    // A folder that could not be entered is reported once more, now with its error.
    if (stack_.size() == before) return &record_;
  }
  while (!stack_.empty()) {
    Frame& frame = stack_.back();
    if (frame.index == frame.items.size()) {
      if (readAhead_) {
        returned_.push_back({std::move(frame.items), std::move(frame.names)});
        if (returned_.size() >= kReturnBatch) giveBack();
      }
      stack_.pop_back();
      continue;
    }
    std::size_t index = frame.index++;
    Item& item = frame.items[index];
    path_.resize(frame.pathLength);
    if (path_.empty() || path_.back() != '/') path_.push_back('/');
    path_.append(frame.names, item.nameOffset, item.nameLength);
    record_.absolutePath.assign(path_);
    record_.name = lastComponent(record_.absolutePath);
    record_.top = false;
    record_.fileSystemKnown = false;
    if (item.statError == 0) {
      record_.info = FileInfo(item.facts);
      record_.error = {};
      record_.directory = S_ISDIR(item.facts.st_mode);
      if (item.ahead && item.ahead->state == Folder::State::done &&
          item.ahead->read.fileSystemKnown) {
        record_.fileSystem = item.ahead->read.fileSystem;
        record_.fileSystemKnown = true;
      }
      if (record_.directory && item.facts.st_dev == rootDevice_) {
        pendingEnter_ = true;
        pendingFacts_ = item.facts;
        pendingDepth_ = stack_.size() - 1;
        pendingIndex_ = index;
      }
    } else {
      record_.info.reset();
      record_.error = errorOf(item.statError);
      record_.directory = item.type == DT_DIR;
    }
    return &record_;
  }
  ended_ = true;
  return nullptr;
}

void VolumeTraversal::skipCurrent() {
  if (pendingEnter_ && readAhead_ && !stack_.empty()) {
    Item& item = stack_[pendingDepth_].items[pendingIndex_];
    if (item.ahead) {
      std::lock_guard guard(readAhead_->lock);
      readAhead_->drop(*item.ahead);
    }
    item.ahead.reset();
  }
  // A folder the walk would have entered is left out, with everything below it.
  if (pendingEnter_) leftOut_ = true;
  pendingEnter_ = false;
}

void VolumeTraversal::giveBack() {
  std::lock_guard guard(readAhead_->lock);
  for (Spare& spare : returned_) {
    if (readAhead_->spares.size() >= kSpareLists) break;
    readAhead_->spares.push_back(std::move(spare));
  }
  // Lists beyond the bound are freed here; a run of them is rare.
  returned_.clear();
  for (auto& folder : taken_) readAhead_->garbage.push_back(std::move(folder));
  taken_.clear();
}

void VolumeTraversal::enter(const struct stat& facts, Item* item) {
  FolderRead read;
  bool haveRead = false;
  if (item != nullptr && item->ahead) {
    std::shared_ptr<Folder>& folder = taken_.emplace_back(std::move(item->ahead));
    std::unique_lock guard(readAhead_->lock, std::defer_lock);
    if (folder->state == Folder::State::done) {
      // Read already: only this thread touches it now, no lock needed.
      folder->state = Folder::State::taken;
      readAhead_->release(*folder, false);
      read = std::move(folder->read);
      haveRead = !outOfDescriptors(read.error);
    } else if (guard.lock(); folder->state == Folder::State::queued) {
      // Not begun yet: the walk reads it itself rather than wait behind other folders.
      folder->state = Folder::State::taken;
      SharedFd parentFd = std::move(folder->parentFd);
      guard.unlock();
      readFolderAt(parentFd->get(), record_.name.data(), facts.st_dev, facts.st_ino, buffer_,
                   watch_, folder->parentWatch, read);
      haveRead = true;
    } else {
      readAhead_->finished.wait(guard, [&] { return folder->state == Folder::State::done; });
      folder->state = Folder::State::taken;
      readAhead_->release(*folder, true);
      read = std::move(folder->read);
      haveRead = !outOfDescriptors(read.error);
    }
  }
  if (!haveRead) {
    read = FolderRead();
    if (stack_.empty()) {
      int fd = ::open(record_.absolutePath.c_str(), kOpenFlags);
      if (fd < 0) {
        read.error = errno == ELOOP ? ENOENT : errno;
      } else {
        read.fd = std::make_shared<UniqueFd>(fd);
        struct stat opened;
        if (::fstat(fd, &opened) != 0) {
          read.error = errno;
        } else if (opened.st_dev != facts.st_dev || opened.st_ino != facts.st_ino) {
          read.error = ENOENT;
        } else {
          if (watch_ != nullptr) read.watch = watch_->opened(fd, -1, std::string_view());
          read.error = readItems(fd, buffer_, read.items, read.names);
        }
      }
    } else {
      Frame& parent = stack_.back();
      int error = parent.fd ? 0 : reopen(stack_.size() - 1);
      if (error != 0) {
        read.error = error;
      } else {
        // The name is the tail of `absolutePath`, so it ends with the string's NUL.
        readFolderAt(parent.fd->get(), record_.name.data(), facts.st_dev, facts.st_ino, buffer_,
                     watch_, parent.watch, read);
      }
    }
  }
  if (read.error != 0) {
    record_.error = errorOf(read.error);
    // A folder gone since it was listed is no loss: its removal changed the folder above.
    if (read.error != ENOENT && read.error != ENOTDIR) leftOut_ = true;
    return;
  }
  Frame frame;
  if (!stack_.empty()) {
    frame.place.reserve(stack_.back().place.size() + 1);
    frame.place = stack_.back().place;
    frame.place.push_back(static_cast<std::uint32_t>(pendingIndex_));
  }
  frame.fd = std::move(read.fd);
  frame.pathLength = record_.absolutePath.size();
  frame.device = facts.st_dev;
  frame.inode = facts.st_ino;
  frame.items = std::move(read.items);
  frame.names = std::move(read.names);
  frame.aheadCursor = read.aheadCursor;
  frame.watch = read.watch;
  stack_.push_back(std::move(frame));
  closeFarAncestors();
  startReadsAhead();
}

void VolumeTraversal::startReadsAhead() {
  if (!readAhead_) return;
  // Only a folder the walk read itself has sub-folders not started yet: a folder read ahead
  // started all of them at once.
  Frame& frame = stack_.back();
  if (frame.aheadCursor == frame.items.size() || !frame.fd) return;
  std::vector<std::shared_ptr<Folder>> folders;
  frame.aheadCursor = readAhead_->prepare(frame.fd, frame.watch, frame.items, frame.names,
                                          frame.place, frame.aheadCursor, folders);
  std::lock_guard guard(readAhead_->lock);
  readAhead_->start(folders);
}

void VolumeTraversal::readFolderAt(int parentFd, const char* name, dev_t device, ino_t inode,
                                   std::vector<char>& buffer, FolderWatch* watch,
                                   int parentWatch, FolderRead& out) {
  int fd = ::openat(parentFd, name, kOpenFlags);
  if (fd < 0) {
    // A link put in the folder's place since its stat gives ELOOP or ENOTDIR: the folder that
    // was seen is no longer there.
    out.error = errno == ELOOP ? ENOENT : errno;
    return;
  }
  out.fd = std::make_shared<UniqueFd>(fd);
  struct stat opened;
  if (::fstat(fd, &opened) != 0) {
    out.error = errno;
    return;
  }
  if (opened.st_dev != device || opened.st_ino != inode) {
    out.error = ENOENT;
    return;
  }
  if (watch != nullptr) out.watch = watch->opened(fd, parentWatch, name);
  out.error = readItems(fd, buffer, out.items, out.names);
}

int VolumeTraversal::readItems(int fd, std::vector<char>& buffer, std::vector<Item>& items,
                               std::string& names) {
  while (true) {
    ssize_t count = ::getdents64(fd, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      items.clear();
      names.clear();
      return error;
    }
    if (count == 0) break;
    // Room for this batch at once: items are large (a whole stat record each).
    std::size_t batch = 0;
    for (ssize_t offset = 0; offset < count; ++batch) {
      offset += reinterpret_cast<struct dirent64*>(buffer.data() + offset)->d_reclen;
    }
    items.reserve(items.size() + batch);
    for (ssize_t offset = 0; offset < count;) {
      auto* entry = reinterpret_cast<struct dirent64*>(buffer.data() + offset);
      offset += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      Item& item = items.emplace_back();
      // Names go into one text per folder: one allocation per folder instead of one per item.
      std::size_t length = std::strlen(name);
      item.nameOffset = names.size();
      item.nameLength = length;
      names.append(name, length);
      item.type = entry->d_type;
      item.statError = ::fstatat(fd, name, &item.facts, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }
  }
  return 0;
}

int VolumeTraversal::reopen(std::size_t depth) {
  // The root's frame keeps its descriptor (it is an anchor), so there is always one to start
  // from. Each step opens one name relative to the folder above, without following a link, and
  // checks that it found the very folder the walk entered there.
  std::size_t from = depth;
  while (from > 0 && !stack_[from].fd) --from;
  if (!stack_[from].fd) return EBADF;
  SharedFd fd = stack_[from].fd;
  for (std::size_t level = from + 1; level <= depth; ++level) {
    Frame& frame = stack_[level];
    std::size_t begin = stack_[level - 1].pathLength;
    if (begin < frame.pathLength && path_[begin] == '/') ++begin;
    std::string name(path_, begin, frame.pathLength - begin);
    int opened = ::openat(fd->get(), name.c_str(), kOpenFlags);
    if (opened < 0) return errno == ELOOP ? ENOENT : errno;
    fd = std::make_shared<UniqueFd>(opened);
    struct stat facts;
    if (::fstat(opened, &facts) != 0) return errno;
    if (facts.st_dev != frame.device || facts.st_ino != frame.inode) return ENOENT;
    // Anchors on the way keep what was opened, so later reopens take fewer steps.
    if (level == depth || level % kAnchorSpacing == 0) frame.fd = fd;
  }
  return 0;
}

void VolumeTraversal::closeFarAncestors() {
  if (stack_.size() <= kOpenFolders) return;
  std::size_t far = stack_.size() - 1 - kOpenFolders;
  if (far % kAnchorSpacing != 0) stack_[far].fd.reset();
}

int VolumeTraversal::fileSystemOfCurrent(fsid_t& id) {
  if (record_.fileSystemKnown) {
    id = record_.fileSystem;
    return 0;
  }
  struct statfs facts;
  if (stack_.empty() || record_.absolutePath.size() < PATH_MAX) {
    if (::statfs(record_.absolutePath.c_str(), &facts) != 0) return errno;
    id = facts.f_fsid;
    return 0;
  }
  // A path the system would refuse as too long: the folder is opened relative to its parent,
  // as the walk itself opens it, only to ask for its file system (no read permission needed).
  std::size_t depth = stack_.size() - 1;
  if (!stack_[depth].fd) {
    if (int error = reopen(depth); error != 0) return error;
  }
  UniqueFd fd(::openat(stack_[depth].fd->get(), record_.name.data(),
                       O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ELOOP ? ENOENT : errno;
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0) return errno;
  if (!record_.info || opened.st_dev != record_.info->value.st_dev ||
      opened.st_ino != record_.info->value.st_ino) {
    return ENOENT;
  }
  if (::fstatfs(fd.get(), &facts) != 0) return errno;
  id = facts.f_fsid;
  return 0;
}

}  // namespace brisek
