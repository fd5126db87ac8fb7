#pragma once

// What the snapshot decoder (SnapshotJson.cpp) does with a large text, for its tests: the size of
// the slices in which it reads the large objects of the text, and what it did on the last
// decoding. Not for other callers.

#include <cstddef>

namespace brisek::snapshot_json {

/// While it lives, the decoder on the calling thread reads large objects in slices of about
/// `bytes` (and takes any object value of that size as large), so that a small text is cut into
/// many slices; with `copySlices`, it copies each slice out as it does for a text it may not
/// change, instead of reading it in place.
class SliceBytesOverride {
 public:
  explicit SliceBytesOverride(std::size_t bytes, bool copySlices = false);
  ~SliceBytesOverride();
  SliceBytesOverride(const SliceBytesOverride&) = delete;
  SliceBytesOverride& operator=(const SliceBytesOverride&) = delete;

 private:
  std::size_t previous_;
  bool previousCopy_;
};

/// While it lives, the decoder on the calling thread reads every slice with the parser, also
/// slices in the writer's plain form.
class PlainFormOff {
 public:
  PlainFormOff();
  ~PlainFormOff();
  PlainFormOff(const PlainFormOff&) = delete;
  PlainFormOff& operator=(const PlainFormOff&) = delete;

 private:
  bool previous_;
};

/// What the last decoding on the calling thread did.
struct SliceStats {
  /// Slices read; 0 when the text was read whole.
  std::size_t slices = 0;
  /// Of those, the slices read in the writer's plain form, without the parser.
  std::size_t plainSlices = 0;
  /// The sliced reading gave up and the text was read again whole (the text is not a valid
  /// snapshot, or has a large object where the slices do not apply).
  bool readWholeAgain = false;
};
SliceStats lastDecodingStats();

}  // namespace brisek::snapshot_json
