#include "BrisekCore/Volumes/InotifyWatcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BrisekCore/Support/Posix.h"
#include "BrisekCore/Support/Uuid.h"
#include "BrisekCore/Volumes/VolumeEvents.h"

namespace brisek {

namespace {

using Flag = VolumeEvents::Flag;

constexpr std::uint32_t watchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                    IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                    IN_MOVE_SELF | IN_ONLYDIR;

/// Opens the folder at `relative` below the open root without following any symbolic link and
/// without crossing into another mount. openat2 does it in one call; where the kernel lacks it,
/// each component is opened in turn with O_NOFOLLOW and checked for the device.
UniqueFd openFolder(int rootFd, std::uint64_t device, const std::string& relative) {
  const char* path = relative.empty() ? "." : relative.c_str();
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  long fd = ::syscall(SYS_openat2, rootFd, path, &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  if (errno != ENOSYS && errno != EPERM) return UniqueFd();
  UniqueFd current(::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::size_t start = 0;
  while (current && start < relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    std::string name = relative.substr(start, slash - start);
    UniqueFd next(::openat(current.get(), name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    if (next && (::fstat(next.get(), &info) != 0 || info.st_dev != device)) {
      errno = EXDEV;
      return UniqueFd();
    }
    current = std::move(next);
    start = slash + 1;
  }
  return current;
}

}  // namespace

struct InotifyWatcher::State {
  // Set at construction, then read-only.
  UniqueFd inotify;
  UniqueFd wake;
  /// The root is opened anew for each use and checked to be the same folder: a descriptor kept
  /// open would keep a removed root alive and hide its removal from the kernel's events.
  std::filesystem::path rootPath;
  std::uint64_t device = 0;
  std::uint64_t rootInode = 0;
  /// Whether the volume's file system gives a folder two links plus one per subfolder, so that
  /// a folder of two links has no folder to watch below it.
  bool countsSubfolders = false;
  Deliver deliver;
  std::thread thread;

  // Shared with the callers; guarded by `mutex`.
  std::mutex mutex;
  std::condition_variable served;
  std::uint64_t requestedRound = 0;
  std::uint64_t servedRound = 0;
  bool finished = false;
  std::vector<std::uint32_t> injected;
  std::size_t publishedWatchCount = 0;
  std::string identity;
  std::atomic<bool> stopping = false;
  /// Who watches the folders below the root: nobody yet, a walk that borrowed the job, or the
  /// tree is watched (by the thread itself or by the returned loan).
  enum class Tree { deferred, lent, ready };
  Tree tree = Tree::deferred;
  /// A caller waits for the tree: no loan is given any more, and the thread walks the tree.
  bool walkWanted = false;
  /// The loan was handed back, and whether its walk read every folder.
  bool loanReturned = false;
  bool loanWhole = false;
  int rootWatch = -1;

  // The watches a loan put, in the order they were put (a folder after its parent); guarded by
  // `lentLock`, which the walk's readers take for a moment each.
  struct Lent {
    int parent;
    int wd;
    std::string name;
  };
  std::mutex lentLock;
  std::vector<Lent> lent;
  /// A folder of the loan could not be watched.
  bool lentFailed = false;

  // The source's thread only.
  struct Node {
    int wd = -1;
    std::string name;
    Node* parent = nullptr;
    std::unordered_map<std::string, Node*> children;
    /// The walk that last reached the folder.
    std::uint64_t generation = 0;
  };
  std::unordered_map<int, std::unique_ptr<Node>> nodes;
  Node* root = nullptr;
  /// Folders moved away from their place, by the cookie that pairs them with their arrival.
  std::unordered_map<std::uint32_t, Node*> departed;
  std::uint64_t lastID = 0;
  std::uint64_t generation = 1;
  std::vector<std::string> paths;
  std::vector<std::uint32_t> flags;
  std::vector<std::uint64_t> ids;
  /// Index in the batch of each path recorded in it.
  std::unordered_map<std::string, std::size_t> seen;

  void run();
  UniqueFd openRoot() const;
  void watchTree(Node* parent, std::string name, bool report);
  /// Files the watch `wd` of the folder `name` in `parent` in the tree of nodes.
  Node* placeWatch(Node* parent, const std::string& name, int wd);
  void removeSubtree(Node* node, bool removeWatches);
  void rewatch();
  /// Places the watches of the returned loan; `whole`: its walk read every folder.
  void takeLoanBack(bool whole);
  /// The path of `node` (and of `name` inside it) from the root; nothing for a folder that is
  /// no longer connected to the root (moved away in the batch being read).
  std::optional<std::string> pathOf(const Node* node, std::string_view name = {}) const;
  void handle(const inotify_event& event);
  void record(std::string path, std::uint32_t flags);
  void breakIdentity(std::uint32_t flags);
  void drain();
  void deliverBatch();
};

UniqueFd InotifyWatcher::State::openRoot() const {
  UniqueFd fd(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  struct stat info {};
  if (fd && (::fstat(fd.get(), &info) != 0 || info.st_dev != device || info.st_ino != rootInode)) {
    errno = ESTALE;
    return UniqueFd();
  }
  return fd;
}

std::optional<std::string> InotifyWatcher::State::pathOf(const Node* node,
                                                         std::string_view name) const {
  std::vector<const std::string*> parts;
  const Node* walk = node;
  for (; walk != nullptr && walk != root; walk = walk->parent) parts.push_back(&walk->name);
  if (walk == nullptr) return std::nullopt;
  std::string path;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!path.empty()) path += '/';
    path += **it;
  }
  if (!name.empty()) {
    if (!path.empty()) path += '/';
    path += name;
  }
  return path;
}

void InotifyWatcher::State::record(std::string path, std::uint32_t eventFlags) {
  // Events of one path in one batch are one event with all their flags (a file made and written
  // in many pieces): the journal learns nothing more from the repeats, and they would fill its
  // bounded list.
  auto [it, inserted] = seen.try_emplace(path, paths.size());
  if (!inserted) {
    flags[it->second] |= eventFlags;
    return;
  }
  paths.push_back(std::move(path));
  flags.push_back(eventFlags);
  ids.push_back(++lastID);
}

void InotifyWatcher::State::breakIdentity(std::uint32_t eventFlags) {
  record(std::string(), eventFlags);
  std::lock_guard guard(mutex);
  identity = Uuid::random().text();
}

namespace {

/// One folder of a walk that adds watches: where it goes in the tree, and what reading it found.
struct WatchedFolder {
  enum class Outcome { watched, gone, unwatchable };

  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  /// The parent's node, for the walk's first folder (null for the root).
  InotifyWatcher::State::Node* above = nullptr;
  /// The parent's place among the walk's folders; `none` for the walk's first folder.
  std::size_t parentIndex = none;
  /// The folder's node once it is placed.
  InotifyWatcher::State::Node* node = nullptr;
  /// Whether a reader is done with it (guarded by the walk's lock).
  bool read = false;
  std::string name;
  /// The path from the volume root ("" for the root).
  std::string relative;

  Outcome outcome = Outcome::gone;
  int wd = -1;
  /// The folder's items (only its folders when the walk reports nothing), with whether each is
  /// a folder.
  std::vector<std::pair<std::string, bool>> items;
};

/// Opens the folder, puts a watch on it and lists it. Only system calls on descriptors that the
/// walk shares read-only: any number of threads may read folders of one walk at once.
void readWatchedFolder(WatchedFolder& folder, int inotifyFd, int rootFd, std::uint64_t device,
                       bool allItems, bool countsSubfolders) {
  UniqueFd opened = openFolder(rootFd, device, folder.relative);
  if (!opened) {
    // Gone, replaced by a link or a mount point: the parent's own events cover it, and the
    // scanner does not enter it either.
    bool gone = errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EXDEV;
    folder.outcome = gone ? WatchedFolder::Outcome::gone : WatchedFolder::Outcome::unwatchable;
    return;
  }
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0 || info.st_dev != device) return;
  // The watch goes on the very folder opened above, through its descriptor's /proc link, so a
  // path swapped for a link in between cannot point it elsewhere.
  std::string procPath = "/proc/self/fd/" + std::to_string(opened.get());
  int wd = ::inotify_add_watch(inotifyFd, procPath.c_str(), watchMask);
  if (wd < 0) {
    // ENOSPC (the user's watch limit), EACCES, ENOMEM: this folder would go unseen.
    folder.outcome = errno == ENOENT || errno == ENOTDIR ? WatchedFolder::Outcome::gone
                                                         : WatchedFolder::Outcome::unwatchable;
    return;
  }
  folder.outcome = WatchedFolder::Outcome::watched;
  folder.wd = wd;
  if (!allItems && countsSubfolders) {
    // Most folders of a volume hold files only, and listing them is most of the walk's work.
    // The count is read once the watch exists: a folder made after that comes as an event.
    struct stat now {};
    if (::fstat(opened.get(), &now) == 0 && now.st_nlink == 2) return;
  }
  DIR* listing = ::fdopendir(opened.get());
  if (listing == nullptr) return;
  opened.release();
  while (dirent* entry = ::readdir(listing)) {
    std::string_view entryName = entry->d_name;
    if (entryName == "." || entryName == "..") continue;
    bool isFolder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat item {};
      isFolder = ::fstatat(::dirfd(listing), entry->d_name, &item, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(item.st_mode);
    }
    if (isFolder || allItems) folder.items.emplace_back(entryName, isFolder);
  }
  ::closedir(listing);
}

}  // namespace

InotifyWatcher::State::Node* InotifyWatcher::State::placeWatch(Node* parent,
                                                               const std::string& name, int wd) {
  auto& slot = nodes[wd];
  if (slot) {
    // The folder is watched already (it was reached again through a move): detach its old place.
    Node* old = slot.get();
    if (old->parent != nullptr) {
      auto it = old->parent->children.find(old->name);
      if (it != old->parent->children.end() && it->second == old) old->parent->children.erase(it);
    }
    for (auto it = departed.begin(); it != departed.end();) {
      it = it->second == old ? departed.erase(it) : std::next(it);
    }
    old->parent = parent;
    old->name = name;
    old->generation = generation;
  } else {
    slot = std::make_unique<Node>();
    slot->wd = wd;
    slot->name = name;
    slot->parent = parent;
    slot->generation = generation;
  }
  Node* node = slot.get();
  if (parent != nullptr) {
    auto [it, inserted] = parent->children.try_emplace(name, node);
    if (!inserted && it->second != node) {
      removeSubtree(it->second, true);
      parent->children[name] = node;
    }
  }
  return node;
}

void InotifyWatcher::State::watchTree(Node* parent, std::string name, bool report) {
  UniqueFd rootFd = openRoot();
  if (!rootFd) {
    breakIdentity(Flag::rootChanged);
    return;
  }
  WatchedFolder first;
  first.above = parent;
  if (parent != nullptr) {
    auto path = pathOf(parent, name);
    if (!path) return;
    first.relative = std::move(*path);
  }
  first.name = std::move(name);

  // The folders of the walk in the order they are found, a folder after its parent: readers
  // open, watch and list them side by side (a volume holds folders by the ten thousand, and a
  // scan waits for every one of them to be watched) while this thread, which alone touches the
  // nodes, places them in the tree in that order as they come. This thread reads too when it
  // has nothing to place; helpers start once enough folders wait, so a small walk (a folder
  // made later) stays on this thread. Each reader holds one folder open at a time, so deep
  // trees need no descriptor per level. References into a deque stay valid as it grows.
  std::deque<WatchedFolder> found;
  found.push_back(std::move(first));
  std::mutex lock;  // guards `found` itself, `nextToRead`, `reading` and each folder's `read`
  std::condition_variable changed;
  std::size_t nextToRead = 0;
  std::size_t reading = 0;
  std::atomic<bool> failed{false};
  bool abandoned = false;  // this thread failed: the helpers stop

  // Reads one folder and adds its subfolders to the walk.
  auto readOne = [&](std::unique_lock<std::mutex>& guard) {
    std::size_t index = nextToRead++;
    WatchedFolder* folder = &found[index];
    ++reading;
    guard.unlock();
    std::vector<WatchedFolder> below;
    try {
      readWatchedFolder(*folder, inotify.get(), rootFd.get(), device, report, countsSubfolders);
      if (folder->outcome == WatchedFolder::Outcome::watched) {
        for (const auto& [itemName, isFolder] : folder->items) {
          if (!isFolder) continue;
          WatchedFolder child;
          child.parentIndex = index;
          child.relative = folder->relative.empty() ? itemName : folder->relative + "/" + itemName;
          child.name = itemName;
          below.push_back(std::move(child));
        }
      }
    } catch (...) {
      // A folder a reader could not finish (no memory) stays unwatched: the walk then says so.
      failed = true;
      below.clear();
    }
    guard.lock();
    for (WatchedFolder& child : below) found.push_back(std::move(child));
    folder->read = true;
    --reading;
    changed.notify_all();
  };
  auto finishedReading = [&] { return nextToRead == found.size() && reading == 0; };
  auto helper = [&] {
    std::unique_lock guard(lock);
    while (true) {
      changed.wait(guard, [&] {
        return stopping.load() || abandoned || nextToRead < found.size() || finishedReading();
      });
      if (stopping.load() || abandoned || nextToRead == found.size()) return;
      readOne(guard);
    }
  };

  const unsigned helpers = std::clamp(std::thread::hardware_concurrency(), 1u, 8u) - 1;
  std::vector<std::jthread> readers;  // declared last: joined before what they use goes
  std::unique_lock guard(lock);
  try {
    for (std::size_t placed = 0; !stopping.load();) {
      if (placed == found.size() && finishedReading()) break;
      if (readers.empty() && helpers > 0 && found.size() - nextToRead >= 64) {
        try {
          for (unsigned i = 0; i < helpers; ++i) readers.emplace_back(helper);
        } catch (const std::system_error&) {
          // No thread to be had: the others and this one read the walk.
        }
      }
      if (placed < found.size() && found[placed].read) {
        WatchedFolder& folder = found[placed];
        // Indexing the deque needs the lock while readers add to it.
        const WatchedFolder* parentFolder =
            folder.parentIndex == WatchedFolder::none ? nullptr : &found[folder.parentIndex];
        guard.unlock();
        if (folder.outcome == WatchedFolder::Outcome::unwatchable) {
          breakIdentity(Flag::mustScanSubDirs);
        }
        if (folder.outcome == WatchedFolder::Outcome::watched) {
          Node* above = parentFolder == nullptr ? folder.above : parentFolder->node;
          Node* node = placeWatch(above, folder.name, folder.wd);
          folder.node = node;
          if (folder.parentIndex == WatchedFolder::none && folder.above == nullptr) root = node;
          // Items made in a new folder before its watch existed are reported as made now.
          if (report) {
            for (const auto& [itemName, isFolder] : folder.items) {
              if (auto path = pathOf(node, itemName)) {
                record(std::move(*path),
                       Flag::itemCreated | (isFolder ? Flag::itemIsDir : Flag::itemIsFile));
              }
            }
          }
        }
        // Its subfolders were added when it was read: only its node is still needed.
        folder.items = {};
        folder.relative = {};
        folder.name = {};
        ++placed;
        guard.lock();
        continue;
      }
      if (nextToRead < found.size()) {
        readOne(guard);
        continue;
      }
      changed.wait(guard);
    }
  } catch (...) {
    if (!guard.owns_lock()) guard.lock();
    abandoned = true;
    changed.notify_all();
    guard.unlock();
    readers.clear();
    throw;
  }
  // Helpers waiting for work see the walk ended (or stopped) and return.
  changed.notify_all();
  guard.unlock();
  readers.clear();
  if (failed) breakIdentity(Flag::mustScanSubDirs);
}

void InotifyWatcher::State::removeSubtree(Node* node, bool removeWatches) {
  if (node->parent != nullptr) {
    auto it = node->parent->children.find(node->name);
    if (it != node->parent->children.end() && it->second == node) node->parent->children.erase(it);
  }
  std::vector<Node*> stack{node};
  std::vector<int> gone;
  while (!stack.empty()) {
    Node* current = stack.back();
    stack.pop_back();
    for (auto& [childName, child] : current->children) stack.push_back(child);
    gone.push_back(current->wd);
  }
  for (auto it = departed.begin(); it != departed.end();) {
    bool inside = std::find(gone.begin(), gone.end(), it->second->wd) != gone.end();
    it = inside ? departed.erase(it) : std::next(it);
  }
  for (int wd : gone) {
    if (removeWatches) ::inotify_rm_watch(inotify.get(), wd);
    nodes.erase(wd);
  }
}

void InotifyWatcher::State::rewatch() {
  // Lost events may have hidden new folders, moves and removals: walk the whole tree again. The
  // kernel answers a folder watched already with its old descriptor, which puts it at its current
  // place; folders the walk no longer reaches are gone or moved away.
  ++generation;
  watchTree(nullptr, std::string(), false);
  std::vector<int> stale;
  for (const auto& [wd, node] : nodes) {
    if (node->generation != generation) stale.push_back(wd);
  }
  for (int wd : stale) {
    auto it = nodes.find(wd);
    if (it != nodes.end()) removeSubtree(it->second.get(), true);
  }
}

void InotifyWatcher::State::takeLoanBack(bool whole) {
  std::vector<Lent> taken;
  bool failed = false;
  {
    std::lock_guard guard(lentLock);
    taken.swap(lent);
    failed = lentFailed;
  }
  // No event was read while the walk ran, so every folder is still where the walk found it as
  // far as the tree knows: the events that move it come after this.
  for (Lent& item : taken) {
    bool known = nodes.contains(item.wd);
    Node* parent = nullptr;
    if (item.parent >= 0) {
      auto found = nodes.find(item.parent);
      if (found != nodes.end()) parent = found->second.get();
    }
    if (item.parent < 0 || parent == nullptr) {
      // The walk's root, which must be the root watched here; a folder below anything else.
      if (item.parent < 0 && item.wd == rootWatch) continue;
      whole = false;
      if (!known) ::inotify_rm_watch(inotify.get(), item.wd);
      continue;
    }
    placeWatch(parent, item.name, item.wd);
  }
  if (failed) breakIdentity(Flag::mustScanSubDirs);
  if (!whole) {
    // Folders the walk did not read have no watch and changed unseen: the next checkpoint asks
    // for everything, and the tree is walked here as after lost events.
    record(std::string(), Flag::mustScanSubDirs);
    rewatch();
  }
}

void InotifyWatcher::State::handle(const inotify_event& event) {
  std::uint32_t mask = event.mask;
  if ((mask & IN_Q_OVERFLOW) != 0) {
    record(std::string(), Flag::kernelDropped);
    rewatch();
    return;
  }
  if ((mask & IN_UNMOUNT) != 0) {
    breakIdentity(Flag::unmount);
    return;
  }
  auto found = nodes.find(event.wd);
  if (found == nodes.end()) return;  // a watch removed meanwhile
  Node* node = found->second.get();
  std::string_view name = event.len > 0 ? std::string_view(event.name) : std::string_view();

  if ((mask & IN_IGNORED) != 0) {
    if (node == root) {
      root = nullptr;
      breakIdentity(Flag::rootChanged);
    }
    removeSubtree(node, false);
    return;
  }
  if (name.empty()) {
    // An event of the watched folder itself.
    if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
      // Its parent reports a folder removed or moved; only the root has no parent watching it.
      if (node == root) breakIdentity(Flag::rootChanged);
      return;
    }
    auto path = pathOf(node);
    if ((mask & IN_ATTRIB) != 0 && path) {
      record(std::move(*path), Flag::itemIsDir | Flag::itemInodeMetaMod);
    }
    return;
  }

  bool isFolder = (mask & IN_ISDIR) != 0;
  std::uint32_t kind = isFolder ? Flag::itemIsDir : Flag::itemIsFile;
  auto connected = pathOf(node, name);
  if (!connected) return;  // inside a folder that has just left the volume
  std::string path = std::move(*connected);
  if ((mask & IN_MOVED_FROM) != 0) {
    if (isFolder) {
      auto child = node->children.find(std::string(name));
      if (child != node->children.end()) {
        Node* moving = child->second;
        node->children.erase(child);
        moving->parent = nullptr;
        departed[event.cookie] = moving;
      }
    }
    record(std::move(path), kind | Flag::itemRenamed);
    return;
  }
  if ((mask & IN_MOVED_TO) != 0) {
    record(path, kind | Flag::itemRenamed);
    if (!isFolder) return;
    auto arrived = departed.find(event.cookie);
    if (arrived != departed.end()) {
      Node* moving = arrived->second;
      departed.erase(arrived);
      auto [slot, inserted] = node->children.try_emplace(std::string(name), moving);
      if (!inserted && slot->second != moving) {
        removeSubtree(slot->second, true);
        node->children[std::string(name)] = moving;
      }
      moving->parent = node;
      moving->name = std::string(name);
    } else {
      watchTree(node, std::string(name), true);  // moved in from outside the volume
    }
    return;
  }
  if ((mask & IN_CREATE) != 0) {
    record(path, kind | Flag::itemCreated);
    if (isFolder) watchTree(node, std::string(name), true);
    return;
  }
  if ((mask & IN_DELETE) != 0) {
    record(std::move(path), kind | Flag::itemRemoved);
    return;
  }
  if ((mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) != 0) {
    std::uint32_t change = (mask & IN_ATTRIB) != 0 ? Flag::itemInodeMetaMod : Flag::itemModified;
    if (!isFolder) {
      // A file with more than one name changes under every name while only this folder hears of
      // it; such a change asks for everything.
      struct stat info {};
      if (::fstatat(AT_FDCWD, (rootPath / path).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(info.st_mode) && info.st_nlink > 1) {
        change |= Flag::itemIsHardlink;
      }
    }
    record(std::move(path), kind | change);
  }
}

void InotifyWatcher::State::deliverBatch() {
  // Folders that left with no arrival in the same batch have left the volume.
  for (auto it = departed.begin(); it != departed.end();) {
    Node* node = it->second;
    it = departed.erase(it);
    removeSubtree(node, true);
  }
  if (!paths.empty()) deliver(paths, flags, ids);
  paths.clear();
  flags.clear();
  ids.clear();
  seen.clear();
}

void InotifyWatcher::State::drain() {
  alignas(inotify_event) char buffer[64 * 1024];
  while (!stopping.load()) {
    ssize_t length = ::read(inotify.get(), buffer, sizeof buffer);
    if (length < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      throwErrno();
    }
    if (length == 0) return;
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      handle(*event);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    deliverBatch();
  }
}

void InotifyWatcher::State::run() {
  try {
    root = placeWatch(nullptr, std::string(), rootWatch);
    // The loan's own request was answered: from then on the thread waits for the loan.
    bool loanServed = false;
    while (!stopping.load()) {
      std::uint64_t round;
      Tree now;
      bool want;
      bool returned;
      bool whole;
      {
        std::lock_guard guard(mutex);
        round = requestedRound;
        now = tree;
        want = walkWanted;
        returned = loanReturned;
        whole = loanWhole;
      }
      bool becomesReady = false;
      if (now == Tree::deferred && want) {
        watchTree(nullptr, std::string(), false);
        becomesReady = true;
      } else if (now == Tree::lent && returned) {
        takeLoanBack(whole);
        becomesReady = true;
      } else if (now == Tree::lent && loanServed) {
        // While the walk puts the watches, their events wait in the kernel's queue: each is read
        // once the folders it names are placed. A queue that overflows meanwhile says so.
        pollfd wakeOnly{wake.get(), POLLIN, 0};
        if (::poll(&wakeOnly, 1, -1) < 0 && errno != EINTR) throwErrno();
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t ignored = ::read(wake.get(), &count, sizeof count);
        continue;
      }
      std::vector<std::uint32_t> synthetic;
      {
        std::lock_guard guard(mutex);
        synthetic.swap(injected);
      }
      // Everything the kernel queued before a request arrived is read before it is answered.
      drain();
      for (std::uint32_t mask : synthetic) {
        inotify_event event{};
        event.wd = -1;
        event.mask = mask;
        handle(event);
      }
      deliverBatch();
      bool more;
      {
        std::lock_guard guard(mutex);
        servedRound = round;
        if (becomesReady) tree = Tree::ready;
        if (now == Tree::lent) loanServed = true;
        publishedWatchCount = nodes.size();
        more = requestedRound != round || !injected.empty() || (now != tree);
      }
      served.notify_all();
      if (more) continue;
      pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) throwErrno();
      if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t ignored = ::read(wake.get(), &count, sizeof count);
      }
    }
  } catch (const std::exception&) {
    // The descriptor failed: nothing later is seen, so no checkpoint may vouch for anything.
    std::lock_guard guard(mutex);
    identity = Uuid::random().text();
  }
  std::lock_guard guard(mutex);
  finished = true;
  served.notify_all();
}

InotifyWatcher::InotifyWatcher(const std::filesystem::path& root, std::uint64_t device,
                               Deliver deliver)
    : state_(std::make_shared<State>()) {
  State& state = *state_;
  state.device = device;
  state.deliver = std::move(deliver);
  state.identity = Uuid::random().text();
  initialIdentity_ = state.identity;
  state.inotify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!state.inotify) throwErrno();
  state.wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!state.wake) throwErrno();
  state.rootPath = root;
  UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!rootFd) throwErrno();
  struct stat info {};
  if (::fstat(rootFd.get(), &info) != 0) throwErrno();
  if (info.st_dev != device) throwPosixError(EXDEV);
  state.rootInode = info.st_ino;
  // Only file systems known to keep the count; others (btrfs gives folders one link, FUSE and
  // network file systems give what they like) have every folder listed.
  struct statfs system {};
  if (::fstatfs(rootFd.get(), &system) == 0) {
    state.countsSubfolders = system.f_type == EXT4_SUPER_MAGIC ||
                             system.f_type == XFS_SUPER_MAGIC || system.f_type == TMPFS_MAGIC;
  }
  // The root's watch is made here, so that a watcher that cannot watch its root never exists.
  std::string procPath = "/proc/self/fd/" + std::to_string(rootFd.get());
  state.rootWatch = ::inotify_add_watch(state.inotify.get(), procPath.c_str(), watchMask);
  if (state.rootWatch < 0) throwErrno();
  state.thread = std::thread([shared = state_] { shared->run(); });
}

InotifyWatcher::~InotifyWatcher() {
  state_->stopping = true;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(state_->wake.get(), &one, sizeof one);
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    // Never join from the thread itself; it holds its own reference to the state.
    state_->thread.detach();
  } else if (state_->thread.joinable()) {
    state_->thread.join();
  }
}

void InotifyWatcher::flush() {
  State& state = *state_;
  if (state.thread.get_id() == std::this_thread::get_id()) return;
  std::unique_lock guard(state.mutex);
  if (state.tree == State::Tree::deferred) state.walkWanted = true;
  std::uint64_t round = ++state.requestedRound;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(state.wake.get(), &one, sizeof one);
  // The round must be answered with the tree watched: an answer given while a loan runs does
  // not count.
  state.served.wait(guard, [&] {
    return state.finished || (state.servedRound >= round && state.tree == State::Tree::ready);
  });
}

std::unique_ptr<InotifyWatcher::Loan> InotifyWatcher::lend() {
  State& state = *state_;
  if (state.thread.get_id() == std::this_thread::get_id()) return nullptr;
  std::unique_lock guard(state.mutex);
  if (state.finished || state.tree != State::Tree::deferred || state.walkWanted) return nullptr;
  state.tree = State::Tree::lent;
  std::uint64_t round = ++state.requestedRound;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(state.wake.get(), &one, sizeof one);
  state.served.wait(guard, [&] { return state.finished || state.servedRound >= round; });
  return std::make_unique<Loan>(state_);
}

InotifyWatcher::Loan::Loan(std::shared_ptr<State> state) : state_(std::move(state)) {}

InotifyWatcher::Loan::~Loan() {
  if (!returned_) walked(false);
}

int InotifyWatcher::Loan::opened(int fd, int parent, std::string_view name) {
  State& state = *state_;
  // Below a folder without a watch nothing is placed; that folder said why already.
  if (parent < 0 && !name.empty()) return -1;
  char procPath[32];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
  int wd = ::inotify_add_watch(state.inotify.get(), procPath, watchMask);
  int error = errno;
  std::lock_guard guard(state.lentLock);
  if (wd < 0) {
    // ENOSPC (the user's watch limit), EACCES, ENOMEM: this folder would go unseen. A folder
    // removed meanwhile is no loss: its parent's watch saw it go.
    if (error != ENOENT && error != ENOTDIR) state.lentFailed = true;
    return -1;
  }
  state.lent.push_back(State::Lent{parent, wd, std::string(name)});
  return wd;
}

void InotifyWatcher::Loan::walked(bool whole) {
  if (returned_) return;
  returned_ = true;
  State& state = *state_;
  {
    std::lock_guard guard(state.mutex);
    state.loanReturned = true;
    state.loanWhole = whole;
  }
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(state.wake.get(), &one, sizeof one);
}

std::string InotifyWatcher::identity() const {
  std::lock_guard guard(state_->mutex);
  return state_->identity;
}

std::size_t InotifyWatcher::watchCount() {
  flush();
  std::lock_guard guard(state_->mutex);
  return state_->publishedWatchCount;
}

void InotifyWatcher::inject(std::uint32_t mask) {
  {
    std::lock_guard guard(state_->mutex);
    state_->injected.push_back(mask);
  }
  flush();
}

}  // namespace brisek
