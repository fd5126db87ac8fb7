/*
 * Builds a catalogue row from a snapshot entry, working out its hidden flag and folded search
 * texts at construction.
 */
#include "BrisekCore/Catalog/FileCatalogRecords.h"

#include "BrisekCore/Volumes/Entry.h"

namespace brisek::FileCatalog {

bool isHiddenPath(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    // Empty pieces from leading, doubled or trailing slashes are skipped, as `front()` needs a
    // character. "a/.b/c" is hidden through its middle piece; "a.b" is not.
    if (!component.empty() && (component.front() == '.' || component == "__MACOSX")) return true;
    start = end + 1;
  }
  return false;
}

File::File(const Entry& entry)
    : path(entry.path),
      name(entry.name),
      kind(entry.kind),
      bytes(entry.stats.bytes),
      modified(entry.modified),
      fileCount(entry.stats.files),
      hidden(isHiddenPath(entry.path)),
      skipped(entry.stats.skipped),
      searchName(text::fold(entry.name)),
      searchPath(text::fold(entry.path)) {}

}  // namespace brisek::FileCatalog
