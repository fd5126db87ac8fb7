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
// index are sized once. A large text is read in slices (the slicer, SnapshotJsonSlicer.h), so that
// the parser's index of the text stays small and in the cache; a slice in the writer's own plain
// form is read without the parser at all (see "The writer's plain form"), and a loaded file's text
// is given back as the slices are read (SnapshotJsonText.h).
//
// The records' fields are read as their one declaration for the record codec says (see "Fields"),
// by the parser and by the plain-form reader alike. How a text is read (the size of its slices,
// copied slices, the plain-form reader on or off) is given with each call (Options,
// SnapshotDecodingOptions.h).

#include <simdjson.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "BrisekCore/Support/ParallelRanges.h"
#include "BrisekCore/Support/Processor.h"
#include "BrisekCore/Volumes/Snapshot.h"
#include "BrisekCore/Volumes/SnapshotDecodingOptions.h"
#include "BrisekCore/Volumes/SnapshotJsonSlicer.h"
#include "BrisekCore/Volumes/SnapshotJsonText.h"

namespace brisek {

/// The decoder's way into the snapshot's index: paths come with the hash computed once for them.
struct SnapshotDecoding {
  static void finish(Snapshot& snapshot) { snapshot.finishDecoding(); }
  static std::size_t hashAndWarm(const Snapshot& snapshot, std::string_view key) {
    return snapshot.hashAndWarm(key);
  }
  static void warmEntries(const Snapshot& snapshot, std::span<const std::size_t> hashes) {
    snapshot.warmEntries(hashes);
  }
  static void setEntry(Snapshot& snapshot, std::string_view key, std::size_t hash, Entry&& entry) {
    snapshot.setEntry(key, hash, std::move(entry));
  }
  static void setChildren(Snapshot& snapshot, std::string_view folder,
                          std::span<const std::string_view> paths, std::span<const std::size_t> hashes) {
    snapshot.setChildren(folder, paths, hashes);
  }

  // Reading on several threads (Snapshot.h says how).
  static constexpr std::uint32_t orphanBit = Snapshot::orphanBit;
  static std::size_t hashOf(std::string_view key) { return Snapshot::hashOf(key); }
  static bool placeable(const Snapshot& snapshot) { return snapshot.store_.empty(); }
  static std::size_t placeEntries(Snapshot& snapshot, std::size_t count) {
    return snapshot.placeEntries(count);
  }
  static std::size_t chunkOfPlace(std::size_t index) { return Snapshot::chunkOfPlace(index); }
  static void fillPlaces(Snapshot& snapshot, std::size_t chunk) { snapshot.fillPlaces(chunk); }
  static constexpr std::size_t placePiecesPerChunk = Snapshot::kPlacePiecesPerChunk;
  static void populatePlaces(const Snapshot& snapshot, std::size_t piece) {
    snapshot.populatePlaces(piece);
  }
  static Entry& placedEntry(Snapshot& snapshot, std::size_t index) {
    return snapshot.placedEntry(static_cast<std::uint32_t>(index));
  }
  static bool indexPlaced(Snapshot& snapshot, std::span<const std::size_t> hashes) {
    return snapshot.indexPlaced(hashes);
  }
  static std::optional<std::uint32_t> find(const Snapshot& snapshot, std::string_view key,
                                           std::size_t hash) {
    return snapshot.indexOf(key, hash);
  }
  static std::uint32_t adoptOrphans(Snapshot& snapshot, std::vector<std::string>& paths) {
    return snapshot.adoptOrphans(paths);
  }
  static void reserveLists(Snapshot& snapshot, std::size_t count) { snapshot.reserveLists(count); }
  static void setChildItems(Snapshot& snapshot, std::string_view folder, std::size_t hash,
                            std::optional<std::uint32_t> entry, std::vector<std::uint32_t> items) {
    snapshot.setChildItems(folder, hash, entry, std::move(items));
  }
};

namespace {

using namespace snapshot_json;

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

// ---- Fields -------------------------------------------------------------------------------------
//
// The records of a snapshot (`Entry`, `MediaStats`, `FileSignature`, `SnapshotChanges`) declare
// their fields once, for the record codec (BRISEK_JSON_FIELDS); both readers below take their
// keys, members and which of them are required from that declaration. A member is read by its
// C++ type: a whole number, a number, a string, a date (seconds), an enumeration's raw text, a
// record, or an optional one of these (null reads as absent).

template <class T>
inline constexpr auto fieldsOf = T::jsonFields();

template <class T>
inline constexpr std::size_t fieldCount = std::tuple_size_v<std::remove_const_t<decltype(fieldsOf<T>)>>;

/// The bits (one per field, in declaration order) of the fields a record must have: those whose
/// member is not optional.
template <class T>
inline constexpr std::uint32_t requiredBits = [] {
  static_assert(fieldCount<T> <= 32);
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    using Fields = std::remove_const_t<decltype(fieldsOf<T>)>;
    return ((json::IsOptional<std::remove_cvref_t<decltype(std::declval<T&>().*(std::get<I>(std::declval<Fields&>()).member))>>::value
                 ? std::uint32_t{0}
                 : std::uint32_t{1} << I) |
            ... | 0u);
  }(std::make_index_sequence<fieldCount<T>>{});
}();

/// Calls `found(field, bit)` for the field of `T` keyed `key` and returns what it returns; false
/// when no field has that key.
template <class T, class Found>
inline bool onField(std::string_view key, Found&& found) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool result = false;
    static_cast<void>(((key == std::string_view(std::get<I>(fieldsOf<T>).key)
                            ? (result = found(std::get<I>(fieldsOf<T>), std::uint32_t{1} << I), true)
                            : false) ||
                       ...));
    return result;
  }(std::make_index_sequence<fieldCount<T>>{});
}

/// Throws for the first required field of `T` (in declaration order) whose bit is not in `seen`.
template <class T>
void requireFields(std::uint32_t seen) {
  if ((seen & requiredBits<T>) == requiredBits<T>) return;
  std::apply(
      [&](const auto&... field) {
        std::uint32_t bit = 1;
        ((((requiredBits<T> & bit) != 0 && (seen & bit) == 0)
              ? throw DecodingError("the required key is missing").inKey(field.key)
              : void(),
          bit <<= 1),
         ...);
      },
      fieldsOf<T>);
}

template <class T>
T decodeRecord(od::value value);

/// Reads `item` into `out` by the member's type.
template <class M>
void decodeValue(od::value item, M& out) {
  if constexpr (json::IsOptional<M>::value) {
    if (isNull(item)) {
      out.reset();
    } else {
      typename M::value_type value;
      decodeValue(item, value);
      out = std::move(value);
    }
  } else if constexpr (std::is_same_v<M, std::string>) {
    out = stringOf(item);
  } else if constexpr (std::is_same_v<M, double>) {
    out = doubleOf(item);
  } else if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
    out = integerOf<M>(item);
  } else if constexpr (std::is_same_v<M, Date>) {
    out = Date{doubleOf(item)};
  } else if constexpr (json::RawEnum<M>) {
    std::string_view text = stringOf(item);
    auto value = json::fromRawValue<M>(text);
    if (!value) throw DecodingError("unknown value \"" + std::string(text) + "\"");
    out = *value;
  } else {
    static_assert(json::Record<M>, "a member of a type the snapshot decoder does not read");
    out = decodeRecord<M>(item);
  }
}

/// A record read with the parser: keys in any order, unknown keys ignored, a missing required
/// key or a value of the wrong type a `DecodingError`.
template <class T>
T decodeRecord(od::value value) {
  T record;
  std::uint32_t seen = 0;
  for (auto result : objectOf(value)) {
    od::field field = take(std::move(result), "a member");
    std::string_view key = fieldKey(field);
    od::value item = field.value();
    inKey(key, [&] {
      onField<T>(key, [&](const auto& declared, std::uint32_t bit) {
        decodeValue(item, record.*(declared.member));
        seen |= bit;
        return true;
      });
    });
  }
  requireFields<T>(seen);
  return record;
}


// ---- The members of the two large objects -------------------------------------------------------

// Where the members of the two large objects go (the sinks): into the snapshot through its index
// as they are read, or, on several threads, into places of their own (see "On several
// threads"). A sink hashes each key as the snapshot's index does (`hash`) before the member's
// body is read, which for the index starts loading the slot that storing or finding the key
// looks at first: the loads overlap with other work.

/// Entries stored through the index as they come.
class IndexedEntries {
 public:
  explicit IndexedEntries(Snapshot& snapshot) : snapshot_(&snapshot) {}
  std::size_t hash(std::string_view key) const {
    return SnapshotDecoding::hashAndWarm(*snapshot_, key);
  }
  void add(std::string_view key, std::size_t hash, Entry&& entry) {
    SnapshotDecoding::setEntry(*snapshot_, key, hash, std::move(entry));
  }

 private:
  Snapshot* snapshot_;
};

/// What every sink of children lists does before `add`: hashing the listed paths and warming
/// the index for finding them.
class ListLookups {
 public:
  explicit ListLookups(const Snapshot& snapshot) : snapshot_(&snapshot) {}
  std::size_t hash(std::string_view key) const {
    return SnapshotDecoding::hashAndWarm(*snapshot_, key);
  }
  /// Starts the loads of finding the entries of `hashes`, whose slots are on their way.
  void warm(std::span<const std::size_t> hashes) const {
    SnapshotDecoding::warmEntries(*snapshot_, hashes);
  }

 protected:
  const Snapshot* snapshot_;
};

/// Children lists set through the index as they come.
class IndexedLists : public ListLookups {
 public:
  explicit IndexedLists(Snapshot& snapshot) : ListLookups(snapshot), target_(&snapshot) {}
  void add(std::string_view folder, std::span<const std::string_view> paths,
           std::span<const std::size_t> hashes) {
    SnapshotDecoding::setChildren(*target_, folder, paths, hashes);
  }

 private:
  Snapshot* target_;
};

/// Decodes the members of an "entries" object into `sink`; returns how many there were.
template <class Sink>
std::size_t decodeEntryMembers(Sink& sink, od::object entries) {
  std::size_t members = 0;
  for (auto memberResult : entries) {
    od::field member = take(std::move(memberResult), "a member");
    std::string_view path = fieldKey(member);
    std::size_t hash = sink.hash(path);
    od::value body = member.value();
    Entry entry = inKey(path, [&] { return decodeRecord<Entry>(body); });
    sink.add(path, hash, std::move(entry));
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

/// Decodes the members of a "children" object into `sink`; returns how many there were.
template <class Sink>
std::size_t decodeChildrenMembers(Sink& sink, od::object children, ListScratch& scratch) {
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
      for (std::string_view path : paths) scratch.hashes.push_back(sink.hash(path));
      sink.add(folder, paths, scratch.hashes);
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

template <class T, class Reader>
bool plainRecord(Reader& in, T& record);

/// Reads a value into `out` by the member's type, as `decodeValue` does; false for anything
/// outside the plain form.
template <class M, class Reader>
bool plainValue(Reader& in, M& out) {
  if constexpr (json::IsOptional<M>::value) {
    if (in.takeNull()) {
      out.reset();
      return true;
    }
    typename M::value_type value;
    if (!plainValue(in, value)) return false;
    out = std::move(value);
    return true;
  } else if constexpr (std::is_same_v<M, std::string>) {
    std::string_view text;
    if (!in.string(text)) return false;
    out.assign(text);
    return true;
  } else if constexpr (std::is_same_v<M, double>) {
    return in.number(out);
  } else if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
    return in.integer(out);
  } else if constexpr (std::is_same_v<M, Date>) {
    double seconds = 0;
    if (!in.number(seconds)) return false;
    out = Date{seconds};
    return true;
  } else if constexpr (json::RawEnum<M>) {
    std::string_view text;
    if (!in.string(text)) return false;
    auto value = json::fromRawValue<M>(text);
    if (!value) return false;
    out = *value;
    return true;
  } else {
    static_assert(json::Record<M>, "a member of a type the snapshot decoder does not read");
    return plainRecord(in, out);
  }
}

/// A record in the plain form: every key one of its fields (an unknown key is left to the
/// parser), every required field present.
template <class T, class Reader>
bool plainRecord(Reader& in, T& record) {
  std::uint32_t seen = 0;
  bool plain = plainObject(in, [&](std::string_view key) {
    return onField<T>(key, [&](const auto& declared, std::uint32_t bit) {
      seen |= bit;
      return plainValue(in, record.*(declared.member));
    });
  });
  return plain && (seen & requiredBits<T>) == requiredBits<T>;
}


/// The slice's members begin after `begin` (its first character, "{" or a comma) and end before
/// `end` (its last, "}" or a comma).
bool plainSliceText(const char* begin, const char* end) {
  return simdjson::validate_utf8(begin + 1, static_cast<std::size_t>(end - begin - 1));
}

/// Reads the members of an "entries" slice in the plain form into `sink`; false when the slice
/// is not plain (some of its members may be stored by then).
template <bool Vectors, class Sink>
bool readPlainEntriesWith(Sink& sink, const char* begin, const char* end) {
  if (!plainSliceText(begin, end)) return false;
  PlainReader<Vectors> in(begin + 1, end);
  do {
    std::string_view path;
    if (!in.key(path)) return false;
    std::size_t hash = sink.hash(path);
    Entry entry;
    if (!plainRecord(in, entry)) return false;
    sink.add(path, hash, std::move(entry));
  } while (in.take(','));
  return in.atEnd();
}

/// The same for a "children" slice; its lists are stored only once all of them are read.
template <bool Vectors, class Sink>
bool readPlainChildrenWith(Sink& sink, const char* begin, const char* end, ListScratch& scratch) {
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
        scratch.hashes.push_back(sink.hash(path));
      } while (in.take(','));
      if (!in.take(']')) return false;
    }
    scratch.folders.push_back(folder);
    scratch.ends.push_back(scratch.paths.size());
  } while (in.take(','));
  if (!in.atEnd()) return false;
  // Each listed path is looked up in the index, waiting for memory three times in a row (the
  // slot, the entry, its path): started for the whole slice first, the waits overlap.
  sink.warm(scratch.hashes);
  std::span<const std::string_view> paths(scratch.paths);
  std::span<const std::size_t> hashes(scratch.hashes);
  std::size_t from = 0;
  for (std::size_t list = 0; list < scratch.folders.size(); ++list) {
    std::size_t count = scratch.ends[list] - from;
    sink.add(scratch.folders[list], paths.subspan(from, count), hashes.subspan(from, count));
    from = scratch.ends[list];
  }
  return true;
}

template <class Sink>
bool readPlainEntries(Sink& sink, const char* begin, const char* end) {
  return sse2 ? readPlainEntriesWith<true>(sink, begin, end)
              : readPlainEntriesWith<false>(sink, begin, end);
}

template <class Sink>
bool readPlainChildren(Sink& sink, const char* begin, const char* end, ListScratch& scratch) {
  return sse2 ? readPlainChildrenWith<true>(sink, begin, end, scratch)
              : readPlainChildrenWith<false>(sink, begin, end, scratch);
}

// ---- On several threads -------------------------------------------------------------------------
//
// The slices of a large object are independent: on several threads, each is read by a worker
// with a parser of its own. The entries go straight into their places in the store, made whole
// beforehand (the layout scan counted the members before each cut), with the hashes of their
// paths; the index is then built from those hashes at once. The children lists are read once
// that index is complete: each worker finds the listed paths in it, and the lists are set in
// text order afterwards. Whatever the one-thread reading would store differently (two entries
// of one path, a key that is not its entry's path, a member count that differs from the
// scan's) makes the text read again on one thread, so that both readings always agree.

/// Entries moved into the store places `first` to `end`, their paths' hashes into `hashes`.
class PlacedEntries {
 public:
  PlacedEntries(Snapshot& snapshot, std::size_t* hashes, std::size_t first, std::size_t end)
      : snapshot_(&snapshot), hashes_(hashes), first_(first), next_(first), end_(end) {}
  std::size_t hash(std::string_view key) const { return SnapshotDecoding::hashOf(key); }
  void add(std::string_view key, std::size_t hash, Entry&& entry) {
    if (next_ == end_ || entry.path != key) throw NeedsOneThread{};
    SnapshotDecoding::placedEntry(*snapshot_, next_) = std::move(entry);
    hashes_[next_++] = hash;
  }
  /// From the first place again (the parser reads the slice the plain reader gave up on).
  void restart() { next_ = first_; }
  bool full() const { return next_ == end_; }

 private:
  Snapshot* snapshot_;
  std::size_t* hashes_;
  std::size_t first_;
  std::size_t next_;
  std::size_t end_;
};

/// The children lists of one slice, their folders and paths found in the complete index: store
/// indices, and paths without an entry numbered among the slice's own `orphans`.
struct ListsPart {
  struct List {
    /// In the text, else (unescaped by the parser) in `ownFolder`.
    std::string_view folder;
    bool owned = false;
    std::string ownFolder;

    std::string_view folderName() const { return owned ? std::string_view(ownFolder) : folder; }
    std::size_t hash = 0;
    std::optional<std::uint32_t> entry;
    std::vector<std::uint32_t> items;
  };
  std::vector<List> lists;
  std::vector<std::string> orphans;
};

class ResolvedLists : public ListLookups {
 public:
  /// `text` is the snapshot's text, which lives until the lists are set.
  ResolvedLists(const Snapshot& snapshot, std::string_view text, ListsPart& part)
      : ListLookups(snapshot), text_(text), part_(&part) {}
  void add(std::string_view folder, std::span<const std::string_view> paths,
           std::span<const std::size_t> hashes) {
    ListsPart::List list;
    if (folder.data() >= text_.data() &&
        folder.data() + folder.size() <= text_.data() + text_.size()) {
      list.folder = folder;
    } else {
      list.owned = true;
      list.ownFolder = std::string(folder);
    }
    list.hash = SnapshotDecoding::hashOf(folder);
    list.entry = SnapshotDecoding::find(*snapshot_, folder, list.hash);
    list.items.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (auto index = SnapshotDecoding::find(*snapshot_, paths[i], hashes[i])) {
        list.items.push_back(*index);
      } else {
        if (part_->orphans.size() >= SnapshotDecoding::orphanBit) throw NeedsOneThread{};
        list.items.push_back(static_cast<std::uint32_t>(part_->orphans.size()) |
                             SnapshotDecoding::orphanBit);
        part_->orphans.emplace_back(paths[i]);
      }
    }
    part_->lists.push_back(std::move(list));
  }
  void restart() {
    part_->lists.clear();
    part_->orphans.clear();
  }

 private:
  std::string_view text_;
  ListsPart* part_;
};

/// Reads the entries of the large object `large` into `snapshot`, which has none yet, on up to
/// `threads` threads.
void readEntriesInParallel(Snapshot& snapshot, const LargeObject& large, SliceReader& reader,
                           unsigned threads) {
  // The store's chunks are filled as the slices reach them, which come about in text order: its
  // pages are touched as the text's are handed back, not all at once beforehand. Filling a chunk
  // faults in megabytes of fresh pages; so that the others do not wait for one thread to take
  // those faults, each worker has one piece of the room of the chunk after its slice's backed
  // before each slice (and any piece of its slice's own chunk still left).
  std::size_t chunks = SnapshotDecoding::placeEntries(snapshot, large.members);
  std::unique_ptr<std::once_flag[]> filled(new std::once_flag[chunks]);
  const std::size_t pieces = chunks * SnapshotDecoding::placePiecesPerChunk;
  std::atomic<std::size_t> nextPiece{0};
  auto populateAhead = [&](std::size_t chunk) {
    std::size_t needed = std::min(pieces, (chunk + 1) * SnapshotDecoding::placePiecesPerChunk);
    std::size_t limit = std::min(pieces, (chunk + 2) * SnapshotDecoding::placePiecesPerChunk);
    bool ahead = false;
    for (std::size_t piece = nextPiece.load(std::memory_order_relaxed);
         piece < limit && !(ahead && piece >= needed);) {
      if (!nextPiece.compare_exchange_weak(piece, piece + 1, std::memory_order_relaxed)) continue;
      ahead = ahead || piece >= needed;
      SnapshotDecoding::populatePlaces(snapshot, piece);
      piece = nextPiece.load(std::memory_order_relaxed);
    }
  };
  std::vector<std::size_t> hashes(large.members);
  reader.forEachSliceInParallel(large, threads, true, [&](SliceReader& own, std::size_t slice) {
    std::size_t first = large.membersUpTo(slice);
    std::size_t end = large.membersUpTo(slice + 1);
    if (end > first) {
      populateAhead(SnapshotDecoding::chunkOfPlace(first));
      for (std::size_t chunk = SnapshotDecoding::chunkOfPlace(first);
           chunk <= SnapshotDecoding::chunkOfPlace(end - 1); ++chunk) {
        std::call_once(filled[chunk], [&] { SnapshotDecoding::fillPlaces(snapshot, chunk); });
      }
    }
    PlacedEntries sink(snapshot, hashes.data(), first, end);
    own.readSlice(
        large, slice,
        [&](const char* first, const char* last) {
          if (readPlainEntries(sink, first, last)) return true;
          sink.restart();
          return false;
        },
        [&](od::object object) {
          std::size_t members = decodeEntryMembers(sink, object);
          if (!sink.full()) throw NeedsOneThread{};
          return members;
        });
    if (!sink.full()) throw NeedsOneThread{};
  });
  if (!SnapshotDecoding::indexPlaced(snapshot, hashes)) throw NeedsOneThread{};
}

/// Reads the children lists of the large object `large` into `snapshot`, whose index is
/// complete, on up to `threads` threads.
void readListsInParallel(Snapshot& snapshot, const LargeObject& large, SliceReader& reader,
                         unsigned threads, std::string_view text, ConsumableText* consumable) {
  SnapshotDecoding::reserveLists(snapshot, large.members);
  std::vector<ListsPart> parts(large.sliceCount());
  reader.forEachSliceInParallel(large, threads, false, [&](SliceReader& own, std::size_t slice) {
    ResolvedLists sink(snapshot, text, parts[slice]);
    ListScratch scratch;
    own.readSlice(
        large, slice,
        [&](const char* first, const char* last) {
          if (readPlainChildren(sink, first, last, scratch)) return true;
          sink.restart();
          return false;
        },
        [&](od::object object) { return decodeChildrenMembers(sink, object, scratch); });
  });
  for (ListsPart& part : parts) {
    std::uint32_t first =
        part.orphans.empty() ? 0 : SnapshotDecoding::adoptOrphans(snapshot, part.orphans);
    for (ListsPart::List& list : part.lists) {
      if (first != 0) {
        for (std::uint32_t& item : list.items) {
          if (item & SnapshotDecoding::orphanBit) item += first;
        }
      }
      SnapshotDecoding::setChildItems(snapshot, list.folderName(), list.hash, list.entry,
                                      std::move(list.items));
    }
    part = {};
  }
  if (consumable != nullptr) consumable->consumed(large.end);
}

// ---- The document ---------------------------------------------------------------------------------

/// Decodes the snapshot `text` into `snapshot` (fresh). With `skeleton`, `text` is its text and
/// the large objects are read in slices.
void decodeDocument(Snapshot& snapshot, simdjson::padded_string_view text,
                    const Skeleton* skeleton) {
  IndexedEntries entrySink(snapshot);
  IndexedLists listSink(snapshot);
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
          skeleton->reader->readWhole(*large, [&](od::value whole) { snapshot.root = decodeRecord<Entry>(whole); });
        } else {
          snapshot.root = decodeRecord<Entry>(item);
        }
        seen[1] = true;
      } else if (key == "changes") {
        if (large) {
          skeleton->reader->readWhole(*large, [&](od::value whole) { snapshot.changes = decodeRecord<SnapshotChanges>(whole); });
        } else if (isNull(item)) {
          snapshot.changes.reset();
        } else {
          snapshot.changes = decodeRecord<SnapshotChanges>(item);
        }
      } else if (key == "entries") {
        if (large && skeleton->inParallel(*large) && SnapshotDecoding::placeable(snapshot)) {
          readEntriesInParallel(snapshot, *large, *skeleton->reader, skeleton->threads);
        } else if (large) {
          snapshot.reserveEntries(snapshot.storedEntryCount() + large->members);
          skeleton->reader->forEachSlice(
              *large,
              [&](const char* first, const char* last) {
                return readPlainEntries(entrySink, first, last);
              },
              [&](od::object slice) { return decodeEntryMembers(entrySink, slice); });
        } else {
          // Counting skims the parser's index of the text, far cheaper than growing the storage.
          od::object entries = objectOf(item);
          std::size_t count = take(entries.count_fields(), "an object");
          snapshot.reserveEntries(snapshot.storedEntryCount() + count);
          decodeEntryMembers(entrySink, entries);
        }
        seen[2] = true;
      } else if (key == "children") {
        if (large && skeleton->inParallel(*large)) {
          readListsInParallel(snapshot, *large, *skeleton->reader, skeleton->threads,
                              skeleton->wholeText, skeleton->consumable);
        } else if (large) {
          skeleton->reader->forEachSlice(
              *large,
              [&](const char* first, const char* last) {
                return readPlainChildren(listSink, first, last, lists);
              },
              [&](od::object slice) { return decodeChildrenMembers(listSink, slice, lists); });
        } else {
          decodeChildrenMembers(listSink, objectOf(item), lists);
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

/// The layout of a text found while it arrived, as `scanLayout` gives it or what it threw.
struct ScannedLayout {
  std::optional<std::vector<LargeObject>> objects;
  std::exception_ptr failure;
};

/// Decodes `text` into `snapshot` (fresh), in slices where the text is large enough.
/// `writable`, when given, is `text` itself, which may be changed while it is read (and is put
/// back as it was). `consumable`, when given, is `text` too, used up as it is read. `scanned`,
/// when given, is the layout of `text` already found.
void decodeInto(Snapshot& snapshot, simdjson::padded_string_view text, char* writable,
                const Options& options, ConsumableText* consumable = nullptr,
                ScannedLayout* scanned = nullptr) {
  SliceStats stats;
  // The statistics reach the caller however the decoding ends.
  struct Report {
    const SliceStats& stats;
    SliceStats* to;
    ~Report() {
      if (to != nullptr) *to = stats;
    }
  } report{stats, options.stats};
  std::size_t slice = options.sliceBytes;
  bool nestingChecked = false;
  if (text.size() >= 2 * slice) {
    if (scanned != nullptr && scanned->failure) std::rethrow_exception(scanned->failure);
    auto objects = scanned != nullptr ? std::move(scanned->objects)
                                      : scanLayout(text.data(), text.size(), slice);
    nestingChecked = objects.has_value();
    if (objects && !objects->empty()) {
      unsigned threads = options.threads != 0 ? options.threads : availableCores();
      while (true) {
        try {
          SliceReader reader(text.data(), options.copySlices ? nullptr : writable, text.capacity(),
                             slice, consumable, options.plainForm, stats);
          Skeleton skeleton = skeletonOf(text, *objects);
          skeleton.reader = &reader;
          skeleton.threads = threads;
          skeleton.consumable = consumable;
          skeleton.wholeText = std::string_view(text.data(), text.size());
          decodeDocument(snapshot,
                         simdjson::padded_string_view(skeleton.text.data(), skeleton.text.size(),
                                                      skeleton.text.capacity()),
                         &skeleton);
          return;
        } catch (const NeedsOneThread&) {
          // Only the reading on one thread gives the answer: it starts again.
          threads = 1;
          stats = {};
          snapshot = Snapshot();
          if (consumable != nullptr) {
            consumable->remake();
            text = simdjson::padded_string_view(consumable->data(), consumable->size(),
                                                consumable->size() + simdjson::SIMDJSON_PADDING);
            if (writable != nullptr) writable = consumable->data();
          }
          continue;
        } catch (const DecodingError&) {
        } catch (const NeedsWholeText&) {
        }
        break;
      }
      stats = {0, 0, true};
      snapshot = Snapshot();
      if (consumable != nullptr) {
        consumable->remake();
        text = simdjson::padded_string_view(consumable->data(), consumable->size(),
                                            consumable->size() + simdjson::SIMDJSON_PADDING);
      }
    }
  }
  // The parser reads a value of an unknown key without recursing, however deep it nests, but a
  // text too deep for every other reader of JSON is refused here as well.
  if (!nestingChecked) json::checkNesting(std::string_view(text.data(), text.size()));
  decodeDocument(snapshot, text, nullptr);
}

}  // namespace

namespace snapshot_json {

Snapshot decode(std::string text, const Options& options) {
  std::size_t size = text.size();
  if (text.capacity() < size + simdjson::SIMDJSON_PADDING) text.reserve(size + simdjson::SIMDJSON_PADDING);
  // The text is this function's own: its slices are read in place.
  Snapshot snapshot;
  decodeInto(snapshot, simdjson::padded_string_view(text.data(), size, text.capacity()), text.data(),
             options);
  SnapshotDecoding::finish(snapshot);
  return snapshot;
}

Snapshot decodePadded(std::string_view text, const Options& options) {
  Snapshot snapshot;
  decodeInto(snapshot,
             simdjson::padded_string_view(text.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING),
             nullptr, options);
  SnapshotDecoding::finish(snapshot);
  return snapshot;
}

Snapshot decodePadded(char* text, std::size_t size, const Options& options) {
  Snapshot snapshot;
  decodeInto(snapshot, simdjson::padded_string_view(text, size, size + simdjson::SIMDJSON_PADDING), text,
             options);
  SnapshotDecoding::finish(snapshot);
  return snapshot;
}

Snapshot decodeConsumable(ConsumableText& text, const Options& options) {
  // A text that is still arriving is scanned for its layout as it comes, which then costs
  // nothing beside the making of the text. A text too short for slices is scanned needlessly,
  // and what that found is not used.
  ScannedLayout scanned;
  bool useScanned = false;
  if (text.arriving()) {
    try {
      scanned.objects = scanLayoutArriving(text, options.sliceBytes);
    } catch (...) {
      // Thrown where the whole text's scan would throw it, unless the text did not arrive
      // whole: the failure to make it then comes first.
      scanned.failure = std::current_exception();
    }
    useScanned = text.awaitWhole();
  }
  Snapshot snapshot;
  decodeInto(snapshot,
             simdjson::padded_string_view(text.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING),
             text.data(), options, &text, useScanned ? &scanned : nullptr);
  SnapshotDecoding::finish(snapshot);
  return snapshot;
}

}  // namespace snapshot_json

Snapshot Snapshot::fromJson(std::string text) { return snapshot_json::decode(std::move(text), {}); }

Snapshot Snapshot::fromPaddedJson(std::string_view text) { return snapshot_json::decodePadded(text, {}); }

Snapshot Snapshot::fromPaddedJson(char* text, std::size_t size) {
  return snapshot_json::decodePadded(text, size, {});
}

}  // namespace brisek
