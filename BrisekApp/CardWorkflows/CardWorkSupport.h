#pragma once

// Small helpers that the card workflows share: counting a long library write, and removing a
// staging file on every way out of a command.

#include <filesystem>
#include <system_error>
#include <utility>

#include "BrisekApp/Controller/Controller.h"

namespace brisek::card_work {

/// Counts one library write in `Controller::libraryWritesInProgress` for as long as it lives, so
/// that an update waits for it; every way out of a command lowers the count again. Main thread.
class LibraryWrite {
 public:
  explicit LibraryWrite(Controller& controller) : controller_(controller) {
    ++controller_.libraryWritesInProgress;
  }
  ~LibraryWrite() { --controller_.libraryWritesInProgress; }
  LibraryWrite(const LibraryWrite&) = delete;
  LibraryWrite& operator=(const LibraryWrite&) = delete;

 private:
  Controller& controller_;
};

/// A staging file that is removed, ignoring errors, unless it was published (renamed away).
class StagingFile {
 public:
  StagingFile() = default;
  explicit StagingFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~StagingFile() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove(path_, ignored);
  }
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// The file now has another name: nothing is left to remove.
  void published() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

/// Whether the kind of a source's entry suits a card: a folder for a folder card, a file that
/// can stand for a card (file, audio, video, image) for a file card.
inline bool fitsCard(const Media& card, const Entry& entry) {
  return card.isFolder() ? entry.kind == EntryKind::folder : entry.canImportFile();
}

}  // namespace brisek::card_work
