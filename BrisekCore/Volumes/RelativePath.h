#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brisek {

/// The rule for paths inside a volume, the form in which everything stored names an item on a
/// disk: "/"-separated components, none empty, "." or "..", none containing NUL; the empty text
/// is the volume root. Stateless; any thread may call it.
struct RelativePath {
  RelativePath() = delete;

  /// True for the empty text and for texts whose every "/"-separated piece (empty pieces
  /// counted) is non-empty, not "." or "..", and free of NUL.
  static bool isValid(std::string_view text);

  /// The text before the last "/", or the empty text when there is none. Not validated.
  static std::string parent(std::string_view path);

  /// The path of `item` below `root`, components joined by "/" (empty for the root itself).
  /// Components are compared as written: "." and ".." are not resolved, a trailing "/" adds
  /// nothing. Throws `BrisekError::invalidPath()` when `item` is not under `root`.
  static std::string relative(const std::filesystem::path& item, const std::filesystem::path& root);

  /// realpath(3) of `path`, for volume roots and picked items. Throws the POSIX error of the
  /// call by the errno rule.
  static std::filesystem::path canonicalDirectory(const std::filesystem::path& path);
};

}  // namespace brisek
