#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace brisek {

/// Where the program looks for the page's entry file. The page ships beside the program and is
/// not part of it: either "Web/index.html" in the program's resources folder, or
/// "Resources/index.html" in the application module's resource folder "Brisek_BrisekApp".
///
/// A plain value; no display needed. Any thread.
struct EntryLocations {
  /// The program's resources folder: "share/brisek" beside the folder that holds the program
  /// ("bin"; the install's data and program folders as configured), so the same layout serves an
  /// install under any prefix and the build tree.
  std::filesystem::path resources;
  /// The folders in which the module's resource folder is looked for, in order: the program's
  /// resources folder, the data folder of the prefix the program was built for, and the
  /// program's own folder.
  std::vector<std::filesystem::path> moduleFolders;

  /// The name of the module's resource folder.
  static constexpr const char* moduleFolderName = "Brisek_BrisekApp";

  /// The locations of the running program (found through /proc/self/exe).
  static EntryLocations standard();
  /// The locations of a program at `executable`.
  static EntryLocations forProgram(const std::filesystem::path& executable);

  /// The entry file: "Web/index.html" in `resources` when a file exists there; otherwise
  /// "Resources/index.html" in the first of the module folders' "Brisek_BrisekApp" that is a
  /// folder, when a file exists there; otherwise nothing (also when that first folder lacks it).
  /// The answer is absolute and lexically normal.
  std::optional<std::filesystem::path> find() const;
};

}  // namespace brisek
