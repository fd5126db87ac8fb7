#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "BrisekCore/Support/Date.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Volumes/EntryKind.h"
#include "BrisekCore/Volumes/FileSignature.h"
#include "BrisekCore/Volumes/MediaStats.h"
#include "BrisekCore/Volumes/StoredSignature.h"

namespace brisek {

/// One recorded file or folder of a snapshot. A plain value; builders (the scanner, the merge)
/// fill it, readers share it read-only through the snapshot that holds it.
///
/// It is kept lean because a whole-volume snapshot holds millions of them: besides the two
/// strings only the signature of a measured media file is allocated on the heap (packed, see
/// `StoredSignature`), and an entry without one pays a single pointer for it.
struct Entry {
  /// The relative path from the volume root ("" for the volume root itself).
  std::string path;
  /// The entry's own name on disk: the last component of `path` below a snapshot's root.
  std::string name;
  EntryKind kind = EntryKind::file;
  Date modified;
  /// A file's own figures; for a folder the totals of its whole subtree.
  MediaStats stats;
  /// The file's signature when its duration was measured; compared on the next scan to reuse
  /// the duration.
  StoredSignature durationSignature;

  /// The lower-case names of the folders that a volume's system keeps for itself.
  static const std::array<std::string_view, 8> serviceFolders;

  bool isFolder() const { return kind == EntryKind::folder; }
  bool canImportFile() const { return brisek::canImportFile(kind); }
  /// The default title of a card made from the entry: a folder's name unchanged, otherwise the
  /// name without its last extension ("archive.tar.gz" gives "archive.tar"; ".profile" stays).
  std::string suggestedTitle() const;
  /// The hidden-entry rule: names beginning with ".", service folders, and folders in whose
  /// subtree nothing was counted (unless something below could not be read).
  bool isServiceOrEmpty() const;

  /// True when this (newer) entry of a path counts as changed against `old`: another kind,
  /// another modification date, another size of a non-folder, or two duration signatures that
  /// differ. Names, paths, seconds and counts never make a difference.
  bool differs(const Entry& old) const;

  friend bool operator==(const Entry&, const Entry&) = default;

  BRISEK_JSON_FIELDS(Entry, path, name, kind, modified, stats, durationSignature)
};

/// `name` without its last path extension, by the rule of `Entry::suggestedTitle`.
std::string deletingPathExtension(std::string_view name);

}  // namespace brisek
