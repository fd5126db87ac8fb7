#pragma once

// The duplicate finder: duplicate files and duplicate folder trees across the catalogue's disks,
// by name and size or by content digest.

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "BrisekCore/Catalog/FileCatalogIndex.h"
#include "BrisekCore/Catalog/FileCatalogRecords.h"
#include "BrisekCore/Support/Date.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Posix.h"
#include "BrisekCore/Support/Uuid.h"
#include "BrisekCore/Volumes/EntryKind.h"
#include "BrisekCore/Volumes/FileInfo.h"
#include "BrisekCore/Volumes/MountedVolume.h"

namespace brisek {

/// Finds duplicates among the files and folders of catalogue sources. A namespace of types and
/// static operations; it has no instances.
///
/// `find` runs on the caller's thread (a background thread) and reports progress through a
/// callback on that thread. In content mode it reads files on worker threads of its own (one per
/// processor it may run on), which it joins before it returns or throws; the reports and the
/// result are the same as a one-thread run's.
class DuplicateFinder {
 public:
  DuplicateFinder() = delete;

  enum class Mode { name, content };

  /// One file or folder of a group. A folder's `bytes` is the size its folder proof covers.
  struct Item {
    Uuid diskID;
    std::string path;
    std::string name;
    Date modified;
    std::int64_t bytes = 0;
    EntryKind kind = EntryKind::file;

    friend bool operator==(const Item&, const Item&) = default;
    BRISEK_JSON_FIELDS(Item, diskID, path, name, modified, bytes, kind)
  };

  struct Progress {
    enum class Phase { snapshots, indexing, checking, folders, results };

    Phase phase = Phase::indexing;
    std::int64_t processed = 0;
    std::int64_t total = 0;
    /// Present together, only while one file's content is read.
    std::optional<std::string> fileName;
    std::optional<std::int64_t> fileBytesRead;
    std::optional<std::int64_t> fileSize;

    Progress() = default;
    Progress(Phase phase, std::int64_t processed, std::int64_t total,
             std::optional<std::string> fileName, std::optional<std::int64_t> fileBytesRead,
             std::optional<std::int64_t> fileSize)
        : phase(phase), processed(processed), total(total), fileName(std::move(fileName)),
          fileBytesRead(fileBytesRead), fileSize(fileSize) {}

    friend bool operator==(const Progress&, const Progress&) = default;
    BRISEK_JSON_FIELDS(Progress, phase, processed, total, fileName, fileBytesRead, fileSize)
  };

  /// One set of duplicates, made only by the finder.
  class Group {
   public:
    enum class Kind { file, folder };
    enum class Category { folder, video, audio, image, file, mixed };
    static constexpr std::array<Category, 6> allCases = {
        Category::folder, Category::video, Category::audio,
        Category::image,  Category::file,  Category::mixed};

    Kind kind() const { return kind_; }
    const std::vector<Item>& items() const { return items_; }
    std::int64_t fileCount() const { return fileCount_; }
    Category category() const { return category_; }
    /// The size of one member: the first item's.
    std::int64_t bytes() const { return items_.empty() ? 0 : items_.front().bytes; }
    /// The first item's name.
    std::string name() const { return items_.empty() ? std::string() : items_.front().name; }

   private:
    friend class DuplicateFinder;
    Group(Kind kind, std::vector<Item> items, std::int64_t fileCount);

    Kind kind_;
    std::vector<Item> items_;
    std::int64_t fileCount_;
    Category category_;
  };

  /// What the file duplicates occupy; `bytes` and `extraBytes` stop at the largest 64-bit value.
  struct Totals {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::int64_t extraFiles = 0;
    std::int64_t extraBytes = 0;

    friend bool operator==(const Totals&, const Totals&) = default;
    BRISEK_JSON_FIELDS(Totals, files, bytes, extraFiles, extraBytes)
  };

  struct Report {
    /// Folder and file groups in the group order.
    std::vector<Group> groups;
    /// Per category with groups: their positions in `groups`, ascending.
    std::map<Group::Category, std::vector<std::size_t>> groupsByType;
    /// Every position, category by category in `Group::allCases` order.
    std::vector<std::size_t> groupedOrder;
    Totals totals;
    /// Files whose content was read and digested (content mode).
    std::int64_t checked = 0;
    /// Files whose content could not be read or proved unchanged (content mode).
    std::int64_t unavailable = 0;
  };

  using ProgressCallback = std::function<void(const Progress&)>;
  using Volumes = std::unordered_map<Uuid, MountedVolume>;
  using Digest = std::array<std::uint8_t, 32>;

  /// Searches `sources` (in the order given). `volumes` names the volume each connected disk is
  /// mounted on (content mode only). Throws only `CancellationError`; every file that cannot be
  /// read counts as unavailable.
  static Report find(Mode mode, const std::vector<FileCatalog::Source>& sources,
                     const Volumes& volumes, const ProgressCallback& progress,
                     std::stop_token stop = {});

  /// The SHA-256 of the whole content of `item`'s file on `volume`, proving that the bytes are
  /// those of the catalogued regular file and that it did not change while it was read: the
  /// path resolves on the volume without links, the file opens without following links, has
  /// the catalogued size, lies on the volume's device, and its inode, size and times are the
  /// same before and after reading, by descriptor and by path. `report` gets the bytes read
  /// so far: 0 first, then after each chunk of at most 1 MiB. Throws `BrisekError::invalidPath()`
  /// when the file is not the catalogued one or changed, the errors of `MountedVolume::resolve`,
  /// `std::system_error` of a failed call and `CancellationError`.
  static Digest digest(const Item& item, const MountedVolume& volume,
                       const std::function<void(std::int64_t)>& report, std::stop_token stop = {});

  /// The content check of `digest` for the files of one volume during one search. The volume's
  /// root is opened and checked once, as `MountedVolume::resolve` checks it (the same device and
  /// file system, else `BrisekError::disconnected()` for every file), and each file is then
  /// opened beneath that descriptor by one openat2(2) call that refuses every symbolic link, every
  /// mount crossing and every way out of the root, in place of a walk that stats each folder on
  /// the way. The three records are compared as in `digest`; the third is taken again beneath the
  /// root by the whole path, so a file or a folder moved or replaced meanwhile is still caught.
  /// Where the kernel has no openat2 it runs `digest`. Any number of threads may use one reader.
  class VolumeReader {
   public:
    explicit VolumeReader(const MountedVolume& volume);
    Digest digest(const std::string& path, std::int64_t bytes,
                  const std::function<void(std::int64_t)>& report,
                  const std::stop_token& stop = {}) const;

    /// One file of `digestTogether`: the reader of its volume, its path, catalogued size and
    /// report callback in; its digest or the error that ended its check out.
    struct Task {
      const VolumeReader* reader = nullptr;
      std::string path;
      std::int64_t bytes = 0;
      std::function<void(std::int64_t)> report;
      Digest digest{};
      std::exception_ptr error;
    };

    /// Runs the check of `digest` on each of `tasks` on the calling thread: up to
    /// `Sha256Lanes::maxLanes` files read side by side and their chunks hashed together where
    /// the processor can hash several streams at once, the others (and all of them where it
    /// cannot) one after another. Each task gets the digest or the error, and each callback the
    /// reports, that `digest` of that file alone would give; the callbacks of different tasks
    /// interleave. Throws nothing of its own.
    static void digestTogether(std::span<Task> tasks, const std::stop_token& stop = {});

   private:
    friend class DuplicateFinder;
    /// A reader that resolves each path on the volume (`MountedVolume::resolve`) and opens the
    /// file without links, as where the kernel has no openat2; its root is not opened.
    enum ByResolving { byResolving };
    VolumeReader(const MountedVolume& volume, ByResolving);

    /// The file opened beneath the root and its first record, checked.
    UniqueFd openChecked(const std::string& path, std::int64_t bytes, FileInfo& first) const;
    /// The second and third records, compared with the first.
    void checkUnchanged(int fd, const std::string& path, const FileInfo& first) const;

    const MountedVolume* volume_;
    UniqueFd root_;
    std::exception_ptr failure_;
    bool plain_ = false;
  };

  // ---- Orders and alias rules, public for their tests -------------------------------------

  /// Disk ids by their bytes (the order of their upper-case texts), then paths in plain order.
  static int compareLocations(const Item& a, const Item& b);
  /// Largest member first, then name in the localized order, then first item's location.
  /// Throws `CancellationError` when `stop` is requested.
  static bool groupPrecedes(const Group& a, const Group& b, const std::stop_token& stop);
  /// Positions in `groups` per category, and all positions in category order.
  static void indexByCategory(const std::vector<Group>& groups, Report& report);

  using Aliases = std::unordered_map<FileCatalog::Location, FileCatalog::Location>;
  static FileCatalog::Location canonical(const Item& item, const Aliases& aliases);
  static std::vector<Item> distinct(std::vector<Item> items, const Aliases& aliases);
  static bool isWithinFolderMatch(const Item& item, const Aliases& aliases,
                                  const std::unordered_set<FileCatalog::Location>& retained);

  /// A group for tests of the orders.
  static Group makeGroup(Group::Kind kind, std::vector<Item> items, std::int64_t fileCount) {
    return Group(kind, std::move(items), fileCount);
  }
};

}  // namespace brisek

BRISEK_JSON_ENUM(brisek::DuplicateFinder::Mode, {brisek::DuplicateFinder::Mode::name, "name"},
                 {brisek::DuplicateFinder::Mode::content, "content"})
BRISEK_JSON_ENUM(brisek::DuplicateFinder::Progress::Phase,
                 {brisek::DuplicateFinder::Progress::Phase::snapshots, "snapshots"},
                 {brisek::DuplicateFinder::Progress::Phase::indexing, "indexing"},
                 {brisek::DuplicateFinder::Progress::Phase::checking, "checking"},
                 {brisek::DuplicateFinder::Progress::Phase::folders, "folders"},
                 {brisek::DuplicateFinder::Progress::Phase::results, "results"})
BRISEK_JSON_ENUM(brisek::DuplicateFinder::Group::Kind,
                 {brisek::DuplicateFinder::Group::Kind::file, "file"},
                 {brisek::DuplicateFinder::Group::Kind::folder, "folder"})
BRISEK_JSON_ENUM(brisek::DuplicateFinder::Group::Category,
                 {brisek::DuplicateFinder::Group::Category::folder, "folder"},
                 {brisek::DuplicateFinder::Group::Category::video, "video"},
                 {brisek::DuplicateFinder::Group::Category::audio, "audio"},
                 {brisek::DuplicateFinder::Group::Category::image, "image"},
                 {brisek::DuplicateFinder::Group::Category::file, "file"},
                 {brisek::DuplicateFinder::Group::Category::mixed, "mixed"})
