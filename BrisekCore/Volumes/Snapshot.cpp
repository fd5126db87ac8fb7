#include "BrisekCore/Volumes/Snapshot.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "BrisekCore/Support/ParallelRanges.h"
#include "BrisekCore/Support/Processor.h"

namespace brisek {

namespace {

// Both look-up tables of a snapshot (entries by path, children lists by folder) are open
// addressing with linear probing over 64-bit slots: 0 is empty, else the hash's upper half as a
// tag and, below it, the item's index + 1. The functions below take the table and, where a moved
// item's home slot is needed, a function from an item's index to its hash.

std::uint64_t slotTag(std::size_t hash) { return static_cast<std::uint64_t>(hash) & 0xFFFF'FFFF'0000'0000ull; }

std::uint64_t slotValue(std::size_t hash, std::uint32_t index) {
  return slotTag(hash) | (static_cast<std::uint64_t>(index) + 1);
}

std::uint32_t slotIndex(std::uint64_t value) {
  return static_cast<std::uint32_t>((value & 0xFFFF'FFFFull) - 1);
}

// The slot where the probe for `hash` begins; the table is not empty.
std::size_t slotHome(const std::vector<std::uint64_t>& slots, std::size_t hash) {
  return hash & (slots.size() - 1);
}

// The index of the item with `hash` for which `matches(index)` holds, or nothing.
template <class Matches>
std::optional<std::uint32_t> slotFind(const std::vector<std::uint64_t>& slots, std::size_t hash,
                                      Matches matches) {
  if (slots.empty()) return std::nullopt;
  std::size_t mask = slots.size() - 1;
  std::uint64_t tag = slotTag(hash);
  for (std::size_t slot = slotHome(slots, hash);; slot = (slot + 1) & mask) {
    std::uint64_t value = slots[slot];
    if (value == 0) return std::nullopt;
    if (slotTag(value) == tag && matches(slotIndex(value))) {
      return slotIndex(value);
    }
  }
}

// Puts `value` into the first free slot from its home on; the table has room.
void slotPlace(std::vector<std::uint64_t>& slots, std::uint64_t value, std::size_t hash) {
  std::size_t mask = slots.size() - 1;
  std::size_t slot = slotHome(slots, hash);
  while (slots[slot] != 0) slot = (slot + 1) & mask;
  slots[slot] = value;
}

// Moves every slot into a table of `size` slots (a power of two).
template <class HashOfIndex>
void slotRehash(std::vector<std::uint64_t>& slots, std::size_t size, HashOfIndex hashOfIndex) {
  std::vector<std::uint64_t> old;
  old.swap(slots);
  slots.assign(size, 0);
  for (std::uint64_t value : old) {
    if (value != 0) slotPlace(slots, value, hashOfIndex(slotIndex(value)));
  }
}

// Removes the slot of the item `index` with `hash`, which the table holds.
template <class HashOfIndex>
void slotErase(std::vector<std::uint64_t>& slots, std::uint32_t index, std::size_t hash,
               HashOfIndex hashOfIndex) {
  std::size_t mask = slots.size() - 1;
  std::uint64_t wanted = slotValue(hash, index);
  std::size_t slot = slotHome(slots, hash);
  while (slots[slot] != wanted) slot = (slot + 1) & mask;
  // Backward-shift deletion keeps every probe sequence unbroken without tombstones.
  std::size_t hole = slot;
  for (std::size_t next = (hole + 1) & mask; slots[next] != 0; next = (next + 1) & mask) {
    std::size_t home = slotHome(slots, hashOfIndex(slotIndex(slots[next])));
    // The item at `next` may fill the hole when its home does not lie in (hole, next].
    bool between = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (!between) {
      slots[hole] = slots[next];
      hole = next;
    }
  }
  slots[hole] = 0;
}

}  // namespace

// ---- Copies -------------------------------------------------------------------------------------

namespace {

// Has the system back the pages of [data, data + bytes) at once, in one call: a fresh copy of a
// large table would otherwise take a page fault for each of its pages as it is written, and page
// faults are what copying the look-up tables of a million entries costs most. Only a hint.
void populate(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t page = 4096;
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

std::vector<std::uint64_t> populatedCopy(const std::vector<std::uint64_t>& table) {
  std::vector<std::uint64_t> copy;
  copy.reserve(table.size());
  populate(copy.data(), table.size() * sizeof(std::uint64_t));
  copy.assign(table.begin(), table.end());
  return copy;
}

}  // namespace

Snapshot::Snapshot(const Snapshot& other)
    : date(other.date),
      root(other.root),
      changes(other.changes),
      unreadablePaths(other.unreadablePaths),
      store_(other.store_),
      removed_(other.removed_),
      indexed_(other.indexed_),
      oddKeys_(other.oddKeys_),
      slots_(populatedCopy(other.slots_)),
      liveCount_(other.liveCount_),
      lists_(other.lists_),
      listSlots_(populatedCopy(other.listSlots_)),
      listCount_(other.listCount_),
      orphans_(other.orphans_) {}

Snapshot& Snapshot::operator=(const Snapshot& other) {
  if (this != &other) {
    Snapshot copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// ---- Entry store --------------------------------------------------------------------------------

template <class T>
T* Snapshot::EntryStore::BlockAllocator<T>::allocate(std::size_t count) {
  std::size_t bytes = count * sizeof(T);
  if (bytes < processor::hugePageBytes) return static_cast<T*>(::operator new(bytes));
  return static_cast<T*>(processor::allocateHugePages(bytes));
}

template <class T>
void Snapshot::EntryStore::BlockAllocator<T>::deallocate(T* block, std::size_t count) noexcept {
  if (count * sizeof(T) < processor::hugePageBytes) {
    ::operator delete(block);
  } else {
    std::free(block);
  }
}

template struct Snapshot::EntryStore::BlockAllocator<Entry>;

void Snapshot::EntryStore::unshare(std::size_t chunk) {
  const Chunk& shared = *chunks_[chunk];
  auto own = std::make_shared<Chunk>();
  // Later chunks are whole from the start, as `push_back` makes them.
  own->reserve(chunk > 0 ? std::size_t{chunkSize} : shared.capacity());
  populate(own->data(), shared.size() * sizeof(Entry));
  // A whole chunk is a hundred thousand pairs of strings to copy: the entries are made empty,
  // then copied in parts side by side.
  own->resize(shared.size());
  parallelRanges(shared.size(), 8192, [&](std::size_t begin, std::size_t end) {
    std::copy(shared.begin() + static_cast<std::ptrdiff_t>(begin),
              shared.begin() + static_cast<std::ptrdiff_t>(end),
              own->begin() + static_cast<std::ptrdiff_t>(begin));
  });
  chunks_[chunk] = std::move(own);
}

void Snapshot::EntryStore::push_back(Entry entry) {
  if (chunks_.empty() || chunks_.back()->size() == chunkSize) {
    chunks_.push_back(std::make_shared<Chunk>());
    // Later chunks are made whole at once; the first grows with its snapshot.
    if (chunks_.size() > 1) chunks_.back()->reserve(chunkSize);
  }
  ownChunk(chunks_.size() - 1)->push_back(std::move(entry));
  ++size_;
}

void Snapshot::EntryStore::reserve(std::size_t count) {
  if (chunks_.empty()) chunks_.push_back(std::make_shared<Chunk>());
  if (chunks_.size() == 1) ownChunk(0)->reserve(std::min<std::size_t>(count, chunkSize));
}

void Snapshot::EntryStore::reserveChunks(std::size_t count) {
  chunks_.resize((count + chunkSize - 1) / chunkSize);
  for (std::size_t chunk = 0; chunk < chunks_.size(); ++chunk) {
    chunks_[chunk] = std::make_shared<Chunk>();
    // Later chunks are whole from the start, as `push_back` makes them.
    chunks_[chunk]->reserve(chunk > 0 ? chunkSize : std::min<std::size_t>(count, chunkSize));
  }
  size_ = count;
}

void Snapshot::EntryStore::populateChunk(std::size_t chunk, std::size_t from,
                                         std::size_t bytes) const {
  std::size_t room = chunks_[chunk]->capacity() * sizeof(Entry);
  // Only the whole huge pages of a large chunk's own block.
  if (room < processor::hugePageBytes || from >= room) return;
  bytes = std::min(bytes, room - from);
  std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(chunks_[chunk]->data()) + from;
  if (begin % processor::hugePageBytes != 0) return;
  // Only a hint: an older system without it leaves the faults to the filling.
  ::madvise(reinterpret_cast<void*>(begin), bytes, MADV_POPULATE_WRITE);
}

void Snapshot::EntryStore::fillChunk(std::size_t chunk) {
  ownChunk(chunk)->resize(std::min<std::size_t>(chunkSize, size_ - chunk * chunkSize));
}

void Snapshot::EntryStore::shrinkToFit() {
  // A shared chunk keeps its room: it is the other store's as well.
  if (!chunks_.empty() && chunks_.back().use_count() == 1) chunks_.back()->shrink_to_fit();
}

std::size_t Snapshot::EntryStore::capacity() const {
  return chunks_.empty() ? 0 : (chunks_.size() - 1) * chunkSize + chunks_.back()->capacity();
}

// ---- Children lists' store ----------------------------------------------------------------------

Snapshot::ListRecord& Snapshot::ListStore::mutableAt(std::size_t index) {
  std::shared_ptr<std::vector<ListRecord>>& block = blocks_[index / blockSize];
  if (block.use_count() > 1) {
    auto own = std::make_shared<std::vector<ListRecord>>();
    own->reserve(blockSize);
    own->assign(block->begin(), block->end());
    block = std::move(own);
  }
  return (*block)[index % blockSize];
}

void Snapshot::ListStore::push_back(ListRecord record) {
  if (size_ % blockSize == 0) {
    blocks_.push_back(std::make_shared<std::vector<ListRecord>>());
    blocks_.back()->reserve(blockSize);
  } else {
    mutableAt(size_ - 1);  // the last block is this store's own before it grows
  }
  blocks_.back()->push_back(std::move(record));
  ++size_;
}

// ---- Entries ------------------------------------------------------------------------------------

std::string_view Snapshot::keyOf(std::uint32_t index) const {
  if (!oddKeys_.empty()) {
    auto it = oddKeys_.find(index);
    if (it != oddKeys_.end()) return it->second;
  }
  return store_[index].path;
}

std::optional<std::uint32_t> Snapshot::indexOf(std::string_view key, std::size_t hash) const {
  return slotFind(slots_, hash, [&](std::uint32_t index) { return keyOf(index) == key; });
}

void Snapshot::growIndex(std::size_t minimumCount) {
  // At most three quarters full.
  std::size_t wanted = std::bit_ceil(std::max<std::size_t>(16, minimumCount + minimumCount / 3 + 1));
  if (wanted <= slots_.size()) return;
  slotRehash(slots_, wanted, [&](std::uint32_t index) { return hashOf(keyOf(index)); });
}

void Snapshot::indexInsert(std::uint32_t index, std::size_t hash) {
  if ((liveCount_ + 1) * 4 > slots_.size() * 3) growIndex(std::max<std::size_t>(liveCount_ + 1, slots_.size()));
  slotPlace(slots_, slotValue(hash, index), hash);
  ++liveCount_;
}

void Snapshot::indexErase(std::uint32_t index, std::size_t hash) {
  slotErase(slots_, index, hash, [&](std::uint32_t moved) { return hashOf(keyOf(moved)); });
  --liveCount_;
}

std::uint32_t Snapshot::appendEntry(Entry entry) {
  if (store_.size() >= orphanBit) throw std::length_error("too many snapshot entries");
  auto index = static_cast<std::uint32_t>(store_.size());
  store_.push_back(std::move(entry));
  removed_.push_back(false);
  ++liveCount_;
  entryChanged(index);
  return index;
}

void Snapshot::indexAppended() {
  if (indexed_ == store_.size()) return;
  std::size_t appended = store_.size() - indexed_;
  // Counted already by `appendEntry`; the slots are placed here without touching the count.
  growIndex(liveCount_);
  for (std::size_t index = indexed_; index < store_.size(); ++index) {
    std::size_t hash = hashOf(store_[static_cast<std::uint32_t>(index)].path);
    slotPlace(slots_, slotValue(hash, static_cast<std::uint32_t>(index)), hash);
  }
  indexed_ += appended;
}

void Snapshot::setChildIndices(std::string_view folder, std::vector<std::uint32_t> indices) {
  listFor(folder) = std::move(indices);
}

std::size_t Snapshot::hashAndWarm(std::string_view key) const {
  std::size_t hash = hashOf(key);
  if (!slots_.empty()) __builtin_prefetch(&slots_[slotHome(slots_, hash)]);
  return hash;
}

void Snapshot::warmEntries(std::span<const std::size_t> hashes) const {
  if (slots_.empty()) return;
  // The home slots only: a key found further along its probe waits there as it would anyway.
  for (std::size_t hash : hashes) {
    if (std::uint64_t slot = slots_[slotHome(slots_, hash)]) __builtin_prefetch(&store_[slotIndex(slot)]);
  }
  for (std::size_t hash : hashes) {
    if (std::uint64_t slot = slots_[slotHome(slots_, hash)]) {
      __builtin_prefetch(store_[slotIndex(slot)].path.data());
    }
  }
}

std::size_t Snapshot::placeEntries(std::size_t count) {
  if (count >= orphanBit) throw std::length_error("too many snapshot entries");
  store_.reserveChunks(count);
  removed_.assign(count, false);
  return (count + EntryStore::chunkSize - 1) / EntryStore::chunkSize;
}

bool Snapshot::indexPlaced(std::span<const std::size_t> hashes) {
  growIndex(hashes.size());
  const std::size_t mask = slots_.size() - 1;
  // The slots are far apart in a table far larger than the cache: each is loaded some way ahead.
  constexpr std::size_t ahead = 16;
  for (std::size_t index = 0; index < hashes.size(); ++index) {
    if (index + ahead < hashes.size()) __builtin_prefetch(&slots_[hashes[index + ahead] & mask], 1);
    std::size_t hash = hashes[index];
    std::uint64_t tag = slotTag(hash);
    auto placed = static_cast<std::uint32_t>(index);
    std::size_t slot = slotHome(slots_, hash);
    for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
      std::uint64_t value = slots_[slot];
      if (slotTag(value) == tag && store_[slotIndex(value)].path == store_[placed].path)
        return false;
    }
    slots_[slot] = slotValue(hash, placed);
  }
  liveCount_ = hashes.size();
  indexed_ = hashes.size();
  return true;
}

std::uint32_t Snapshot::adoptOrphans(std::vector<std::string>& paths) {
  if (orphans_.size() + paths.size() >= orphanBit)
    throw std::length_error("too many unrecorded children");
  auto first = static_cast<std::uint32_t>(orphans_.size());
  for (auto& path : paths) orphans_.push_back(std::move(path));
  return first;
}

void Snapshot::reserveLists(std::size_t count) {
  std::size_t total = listCount_ + count;
  std::size_t wanted = std::bit_ceil(std::max<std::size_t>(16, total + total / 3 + 1));
  if (wanted <= listSlots_.size()) return;
  slotRehash(listSlots_, wanted,
             [&](std::uint32_t moved) { return hashOf(folderOf(lists_[moved])); });
}

void Snapshot::setChildItems(std::string_view folder, std::size_t hash,
                             std::optional<std::uint32_t> entry, std::vector<std::uint32_t> items) {
  if (auto list = listIndexOf(folder, hash)) {
    listChanged(*list);
    lists_.mutableAt(*list).items = std::move(items);
    return;
  }
  if (lists_.size() >= orphanBit) throw std::length_error("too many children lists");
  ListRecord record;
  if (entry) {
    record.entry = *entry;
  } else {
    record.folder = std::string(folder);
  }
  record.items = std::move(items);
  lists_.push_back(std::move(record));
  listIndexInsert(static_cast<std::uint32_t>(lists_.size() - 1), hash);
  listChanged(lists_.size() - 1);
}

void Snapshot::reserveEntries(std::size_t count) {
  indexAppended();
  store_.reserve(count);
  removed_.reserve(count);
  growIndex(count);
}

const Entry* Snapshot::find(std::string_view path) const {
  auto index = indexOf(path, hashOf(path));
  return index ? &store_[*index] : nullptr;
}

Entry* Snapshot::findMutable(std::string_view path) {
  indexAppended();
  std::size_t hash = hashOf(path);
  auto index = indexOf(path, hash);
  if (!index) return nullptr;
  if (store_.shares(*index)) {
    // Moved to the end rather than copy the chunk it shares with another snapshot.
    std::string key(keyOf(*index));
    Entry copy = store_[*index];
    retire(*index, hash);
    return &append(key, hash, std::move(copy));
  }
  entryChanged(*index);
  return &store_.mutableAt(*index);
}

Entry& Snapshot::setEntry(Entry entry) {
  std::string key = entry.path;
  return setEntry(key, std::move(entry));
}

Entry& Snapshot::setEntry(std::string_view key, Entry entry) {
  std::size_t hash = hashOf(key);
  return setEntry(key, hash, std::move(entry));
}

Entry& Snapshot::setEntry(std::string_view key, std::size_t hash, Entry entry) {
  indexAppended();
  if (auto index = indexOf(key, hash)) {
    if (store_.shares(*index)) {
      // A snapshot copied from another one (a rescan's merge) replaces its entries without
      // copying the chunk that both hold: the old place stays behind as a removed one, and the
      // entry is stored anew at the end. Its own key text may lie in the old place: copied.
      std::string keyText(key);
      retire(*index, hash);
      return append(keyText, hash, std::move(entry));
    }
    entryChanged(*index);
    Entry& slot = store_.mutableAt(*index);
    bool keyWasOdd = !oddKeys_.empty() && oddKeys_.count(*index);
    if (keyWasOdd || entry.path != key) {
      // The key text must outlive the replaced entry: keep it as an odd key when it differs.
      std::string keyText(key);
      slot = std::move(entry);
      if (slot.path != keyText) {
        oddKeys_[*index] = std::move(keyText);
      } else {
        oddKeys_.erase(*index);
      }
    } else {
      slot = std::move(entry);
    }
    return slot;
  }
  return append(key, hash, std::move(entry));
}

Entry& Snapshot::append(std::string_view key, std::size_t hash, Entry entry) {
  if (store_.size() >= orphanBit) throw std::length_error("too many snapshot entries");
  auto index = static_cast<std::uint32_t>(store_.size());
  bool odd = entry.path != key;
  std::string keyText = odd ? std::string(key) : std::string();
  store_.push_back(std::move(entry));
  removed_.push_back(false);
  if (odd) oddKeys_.emplace(index, std::move(keyText));
  indexInsert(index, hash);
  entryChanged(index);
  indexed_ = store_.size();
  return store_.mutableAt(index);
}

void Snapshot::retire(std::uint32_t index, std::size_t hash) {
  indexErase(index, hash);
  removed_[index] = true;
  entryChanged(index);
}

bool Snapshot::removeEntry(std::string_view path) {
  indexAppended();
  std::size_t hash = hashOf(path);
  auto index = indexOf(path, hash);
  if (!index) return false;
  retire(*index, hash);
  // The slot stays as a tombstone that keeps its key text, so that children lists that still
  // name it resolve to the right path; everything else of the entry is released, unless another
  // snapshot shares its chunk and so still needs all of it.
  if (!store_.shares(*index)) {
    Entry& gone = store_.mutableAt(*index);
    gone.name = std::string();
    gone.durationSignature.reset();
  }
  return true;
}

// ---- Children lists -----------------------------------------------------------------------------

Snapshot::Child Snapshot::ChildList::operator[](std::size_t index) const {
  return owner_->resolve((*items_)[index]);
}

Snapshot::Child Snapshot::resolve(std::uint32_t item) const {
  if (item & orphanBit) {
    std::string_view path = orphans_[item & ~orphanBit];
    return {path, find(path)};
  }
  std::string_view path = keyOf(item);
  if (!removed_[item]) return {path, &store_[item]};
  return {path, find(path)};
}

std::uint32_t Snapshot::itemFor(std::string_view path, std::size_t hash) {
  indexAppended();
  if (auto index = indexOf(path, hash)) return *index;
  if (orphans_.size() >= orphanBit) throw std::length_error("too many unrecorded children");
  orphans_.emplace_back(path);
  return static_cast<std::uint32_t>(orphans_.size() - 1) | orphanBit;
}

std::optional<std::uint32_t> Snapshot::listIndexOf(std::string_view folder,
                                                   std::size_t hash) const {
  return slotFind(listSlots_, hash,
                  [&](std::uint32_t list) { return folderOf(lists_[list]) == folder; });
}

void Snapshot::listIndexInsert(std::uint32_t list, std::size_t hash) {
  if ((listCount_ + 1) * 4 > listSlots_.size() * 3) {
    std::size_t wanted = std::bit_ceil(std::max<std::size_t>(16, (listCount_ + 1) * 2));
    slotRehash(listSlots_, wanted, [&](std::uint32_t moved) { return hashOf(folderOf(lists_[moved])); });
  }
  slotPlace(listSlots_, slotValue(hash, list), hash);
  ++listCount_;
}

void Snapshot::listIndexErase(std::uint32_t list, std::size_t hash) {
  slotErase(listSlots_, list, hash, [&](std::uint32_t moved) { return hashOf(folderOf(lists_[moved])); });
  --listCount_;
}

std::vector<std::uint32_t>& Snapshot::listFor(std::string_view folder) {
  return listFor(folder, hashOf(folder));
}

std::vector<std::uint32_t>& Snapshot::listFor(std::string_view folder, std::size_t hash) {
  if (auto list = listIndexOf(folder, hash)) {
    listChanged(*list);
    return lists_.mutableAt(*list).items;
  }
  ListRecord record;
  indexAppended();
  if (auto entry = indexOf(folder, hash)) {
    record.entry = *entry;
  } else {
    record.folder = std::string(folder);
  }
  if (lists_.size() >= orphanBit) throw std::length_error("too many children lists");
  lists_.push_back(std::move(record));
  listIndexInsert(static_cast<std::uint32_t>(lists_.size() - 1), hash);
  listChanged(lists_.size() - 1);
  return lists_.mutableAt(lists_.size() - 1).items;
}

void Snapshot::setChildIndices(std::uint32_t folder, std::vector<std::uint32_t> indices) {
  std::string_view key = keyOf(folder);
  setChildItems(key, hashOf(key), folder, std::move(indices));
}

std::optional<Snapshot::ChildList> Snapshot::children(std::string_view folder) const {
  auto list = listIndexOf(folder, hashOf(folder));
  if (!list) return std::nullopt;
  return ChildList(this, &lists_[*list].items);
}

Snapshot::ChildList Snapshot::childrenOrEmpty(std::string_view folder) const {
  static const std::vector<std::uint32_t> none;
  auto list = listIndexOf(folder, hashOf(folder));
  if (!list) return ChildList(this, &none);
  return ChildList(this, &lists_[*list].items);
}

void Snapshot::setChildren(std::string_view folder, const std::vector<std::string>& paths) {
  std::vector<std::uint32_t> items;
  items.reserve(paths.size());
  for (const auto& path : paths) items.push_back(itemFor(path, hashOf(path)));
  listFor(folder) = std::move(items);
}

void Snapshot::setChildren(std::string_view folder, const std::vector<std::string_view>& paths) {
  std::vector<std::uint32_t> items;
  items.reserve(paths.size());
  for (auto path : paths) items.push_back(itemFor(path, hashOf(path)));
  listFor(folder) = std::move(items);
}

void Snapshot::setChildren(std::string_view folder, std::span<const std::string_view> paths,
                           std::span<const std::size_t> hashes) {
  std::vector<std::uint32_t> items;
  items.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) items.push_back(itemFor(paths[i], hashes[i]));
  listFor(folder) = std::move(items);
}

void Snapshot::setChildren(std::string_view folder, const ChildList& list) {
  std::vector<std::uint32_t> items;
  items.reserve(list.size());
  for (Child child : list) items.push_back(itemFor(child.path, hashOf(child.path)));
  listFor(folder) = std::move(items);
}

bool Snapshot::removeChildren(std::string_view folder) {
  std::size_t hash = hashOf(folder);
  auto list = listIndexOf(folder, hash);
  if (!list) return false;
  listIndexErase(*list, hash);
  listChanged(*list);
  ListRecord& record = lists_.mutableAt(*list);
  record.removed = true;
  record.items = {};
  return true;
}

void Snapshot::finishDecoding() {
  if (!orphans_.empty()) {
    std::vector<std::string> kept;
    for (std::size_t at = 0; at < lists_.size(); ++at) {
      for (auto& item : lists_.mutableAt(at).items) {
        if (!(item & orphanBit)) continue;
        std::string& path = orphans_[item & ~orphanBit];
        if (auto index = indexOf(path, hashOf(path))) {
          item = *index;
        } else {
          kept.push_back(std::move(path));
          item = static_cast<std::uint32_t>(kept.size() - 1) | orphanBit;
        }
      }
    }
    orphans_ = std::move(kept);
  }
  if (store_.capacity() > store_.size() + store_.size() / 16 + 16) {
    store_.shrinkToFit();
    removed_.shrink_to_fit();
  }
  checkDecodedTree();
}

// ---- Equality -----------------------------------------------------------------------------------

bool operator==(const Snapshot& a, const Snapshot& b) {
  if (a.date != b.date || a.root != b.root || a.changes != b.changes ||
      a.unreadablePaths != b.unreadablePaths || a.storedEntryCount() != b.storedEntryCount() ||
      a.childrenListCount() != b.childrenListCount()) {
    return false;
  }
  bool same = true;
  a.forEachEntry([&](std::string_view key, const Entry& entry) {
    if (!same) return;
    const Entry* other = b.find(key);
    same = other != nullptr && *other == entry;
  });
  if (!same) return false;
  a.forEachChildren([&](std::string_view folder, const Snapshot::ChildList& list) {
    if (!same) return;
    auto other = b.children(folder);
    if (!other || other->size() != list.size()) {
      same = false;
      return;
    }
    for (std::size_t i = 0; i < list.size() && same; ++i) same = list[i].path == (*other)[i].path;
  });
  return same;
}

// ---- JSON writing -------------------------------------------------------------------------------

// Pieces: the opening (date, root, changes, up to the entries' brace), the entries in groups of
// store indices, the turn from the entries to the children lists, the lists in groups, and the
// closing (the unreadable paths). Each piece of entries or lists knows from the first live one
// whether a comma goes before its first member.
std::size_t Snapshot::jsonPieceCount() const {
  return 3 + (store_.size() + kJsonEntriesPerPiece - 1) / kJsonEntriesPerPiece +
         (lists_.size() + kJsonListsPerPiece - 1) / kJsonListsPerPiece;
}

void Snapshot::writeJsonPiece(std::size_t index, std::string& out,
                              const json::Options& options) const {
  const std::size_t entryPieces = (store_.size() + kJsonEntriesPerPiece - 1) / kJsonEntriesPerPiece;
  const std::size_t listPieces = (lists_.size() + kJsonListsPerPiece - 1) / kJsonListsPerPiece;
  json::Writer writer(out);
  if (index == 0) {
    writer.beginObject();
    writer.key("date");
    json::write(writer, date, options);
    writer.key("root");
    json::write(writer, root, options);
    if (changes) {
      writer.key("changes");
      json::write(writer, *changes, options);
    }
    writer.key("entries");
    writer.append("{");
    return;
  }
  if (index <= entryPieces) {
    std::size_t begin = (index - 1) * kJsonEntriesPerPiece;
    std::size_t end = std::min(store_.size(), begin + kJsonEntriesPerPiece);
    std::size_t firstLive = 0;
    while (firstLive < begin && removed_[firstLive]) ++firstLive;
    writer.resumeObject(firstLive < begin);
    for (std::size_t entry = begin; entry < end; ++entry) {
      if (removed_[entry]) continue;
      auto at = static_cast<std::uint32_t>(entry);
      writer.key(keyOf(at));
      json::write(writer, store_[at], options);
    }
    return;
  }
  if (index == entryPieces + 1) {
    writer.append("},\"children\":{");
    return;
  }
  if (index <= entryPieces + 1 + listPieces) {
    std::size_t begin = (index - entryPieces - 2) * kJsonListsPerPiece;
    std::size_t end = std::min(lists_.size(), begin + kJsonListsPerPiece);
    std::size_t firstLive = 0;
    while (firstLive < begin && lists_[firstLive].removed) ++firstLive;
    writer.resumeObject(firstLive < begin);
    for (std::size_t list = begin; list < end; ++list) {
      const ListRecord& record = lists_[list];
      if (record.removed) continue;
      writer.key(folderOf(record));
      writer.beginArray();
      for (Child child : ChildList(this, &record.items)) writer.string(child.path);
      writer.endArray();
    }
    return;
  }
  writer.append("}");
  if (unreadablePaths) {
    // A set has no order; sorting makes the same snapshot give the same file.
    std::vector<std::string_view> sorted(unreadablePaths->begin(), unreadablePaths->end());
    std::sort(sorted.begin(), sorted.end());
    writer.resumeObject(true);
    writer.key("unreadablePaths");
    writer.beginArray();
    for (auto path : sorted) writer.string(path);
    writer.endArray();
  }
  writer.append("}");
}

std::vector<Snapshot::JsonPiece> Snapshot::jsonPieces() const {
  using Kind = JsonPiece::Kind;
  std::vector<JsonPiece> pieces;
  pieces.reserve(jsonPieceCount());
  pieces.push_back(JsonPiece{Kind::opening, 0, false, true});
  // A piece starts with a comma when a live member comes before its first place.
  auto add = [&](Kind kind, std::size_t places, std::size_t perPiece, auto removed,
                 const std::vector<bool>& marks) {
    std::size_t firstLive = 0;
    while (firstLive < places && removed(firstLive)) ++firstLive;
    for (std::size_t ordinal = 0; ordinal * perPiece < places; ++ordinal) {
      bool changed = !trackingJson_ || (ordinal < marks.size() && marks[ordinal]);
      pieces.push_back(JsonPiece{kind, static_cast<std::uint32_t>(ordinal),
                                 firstLive < ordinal * perPiece, changed});
    }
  };
  add(
      Kind::entries, store_.size(), kJsonEntriesPerPiece,
      [this](std::size_t at) { return static_cast<bool>(removed_[at]); }, changedEntryPieces_);
  pieces.push_back(JsonPiece{Kind::turn, 0, false, false});
  add(
      Kind::lists, lists_.size(), kJsonListsPerPiece,
      [this](std::size_t at) { return lists_[at].removed; }, changedListPieces_);
  pieces.push_back(JsonPiece{Kind::closing, 0, false, true});
  return pieces;
}

void Snapshot::trackJsonChanges() {
  trackingJson_ = true;
  changedEntryPieces_.clear();
  changedListPieces_.clear();
}

void Snapshot::writeJson(json::Writer& writer, const json::Options& options) const {
  writer.raw(toJson(options));
}

std::string Snapshot::toJson(const json::Options& options) const {
  std::string out;
  // About 330 bytes per entry in practice; one reservation avoids repeated copies of a large text.
  out.reserve(256 + storedEntryCount() * 360);
  for (std::size_t piece = 0; piece < jsonPieceCount(); ++piece) writeJsonPiece(piece, out, options);
  return out;
}

json::Value json::Coder<Snapshot>::encode(const Snapshot& value, const Options& options) {
  return json::parse(value.toJson(options));
}

Snapshot json::Coder<Snapshot>::decode(const Value& value, const Options&) {
  return Snapshot::fromJson(json::dump(value));
}

}  // namespace brisek
