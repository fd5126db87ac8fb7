#include "BrisekCore/Support/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Support/Uuid.h"

namespace brisek::files {

namespace {

std::filesystem::path folderOf(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

AtomicFile::AtomicFile(std::filesystem::path target)
    : target_(std::move(target)),
      temporary_(folderOf(target_) / (std::string(pendingPrefix) + Uuid::random().text())),
      fd_(::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) {
  if (!fd_) throwErrno();
  // A file system without locks only loses the protection from `removeStalePending`, which
  // leaves young files alone anyway.
  (void)::flock(fd_.get(), LOCK_EX | LOCK_NB);
  lock_ = UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!lock_) {
    int error = errno;
    fd_.reset();
    ::unlink(temporary_.c_str());
    throwPosixError(error);
  }
}

AtomicFile::~AtomicFile() {
  if (committed_) return;
  fd_.reset();
  ::unlink(temporary_.c_str());
}

void AtomicFile::write(std::string_view bytes) {
  writeAll(fd_.get(), bytes);
  written_ += bytes.size();
  // A large file is handed to the disk as it grows, a few megabytes at a time, so that `commit`
  // does not wait for all of it at once: the fsync there then waits only for the last piece.
  // The call only starts the writeback; a file system without it just writes back later.
  if (written_ - flushed_ >= writebackBytes) {
    (void)::sync_file_range(fd_.get(), static_cast<off_t>(flushed_),
                            static_cast<off_t>(written_ - flushed_), SYNC_FILE_RANGE_WRITE);
    flushed_ = written_;
  }
}

void AtomicFile::commit() {
  if (::fsync(fd_.get()) != 0) throwErrno();
  if (::close(fd_.release()) != 0) throwErrno();
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) throwErrno();
  committed_ = true;
  lock_.reset();
  // The new file is in place once the rename returns; a failure to sync the folder afterwards
  // would only make the rename less durable, and reporting it would tell the caller that the
  // write failed while the new content is already visible.
  try {
    syncDirectory(folderOf(target_));
  } catch (const std::system_error&) {
  }
}

}  // namespace brisek::files
