#pragma once

// How the snapshot decoder (SnapshotJson.cpp) reads a text, and what it did. The defaults are
// the program's; tests choose smaller slices, copied slices or the parser for every slice, so
// that the sliced reading is exercised on small texts, and read the statistics.

#include <cstddef>
#include <string>
#include <string_view>

#include "BrisekCore/Volumes/Snapshot.h"

namespace brisek::snapshot_json {

/// What one decoding did.
struct SliceStats {
  /// Slices read; 0 when the text was read whole.
  std::size_t slices = 0;
  /// Of those, the slices read in the writer's plain form, without the parser.
  std::size_t plainSlices = 0;
  /// The sliced reading gave up and the text was read again whole (the text is not a valid
  /// snapshot, or has a large object where the slices do not apply).
  bool readWholeAgain = false;
  /// The slices of a large object were read on several threads (and the result kept).
  bool inParallel = false;
};

struct Options {
  /// The decoder reads large objects in slices of about this many bytes, and takes any object
  /// value of this size as large.
  std::size_t sliceBytes = 256 * 1024;
  /// Each slice is copied out, as for a text the decoder may not change, instead of being read
  /// in place.
  bool copySlices = false;
  /// Slices in the writer's plain form are read without the parser; when false, the parser
  /// reads every slice.
  bool plainForm = true;
  /// When given, receives what the decoding did.
  SliceStats* stats = nullptr;
  /// Threads that read the slices of a large object side by side: 0 for as many as the
  /// processors this process may run on, 1 for the calling thread alone. An object of fewer
  /// than `parallelSlices` slices is read on the calling thread.
  unsigned threads = 0;
};

/// The fewest slices of a large object that are worth reading on several threads.
inline constexpr std::size_t parallelSlices = 8;

/// `Snapshot::fromJson` with `options`.
Snapshot decode(std::string text, const Options& options);
/// `Snapshot::fromPaddedJson(std::string_view)` with `options`.
Snapshot decodePadded(std::string_view text, const Options& options);
/// `Snapshot::fromPaddedJson(char*, std::size_t)` with `options`.
Snapshot decodePadded(char* text, std::size_t size, const Options& options);

}  // namespace brisek::snapshot_json
