#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace brisek::files {

/// The prefix of every temporary file the program stages beside its target.
inline constexpr std::string_view pendingPrefix = ".pending-";

/// Writes all of `bytes` to the open descriptor `fd`, in as many write(2) calls as it takes.
/// Throws the POSIX error of a failing call.
void writeAll(int fd, std::string_view bytes);

/// Writes `bytes` to `path` whole and atomically (an `AtomicFile` written at once): a new temporary file in the same folder
/// (".pending-" + a random UUID), written, fsync'ed, renamed over `path`, then the folder is
/// fsync'ed. Readers see the old file or the new one, never a mix. On any failure before the
/// rename the temporary file is removed and the old file is left as it was; the error is a
/// `std::system_error`. Any thread may call it; two writers of one path race as renames do.
void writeAtomically(const std::filesystem::path& path, std::string_view bytes);

/// Writes `bytes` to a new file at `path` (which must not exist) and fsyncs it; the file is
/// removed again when anything fails. The first step of a staged write whose rename comes later.
void writeNewFile(const std::filesystem::path& path, std::string_view bytes);

/// fsyncs a folder, so that a rename or removal inside it is durable.
void syncDirectory(const std::filesystem::path& folder);

/// Reads a whole file with read(2), never mapping it (a mapped file on a disk that goes away
/// kills the process). Throws `std::system_error` (EFBIG) when the file holds more than
/// `maxBytes`, and the POSIX error of a failing open or read.
std::string readBounded(const std::filesystem::path& path, std::size_t maxBytes);
/// The same for an open descriptor, from its current position.
std::string readBounded(int fd, std::size_t maxBytes);

/// Reads the regular file at `relative` ("/"-separated, no "." or ".." components) beneath
/// `folder` without following a symbolic link anywhere below `folder` (openat2 with
/// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS; one O_NOFOLLOW step per component where the kernel
/// has no openat2), with `readBounded`'s limit. Throws `std::system_error`: ELOOP for a link on
/// the way, EXDEV for a path that would leave `folder`, EINVAL for anything but a regular file,
/// EFBIG above the limit, and the POSIX error of a failing open or read. Any thread.
std::string readFileBeneath(const std::filesystem::path& folder, std::string_view relative,
                            std::size_t maxBytes);
/// The same into a buffer of the caller's: `room(bytes)` gives a buffer of at least `bytes`
/// bytes that keeps the bytes read so far (it may move). Returns how many bytes were read.
std::size_t readBoundedInto(int fd, std::size_t maxBytes,
                            const std::function<char*(std::size_t bytes)>& room);

}  // namespace brisek::files
