#include "BrisekCore/Support/AtomicFile.h"

#include <fcntl.h>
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
}

AtomicFile::~AtomicFile() {
  if (committed_) return;
  fd_.reset();
  ::unlink(temporary_.c_str());
}

void AtomicFile::write(std::string_view bytes) { writeAll(fd_.get(), bytes); }

void AtomicFile::commit() {
  if (::fsync(fd_.get()) != 0) throwErrno();
  if (::close(fd_.release()) != 0) throwErrno();
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) throwErrno();
  committed_ = true;
  // The new file is in place once the rename returns; a failure to sync the folder afterwards
  // would only make the rename less durable, and reporting it would tell the caller that the
  // write failed while the new content is already visible.
  try {
    syncDirectory(folderOf(target_));
  } catch (const std::system_error&) {
  }
}

}  // namespace brisek::files
