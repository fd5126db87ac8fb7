#pragma once

// The records of the catalogue search, catalogue import and duplicate search sessions: what the
// page receives ("filesSearch", "filesPreviewImport", "importCatalogFiles", "duplicatesSearch",
// "duplicatesPage") and what the controller keeps between a search and its follow-up commands.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BrisekCore/Catalog/DuplicateFinder.h"
#include "BrisekCore/Catalog/FileCatalogResults.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Uuid.h"

namespace brisek {

/// The outcome of one catalogue search task: the results with the number of disks that gave an
/// index and of those whose index could not be built. The results are shared: every awaiter of
/// the task gets a copy of this value, and a copy of a million matches would hold the main
/// thread.
struct FileCatalogView {
  std::shared_ptr<const FileCatalog::Results> results;
  std::int64_t snapshots = 0;
  std::int64_t unreadable = 0;
};

/// The reply of "filesSearch": the first page of the results, their roots and the disk counts.
struct FileCatalogPage {
  FileCatalog::Page page;
  std::vector<FileCatalog::Root> roots;
  std::int64_t snapshots = 0;
  std::int64_t unreadable = 0;
  BRISEK_JSON_FIELDS(FileCatalogPage, page, roots, snapshots, unreadable)
};

/// The outcome of one duplicate search, kept whole for paging: `id` is the request id of the
/// search that made it.
struct DuplicateResult {
  Uuid id;
  DuplicateFinder::Report report;
  std::int64_t snapshots = 0;
  std::int64_t unreadable = 0;
};

/// One page of duplicate groups ("duplicatesSearch", "duplicatesPage").
struct DuplicatePage {
  struct Group {
    /// The group's position in the report's own order, whatever order the page shows.
    std::int64_t index = 0;
    DuplicateFinder::Group::Kind kind = DuplicateFinder::Group::Kind::file;
    DuplicateFinder::Group::Category category = DuplicateFinder::Group::Category::file;
    /// The size of one member.
    std::int64_t bytes = 0;
    std::int64_t fileCount = 0;
    /// The number of members; `items` holds at most the first `DuplicatePage::itemsShown`.
    std::int64_t total = 0;
    std::vector<DuplicateFinder::Item> items;
    BRISEK_JSON_FIELDS(Group, index, kind, category, bytes, fileCount, total, items)
  };
  struct CategoryCount {
    DuplicateFinder::Group::Category category = DuplicateFinder::Group::Category::file;
    std::int64_t count = 0;
    BRISEK_JSON_FIELDS(CategoryCount, category, count)
  };

  /// The most groups of a page, the most members shown with a group, and the most members of
  /// one "duplicatesMembers" reply.
  static constexpr std::int64_t groupsPerPage = 25;
  static constexpr std::int64_t itemsShown = 20;
  static constexpr std::int64_t membersPerPage = 40;

  Uuid id;
  std::int64_t offset = 0;
  /// All groups of the report, and those in the chosen order (one category or all).
  std::int64_t total = 0;
  std::int64_t matching = 0;
  std::vector<CategoryCount> categories;
  DuplicateFinder::Totals totals;
  std::int64_t checked = 0;
  std::int64_t unavailable = 0;
  std::int64_t snapshots = 0;
  std::int64_t unreadable = 0;
  std::vector<Group> groups;
  BRISEK_JSON_FIELDS(DuplicatePage, id, offset, total, matching, categories, totals, checked,
                     unavailable, snapshots, unreadable, groups)
};

/// What importing a catalogue selection would do ("filesPreviewImport"): the kept plan's id, its
/// planned files and folders, what it leaves out and why, and the first planned entries.
struct FileImportPreview {
  struct Example {
    /// The disk's name.
    std::string disk;
    std::string name;
    std::string path;
    BRISEK_JSON_FIELDS(Example, disk, name, path)
  };

  /// The most examples of a preview.
  static constexpr std::size_t exampleCount = 12;

  Uuid id;
  std::int64_t files = 0;
  std::int64_t folders = 0;
  std::int64_t alreadyAdded = 0;
  std::int64_t unavailable = 0;
  std::int64_t nested = 0;
  std::vector<Example> examples;
  BRISEK_JSON_FIELDS(FileImportPreview, id, files, folders, alreadyAdded, unavailable, nested,
                     examples)
};

/// What an import of a catalogue selection did ("importCatalogFiles").
struct FileImportReport {
  std::int64_t added = 0;
  std::int64_t alreadyAdded = 0;
  std::int64_t unavailable = 0;
  std::int64_t nested = 0;
  BRISEK_JSON_FIELDS(FileImportReport, added, alreadyAdded, unavailable, nested)
};

/// The live progress of a duplicate search, shared between the controller, the search task and
/// the finder's callback on its own thread. Every access takes the lock, which is never held
/// while another is taken; a write replaces the whole value and a read returns a copy.
class DuplicateProgressBuffer {
 public:
  DuplicateProgressBuffer() = default;
  DuplicateProgressBuffer(const DuplicateProgressBuffer&) = delete;
  DuplicateProgressBuffer& operator=(const DuplicateProgressBuffer&) = delete;

  std::optional<DuplicateFinder::Progress> read() const {
    std::lock_guard guard(lock_);
    return progress_;
  }
  void write(DuplicateFinder::Progress value) {
    std::lock_guard guard(lock_);
    progress_ = std::move(value);
  }

 private:
  mutable std::mutex lock_;
  std::optional<DuplicateFinder::Progress> progress_;
};

}  // namespace brisek
