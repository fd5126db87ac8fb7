#pragma once

// The place record that cards, catalogue rows and duplicate groups share. It belongs to the
// catalogue's namespace by name but lives beside the snapshot model, so that the library and the
// catalogue both reach it without one depending on the other.

#include <cstddef>
#include <functional>
#include <string>

#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Support/Uuid.h"

namespace brisek::FileCatalog {

/// One file or folder on one registered disk: the disk's id and the path relative to the volume
/// root ("" for the root; not validated here). Equal when the disk ids are equal and the paths
/// are canonically equivalent (no case folding). Its JSON form is decoded strictly.
struct Location {
  Uuid diskID;
  std::string path;

  friend bool operator==(const Location& a, const Location& b) {
    return a.diskID == b.diskID && text::canonicallyEqual(a.path, b.path);
  }

  BRISEK_JSON_FIELDS(Location, diskID, path)
};

}  // namespace brisek::FileCatalog

template <>
struct std::hash<brisek::FileCatalog::Location> {
  std::size_t operator()(const brisek::FileCatalog::Location& location) const noexcept {
    return std::hash<brisek::Uuid>{}(location.diskID) * 31 +
           brisek::text::canonicalHash(location.path);
  }
};
