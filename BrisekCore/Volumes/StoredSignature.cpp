/*
 * Keeps a file signature in a heap block of one of two forms, packed or whole, and marks the form
 * in bit 0 of the block's address. Storing picks the form by the value's ranges; reading and
 * freeing test the bit to choose the matching type. A marked address must have the bit cleared
 * before it is used as a pointer.
 */
#include "BrisekCore/Volumes/StoredSignature.h"

namespace brisek {

namespace {

// Bit 0 is free for the mark because `new` returns aligned, hence even, addresses.
constexpr std::uintptr_t kPacked = 1;

// 192 bits in three words: the inode and both times' seconds in 32 bits each, the nanoseconds
// in 30 bits each (they stay below 10^9), the size in 36 bits.
struct Packed {
  std::uint64_t words[3];
};

constexpr std::uint64_t mask(unsigned bits) { return (std::uint64_t{1} << bits) - 1; }

bool fitsBits(std::int64_t value, unsigned bits) {
  return value >= 0 && static_cast<std::uint64_t>(value) <= mask(bits);
}

bool packable(const FileSignature& value) {
  // One number out of range, such as negative seconds before 1970, rules out packing: pack() masks
  // nothing, so it would spill into its neighbour's bits.
  return value.inode <= mask(32) && fitsBits(value.bytes, 36) &&
         fitsBits(value.modifiedSeconds, 32) && fitsBits(value.modifiedNanos, 30) &&
         fitsBits(value.changedSeconds, 32) && fitsBits(value.changedNanos, 30);
}

Packed pack(const FileSignature& value) {
  auto bytes = static_cast<std::uint64_t>(value.bytes);
  // The size is split: 4103 puts its low bits, 3, on top of the second word and 1025 into the
  // third; unpack() rejoins them as 1025 * 4 + 3.
  return {{value.inode | static_cast<std::uint64_t>(value.modifiedSeconds) << 32,
           static_cast<std::uint64_t>(value.changedSeconds) |
               static_cast<std::uint64_t>(value.modifiedNanos) << 32 | (bytes & 3) << 62,
           bytes >> 2 | static_cast<std::uint64_t>(value.changedNanos) << 34}};
}

FileSignature unpack(const Packed& packed) {
  const std::uint64_t* w = packed.words;
  FileSignature value;
  value.inode = w[0] & mask(32);
  value.modifiedSeconds = static_cast<std::int64_t>(w[0] >> 32);
  value.changedSeconds = static_cast<std::int64_t>(w[1] & mask(32));
  value.modifiedNanos = static_cast<std::int64_t>(w[1] >> 32 & mask(30));
  value.bytes = static_cast<std::int64_t>((w[2] & mask(34)) << 2 | w[1] >> 62);
  value.changedNanos = static_cast<std::int64_t>(w[2] >> 34);
  return value;
}

}  // namespace

FileSignature StoredSignature::operator*() const {
  if ((block_ & kPacked) != 0) return unpack(*reinterpret_cast<const Packed*>(block_ & ~kPacked));
  return *reinterpret_cast<const FileSignature*>(block_);
}

void StoredSignature::reset() noexcept {
  if (block_ == 0) return;
  if ((block_ & kPacked) != 0) {
    delete reinterpret_cast<Packed*>(block_ & ~kPacked);
  } else {
    delete reinterpret_cast<FileSignature*>(block_);
  }
  block_ = 0;
}

void StoredSignature::store(const FileSignature& value) {
  if (packable(value)) {
    if (block_ != 0 && (block_ & kPacked) != 0) {
      *reinterpret_cast<Packed*>(block_ & ~kPacked) = pack(value);
      return;
    }
    // Allocated before the old block is freed, so that a throwing `new` leaves the old value in
    // place.
    auto* block = new Packed(pack(value));
    reset();
    block_ = reinterpret_cast<std::uintptr_t>(block) | kPacked;
  } else {
    if (block_ != 0 && (block_ & kPacked) == 0) {
      *reinterpret_cast<FileSignature*>(block_) = value;
      return;
    }
    auto* block = new FileSignature(value);
    reset();
    block_ = reinterpret_cast<std::uintptr_t>(block);
  }
}

}  // namespace brisek
