/*
 * Holds the rules that decide how a recorded entry is titled, whether it is hidden and whether it
 * changed between two scans; they read the entry's own fields and touch no disk.
 */
#include "BrisekCore/Volumes/Entry.h"

#include <algorithm>

#include "BrisekCore/Support/Text.h"

namespace brisek {

// Kept in lower case because `isServiceOrEmpty` compares the lower-cased name as a whole.
const std::array<std::string_view, 8> Entry::serviceFolders = {
    ".spotlight-v100",        ".temporaryitems", ".trashes",
    ".fseventsd",             ".documentrevisions-v100", "$recycle.bin",
    "system volume information", "__macosx",
};

std::string deletingPathExtension(std::string_view name) {
  auto dot = name.rfind('.');
  // A dot in the first place starts a hidden name, not an extension.
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string Entry::suggestedTitle() const {
  if (isFolder()) return name;
  return deletingPathExtension(name);
}

bool Entry::isServiceOrEmpty() const {
  bool dotted = !name.empty() && name.front() == '.';
  if (!isFolder()) return dotted;
  std::string lower;
  if (text::isAscii(name)) {
    lower = name;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    lower = text::lowercased(name);
  }
  if (std::find(serviceFolders.begin(), serviceFolders.end(), lower) != serviceFolders.end()) {
    return true;
  }
  // With something unread below, zero counts do not prove the folder empty, so this comes before
  // that test.
  if (stats.skipped > 0) return false;
  if (stats.files == 0 && stats.bytes == 0) return true;
  return dotted;
}

bool Entry::differs(const Entry& old) const {
  if (kind != old.kind) return true;
  if (modified != old.modified) return true;
  if (!isFolder() && stats.bytes != old.stats.bytes) return true;
  // A missing signature on either side means there is nothing to compare, not a change.
  if (durationSignature && old.durationSignature && *durationSignature != *old.durationSignature) {
    return true;
  }
  return false;
}

}  // namespace brisek
