#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisek {

/// Members of the ZIP archives that EPUB and ".fb2.zip" books are. Archives are never unpacked
/// here: the system tool "/usr/bin/unzip" writes one member (or the member list) to a pipe, and
/// at most a fixed number of bytes is read from it. Also the bounded read from a descriptor that
/// the other book readers use for plain files.
///
/// Archives come from any disk and are treated as hostile: member names are checked before they
/// reach the tool, the tool runs with a minimal environment and no other descriptors, its output
/// is capped and its run time is bounded (then it is killed and reaped).
///
/// No state; every member may run on any thread, several at once. `unzip` blocks until the child
/// process has been reaped.
struct ArchiveMembers {
  ArchiveMembers() = delete;

  /// The tool; not configurable.
  static constexpr const char* tool = "/usr/bin/unzip";
  /// How long one run of the tool may take before it is killed.
  static constexpr std::chrono::milliseconds timeLimit{20'000};

  /// The arguments that extract one member to standard output: "-p", "-P", "" (an empty
  /// password, so that an encrypted member fails instead of asking).
  static const std::vector<std::string>& arguments();
  /// The argument that lists the member names, one a line.
  static const std::vector<std::string>& listArguments();

  /// Runs the tool on `archive` with `arguments` and, when given, the member name `entry`, and
  /// returns what it wrote when it exited with status 0 and wrote between 1 and `limit` bytes.
  /// Nothing for a refused member name, a failed start, a non-zero exit, no output, more than
  /// `limit` bytes or a run past the time limit. Never throws (except std::bad_alloc).
  static std::optional<std::string> unzip(const std::filesystem::path& archive,
                                          const std::vector<std::string>& arguments,
                                          const std::optional<std::string>& entry,
                                          std::size_t limit);

  /// True when `name` may be passed to the tool as a member name: a valid relative path that
  /// does not begin with "-" and holds none of "\", "[", "]", "*", "?" (the tool's pattern
  /// characters) and no line break.
  static bool validEntry(std::string_view name);

  /// The member path that `reference` (already percent-decoded) names in the document at the
  /// archive path `base`; nothing for an absolute reference, one with a ":" anywhere, or one
  /// that climbs above the archive's root.
  static std::optional<std::string> archivePath(std::string_view reference,
                                                std::string_view base);

  /// Reads from `fd`'s current position until end of file or until more than `limit` bytes have
  /// arrived, in blocks of at most 64 KiB; the result holds at most `limit` + 1 bytes (more than
  /// `limit` tells that the source is longer). Throws the POSIX error of a failing read.
  static std::string readPrefix(int fd, std::size_t limit);
};

}  // namespace brisek
