#include "BrisekCore/Volumes/VolumeTraversal.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brisek {

namespace {

// Descriptors kept open along the current path; deeper walks close and later reopen the
// descriptors of ancestors further up, so a very deep tree cannot exhaust the process's limit.
constexpr std::size_t kOpenFolders = 48;
constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::error_code errorOf(int code) { return posixError(code).code(); }

std::string_view lastComponent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  return std::string_view(path).substr(slash + 1);
}

}  // namespace

VolumeTraversal::VolumeTraversal(std::string root) : path_(std::move(root)) {
  if (::lstat(path_.c_str(), &pendingFacts_) != 0) throwErrno();
  rootDevice_ = pendingFacts_.st_dev;
  buffer_.resize(64 * 1024);
}

VolumeTraversal::~VolumeTraversal() = default;

const VolumeTraversal::Record* VolumeTraversal::next() {
  if (!started_) {
    started_ = true;
    record_.absolutePath = path_;
    record_.name = lastComponent(record_.absolutePath);
    record_.info = FileInfo(pendingFacts_);
    record_.top = true;
    record_.error = {};
    record_.directory = S_ISDIR(pendingFacts_.st_mode);
    pendingEnter_ = record_.directory;
    return &record_;
  }
  if (pendingEnter_) {
    pendingEnter_ = false;
    std::size_t before = stack_.size();
    enter(pendingFacts_);
    // A folder that could not be entered is reported once more, now with its error.
    if (stack_.size() == before) return &record_;
  }
  while (!stack_.empty()) {
    Frame& frame = stack_.back();
    if (frame.index == frame.items.size()) {
      stack_.pop_back();
      continue;
    }
    Item& item = frame.items[frame.index++];
    path_.resize(frame.pathLength);
    if (path_.empty() || path_.back() != '/') path_.push_back('/');
    path_.append(item.name);
    record_.absolutePath.assign(path_);
    record_.name = lastComponent(record_.absolutePath);
    record_.top = false;
    if (item.statError == 0) {
      record_.info = FileInfo(item.facts);
      record_.error = {};
      record_.directory = S_ISDIR(item.facts.st_mode);
      if (record_.directory && item.facts.st_dev == rootDevice_) {
        pendingEnter_ = true;
        pendingFacts_ = item.facts;
      }
    } else {
      record_.info.reset();
      record_.error = errorOf(item.statError);
      record_.directory = item.type == DT_DIR;
    }
    return &record_;
  }
  return nullptr;
}

void VolumeTraversal::skipCurrent() { pendingEnter_ = false; }

void VolumeTraversal::enter(const struct stat& facts) {
  Frame frame;
  frame.pathLength = record_.absolutePath.size();
  frame.device = facts.st_dev;
  frame.inode = facts.st_ino;
  int fd = -1;
  if (stack_.empty()) {
    fd = ::open(record_.absolutePath.c_str(), kOpenFlags);
  } else {
    Frame& parent = stack_.back();
    int error = parent.fd ? 0 : reopen(parent);
    if (error != 0) {
      record_.error = errorOf(error);
      return;
    }
    // The name is the tail of `absolutePath`, so it ends with the string's NUL.
    fd = ::openat(parent.fd.get(), record_.name.data(), kOpenFlags);
  }
  if (fd < 0) {
    // A link put in the folder's place since its stat gives ELOOP or ENOTDIR: the folder that
    // was seen is no longer there.
    int code = errno;
    record_.error = errorOf(code == ELOOP ? ENOENT : code);
    return;
  }
  frame.fd.reset(fd);
  struct stat opened;
  if (::fstat(fd, &opened) != 0) {
    record_.error = errorOf(errno);
    return;
  }
  if (opened.st_dev != frame.device || opened.st_ino != frame.inode) {
    record_.error = errorOf(ENOENT);
    return;
  }
  if (int error = readFolder(frame); error != 0) {
    record_.error = errorOf(error);
    return;
  }
  stack_.push_back(std::move(frame));
  closeFarAncestors();
}

int VolumeTraversal::readFolder(Frame& frame) {
  int fd = frame.fd.get();
  while (true) {
    ssize_t count = ::getdents64(fd, buffer_.data(), buffer_.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      frame.items.clear();
      return error;
    }
    if (count == 0) break;
    for (ssize_t offset = 0; offset < count;) {
      auto* entry = reinterpret_cast<struct dirent64*>(buffer_.data() + offset);
      offset += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      Item& item = frame.items.emplace_back();
      item.name.assign(name);
      item.type = entry->d_type;
      item.statError = ::fstatat(fd, name, &item.facts, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }
  }
  return 0;
}

int VolumeTraversal::reopen(Frame& frame) {
  std::string path(path_, 0, frame.pathLength);
  int fd = ::open(path.c_str(), kOpenFlags);
  if (fd < 0) return errno == ELOOP ? ENOENT : errno;
  frame.fd.reset(fd);
  struct stat opened;
  if (::fstat(fd, &opened) != 0) return errno;
  if (opened.st_dev != frame.device || opened.st_ino != frame.inode) {
    frame.fd.reset();
    return ENOENT;
  }
  return 0;
}

void VolumeTraversal::closeFarAncestors() {
  if (stack_.size() > kOpenFolders) stack_[stack_.size() - 1 - kOpenFolders].fd.reset();
}

}  // namespace brisek
