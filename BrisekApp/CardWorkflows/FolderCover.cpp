/*
 * Turns a folder's picture into a staged poster file, all under one randomly named directory per
 * import, so removing it leaves other imports' files alone.
 */
#include "BrisekApp/CardWorkflows/FolderCover.h"

#include <system_error>

#include "BrisekCore/Imaging/PosterImage.h"
#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Support/Uuid.h"

namespace brisek {

ImportStaging::ImportStaging(const std::filesystem::path& snapshots)
    : folder_(snapshots / (std::string(prefix) + Uuid::random().text())) {}

std::filesystem::path ImportStaging::write(std::string_view name, std::string_view bytes) const {
  // Repeated for each write: an existing directory is no error, so no flag for the first write is
  // needed.
  std::filesystem::create_directories(folder_);
  std::filesystem::path file = folder_ / std::string(name);
  files::writeAtomically(file, bytes);
  return file;
}

void ImportStaging::remove() const noexcept {
  // The error-code overload reports failures here instead of throwing, which would end the program
  // in a noexcept function; a folder never made counts as nothing removed.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::optional<std::filesystem::path> stageFolderCover(const MountedVolume& volume,
                                                      std::string_view path,
                                                      const ImportStaging& staging,
                                                      std::string_view name) {
  std::optional<std::string> cover = PosterImage::folderCover(volume, path);
  // Leaving before the write keeps an import without covers from making a staging folder.
  if (!cover) return std::nullopt;
  return staging.write(name, *cover);
}

}  // namespace brisek
