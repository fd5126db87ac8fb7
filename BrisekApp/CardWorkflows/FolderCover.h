#pragma once

// Folder covers for the cards that imports make in one go, and the staging folder of an import.
//
// A folder's cover is the first picture file named "cover" (any letter case, any extension)
// that prepares as a poster; the engine finds and prepares it (`PosterImage::folderCover`). A
// draft keeps the prepared bytes in memory; an import of many cards cannot, so it writes each
// cover into a staging folder of its own, ".pending-import-" + UUID inside the library's
// "Snapshots" folder, from which the library store copies the covers of the cards it adds. The
// staging folder is made only when the first file goes into it and is removed whole at the end
// of the import, whatever its outcome.
//
// Blocking (folder listing, image decoding, file writes): call from background work, never on
// the main thread. One import's staging is used by one thread at a time.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "BrisekCore/Volumes/MountedVolume.h"

namespace brisek {

/// The staging folder of one import. Making one touches no file.
class ImportStaging {
 public:
  /// The beginning of a staging folder's name.
  static constexpr std::string_view prefix = ".pending-import-";

  /// A staging folder with a new name inside `snapshots`.
  explicit ImportStaging(const std::filesystem::path& snapshots);

  /// The staging folder, whether or not it exists yet.
  const std::filesystem::path& folder() const { return folder_; }

  /// Writes `bytes` whole and atomically as `name` in the staging folder, making the folder
  /// (with missing parents) first when needed, and answers the file. Throws the POSIX error of
  /// a failed folder or file write.
  std::filesystem::path write(std::string_view name, std::string_view bytes) const;

  /// Removes the staging folder with everything in it; every error is ignored.
  void remove() const noexcept;

 private:
  std::filesystem::path folder_;
};

/// Finds the cover of the folder at the relative `path` on `volume` and writes its poster form
/// as `name` into `staging`; answers the staged file, or nothing when the folder has no cover
/// that prepares (or cannot be read). Throws only the write errors of `ImportStaging::write`.
std::optional<std::filesystem::path> stageFolderCover(const MountedVolume& volume,
                                                      std::string_view path,
                                                      const ImportStaging& staging,
                                                      std::string_view name);

}  // namespace brisek
