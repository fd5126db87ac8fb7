#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "BrisekCore/Support/Posix.h"

namespace brisek::files {

/// A file written piece by piece and put in place whole: the bytes go to a new temporary file
/// (".pending-" + a random UUID) in the target's folder; `commit` fsyncs it, renames it over the
/// target and fsyncs the folder, so that readers see the old file or the new one, never a mix.
/// Until `commit` has renamed it, any failure, and destruction, removes the temporary file and
/// leave the target as it was. The temporary file is locked (flock) from its creation to its
/// rename, so that `removeStalePending` never takes it for the leftover of a killed writer.
///
/// One thread uses a file at a time. Errors are `std::system_error` with the errno.
class AtomicFile {
 public:
  /// Creates the temporary file beside `target`.
  explicit AtomicFile(std::filesystem::path target);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  void write(std::string_view bytes);
  /// Puts the file in place. A failure to sync the folder after the rename is not reported: the
  /// new content is visible by then, only less durable.
  void commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  UniqueFd fd_;
  /// A second descriptor of the open file, which keeps its lock while `fd_` is closed (checked)
  /// before the rename.
  UniqueFd lock_;
  bool committed_ = false;
  /// Bytes written, and bytes whose writeback has been started.
  std::size_t written_ = 0;
  std::size_t flushed_ = 0;
  static constexpr std::size_t writebackBytes = std::size_t{4} << 20;
};

}  // namespace brisek::files
