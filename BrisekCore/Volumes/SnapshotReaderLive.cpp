// The live listing: a card's source as it is on the disk right now, from lstat facts, without a
// scan or a snapshot.

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/FolderListing.h"
#include "BrisekCore/Volumes/SnapshotReader.h"

namespace brisek {

namespace {

Entry liveRow(std::string path, std::string_view name, EntryKind kind, const FileInfo& info) {
  Entry row;
  row.path = std::move(path);
  row.name = std::string(name);
  row.kind = kind;
  row.modified = info.modified();
  if (canImportFile(kind)) row.stats.bytes = std::max<std::int64_t>(info.size(), 0);
  return row;
}

using Batch = FolderListing::Batch;

// Up to this many items from the top, a window is picked by comparing names directly: the first
// pages of a large folder then cost about one comparison per item. Deeper windows first give
// every name its sort key, which is cheaper than the comparisons a selection in the middle needs.
constexpr std::size_t directSelectionLimit = 1000;

/// The items at positions [start, end) of a folder's order: folders first, then the localized
/// order of names; names that order calls the same keep the listing order. Items are taken a
/// batch at a time while the rest of the folder is still being read; only the window is put in
/// order. A listing read in parts has a window for each part, taking that part's batches on its
/// reader's thread, and the windows are joined at the end.
class OrderedWindow {
 public:
  struct Item {
    std::string_view name;
    std::uint64_t rank;  // the place in the listing: the part, then the index in the part
    bool folder;
  };

  OrderedWindow(std::size_t start, std::size_t end) : start_(start), end_(end) {}

  /// Takes the items of `batch` of part `part`; the batch stays where it is until `finish`.
  void take(std::size_t part, const Batch& batch) {
    std::uint64_t rank = (std::uint64_t{part} << 40) + batch.first;
    for (const Batch::Item& item : batch.items) {
      Item taken{batch.name(item), rank++, item.folder};
      ++count_;
      if (end_ <= start_) continue;
      if (end_ <= directSelectionLimit) {
        select(taken);
      } else {
        std::size_t at = keys_.size();
        text::appendLocalizedSortKey(keys_, taken.name);
        spans_.emplace_back(at, keys_.size() - at);
        all_.push_back(taken);
      }
    }
  }

  /// The count of items taken.
  std::size_t count() const { return count_; }

  /// Takes what `other` (a window of the same range over other items) has taken.
  void join(OrderedWindow&& other) {
    count_ += other.count_;
    for (const Item& item : other.chosen_) select(item);
    std::size_t shift = keys_.size();
    keys_.append(other.keys_);
    for (const auto& [at, length] : other.spans_) spans_.emplace_back(at + shift, length);
    all_.insert(all_.end(), other.all_.begin(), other.all_.end());
  }

  /// The items at positions [start, end) of the order, clamped to the count, in that order.
  std::vector<Item> finish() {
    std::size_t end = std::min(end_, count_);
    if (start_ >= end) return {};
    if (end_ <= directSelectionLimit) {
      prune();
      std::sort(chosen_.begin(), chosen_.end(), directlyBefore);
      return std::vector<Item>(chosen_.begin() + static_cast<std::ptrdiff_t>(start_),
                               chosen_.end());
    }
    std::vector<std::size_t> order(all_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto key = [&](std::size_t i) {
      return std::string_view(keys_).substr(spans_[i].first, spans_[i].second);
    };
    auto before = [&](std::size_t a, std::size_t b) {
      if (all_[a].folder != all_[b].folder) return all_[a].folder;
      int compared = key(a).compare(key(b));
      return compared != 0 ? compared < 0 : all_[a].rank < all_[b].rank;
    };
    auto first = order.begin() + static_cast<std::ptrdiff_t>(start_);
    if (start_ > 0) std::nth_element(order.begin(), first, order.end(), before);
    std::partial_sort(first, order.begin() + static_cast<std::ptrdiff_t>(end), order.end(), before);
    std::vector<Item> window;
    window.reserve(end - start_);
    for (auto i = first; i != order.begin() + static_cast<std::ptrdiff_t>(end); ++i) {
      window.push_back(all_[*i]);
    }
    return window;
  }

 private:
  static bool directlyBefore(const Item& a, const Item& b) {
    if (a.folder != b.folder) return a.folder;
    int compared = text::compareLocalized(a.name, b.name);
    return compared != 0 ? compared < 0 : a.rank < b.rank;
  }

  // The candidates for the first `end` items of the order: every item before the bound, the
  // last of the first `end` when the candidates were last cut down to that many. Most items of a
  // large folder are compared with the bound only; the candidates are cut down when they are
  // twice as many as needed (or a few hundred more), a selection over a few hundred items.
  void select(const Item& item) {
    if (bound_ && !directlyBefore(item, *bound_)) return;
    chosen_.push_back(item);
    if (chosen_.size() >= end_ + std::max<std::size_t>(end_, 256)) prune();
  }

  /// Keeps the first `end` candidates (all when there are not more), the last of them as bound.
  void prune() {
    if (chosen_.size() <= end_) return;
    auto last = chosen_.begin() + static_cast<std::ptrdiff_t>(end_ - 1);
    std::nth_element(chosen_.begin(), last, chosen_.end(), directlyBefore);
    chosen_.resize(end_);
    bound_ = chosen_.back();
  }

  std::size_t start_;
  std::size_t end_;
  std::size_t count_ = 0;
  std::vector<Item> chosen_;
  std::optional<Item> bound_;
  std::vector<Item> all_;
  std::string keys_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

}  // namespace

EntryPage SnapshotReader::liveFile(const MountedVolume& volume, std::string_view path) {
  std::filesystem::path url = volume.resolve(path);
  FileInfo info(url);
  if (!info.isRegularFile()) throw BrisekError::invalidPath();
  std::string name = url.filename().string();
  KindMemo memo;
  EntryPage page;
  page.rows.push_back(liveRow(std::string(path), name, kind(name, info, memo), info));
  page.total = 1;
  page.nextOffset = 1;
  return page;
}

EntryPage SnapshotReader::livePage(const MountedVolume& volume, std::string_view path,
                                   std::int64_t offset, std::int64_t limit) {
  std::filesystem::path folder = volume.resolve(path);
  // The window is set before the count is known; a negative offset or limit counts as none.
  auto start = static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0));
  auto length = static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0));
  // Each part of the listing is put in order on its reader's thread.
  FolderListing listing(folder);
  std::vector<OrderedWindow> windows;
  listing.read(
      [&](std::size_t parts) { windows.assign(parts, OrderedWindow(start, start + length)); },
      [&](std::size_t part, const Batch& batch) { windows[part].take(part, batch); });
  OrderedWindow& window = windows.front();
  for (std::size_t part = 1; part < windows.size(); ++part) window.join(std::move(windows[part]));

  auto total = static_cast<std::int64_t>(window.count());
  std::int64_t first = std::min(std::max<std::int64_t>(offset, 0), total);
  EntryPage page;
  page.total = total;
  page.nextOffset = first + std::min(std::max<std::int64_t>(limit, 0), total - first);
  KindMemo memo;
  std::string base = folder.native();
  if (base.empty() || base.back() != '/') base.push_back('/');
  for (const OrderedWindow::Item& item : window.finish()) {
    std::string name(item.name);
    FileInfo info(std::filesystem::path(base + name));
    if (info.device() != volume.device) continue;
    if (info.isDirectory() && MountedVolume::fileSystemIDAt(base + name) != volume.fileSystemID) {
      continue;
    }
    // A name that is not valid UTF-8 cannot be sent to the page; like an item of another
    // volume it is counted but gets no row.
    if (!text::isValidUtf8(name)) continue;
    std::string rowPath = path.empty() ? name : std::string(path) + "/" + name;
    page.rows.push_back(liveRow(std::move(rowPath), name, kind(name, info, memo), info));
  }
  return page;
}

}  // namespace brisek
