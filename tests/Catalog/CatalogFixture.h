/*
 * Builds in-memory catalogue rows and sources from literal values, so a test needs no disk: a
 * row's name, hidden flag and folded search keys are derived from its path, and a list of rows is
 * then indexed under a disk's id.
 */
#pragma once

// Small catalogue rows and sources for the catalogue and duplicate tests.

#include <string>
#include <string_view>
#include <vector>

#include "BrisekCore/Catalog/FileCatalogIndex.h"
#include "BrisekCore/Support/Text.h"

namespace brisek::test {

// One dot-led or __MACOSX component hides the whole path: "a/.h/x" is hidden through its second
// piece. Empty pieces, as in "a//b", are passed over.
inline bool hiddenPath(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && (piece.front() == '.' || piece == "__MACOSX")) return true;
    start = end + 1;
  }
  return false;
}

/// A catalogue row as a snapshot entry would give it.
inline FileCatalog::File row(std::string path, EntryKind kind = EntryKind::file,
                             std::int64_t bytes = 0, double modified = 0,
                             std::int64_t skipped = 0) {
  FileCatalog::File file;
  auto slash = path.rfind('/');
  // The name must be copied before the next line moves path away.
  file.name = slash == std::string::npos ? path : path.substr(slash + 1);
  file.path = std::move(path);
  file.kind = kind;
  file.bytes = bytes;
  file.modified = Date{modified};
  file.fileCount = kind == EntryKind::folder ? 0 : 1;
  file.hidden = hiddenPath(file.path);
  file.skipped = skipped;
  file.searchName = text::fold(file.name);
  file.searchPath = text::fold(file.path);
  return file;
}

inline FileCatalog::File folder(std::string path, std::int64_t bytes = 0) {
  return row(std::move(path), EntryKind::folder, bytes);
}

// Dereferenced without a check, so the text must be a valid id.
inline Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

inline FileCatalog::Source source(std::string_view id, std::string name, bool online,
                                  const std::vector<FileCatalog::File>& files) {
  return FileCatalog::Source(uuid(id), std::move(name), online, FileCatalog::Index(files));
}

}  // namespace brisek::test
