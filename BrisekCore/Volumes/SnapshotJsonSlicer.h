#pragma once

// The slicer of the snapshot decoder (SnapshotJson.cpp): how a large text is cut into slices
// that the parser reads one at a time. Not for other callers.
//
// The parser's first pass indexes every structural character of the text it is given: for the
// whole text of a large snapshot that index runs to hundreds of megabytes of fresh memory, whose
// page faults cost more than the parsing. So a large text is read in slices instead: a quick scan
// finds the large object values of the top-level object ("entries", "children") and the commas
// between their members; the rest of the text, with each large object replaced by "{}", is parsed
// as before, and each large object is parsed slice by slice, every slice copied into a small
// buffer as an object of its own ("{" + some whole members + "}") and read with one reused parser
// whose index stays in the cache.
//
// Whatever the slices make of a text that is not a valid snapshot (a stray comma, a bracket
// that does not match, a large object where a number belongs), the text is read again whole, so
// that every failure is the one the whole text gives. For a valid text the two readings agree:
// each slice holds whole members, in the text's order.

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/ParallelRanges.h"
#include "BrisekCore/Volumes/SnapshotDecodingOptions.h"
#include "BrisekCore/Volumes/SnapshotJsonText.h"

namespace brisek::snapshot_json {

namespace od = simdjson::ondemand;
using json::DecodingError;

/// A parser's error as a decoding error: `expected` names what the value should have been.
[[noreturn]] inline void fail(simdjson::error_code error, const char* expected) {
  if (error == simdjson::INCORRECT_TYPE) {
    throw DecodingError(std::string("expected ") + expected);
  }
  throw DecodingError(std::string("the text is not valid JSON (") + simdjson::error_message(error) +
                      ")");
}

template <class T>
T take(simdjson::simdjson_result<T> result, const char* expected) {
  T value{};
  if (auto error = std::move(result).get(value)) fail(error, expected);
  return value;
}

/// Thrown inside the sliced reading when only the whole text can give the answer.
struct NeedsWholeText {};

/// Thrown inside a reading on several threads when only the reading on one thread gives the
/// answer (two entries share a path, an entry's key is not its path, ...).
struct NeedsOneThread {};

/// A large object value of the top-level object and the places where it may be cut.
struct LargeObject {
  std::size_t begin = 0;  ///< its "{"
  std::size_t end = 0;    ///< its "}"
  /// Its members whose value is an object or an array: the entries or lists it holds.
  std::size_t members = 0;
  /// Commas between two of its members, about one slice apart, in text order.
  std::vector<std::size_t> cuts;
  /// For each cut, how many of `members` begin before it.
  std::vector<std::size_t> membersBefore;

  std::size_t sliceCount() const { return cuts.size() + 1; }
  /// The first character of slice `slice` ("{" or a comma) and its last ("}" or a comma).
  std::size_t sliceFirst(std::size_t slice) const { return slice == 0 ? begin : cuts[slice - 1]; }
  std::size_t sliceLast(std::size_t slice) const { return slice < cuts.size() ? cuts[slice] : end; }
  /// The members of the slices before `slice`.
  std::size_t membersUpTo(std::size_t slice) const {
    return slice == 0 ? 0 : slice <= cuts.size() ? membersBefore[slice - 1] : members;
  }
};

/// Finds the object values of the top-level object of at least `sliceBytes` and the cuts in
/// them; none when the brackets outside strings do not nest or a string never closes (the
/// parser then says what is wrong). Throws `DecodingError` when they nest more than
/// `json::maxDepth` deep, which spares the text the separate check that a text read whole
/// passes. Only the brackets outside strings are followed, 64 characters at a time, with the
/// processor's vectors where it has them.
std::optional<std::vector<LargeObject>> scanLayout(const char* text, std::size_t size,
                                                   std::size_t sliceBytes);
/// The same for a text that is still arriving (`ConsumableText::awaitBytes`), scanned as it
/// comes: once it has all arrived, the result is `scanLayout`'s of the whole text, failures
/// included. Should it stop arriving short of its end, the result is of no use: the caller takes
/// the maker's failure from `ConsumableText::awaitWhole`.
std::optional<std::vector<LargeObject>> scanLayoutArriving(ConsumableText& text,
                                                           std::size_t sliceBytes);

/// Reads the slices of large objects, each as an object of its own, with one parser and one
/// buffer reused for all of them.
class SliceReader {
 public:
  /// `text` is readable up to `capacity` bytes (the parser's padding included). When `writable`
  /// (the same text) is given, slices are read in place instead of copied.
  /// With `consumable` (the same text), the text before each slice read is handed back.
  /// Slices in the plain form are read without the parser when `plainForm`; `stats` counts the
  /// slices.
  SliceReader(const char* text, char* writable, std::size_t capacity, std::size_t sliceBytes,
              ConsumableText* consumable, bool plainForm, SliceStats& stats)
      : text_(text),
        writable_(writable),
        textCapacity_(capacity),
        consumable_(consumable),
        plainForm_(plainForm),
        stats_(stats),
        sliceBytes_(sliceBytes) {}

  /// Calls `decode(value)` with `large` read whole, as a text of its own.
  template <class Decode>
  void readWhole(const LargeObject& large, Decode&& decode) {
    od::document document = take(parser_.iterate(text_ + large.begin, large.end + 1 - large.begin,
                                                 textCapacity_ - large.begin),
                                 "a JSON document");
    decode(take(document.get_value(), "a value"));
    const char* trailing = nullptr;
    if (document.current_location().get(trailing) == simdjson::SUCCESS) throw NeedsWholeText{};
  }

  /// Reads each slice of `large` in order: with `plain(first, last)` (its first and last
  /// characters), which says whether the slice was in the plain form, else with
  /// `decode(object)`, which returns the number of members it read.
  template <class Plain, class Decode>
  void forEachSlice(const LargeObject& large, Plain&& plain, Decode&& decode) {
    for (std::size_t slice = 0; slice < large.sliceCount(); ++slice) {
      readSlice(large, slice, plain, decode);
      // The large objects are read in text order and the skeleton is a copy: nothing before
      // this slice's last character (the next one's first) is read again.
      if (consumable_ != nullptr) consumable_->consumed(large.sliceLast(slice));
    }
  }

  /// Reads the slices of `large` as `forEachSlice` does, on up to `threads` threads side by
  /// side, each with a reader of its own: `read(reader, slice)` reads slice `slice` with
  /// `reader.readSlice`, in any order. A slice read with the parser is copied out (neighbouring
  /// slices share the comma between them, which a read in place changes). With `handBack`, the
  /// text before the first slice not read yet is handed back as the reading goes on; else none.
  /// Once a slice fails, no further slice starts; the failure of the lowest thread is thrown.
  template <class Read>
  void forEachSliceInParallel(const LargeObject& large, unsigned threads, bool handBack,
                              Read&& read) {
    const std::size_t count = large.sliceCount();
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::atomic<bool>> done(handBack && consumable_ != nullptr ? count : 0);
    std::mutex handing;
    std::size_t front = 0;  // every slice before it is read; guarded by `handing`
    std::vector<SliceStats> stats(std::max(threads, 1u));
    parallelRanges(stats.size(), 1, [&](std::size_t part, std::size_t, std::size_t) {
      SliceReader reader(text_, nullptr, textCapacity_, sliceBytes_, nullptr, plainForm_,
                         stats[part]);
      try {
        for (std::size_t slice = next++; slice < count && !failed.load(std::memory_order_relaxed);
             slice = next++) {
          read(reader, slice);
          if (done.empty()) continue;
          done[slice].store(true, std::memory_order_release);
          std::lock_guard lock(handing);
          std::size_t was = front;
          while (front < count && done[front].load(std::memory_order_acquire)) ++front;
          if (front != was) consumable_->consumed(large.sliceLast(front - 1));
        }
      } catch (...) {
        failed = true;
        throw;
      }
    });
    stats_.inParallel = true;
    for (const SliceStats& part : stats) {
      stats_.slices += part.slices;
      stats_.plainSlices += part.plainSlices;
    }
  }

  /// Reads slice `slice` of `large` as `forEachSlice` does, without handing back any text.
  template <class Plain, class Decode>
  void readSlice(const LargeObject& large, std::size_t slice, Plain&& plain, Decode&& decode) {
    std::size_t from = large.sliceFirst(slice);
    std::size_t to = large.sliceLast(slice);
    std::size_t length = to - from + 1;
    if (plainForm_ && plain(text_ + from, text_ + to)) {
      ++stats_.slices;
      ++stats_.plainSlices;
    } else if (writable_ != nullptr) {
      // The slice's own commas become its brackets while it is read, and are put back.
      Bracketed bracketed(writable_ + from, writable_ + to);
      readSlice(writable_ + from, length, textCapacity_ - from, decode);
    } else {
      if (length + simdjson::SIMDJSON_PADDING > capacity_)
        reserve(2 * std::max(length, sliceBytes_));
      buffer_[0] = '{';
      std::memcpy(buffer_.get() + 1, text_ + from + 1, length - 2);
      buffer_[length - 1] = '}';
      readSlice(buffer_.get(), length, capacity_, decode);
    }
  }

 private:
  /// Makes the characters at `first` and `last` the brackets of an object until destroyed.
  class Bracketed {
   public:
    Bracketed(char* first, char* last)
        : first_(first), last_(last), oldFirst_(*first), oldLast_(*last) {
      *first_ = '{';
      *last_ = '}';
    }
    ~Bracketed() {
      *first_ = oldFirst_;
      *last_ = oldLast_;
    }
    Bracketed(const Bracketed&) = delete;
    Bracketed& operator=(const Bracketed&) = delete;

   private:
    char* first_;
    char* last_;
    char oldFirst_;
    char oldLast_;
  };

  template <class Decode>
  void readSlice(const char* slice, std::size_t length, std::size_t capacity, Decode& decode) {
    // Room for twice the largest slice so far, so that slices a little larger than the ones before
    // do not make the parser allocate each time.
    // The parser and the buffer are made at the first slice that needs them: a text in the plain
    // form needs neither.
    if (length > parser_.capacity() &&
        parser_.allocate(2 * std::max(length, sliceBytes_)) != simdjson::SUCCESS) {
      throw std::bad_alloc();
    }
    od::document document = take(parser_.iterate(slice, length, capacity), "a JSON document");
    od::object object = take(document.get_object(), "an object");
    // A slice without members stands for a stray comma, which only the whole text reports.
    if (decode(object) == 0) throw NeedsWholeText{};
    const char* trailing = nullptr;
    if (document.current_location().get(trailing) == simdjson::SUCCESS) throw NeedsWholeText{};
    ++stats_.slices;
  }

  void reserve(std::size_t bytes) {
    capacity_ = bytes + simdjson::SIMDJSON_PADDING;
    buffer_ = std::make_unique<char[]>(capacity_);
  }

  const char* text_;
  char* writable_;
  std::size_t textCapacity_;
  ConsumableText* consumable_;
  bool plainForm_;
  SliceStats& stats_;
  std::size_t sliceBytes_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  od::parser parser_;
};

/// The text with its large objects replaced by "{}", and how to find them from there.
struct Skeleton {
  std::string text;
  /// Where each large object's "{}" stands in `text`, in the order of `objects`.
  std::vector<std::size_t> placeholders;
  const std::vector<LargeObject>* objects = nullptr;
  SliceReader* reader = nullptr;
  /// Threads that may read the slices of one large object side by side.
  unsigned threads = 1;
  /// The text, when the decoder may use it up.
  ConsumableText* consumable = nullptr;
  /// The text the skeleton was made from.
  std::string_view wholeText;

  /// Whether `large` is read on several threads.
  bool inParallel(const LargeObject& large) const {
    return threads > 1 && large.sliceCount() >= parallelSlices;
  }

  /// The large object that `value` (of the skeleton text) stands for, or null.
  const LargeObject* largeObjectAt(od::value value) const {
    auto offset = static_cast<std::size_t>(value.raw_json_token().data() - text.data());
    auto it = std::lower_bound(placeholders.begin(), placeholders.end(), offset);
    if (it == placeholders.end() || *it != offset) return nullptr;
    return &(*objects)[static_cast<std::size_t>(it - placeholders.begin())];
  }
};

/// `text` with the large `objects` replaced by "{}".
Skeleton skeletonOf(std::string_view text, const std::vector<LargeObject>& objects);

}  // namespace brisek::snapshot_json
