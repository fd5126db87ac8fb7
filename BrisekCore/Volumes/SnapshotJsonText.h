#pragma once

// A snapshot text that the decoder (SnapshotJson.cpp) may use up as it reads it: the inflated
// text of a loaded file, which the store owns and which is larger than the snapshot made from
// it. Not for other callers.

#include <cstddef>

#include "BrisekCore/Volumes/Snapshot.h"
#include "BrisekCore/Volumes/SnapshotDecodingOptions.h"

namespace brisek::snapshot_json {

/// A text of `size()` bytes at `data()`, with `simdjson::SIMDJSON_PADDING` readable bytes after
/// it, that the decoder may change while it reads, and whose start it may hand back once read
/// (the owner then gives those pages back to the system, so that the snapshot being made reuses
/// them instead of fresh ones). Should the decoder need the whole text again (only a text that
/// is not a valid snapshot, or one of an unusual layout, is read twice), it has it made again.
class ConsumableText {
 public:
  virtual ~ConsumableText() = default;
  virtual char* data() const = 0;
  virtual std::size_t size() const = 0;
  /// The decoder will not read the first `bytes` bytes again (unless after `remake`); their
  /// content may change from now on.
  virtual void consumed(std::size_t bytes) = 0;
  /// Makes the whole text again as it was, at `data()` (which may change).
  virtual void remake() = 0;

  // A text may still be arriving when the decoder gets it (a file's stream being inflated on a
  // thread of its own): its bytes are written in order at `data()`, which does not move, and the
  // decoder scans them as they come. Until `awaitWhole` returns, only the bytes that
  // `awaitBytes` reported may be read, and `size()` not at all.

  /// Whether the text is still arriving; when false, the two calls below return at once.
  virtual bool arriving() const { return false; }
  /// Waits until at least `bytes` bytes have arrived or no more will; returns how many have
  /// arrived (all of them once none will follow).
  virtual std::size_t awaitBytes(std::size_t) { return size(); }
  /// Waits until no more bytes will arrive; throws what failed to make the text. Returns true
  /// when the text is the one that arrived, false when it had to be made again another way (at
  /// `data()`, whole): what was read of the arriving bytes is then of no use.
  virtual bool awaitWhole() { return true; }
};

/// Decodes `text` as `Snapshot::fromPaddedJson(char*, std::size_t)` does, with the same results
/// and errors. Throws what `remake` throws.
Snapshot decodeConsumable(ConsumableText& text, const Options& options = {});

}  // namespace brisek::snapshot_json
