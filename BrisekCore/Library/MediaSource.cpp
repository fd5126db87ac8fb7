/*
 * Maps a volume path to its remainder inside an item by plain byte comparison; a source passes its
 * own path and kind to the shared function.
 */
#include "BrisekCore/Library/MediaSource.h"

#include "BrisekCore/Volumes/RelativePath.h"

namespace brisek {

std::optional<std::string> pathInside(std::string_view itemPath, bool itemIsFolder,
                                      std::string_view volumePath) {
  if (!RelativePath::isValid(volumePath)) return std::nullopt;
  if (volumePath == itemPath) return std::string();
  if (!itemIsFolder) return std::nullopt;
  if (itemPath.empty()) return std::string(volumePath);
  // With "Films" as the item, "Films/a.mkv" gives "a.mkv", while "Films2/a.mkv" fails the slash
  // test.
  if (volumePath.size() > itemPath.size() + 1 && volumePath.starts_with(itemPath) &&
      volumePath[itemPath.size()] == '/') {
    return std::string(volumePath.substr(itemPath.size() + 1));
  }
  return std::nullopt;
}

std::optional<std::string> MediaSource::relativePath(std::string_view volumePath) const {
  return pathInside(path, isFolder(), volumePath);
}

}  // namespace brisek
