// Reading the JSON form of a snapshot with simdjson On-Demand: a whole volume's snapshot is a
// text of hundreds of megabytes, which a document tree would make several times larger.
// The rules are those of the record codec (Support/Json.h): keys in any order, unknown keys
// ignored, null read as absent for an optional key, a missing required key or a value of the
// wrong type fails the whole snapshot with `json::DecodingError`.
//
// Speed: the parser's first pass (structure, UTF-8 and control characters) runs the best kernel
// the library finds on the machine. Strings and keys without an escape are read in place as views
// into the text and copied once, into the entry that keeps them; only escaped ones go through the
// parser's unescaping buffer. The entries are counted before they are read, so their storage and
// index are sized once. A large text is read in slices (see "Slices" below), so that the parser's
// index of the text stays small and in the cache; a slice in the writer's own plain form is read
// without the parser at all (see "The writer's plain form"), and a loaded file's text is given
// back as the slices are read (SnapshotJsonText.h).

#include <simdjson.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>

#include "BrisekCore/Support/Processor.h"
#include "BrisekCore/Volumes/Snapshot.h"
#include "BrisekCore/Volumes/SnapshotJsonSlices.h"
#include "BrisekCore/Volumes/SnapshotJsonText.h"

namespace brisek {

/// The decoder's way into the snapshot's index: paths come with the hash computed once for them.
struct SnapshotDecoding {
  static const std::vector<std::uint64_t>* slots(const Snapshot& snapshot) { return &snapshot.slots_; }
  static void finish(Snapshot& snapshot) { snapshot.finishDecoding(); }
  static std::size_t hashOf(std::string_view key) { return Snapshot::hashOf(key); }
  static void setEntry(Snapshot& snapshot, std::string_view key, std::size_t hash, Entry&& entry) {
    snapshot.setEntry(key, hash, std::move(entry));
  }
  static void setChildren(Snapshot& snapshot, std::string_view folder,
                          std::span<const std::string_view> paths, std::span<const std::size_t> hashes) {
    snapshot.setChildren(folder, paths, hashes);
  }
  /// Starts the memory loads that finding the entries of `hashes` waits for after their index
  /// slots (the entry, then its path), for all of them at once, one step after the other: the
  /// waits of many look-ups then overlap. The slots should be on their way already.
  static void warmEntries(const Snapshot& snapshot, std::span<const std::size_t> hashes) {
    const auto& slots = snapshot.slots_;
    if (slots.empty()) return;
    std::size_t mask = slots.size() - 1;
    auto entryOf = [&](std::uint64_t slot) -> const Entry& {
      return snapshot.store_[static_cast<std::uint32_t>((slot & 0xFFFF'FFFFull) - 1)];
    };
    for (std::size_t hash : hashes) {
      if (std::uint64_t slot = slots[hash & mask]) __builtin_prefetch(&entryOf(slot));
    }
    for (std::size_t hash : hashes) {
      if (std::uint64_t slot = slots[hash & mask]) __builtin_prefetch(entryOf(slot).path.data());
    }
  }
};

namespace {

namespace od = simdjson::ondemand;
using json::DecodingError;

[[noreturn]] void fail(simdjson::error_code error, const char* expected) {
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

od::object objectOf(od::value value) { return take(value.get_object(), "an object"); }
od::array arrayOf(od::value value) { return take(value.get_array(), "an array"); }

/// The body of a string token (`"..."` with any white space after it) when it holds no escape.
/// The parser's first pass has already checked the text's UTF-8 and that no string holds a raw
/// control character, so such a body reads exactly as the unescaped string would.
bool plainBody(std::string_view token, std::string_view& body) {
  if (token.empty() || token.front() != '"') return false;
  std::size_t end = token.size();
  while (end > 1 && (token[end - 1] == ' ' || token[end - 1] == '\n' || token[end - 1] == '\r' ||
                     token[end - 1] == '\t')) {
    --end;
  }
  if (end < 2 || token[end - 1] != '"') return false;
  body = token.substr(1, end - 2);
  return body.find('\\') == std::string_view::npos;
}

/// A string value: a view into the text when it holds no escape, else the unescaped copy in the
/// parser's buffer. Either stays valid while the text and the parser live.
std::string_view stringOf(od::value value) {
  std::string_view body;
  if (plainBody(value.raw_json_token(), body)) {
    od::raw_json_string raw;
    if (value.get_raw_json_string().get(raw) == simdjson::SUCCESS) return body;
  }
  return take(value.get_string(), "a string");
}

double doubleOf(od::value value) { return take(value.get_double(), "a number"); }

bool isNull(od::value value) {
  od::json_type type;
  if (auto error = value.type().get(type)) fail(error, "a value");
  return type == od::json_type::null;
}

/// A whole number in range; a floating-point form only when it is exactly whole (7.0, not 7.5).
template <class T>
T integerOf(od::value value) {
  if constexpr (std::is_signed_v<T>) {
    std::int64_t number;
    if (value.get_int64().get(number) == simdjson::SUCCESS) return static_cast<T>(number);
  } else {
    std::uint64_t number;
    if (value.get_uint64().get(number) == simdjson::SUCCESS) return static_cast<T>(number);
  }
  double number = doubleOf(value);
  constexpr double lower = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double upper = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  if (std::isfinite(number) && number == std::trunc(number) && number >= lower && number < upper) {
    return static_cast<T>(number);
  }
  throw DecodingError("the number is not an integer in range");
}

/// Whether the 16-character scans of strings below may use SSE2 (always on x86-64, unless the
/// plain paths are forced).
const bool sse2 = processor::features().sse2;

/// A member's key, read in place when it holds no escape. The first pass has checked that every
/// string is closed, so the scan stops at the closing quote at the latest; the vector scan reads
/// 16 characters at a time, which the padding after the text allows past that quote.
std::string_view fieldKey(od::field& field) {
  const char* start = field.key().raw();
#if defined(__x86_64__)
  if (sse2) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (const char* at = start;; at += 16) {
      __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, quote)));
      auto backslashes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, backslash)));
      if ((quotes | backslashes) != 0) {
        int first = std::countr_zero(quotes | backslashes);
        if (((quotes >> first) & 1u) != 0) return {start, static_cast<std::size_t>(at - start + first)};
        return take(field.unescaped_key(), "a key");
      }
    }
  }
#endif
  for (const char* at = start;; ++at) {
    if (*at == '"') return {start, static_cast<std::size_t>(at - start)};
    if (*at == '\\') return take(field.unescaped_key(), "a key");
  }
}

void requireAll(const bool* seen, const char* const* names, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!seen[i]) throw DecodingError("the required key is missing").inKey(names[i]);
  }
}

/// Runs `decode` and prefixes a decoding failure with `key`.
template <class Decode>
auto inKey(std::string_view key, Decode&& decode) -> decltype(decode()) {
  try {
    return decode();
  } catch (const DecodingError& error) {
    throw error.inKey(key);
  }
}

MediaStats decodeStats(od::value value) {
  static constexpr const char* names[] = {"bytes",      "seconds",          "files",  "folders",
                                          "mediaFiles", "unknownDurations", "skipped"};
  MediaStats stats;
  bool seen[7] = {};
  for (auto result : objectOf(value)) {
    od::field field = take(std::move(result), "a member");
    std::string_view key = fieldKey(field);
    od::value item = field.value();
    inKey(key, [&] {
      if (key == "bytes") {
        stats.bytes = integerOf<std::int64_t>(item), seen[0] = true;
      } else if (key == "seconds") {
        stats.seconds = doubleOf(item), seen[1] = true;
      } else if (key == "files") {
        stats.files = integerOf<std::int64_t>(item), seen[2] = true;
      } else if (key == "folders") {
        stats.folders = integerOf<std::int64_t>(item), seen[3] = true;
      } else if (key == "mediaFiles") {
        stats.mediaFiles = integerOf<std::int64_t>(item), seen[4] = true;
      } else if (key == "unknownDurations") {
        stats.unknownDurations = integerOf<std::int64_t>(item), seen[5] = true;
      } else if (key == "skipped") {
        stats.skipped = integerOf<std::int64_t>(item), seen[6] = true;
      }
    });
  }
  requireAll(seen, names, 7);
  return stats;
}

FileSignature decodeSignature(od::value value) {
  static constexpr const char* names[] = {"inode",        "bytes",          "modifiedSeconds",
                                          "modifiedNanos", "changedSeconds", "changedNanos"};
  FileSignature signature;
  bool seen[6] = {};
  for (auto result : objectOf(value)) {
    od::field field = take(std::move(result), "a member");
    std::string_view key = fieldKey(field);
    od::value item = field.value();
    inKey(key, [&] {
      if (key == "inode") {
        signature.inode = integerOf<std::uint64_t>(item), seen[0] = true;
      } else if (key == "bytes") {
        signature.bytes = integerOf<std::int64_t>(item), seen[1] = true;
      } else if (key == "modifiedSeconds") {
        signature.modifiedSeconds = integerOf<std::int64_t>(item), seen[2] = true;
      } else if (key == "modifiedNanos") {
        signature.modifiedNanos = integerOf<std::int64_t>(item), seen[3] = true;
      } else if (key == "changedSeconds") {
        signature.changedSeconds = integerOf<std::int64_t>(item), seen[4] = true;
      } else if (key == "changedNanos") {
        signature.changedNanos = integerOf<std::int64_t>(item), seen[5] = true;
      }
    });
  }
  requireAll(seen, names, 6);
  return signature;
}

Entry decodeEntry(od::value value) {
  static constexpr const char* names[] = {"path", "name", "kind", "modified", "stats"};
  Entry entry;
  bool seen[5] = {};
  for (auto result : objectOf(value)) {
    od::field field = take(std::move(result), "a member");
    std::string_view key = fieldKey(field);
    od::value item = field.value();
    inKey(key, [&] {
      if (key == "path") {
        entry.path = stringOf(item), seen[0] = true;
      } else if (key == "name") {
        entry.name = stringOf(item), seen[1] = true;
      } else if (key == "kind") {
        std::string_view text = stringOf(item);
        auto kind = json::fromRawValue<EntryKind>(text);
        if (!kind) throw DecodingError("unknown value \"" + std::string(text) + "\"");
        entry.kind = *kind, seen[2] = true;
      } else if (key == "modified") {
        entry.modified = Date{doubleOf(item)}, seen[3] = true;
      } else if (key == "stats") {
        entry.stats = decodeStats(item), seen[4] = true;
      } else if (key == "durationSignature") {
        if (isNull(item)) {
          entry.durationSignature.reset();
        } else {
          entry.durationSignature = decodeSignature(item);
        }
      }
    });
  }
  requireAll(seen, names, 5);
  return entry;
}

SnapshotChanges decodeChanges(od::value value) {
  static constexpr const char* names[] = {"mode", "added", "modified", "removed"};
  SnapshotChanges changes;
  bool seen[4] = {};
  for (auto result : objectOf(value)) {
    od::field field = take(std::move(result), "a member");
    std::string_view key = fieldKey(field);
    od::value item = field.value();
    inKey(key, [&] {
      if (key == "mode") {
        std::string_view text = stringOf(item);
        auto mode = json::fromRawValue<SnapshotChanges::Mode>(text);
        if (!mode) throw DecodingError("unknown value \"" + std::string(text) + "\"");
        changes.mode = *mode, seen[0] = true;
      } else if (key == "added") {
        changes.added = integerOf<std::int64_t>(item), seen[1] = true;
      } else if (key == "modified") {
        changes.modified = integerOf<std::int64_t>(item), seen[2] = true;
      } else if (key == "removed") {
        changes.removed = integerOf<std::int64_t>(item), seen[3] = true;
      }
    });
  }
  requireAll(seen, names, 4);
  return changes;
}

// ---- The members of the two large objects -------------------------------------------------------

/// The slots of a snapshot's hash index (`Snapshot::slots_`): the members that decode hand it over.
using IndexSlots = std::vector<std::uint64_t>;

/// Hashes `key` as the snapshot's index does and starts loading the slot of the index that
/// storing or finding `key` will look at first; returns the hash, which goes with the key into
/// the snapshot. The index of a large snapshot is far larger than the cache, so each look-up
/// would wait for memory; started before the entry's body is decoded (or for a whole children
/// list at once), the loads overlap with other work.
class WarmIndex {
 public:
  explicit WarmIndex(const IndexSlots* slots) : slots_(slots) {}
  std::size_t operator()(std::string_view key) const {
    std::size_t hash = SnapshotDecoding::hashOf(key);
    if (slots_ != nullptr && !slots_->empty()) __builtin_prefetch(&(*slots_)[hash & (slots_->size() - 1)]);
    return hash;
  }

 private:
  const IndexSlots* slots_;
};

/// Decodes the members of an "entries" object into `snapshot`; returns how many there were.
std::size_t decodeEntryMembers(Snapshot& snapshot, od::object entries, WarmIndex warm) {
  std::size_t members = 0;
  for (auto memberResult : entries) {
    od::field member = take(std::move(memberResult), "a member");
    std::string_view path = fieldKey(member);
    std::size_t hash = warm(path);
    od::value body = member.value();
    Entry entry = inKey(path, [&] { return decodeEntry(body); });
    SnapshotDecoding::setEntry(snapshot, path, hash, std::move(entry));
    ++members;
  }
  return members;
}

/// Scratch room for the children lists of a slice, reused from slice to slice.
struct ListScratch {
  std::vector<std::string_view> paths;
  std::vector<std::size_t> hashes;
  std::vector<std::string_view> folders;
  /// Where each folder's paths end in `paths`.
  std::vector<std::size_t> ends;
};

/// Decodes the members of a "children" object into `snapshot`; returns how many there were.
std::size_t decodeChildrenMembers(Snapshot& snapshot, od::object children, ListScratch& scratch,
                                  WarmIndex warm) {
  std::vector<std::string_view>& paths = scratch.paths;
  std::size_t members = 0;
  for (auto memberResult : children) {
    od::field member = take(std::move(memberResult), "a member");
    std::string_view folder = fieldKey(member);
    od::value body = member.value();
    inKey(folder, [&] {
      paths.clear();
      std::size_t index = 0;
      for (auto element : arrayOf(body)) {
        od::value child = take(std::move(element), "a value");
        try {
          paths.push_back(stringOf(child));
        } catch (const DecodingError& error) {
          throw error.atIndex(index);
        }
        ++index;
      }
      // Each listed path is looked up in the index: the loads overlap when all start at once.
      scratch.hashes.clear();
      for (std::string_view path : paths) scratch.hashes.push_back(warm(path));
      SnapshotDecoding::setChildren(snapshot, folder, paths, scratch.hashes);
    });
    ++members;
  }
  return members;
}

// ---- The writer's plain form
// ----------------------------------------------------------------------
//
// `Snapshot::writeJson` writes every member of the large objects in one plain form: no white
// space, and strings without escapes for all but unusual names. A slice in that form is read
// straight from the text by the small reader below, which needs neither the parser's index of
// the slice nor its value iterator. It takes only a strict subset of JSON whose values read
// exactly as the parser reads them, and at the first thing outside it (white space, an escape,
// an unknown key, a number in a form it leaves to the parser, a missing key, ...) it gives up
// and the slice is read by the parser, so that anything not plain, errors included, reads as
// before. Members it stored before giving up are stored again, the same, by the parser.

/// A cursor over the characters of one slice, readable up to `end` and, for whole blocks of 16,
/// some way past it (the parser's padding after the text allows that). Strings are scanned 16
/// characters at a time with `Vectors`, one by one without; the choice is made once per slice.
template <bool Vectors>
class PlainReader {
 public:
  PlainReader(const char* at, const char* end) : at_(at), end_(end) {}

  bool atEnd() const { return at_ == end_; }

  bool take(char wanted) {
    if (at_ < end_ && *at_ == wanted) {
      ++at_;
      return true;
    }
    return false;
  }

  bool takeNull() {
    if (end_ - at_ >= 4 && std::memcmp(at_, "null", 4) == 0) {
      at_ += 4;
      return true;
    }
    return false;
  }

  /// A string without escapes or raw control characters (the slice's UTF-8 is checked apart).
  bool string(std::string_view& body) {
    if (!take('"')) return false;
    const char* start = at_;
#if defined(__x86_64__)
    if constexpr (Vectors) {
      // 16 characters at a time, past the end into the padding.
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i control = _mm_set1_epi8(0x1F);
      for (const char* block = start; block < end_; block += 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
        __m128i stops = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
            _mm_cmpeq_epi8(_mm_max_epu8(chunk, control), control));
        if (auto bits = static_cast<unsigned>(_mm_movemask_epi8(stops))) {
          return endString(start, block + std::countr_zero(bits), body);
        }
      }
      return false;
    }
#endif
    for (const char* at = start; at < end_; ++at) {
      auto c = static_cast<unsigned char>(*at);
      if (c == '"' || c == '\\' || c <= 0x1F) return endString(start, at, body);
    }
    return false;
  }

  /// A key and its colon.
  bool key(std::string_view& name) { return string(name) && take(':'); }

  /// A whole number without fraction or exponent, in range.
  template <class T>
  bool integer(T& value) {
    const char* at = at_;
    bool negative = false;
    if constexpr (std::is_signed_v<T>) negative = at < end_ && *at == '-';
    if (negative) ++at;
    const char* digits = at;
    std::uint64_t magnitude = 0;
    while (at < end_ && static_cast<unsigned char>(*at - '0') < 10) {
      if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
          __builtin_add_overflow(magnitude, static_cast<unsigned>(*at - '0'), &magnitude)) {
        return false;
      }
      ++at;
    }
    auto count = at - digits;
    if (count == 0 || (count > 1 && *digits == '0')) return false;
    if (at < end_ && (*at == '.' || *at == 'e' || *at == 'E')) return false;
    if constexpr (std::is_signed_v<T>) {
      constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
      if (magnitude > limit + (negative ? 1 : 0)) return false;
      value = negative ? static_cast<T>(0 - magnitude) : static_cast<T>(magnitude);
    } else {
      value = magnitude;
    }
    at_ = at;
    return true;
  }

  /// A number. Up to 19 digits times a power of ten up to 22 reads as the exact digits
  /// multiplied or divided by the exact power, rounded once, when the digits fit in a double's
  /// 53 bits; other forms go through `std::from_chars`. Both round correctly, as the parser does;
  /// results it might treat otherwise (zero from non-zero digits, infinities, subnormals) are
  /// left to it.
  bool number(double& value) {
    const char* at = at_;
    bool negative = at < end_ && *at == '-';
    if (negative) ++at;
    std::uint64_t digits = 0;
    int count = 0;
    int exponent = 0;
    const char* integerPart = at;
    while (at < end_ && static_cast<unsigned char>(*at - '0') < 10)
      digits = digits * 10 + static_cast<unsigned>(*at++ - '0');
    count = static_cast<int>(at - integerPart);
    if (count == 0 || (count > 1 && *integerPart == '0')) return false;
    if (at < end_ && *at == '.') {
      const char* fraction = ++at;
      while (at < end_ && static_cast<unsigned char>(*at - '0') < 10)
        digits = digits * 10 + static_cast<unsigned>(*at++ - '0');
      if (at == fraction) return false;
      count += static_cast<int>(at - fraction);
      exponent = -static_cast<int>(at - fraction);
    }
    if (at < end_ && (*at == 'e' || *at == 'E')) {
      ++at;
      bool negativeExponent = at < end_ && *at == '-';
      if (at < end_ && (*at == '-' || *at == '+')) ++at;
      const char* exponentDigits = at;
      int written = 0;
      while (at < end_ && static_cast<unsigned char>(*at - '0') < 10 && at - exponentDigits < 4) {
        written = written * 10 + (*at++ - '0');
      }
      if (at == exponentDigits || (at < end_ && static_cast<unsigned char>(*at - '0') < 10))
        return false;
      exponent += negativeExponent ? -written : written;
    }
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (count <= 19 && digits <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
      double exact = static_cast<double>(digits);
      exact = exponent < 0 ? exact / powers[-exponent] : exact * powers[exponent];
      value = negative ? -exact : exact;
    } else {
      double parsed = 0;
      auto [end, error] = std::from_chars(at_, at, parsed);
      if (error != std::errc() || end != at || !std::isnormal(parsed)) return false;
      value = parsed;
    }
    at_ = at;
    return true;
  }

 private:
  /// Ends the string that begins at `start` at the first quote, backslash or control character
  /// after it (`stop`): the string is plain when that is its closing quote.
  bool endString(const char* start, const char* stop, std::string_view& body) {
    if (stop >= end_ || *stop != '"') return false;
    body = std::string_view(start, static_cast<std::size_t>(stop - start));
    at_ = stop + 1;
    return true;
  }

  const char* at_;
  const char* end_;
};

/// Reads `{ "key": value, ... }` with `member(key)` reading each value; false when the form is
/// not plain or `member` gives up.
template <class Reader, class Member>
bool plainObject(Reader& in, Member&& member) {
  if (!in.take('{')) return false;
  do {
    std::string_view key;
    if (!in.key(key) || !member(key)) return false;
  } while (in.take(','));
  return in.take('}');
}

template <class Reader>
bool plainStats(Reader& in, MediaStats& stats) {
  unsigned seen = 0;
  bool plain = plainObject(in, [&](std::string_view key) {
    if (key == "bytes") {
      seen |= 1;
      return in.integer(stats.bytes);
    }
    if (key == "seconds") {
      seen |= 2;
      return in.number(stats.seconds);
    }
    if (key == "files") {
      seen |= 4;
      return in.integer(stats.files);
    }
    if (key == "folders") {
      seen |= 8;
      return in.integer(stats.folders);
    }
    if (key == "mediaFiles") {
      seen |= 16;
      return in.integer(stats.mediaFiles);
    }
    if (key == "unknownDurations") {
      seen |= 32;
      return in.integer(stats.unknownDurations);
    }
    if (key == "skipped") {
      seen |= 64;
      return in.integer(stats.skipped);
    }
    return false;
  });
  return plain && seen == 127;
}

template <class Reader>
bool plainSignature(Reader& in, FileSignature& signature) {
  unsigned seen = 0;
  bool plain = plainObject(in, [&](std::string_view key) {
    if (key == "inode") {
      seen |= 1;
      return in.integer(signature.inode);
    }
    if (key == "bytes") {
      seen |= 2;
      return in.integer(signature.bytes);
    }
    if (key == "modifiedSeconds") {
      seen |= 4;
      return in.integer(signature.modifiedSeconds);
    }
    if (key == "modifiedNanos") {
      seen |= 8;
      return in.integer(signature.modifiedNanos);
    }
    if (key == "changedSeconds") {
      seen |= 16;
      return in.integer(signature.changedSeconds);
    }
    if (key == "changedNanos") {
      seen |= 32;
      return in.integer(signature.changedNanos);
    }
    return false;
  });
  return plain && seen == 63;
}

template <class Reader>
bool plainEntry(Reader& in, Entry& entry) {
  unsigned seen = 0;
  std::string_view text;
  bool plain = plainObject(in, [&](std::string_view key) {
    if (key == "path") {
      if (!in.string(text)) return false;
      entry.path.assign(text);
      seen |= 1;
      return true;
    }
    if (key == "name") {
      if (!in.string(text)) return false;
      entry.name.assign(text);
      seen |= 2;
      return true;
    }
    if (key == "kind") {
      if (!in.string(text)) return false;
      auto kind = json::fromRawValue<EntryKind>(text);
      if (!kind) return false;
      entry.kind = *kind;
      seen |= 4;
      return true;
    }
    if (key == "modified") {
      double seconds = 0;
      if (!in.number(seconds)) return false;
      entry.modified = Date{seconds};
      seen |= 8;
      return true;
    }
    if (key == "stats") {
      MediaStats stats;
      if (!plainStats(in, stats)) return false;
      entry.stats = stats;
      seen |= 16;
      return true;
    }
    if (key == "durationSignature") {
      if (in.takeNull()) {
        entry.durationSignature.reset();
        return true;
      }
      FileSignature signature;
      if (!plainSignature(in, signature)) return false;
      entry.durationSignature = signature;
      return true;
    }
    return false;
  });
  return plain && seen == 31;
}

/// The slice's members begin after `begin` (its first character, "{" or a comma) and end before
/// `end` (its last, "}" or a comma).
bool plainSliceText(const char* begin, const char* end) {
  return simdjson::validate_utf8(begin + 1, static_cast<std::size_t>(end - begin - 1));
}

/// Reads the members of an "entries" slice in the plain form into `snapshot`; false when the
/// slice is not plain (some of its members may be stored by then).
template <bool Vectors>
bool readPlainEntriesWith(Snapshot& snapshot, const char* begin, const char* end, WarmIndex warm) {
  if (!plainSliceText(begin, end)) return false;
  PlainReader<Vectors> in(begin + 1, end);
  do {
    std::string_view path;
    if (!in.key(path)) return false;
    std::size_t hash = warm(path);
    Entry entry;
    if (!plainEntry(in, entry)) return false;
    SnapshotDecoding::setEntry(snapshot, path, hash, std::move(entry));
  } while (in.take(','));
  return in.atEnd();
}

/// The same for a "children" slice; its lists are stored only once all of them are read.
template <bool Vectors>
bool readPlainChildrenWith(Snapshot& snapshot, const char* begin, const char* end,
                           ListScratch& scratch, WarmIndex warm) {
  if (!plainSliceText(begin, end)) return false;
  PlainReader<Vectors> in(begin + 1, end);
  scratch.paths.clear();
  scratch.hashes.clear();
  scratch.folders.clear();
  scratch.ends.clear();
  do {
    std::string_view folder;
    if (!in.key(folder) || !in.take('[')) return false;
    if (!in.take(']')) {
      do {
        std::string_view path;
        if (!in.string(path)) return false;
        scratch.paths.push_back(path);
        scratch.hashes.push_back(warm(path));
      } while (in.take(','));
      if (!in.take(']')) return false;
    }
    scratch.folders.push_back(folder);
    scratch.ends.push_back(scratch.paths.size());
  } while (in.take(','));
  if (!in.atEnd()) return false;
  // Each listed path is looked up in the index, waiting for memory three times in a row (the
  // slot, the entry, its path): started for the whole slice first, the waits overlap.
  SnapshotDecoding::warmEntries(snapshot, scratch.hashes);
  std::span<const std::string_view> paths(scratch.paths);
  std::span<const std::size_t> hashes(scratch.hashes);
  std::size_t from = 0;
  for (std::size_t list = 0; list < scratch.folders.size(); ++list) {
    std::size_t count = scratch.ends[list] - from;
    SnapshotDecoding::setChildren(snapshot, scratch.folders[list], paths.subspan(from, count),
                                  hashes.subspan(from, count));
    from = scratch.ends[list];
  }
  return true;
}

bool readPlainEntries(Snapshot& snapshot, const char* begin, const char* end, WarmIndex warm) {
  return sse2 ? readPlainEntriesWith<true>(snapshot, begin, end, warm)
              : readPlainEntriesWith<false>(snapshot, begin, end, warm);
}

bool readPlainChildren(Snapshot& snapshot, const char* begin, const char* end, ListScratch& scratch,
                       WarmIndex warm) {
  return sse2 ? readPlainChildrenWith<true>(snapshot, begin, end, scratch, warm)
              : readPlainChildrenWith<false>(snapshot, begin, end, scratch, warm);
}

// ---- Slices
// ---------------------------------------------------------------------------------------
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

/// Thrown inside the sliced reading when only the whole text can give the answer.
struct NeedsWholeText {};

/// A large object value of the top-level object and the places where it may be cut.
struct LargeObject {
  std::size_t begin = 0;  ///< its "{"
  std::size_t end = 0;    ///< its "}"
  /// Its members whose value is an object or an array: the entries or lists it holds.
  std::size_t members = 0;
  /// Commas between two of its members, about one slice apart, in text order.
  std::vector<std::size_t> cuts;
};

constexpr std::size_t defaultSliceBytes = 256 * 1024;
thread_local std::size_t sliceBytesOverride = 0;
thread_local bool copySlicesOverride = false;
thread_local bool plainFormOff = false;
thread_local snapshot_json::SliceStats lastStats;

std::size_t sliceBytes() { return sliceBytesOverride ? sliceBytesOverride : defaultSliceBytes; }


/// The bits of the characters escaped by a backslash, given the backslashes of a block of 64
/// characters; `escapedCarry` says whether the first character of the block is escaped, and
/// says it of the next block on return.
inline std::uint64_t escapedBits(std::uint64_t backslashes, std::uint64_t& escapedCarry) {
  constexpr std::uint64_t evenBits = 0x5555'5555'5555'5555ull;
  backslashes &= ~escapedCarry;
  std::uint64_t followsEscape = backslashes << 1 | escapedCarry;
  // A run of backslashes escapes the character after it when its length is odd: the sum below
  // carries each run that starts on an odd bit to its end.
  std::uint64_t oddStarts = backslashes & ~evenBits & ~followsEscape;
  std::uint64_t evenStartSums;
  escapedCarry = __builtin_add_overflow(oddStarts, backslashes, &evenStartSums) ? 1 : 0;
  std::uint64_t invert = evenStartSums << 1;
  return (evenBits ^ invert) & followsEscape;
}

/// Where the layout scan stands between blocks of 64 characters: the escape and the string that
/// go on into the next block, the nesting outside strings, whether it is inside a large object
/// and the next cut due there. Kept apart from the objects found, so that it stays in registers.
struct LayoutCursor {
  std::size_t sliceBytes;
  std::uint64_t escapedCarry = 0;
  std::uint64_t inStringCarry = 0;
  std::int64_t depth = 0;
  bool inObject = false;  // inside an object value of the top-level object
  std::size_t target = 0;

  /// The quotes of a block that are not escaped, given its quotes and backslashes.
  std::uint64_t unescaped(std::uint64_t quotes, std::uint64_t backslashes) {
    if ((backslashes | escapedCarry) != 0) quotes &= ~escapedBits(backslashes, escapedCarry);
    return quotes;
  }
  /// The characters of a block inside strings (from an opening quote up to, not including, its
  /// closing quote), given the prefix XOR of its unescaped quotes.
  std::uint64_t inStrings(std::uint64_t quotesPrefixXor) {
    std::uint64_t inString = quotesPrefixXor ^ inStringCarry;
    inStringCarry = static_cast<std::uint64_t>(static_cast<std::int64_t>(inString) >> 63);
    return inString;
  }
  /// Whether a cut is due within the block at `at`: its commas are then wanted.
  bool seeking(std::size_t at) const { return inObject && at + 63 >= target; }
  /// Whether the text ended outside strings and brackets.
  bool closed() const { return inStringCarry == 0 && depth == 0; }
};

/// Takes the block of 64 characters at `at` (`block`): its opening and closing brackets and (when
/// seeking) commas outside strings, one bit per character, found by one of the kernels below;
/// this part is the same for all of them. False when the brackets do not nest. The characters
/// are visited one by one only where the nesting may come down to the level of the large
/// objects' members; deeper, nothing but the depth changes.
__attribute__((always_inline)) inline bool takeLayoutBlock(LayoutCursor& cursor, LargeObject& current,
                                                           std::vector<LargeObject>& found,
                                                           const char* block, std::size_t at,
                                                           std::uint64_t opens, std::uint64_t closes,
                                                           std::uint64_t commas) {
  if (cursor.depth - std::popcount(closes) > 2) {
    cursor.depth += std::popcount(opens) - std::popcount(closes);
    return true;
  }
  for (std::uint64_t events = opens | closes | commas; events != 0; events &= events - 1) {
    unsigned index = static_cast<unsigned>(std::countr_zero(events));
    std::uint64_t bit = std::uint64_t{1} << index;
    std::size_t position = at + index;
    if (opens & bit) {
      if (cursor.depth == 1 && block[index] == '{') {
        cursor.inObject = true;
        current = LargeObject{position, 0, 0, {}};
        cursor.target = position + cursor.sliceBytes;
      } else if (cursor.depth == 2 && cursor.inObject) {
        ++current.members;
      }
      ++cursor.depth;
    } else if (closes & bit) {
      if (--cursor.depth < 0) return false;
      if (cursor.depth == 1 && cursor.inObject) {
        if (block[index] != '}') return false;
        cursor.inObject = false;
        current.end = position;
        if (position - current.begin >= cursor.sliceBytes) found.push_back(std::move(current));
      }
    } else if (cursor.depth == 2 && cursor.inObject && position >= cursor.target) {
      current.cuts.push_back(position);
      cursor.target = position + cursor.sliceBytes;
    }
  }
  return true;
}

/// The 64 characters at `at` of a text of `size` bytes, padded with spaces into `tail` at the end.
inline const char* blockAt(const char* text, std::size_t size, std::size_t at, char (&tail)[64]) {
  if (size - at >= 64) return text + at;
  std::memset(tail, ' ', sizeof tail);
  std::memcpy(tail, text + at, size - at);
  return tail;
}

#if defined(__x86_64__)
#define BRISEK_LAYOUT_WIDE __attribute__((target("avx2,pclmul,popcnt,bmi")))

BRISEK_LAYOUT_WIDE inline std::uint64_t bitsOf(__m256i low, __m256i high, char wanted) {
  __m256i pattern = _mm256_set1_epi8(wanted);
  auto lowBits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, pattern)));
  auto highBits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, pattern)));
  return std::uint64_t{lowBits} | std::uint64_t{highBits} << 32;
}

/// The layout scan with 256-bit vectors: each block's characters are compared 32 at a time, and
/// the characters inside strings are the carry-less product of the quotes with all ones.
BRISEK_LAYOUT_WIDE std::optional<std::vector<LargeObject>> scanLayoutWide(const char* text,
                                                                         std::size_t size,
                                                                         std::size_t sliceBytes) {
  LayoutCursor cursor{sliceBytes};
  LargeObject current;
  std::vector<LargeObject> found;
  alignas(32) char tail[64];
  const __m256i caseBit = _mm256_set1_epi8(0x20);
  for (std::size_t at = 0; at < size; at += 64) {
    const char* block = blockAt(text, size, at, tail);
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
    __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
    std::uint64_t quotes = bitsOf(low, high, '"');
    std::uint64_t backslashes = bitsOf(low, high, '\\');
    // "{" and "[" differ only in the bit 0x20, and so do "}" and "]".
    __m256i lowFolded = _mm256_or_si256(low, caseBit);
    __m256i highFolded = _mm256_or_si256(high, caseBit);
    std::uint64_t opens = bitsOf(lowFolded, highFolded, '{');
    std::uint64_t closes = bitsOf(lowFolded, highFolded, '}');
    quotes = cursor.unescaped(quotes, backslashes);
    std::uint64_t inString = cursor.inStrings(static_cast<std::uint64_t>(_mm_cvtsi128_si64(
        _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(quotes)), _mm_set1_epi8(-1), 0))));
    std::uint64_t commas = cursor.seeking(at) ? bitsOf(low, high, ',') & ~inString : 0;
    if (!takeLayoutBlock(cursor, current, found, block, at, opens & ~inString, closes & ~inString,
                         commas)) {
      return std::nullopt;
    }
  }
  if (!cursor.closed()) return std::nullopt;
  return found;
}

#undef BRISEK_LAYOUT_WIDE
#endif

/// The same scan in plain C++: the bits of a block one character at a time, the characters
/// inside strings by a prefix XOR of the quotes.
std::optional<std::vector<LargeObject>> scanLayoutPlain(const char* text, std::size_t size,
                                                        std::size_t sliceBytes) {
  LayoutCursor cursor{sliceBytes};
  LargeObject current;
  std::vector<LargeObject> found;
  char tail[64];
  for (std::size_t at = 0; at < size; at += 64) {
    const char* block = blockAt(text, size, at, tail);
    std::uint64_t quotes = 0, backslashes = 0, opens = 0, closes = 0, commas = 0;
    for (unsigned i = 0; i < 64; ++i) {
      char c = block[i];
      char folded = static_cast<char>(c | 0x20);
      quotes |= std::uint64_t{c == '"'} << i;
      backslashes |= std::uint64_t{c == '\\'} << i;
      opens |= std::uint64_t{folded == '{'} << i;
      closes |= std::uint64_t{folded == '}'} << i;
      commas |= std::uint64_t{c == ','} << i;
    }
    std::uint64_t prefixXor = cursor.unescaped(quotes, backslashes);
    for (unsigned shift = 1; shift < 64; shift *= 2) prefixXor ^= prefixXor << shift;
    std::uint64_t inString = cursor.inStrings(prefixXor);
    if (!cursor.seeking(at)) commas = 0;
    if (!takeLayoutBlock(cursor, current, found, block, at, opens & ~inString, closes & ~inString,
                         commas & ~inString)) {
      return std::nullopt;
    }
  }
  if (!cursor.closed()) return std::nullopt;
  return found;
}

/// Finds the object values of the top-level object of at least `sliceBytes` and the cuts in
/// them; none when the brackets outside strings do not nest or a string never closes (the
/// parser then says what is wrong). Only the brackets outside strings are followed, 64
/// characters at a time.
std::optional<std::vector<LargeObject>> scanLayout(const char* text, std::size_t size,
                                                   std::size_t sliceBytes) {
#if defined(__x86_64__)
  const auto& features = processor::features();
  if (features.avx2 && features.pclmul && features.popcnt && features.bmi1) {
    return scanLayoutWide(text, size, sliceBytes);
  }
#endif
  return scanLayoutPlain(text, size, sliceBytes);
}

/// Reads the slices of large objects, each as an object of its own, with one parser and one
/// buffer reused for all of them.
class SliceReader {
 public:
  /// `text` is readable up to `capacity` bytes (the parser's padding included). When `writable`
  /// (the same text) is given, slices are read in place instead of copied.
  /// With `consumable` (the same text), the text before each slice read is handed back.
  SliceReader(const char* text, char* writable, std::size_t capacity, std::size_t sliceBytes,
              snapshot_json::ConsumableText* consumable)
      : text_(text), writable_(writable), textCapacity_(capacity), consumable_(consumable) {
    if (writable_ == nullptr) reserve(2 * sliceBytes);
    if (parser_.allocate(2 * sliceBytes) != simdjson::SUCCESS) throw std::bad_alloc();
  }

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
    std::size_t from = large.begin;
    for (std::size_t cut = 0; cut <= large.cuts.size(); ++cut) {
      std::size_t to = cut < large.cuts.size() ? large.cuts[cut] : large.end;
      std::size_t length = to - from + 1;
      if (!plainFormOff && plain(text_ + from, text_ + to)) {
        ++lastStats.slices;
        ++lastStats.plainSlices;
      } else if (writable_ != nullptr) {
        // The slice's own commas become its brackets while it is read, and are put back.
        Bracketed bracketed(writable_ + from, writable_ + to);
        readSlice(writable_ + from, length, textCapacity_ - from, decode);
      } else {
        if (length + simdjson::SIMDJSON_PADDING > capacity_) reserve(2 * length);
        buffer_[0] = '{';
        std::memcpy(buffer_.get() + 1, text_ + from + 1, length - 2);
        buffer_[length - 1] = '}';
        readSlice(buffer_.get(), length, capacity_, decode);
      }
      // The large objects are read in text order and the skeleton is a copy: nothing before
      // this slice's last character (the next one's first) is read again.
      if (consumable_ != nullptr) consumable_->consumed(to);
      from = to;
    }
  }

 private:
  /// Makes the characters at `first` and `last` the brackets of an object until destroyed.
  class Bracketed {
   public:
    Bracketed(char* first, char* last) : first_(first), last_(last), oldFirst_(*first), oldLast_(*last) {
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
    if (length > parser_.capacity() && parser_.allocate(2 * length) != simdjson::SUCCESS) {
      throw std::bad_alloc();
    }
    od::document document = take(parser_.iterate(slice, length, capacity), "a JSON document");
    od::object object = take(document.get_object(), "an object");
    // A slice without members stands for a stray comma, which only the whole text reports.
    if (decode(object) == 0) throw NeedsWholeText{};
    const char* trailing = nullptr;
    if (document.current_location().get(trailing) == simdjson::SUCCESS) throw NeedsWholeText{};
    ++lastStats.slices;
  }

  void reserve(std::size_t bytes) {
    capacity_ = bytes + simdjson::SIMDJSON_PADDING;
    buffer_ = std::make_unique<char[]>(capacity_);
  }

  const char* text_;
  char* writable_;
  std::size_t textCapacity_;
  snapshot_json::ConsumableText* consumable_;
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

  /// The large object that `value` (of the skeleton text) stands for, or null.
  const LargeObject* largeObjectAt(od::value value) const {
    auto offset = static_cast<std::size_t>(value.raw_json_token().data() - text.data());
    auto it = std::lower_bound(placeholders.begin(), placeholders.end(), offset);
    if (it == placeholders.end() || *it != offset) return nullptr;
    return &(*objects)[static_cast<std::size_t>(it - placeholders.begin())];
  }
};

Skeleton skeletonOf(std::string_view text, const std::vector<LargeObject>& objects) {
  Skeleton skeleton;
  std::size_t kept = text.size();
  for (const auto& large : objects) kept -= large.end + 1 - large.begin;
  skeleton.text.reserve(kept + 2 * objects.size() + simdjson::SIMDJSON_PADDING);
  std::size_t from = 0;
  for (const auto& large : objects) {
    skeleton.text.append(text.substr(from, large.begin - from));
    skeleton.placeholders.push_back(skeleton.text.size());
    skeleton.text.append("{}");
    from = large.end + 1;
  }
  skeleton.text.append(text.substr(from));
  skeleton.objects = &objects;
  return skeleton;
}

// ---- The document ---------------------------------------------------------------------------------

/// Decodes the snapshot `text` into `snapshot` (fresh). With `skeleton`, `text` is its text and
/// the large objects are read in slices.
void decodeDocument(Snapshot& snapshot, simdjson::padded_string_view text, const Skeleton* skeleton,
                    WarmIndex warm) {
  od::parser parser;
  od::document document = take(parser.iterate(text), "a JSON document");
  od::object top = take(document.get_object(), "an object");

  static constexpr const char* names[] = {"date", "root", "entries", "children"};
  bool seen[4] = {};
  ListScratch lists;
  for (auto result : top) {
    od::field field = take(std::move(result), "a member");
    std::string_view key = fieldKey(field);
    od::value item = field.value();
    inKey(key, [&] {
      const LargeObject* large = skeleton ? skeleton->largeObjectAt(item) : nullptr;
      if (key == "date") {
        if (large) throw NeedsWholeText{};
        snapshot.date = Date{doubleOf(item)}, seen[0] = true;
      } else if (key == "root") {
        if (large) {
          skeleton->reader->readWhole(*large, [&](od::value whole) { snapshot.root = decodeEntry(whole); });
        } else {
          snapshot.root = decodeEntry(item);
        }
        seen[1] = true;
      } else if (key == "changes") {
        if (large) {
          skeleton->reader->readWhole(*large, [&](od::value whole) { snapshot.changes = decodeChanges(whole); });
        } else if (isNull(item)) {
          snapshot.changes.reset();
        } else {
          snapshot.changes = decodeChanges(item);
        }
      } else if (key == "entries") {
        if (large) {
          snapshot.reserveEntries(snapshot.storedEntryCount() + large->members);
          skeleton->reader->forEachSlice(
              *large,
              [&](const char* first, const char* last) { return readPlainEntries(snapshot, first, last, warm); },
              [&](od::object slice) { return decodeEntryMembers(snapshot, slice, warm); });
        } else {
          // Counting skims the parser's index of the text, far cheaper than growing the storage.
          od::object entries = objectOf(item);
          std::size_t count = take(entries.count_fields(), "an object");
          snapshot.reserveEntries(snapshot.storedEntryCount() + count);
          decodeEntryMembers(snapshot, entries, warm);
        }
        seen[2] = true;
      } else if (key == "children") {
        if (large) {
          skeleton->reader->forEachSlice(
              *large,
              [&](const char* first, const char* last) {
                return readPlainChildren(snapshot, first, last, lists, warm);
              },
              [&](od::object slice) { return decodeChildrenMembers(snapshot, slice, lists, warm); });
        } else {
          decodeChildrenMembers(snapshot, objectOf(item), lists, warm);
        }
        seen[3] = true;
      } else if (key == "unreadablePaths") {
        if (large) throw NeedsWholeText{};
        if (isNull(item)) {
          snapshot.unreadablePaths.reset();
        } else {
          PathSet set;
          std::size_t index = 0;
          for (auto element : arrayOf(item)) {
            od::value child = take(std::move(element), "a value");
            try {
              set.emplace(stringOf(child));
            } catch (const DecodingError& error) {
              throw error.atIndex(index);
            }
            ++index;
          }
          snapshot.unreadablePaths = std::move(set);
        }
      } else if (large) {
        // A key of no use is skipped, after the parser's first pass has checked its text as it
        // checks the whole text.
        skeleton->reader->readWhole(*large, [](od::value whole) {
          for (auto member : objectOf(whole)) take(std::move(member), "a member");
        });
      }
    });
  }
  const char* trailing = nullptr;
  if (document.current_location().get(trailing) == simdjson::SUCCESS) {
    throw DecodingError("the text goes on after the snapshot");
  }
  requireAll(seen, names, 4);
}

/// Decodes `text` into `snapshot` (fresh), in slices where the text is large enough.
/// `writable`, when given, is `text` itself, which may be changed while it is read (and is put
/// back as it was). `consumable`, when given, is `text` too, used up as it is read.
void decodeInto(Snapshot& snapshot, simdjson::padded_string_view text, char* writable,
                const IndexSlots* slots, snapshot_json::ConsumableText* consumable = nullptr) {
  WarmIndex warm(slots);
  lastStats = {};
  std::size_t slice = sliceBytes();
  if (text.size() >= 2 * slice) {
    if (auto objects = scanLayout(text.data(), text.size(), slice); objects && !objects->empty()) {
      try {
        SliceReader reader(text.data(), copySlicesOverride ? nullptr : writable, text.capacity(), slice,
                           consumable);
        Skeleton skeleton = skeletonOf(text, *objects);
        skeleton.reader = &reader;
        decodeDocument(snapshot, simdjson::padded_string_view(skeleton.text.data(), skeleton.text.size(),
                                                               skeleton.text.capacity()),
                       &skeleton, warm);
        return;
      } catch (const DecodingError&) {
      } catch (const NeedsWholeText&) {
      }
      lastStats = {0, 0, true};
      snapshot = Snapshot();
      if (consumable != nullptr) {
        consumable->remake();
        text = simdjson::padded_string_view(consumable->data(), consumable->size(),
                                            consumable->size() + simdjson::SIMDJSON_PADDING);
      }
    }
  }
  decodeDocument(snapshot, text, nullptr, warm);
}

}  // namespace

namespace snapshot_json {

SliceBytesOverride::SliceBytesOverride(std::size_t bytes, bool copySlices)
    : previous_(sliceBytesOverride), previousCopy_(copySlicesOverride) {
  sliceBytesOverride = bytes;
  copySlicesOverride = copySlices;
}

SliceBytesOverride::~SliceBytesOverride() {
  sliceBytesOverride = previous_;
  copySlicesOverride = previousCopy_;
}

PlainFormOff::PlainFormOff() : previous_(plainFormOff) { plainFormOff = true; }

PlainFormOff::~PlainFormOff() { plainFormOff = previous_; }

SliceStats lastDecodingStats() { return lastStats; }

Snapshot decodeConsumable(ConsumableText& text) {
  Snapshot snapshot;
  decodeInto(snapshot,
             simdjson::padded_string_view(text.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING),
             text.data(), SnapshotDecoding::slots(snapshot), &text);
  SnapshotDecoding::finish(snapshot);
  return snapshot;
}

}  // namespace snapshot_json

Snapshot Snapshot::fromJson(std::string text) {
  std::size_t size = text.size();
  if (text.capacity() < size + simdjson::SIMDJSON_PADDING) text.reserve(size + simdjson::SIMDJSON_PADDING);
  // The text is this function's own: its slices are read in place.
  Snapshot snapshot;
  decodeInto(snapshot, simdjson::padded_string_view(text.data(), size, text.capacity()), text.data(),
             &snapshot.slots_);
  snapshot.finishDecoding();
  return snapshot;
}

Snapshot Snapshot::fromPaddedJson(std::string_view text) {
  Snapshot snapshot;
  decodeInto(snapshot,
             simdjson::padded_string_view(text.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING),
             nullptr, &snapshot.slots_);
  snapshot.finishDecoding();
  return snapshot;
}

Snapshot Snapshot::fromPaddedJson(char* text, std::size_t size) {
  Snapshot snapshot;
  decodeInto(snapshot, simdjson::padded_string_view(text, size, size + simdjson::SIMDJSON_PADDING), text,
             &snapshot.slots_);
  snapshot.finishDecoding();
  return snapshot;
}

}  // namespace brisek
