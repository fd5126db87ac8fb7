#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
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
/// A large file (the compressed snapshot of a whole volume, tens of megabytes) goes past the page
/// cache once its first megabytes are written: the rest is gathered into aligned chunks that a
/// thread of the file's own writes with direct I/O while the caller goes on making bytes, and
/// syncs every few megabytes. Written back from the page cache, the same bytes reached the disk
/// at about half the speed, the caller's writes blocked on the writeback, and `commit` waited
/// for the rest. A file system that refuses direct I/O gets the bytes through the page cache.
///
/// One thread uses a file at a time. Errors are `std::system_error` with the errno; an error of
/// a chunk written on the file's thread comes from the next `write` or from `commit`.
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

  /// Bytes written through the page cache before the rest goes around it, and the size of the
  /// chunks written around it (also their alignment in the file and in memory, a multiple of
  /// any device block size).
  static constexpr std::size_t directFromBytes = std::size_t{4} << 20;
  static constexpr std::size_t directChunkBytes = std::size_t{1} << 20;

 private:
  class DirectWriter;

  void startDirect();
  void writeBuffered(std::string_view bytes);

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
  /// Whether direct I/O was tried (it is tried once per file).
  bool directTried_ = false;
  std::unique_ptr<DirectWriter> direct_;
};

}  // namespace brisek::files
