#pragma once

// The JSON record codec.
//
// A record declares its fields once, as a list of (key, member) pairs returned by a static
// `jsonFields()`; its JSON form is derived from that list:
//   - encoding writes the keys in declaration order and leaves absent optional fields out;
//   - a double that is not finite fails the encoding (`EncodingError`);
//   - decoding ignores unknown keys, reads null as absent for an optional field, and fails
//     (`DecodingError`) on a missing required key or a value of the wrong type; an integer field
//     refuses 7.5 and values outside its range.
// Dates are written as seconds since 2001 (library and snapshot files) or as milliseconds since
// 1970 (replies to the page), chosen by `Options`.
//
// Most records use the BRISEK_JSON_FIELDS macro, whose keys are the member names:
//
//   struct Topic {
//     std::string rubric;
//     std::string category;
//     BRISEK_JSON_FIELDS(Topic, rubric, category)
//   };
//
// A record whose decoded fields must also pass a check of their own (a text that must read as a
// URL) declares `static void jsonValidate(const T&)`, which decoding calls last and which throws
// `DecodingError`.
//
// A record whose keys differ from its member names writes `jsonFields()` by hand with
// `json::field("key", &Type::member)`. A type with a form of its own specialises `Coder<T>`.
// Enumerations stored as raw texts specialise `EnumTexts<E>` (see BRISEK_JSON_ENUM).
//
// Everything here is stateless; any thread may use it.

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "BrisekCore/Support/Date.h"
#include "BrisekCore/Support/JsonWriter.h"
#include "BrisekCore/Support/Uuid.h"

namespace brisek::json {

/// A JSON value whose objects keep their keys in insertion order.
using Value = nlohmann::ordered_json;

enum class DateEncoding {
  secondsSince2001,       ///< library.json and snapshot files
  millisecondsSince1970,  ///< replies to the page
};

struct Options {
  DateEncoding dates = DateEncoding::secondsSince2001;
};

/// A JSON text or value that does not have the shape a record expects. `path()` names where
/// ("media[3].rating"); `what()` holds the path and the reason.
class DecodingError : public std::runtime_error {
 public:
  explicit DecodingError(const std::string& reason) : DecodingError(std::string(), reason) {}
  DecodingError(std::string path, std::string reason);

  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }
  /// The same error seen from the enclosing object or array.
  DecodingError inKey(std::string_view key) const;
  DecodingError atIndex(std::size_t index) const;

 private:
  std::string path_;
  std::string reason_;
};

/// A value that has no JSON form (a number that is not finite).
class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The deepest nesting of arrays and objects that a JSON text may have. Records nest a few
/// levels (a card, its sources, their statistics); a text from a file, a page or a catalogue
/// that nests further is refused before it is parsed, since copying, writing and destroying a
/// value recurse once per level and thousands of levels would overflow the stack.
inline constexpr std::size_t maxDepth = 128;

/// Throws `DecodingError` when `text` nests arrays and objects more than `maxDepth` deep, or holds
/// a NUL byte (which no JSON text holds, and which some parsers take for the end of the text).
/// Brackets inside strings do not count. Checks nothing else.
void checkNesting(std::string_view text);

/// Parses a JSON text, which must be one value with nothing but white space after it; a syntax
/// error, a NUL byte and nesting deeper than `maxDepth` are a `DecodingError`.
Value parse(std::string_view text);
/// Compact text (no spaces), UTF-8, the way the files and replies are written.
std::string dump(const Value& value);

/// The coder of one C++ type. Specialisations provide
///   static Value encode(const T&, const Options&);
///   static T decode(const Value&, const Options&);
/// and, to be written straight to text without building a `Value` first,
///   static void write(Writer&, const T&, const Options&);
template <class T, class Enable = void>
struct Coder;

template <class T>
concept DirectlyWritable = requires(Writer& writer, const T& value, const Options& options) {
  Coder<T>::write(writer, value, options);
};

/// Writes `value` as JSON text: directly where its coder can, else through its `Value`.
template <class T>
void write(Writer& writer, const T& value, const Options& options = {}) {
  if constexpr (DirectlyWritable<T>) {
    Coder<T>::write(writer, value, options);
  } else {
    writer.raw(dump(Coder<T>::encode(value, options)));
  }
}

template <class Owner, class Member>
struct Field {
  using MemberType = Member;
  const char* key;
  Member Owner::*member;
  /// The key's length, counted once when the field is declared.
  std::size_t keyLength = std::char_traits<char>::length(key);
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(const char* key, Member Owner::*member) {
  return {key, member};
}

template <class T>
concept Record = requires { T::jsonFields(); };

/// Raw texts of an enumeration: specialise with
///   static constexpr std::pair<E, std::string_view> values[] = {{E::a, "a"}, ...};
template <class E>
struct EnumTexts;

template <class E>
concept RawEnum = std::is_enum_v<E> && requires { EnumTexts<E>::values; };

template <RawEnum E>
constexpr std::string_view rawValue(E value) {
  for (const auto& [candidate, text] : EnumTexts<E>::values) {
    if (candidate == value) return text;
  }
  return {};
}

template <RawEnum E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
  for (const auto& [candidate, raw] : EnumTexts<E>::values) {
    if (raw == text) return candidate;
  }
  return std::nullopt;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
Value encode(const T& value, const Options& options = {}) {
  return Coder<T>::encode(value, options);
}

template <class T>
T decode(const Value& value, const Options& options = {}) {
  return Coder<T>::decode(value, options);
}

/// The compact JSON text of a value; the same text as `dump(encode(value))` but written
/// directly, without an intermediate `Value`.
template <class T>
std::string encodeText(const T& value, const Options& options = {}) {
  std::string out;
  {
    Writer writer(out);
    write(writer, value, options);
  }
  return out;
}

template <class T>
T decodeText(std::string_view text, const Options& options = {}) {
  return decode<T>(parse(text), options);
}

const char* typeName(const Value& value);
[[noreturn]] void throwTypeMismatch(const char* expected, const Value& value);

// ---- Coders of the basic types ------------------------------------------------------------------

template <>
struct Coder<bool> {
  static Value encode(bool value, const Options&) { return value; }
  static void write(Writer& writer, bool value, const Options&) { writer.boolean(value); }
  static bool decode(const Value& value, const Options&) {
    if (!value.is_boolean()) throwTypeMismatch("a Boolean", value);
    return value.get<bool>();
  }
};

/// Integers: a JSON number that is a whole number within the type's range. A floating-point
/// form is accepted only when it is exactly such a whole number (7.0, not 7.5 or 1e300).
template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Coder<T> {
  static Value encode(T value, const Options&) { return value; }
  static void write(Writer& writer, T value, const Options&) {
    if constexpr (std::is_signed_v<T>) {
      writer.number(static_cast<std::int64_t>(value));
    } else {
      writer.number(static_cast<std::uint64_t>(value));
    }
  }
  static T decode(const Value& value, const Options&) {
    if (value.is_number_unsigned()) {
      auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) outOfRange(value);
      return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
      auto v = value.get<std::int64_t>();
      if (!std::in_range<T>(v)) outOfRange(value);
      return static_cast<T>(v);
    }
    if (value.is_number_float()) {
      double v = value.get<double>();
      // The bounds are powers of two, exact as doubles; the upper one is excluded.
      constexpr double lower = static_cast<double>(std::numeric_limits<T>::min());
      constexpr double upper = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
      if (std::isfinite(v) && v == std::trunc(v) && v >= lower && v < upper) {
        return static_cast<T>(v);
      }
      outOfRange(value);
    }
    throwTypeMismatch("an integer", value);
  }

 private:
  [[noreturn]] static void outOfRange(const Value& value) {
    throw DecodingError("the number " + value.dump() + " is not an integer in range");
  }
};

/// Doubles: a non-finite number has no JSON form and fails the encoding.
template <std::floating_point T>
struct Coder<T> {
  static Value encode(T value, const Options&) {
    if (!std::isfinite(value)) throw EncodingError("a number that is not finite cannot be encoded");
    return static_cast<double>(value);
  }
  static void write(Writer& writer, T value, const Options&) {
    writer.number(static_cast<double>(value));
  }
  static T decode(const Value& value, const Options&) {
    if (!value.is_number()) throwTypeMismatch("a number", value);
    return static_cast<T>(value.get<double>());
  }
};

template <>
struct Coder<std::string> {
  static Value encode(const std::string& value, const Options&) { return value; }
  static void write(Writer& writer, const std::string& value, const Options&) {
    writer.string(value);
  }
  static std::string decode(const Value& value, const Options&) {
    if (!value.is_string()) throwTypeMismatch("a string", value);
    return value.get_ref<const std::string&>();
  }
};

/// File-system paths (mount points): their bytes as a JSON string.
template <>
struct Coder<std::filesystem::path> {
  static Value encode(const std::filesystem::path& value, const Options&) {
    return value.native();
  }
  static void write(Writer& writer, const std::filesystem::path& value, const Options&) {
    writer.string(value.native());
  }
  static std::filesystem::path decode(const Value& value, const Options&) {
    if (!value.is_string()) throwTypeMismatch("a string", value);
    return std::filesystem::path(value.get_ref<const std::string&>());
  }
};

template <>
struct Coder<Date> {
  static Value encode(const Date& value, const Options& options);
  static void write(Writer& writer, const Date& value, const Options& options);
  static Date decode(const Value& value, const Options& options);
};

/// UUIDs: the upper-case text; either case is read.
template <>
struct Coder<Uuid> {
  static Value encode(const Uuid& value, const Options&) { return value.text(); }
  static void write(Writer& writer, const Uuid& value, const Options&) { writer.uuid(value); }
  static Uuid decode(const Value& value, const Options&);
};

template <RawEnum E>
struct Coder<E> {
  static Value encode(E value, const Options&) { return std::string(rawValue(value)); }
  static void write(Writer& writer, E value, const Options&) { writer.string(rawValue(value)); }
  static E decode(const Value& value, const Options&) {
    if (!value.is_string()) throwTypeMismatch("a string", value);
    auto parsed = fromRawValue<E>(value.get_ref<const std::string&>());
    if (!parsed) throw DecodingError("unknown value \"" + value.get<std::string>() + "\"");
    return *parsed;
  }
};

template <class T>
struct Coder<std::vector<T>> {
  static Value encode(const std::vector<T>& values, const Options& options) {
    Value array = Value::array();
    array.get_ref<Value::array_t&>().reserve(values.size());
    for (const auto& value : values) array.push_back(Coder<T>::encode(value, options));
    return array;
  }
  static void write(Writer& writer, const std::vector<T>& values, const Options& options) {
    writer.beginArray();
    for (const auto& value : values) json::write(writer, value, options);
    writer.endArray();
  }
  static std::vector<T> decode(const Value& value, const Options& options) {
    if (!value.is_array()) throwTypeMismatch("an array", value);
    std::vector<T> result;
    result.reserve(value.size());
    std::size_t index = 0;
    for (const auto& element : value) {
      try {
        result.push_back(Coder<T>::decode(element, options));
      } catch (const DecodingError& error) {
        throw error.atIndex(index);
      }
      ++index;
    }
    return result;
  }
};

/// An optional value on its own (not as a record field): absent is null.
template <class T>
struct Coder<std::optional<T>> {
  static Value encode(const std::optional<T>& value, const Options& options) {
    if (!value) return nullptr;
    return Coder<T>::encode(*value, options);
  }
  static void write(Writer& writer, const std::optional<T>& value, const Options& options) {
    if (!value) {
      writer.null();
    } else {
      json::write(writer, *value, options);
    }
  }
  static std::optional<T> decode(const Value& value, const Options& options) {
    if (value.is_null()) return std::nullopt;
    return Coder<T>::decode(value, options);
  }
};

// ---- Records --------------------------------------------------------------------------------

namespace detail {

template <class Owner, class Member>
void encodeField(Value& object, const Owner& owner, const Field<Owner, Member>& f,
                 const Options& options) {
  const Member& member = owner.*(f.member);
  if constexpr (IsOptional<Member>::value) {
    if (!member) return;
    object.emplace(f.key, Coder<typename Member::value_type>::encode(*member, options));
  } else {
    object.emplace(f.key, Coder<Member>::encode(member, options));
  }
}

// A record's fields as one constant, from which its writer takes each key at compile time.
template <class T>
inline constexpr auto recordFields = T::jsonFields();

template <class T>
inline constexpr std::size_t recordFieldCount =
    std::tuple_size_v<std::remove_const_t<decltype(recordFields<T>)>>;

template <class T, std::size_t I>
using FieldMember = typename std::remove_cvref_t<decltype(std::get<I>(recordFields<T>))>::MemberType;

// Field I's key with its marks as the writer puts it after another member: `,"key":`.
template <class T, std::size_t I>
inline constexpr auto keyText = [] {
  constexpr const auto& f = std::get<I>(recordFields<T>);
  std::array<char, f.keyLength + 4> text{};
  text[0] = ',';
  text[1] = '"';
  for (std::size_t i = 0; i < f.keyLength; ++i) text[2 + i] = f.key[i];
  text[f.keyLength + 2] = '"';
  text[f.keyLength + 3] = ':';
  return text;
}();

// Whether field I always has a member before it in the record's object: one of the fields
// before it is always written.
template <class T, std::size_t I>
inline constexpr bool memberBefore = [] {
  return [&]<std::size_t... J>(std::index_sequence<J...>) {
    return (!IsOptional<FieldMember<T, J>>::value || ...);
  }(std::make_index_sequence<I>{});
}();

// Always inlined into the record's writer. The key is a constant with its marks, and whether a
// comma goes before it is known at compile time for every field but those that only optional
// fields precede: a record's first field follows the opening brace, and a field after one that
// is always written follows a member.
template <class T, std::size_t I>
[[gnu::always_inline]] inline void writeField(Writer& writer, const T& owner,
                                              const Options& options) {
  constexpr const auto& f = std::get<I>(recordFields<T>);
  constexpr const auto& text = keyText<T, I>;
  using Member = FieldMember<T, I>;
  const Member& member = owner.*(f.member);
  if constexpr (IsOptional<Member>::value) {
    if (!member) return;
  }
  if constexpr (I == 0) {
    writer.constantKey(text.data() + 1, text.size() - 1);
  } else if constexpr (memberBefore<T, I>) {
    writer.constantKey(text.data(), text.size());
  } else {
    writer.constantKeyAfterAny(text.data(), text.size());
  }
  if constexpr (IsOptional<Member>::value) {
    json::write(writer, *member, options);
  } else {
    json::write(writer, member, options);
  }
}

template <class Owner, class Member>
void decodeField(const Value& object, Owner& owner, const Field<Owner, Member>& f,
                 const Options& options) {
  auto it = object.find(f.key);
  try {
    if constexpr (IsOptional<Member>::value) {
      if (it == object.end() || it->is_null()) {
        owner.*(f.member) = std::nullopt;
      } else {
        owner.*(f.member) = Coder<typename Member::value_type>::decode(*it, options);
      }
    } else {
      if (it == object.end()) throw DecodingError("the required key is missing");
      owner.*(f.member) = Coder<Member>::decode(*it, options);
    }
  } catch (const DecodingError& error) {
    throw error.inKey(f.key);
  }
}

}  // namespace detail

template <Record T>
struct Coder<T> {
  static Value encode(const T& value, const Options& options) {
    Value object = Value::object();
    std::apply([&](const auto&... fields) { (detail::encodeField(object, value, fields, options), ...); },
               T::jsonFields());
    return object;
  }
  static void write(Writer& writer, const T& value, const Options& options) {
    writer.beginObject();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (detail::writeField<T, I>(writer, value, options), ...);
    }(std::make_index_sequence<detail::recordFieldCount<T>>{});
    writer.endObject();
  }
  static T decode(const Value& value, const Options& options) {
    if (!value.is_object()) throwTypeMismatch("an object", value);
    T result{};
    std::apply([&](const auto&... fields) { (detail::decodeField(value, result, fields, options), ...); },
               T::jsonFields());
    if constexpr (requires { T::jsonValidate(result); }) T::jsonValidate(result);
    return result;
  }
};

}  // namespace brisek::json

// ---- Declaration macros -----------------------------------------------------------------------

#define BRISEK_JSON_EXPAND(x) x
#define BRISEK_JSON_FIELD_(Type, name) ::brisek::json::field(#name, &Type::name)
#define BRISEK_JSON_FE_1(T, a) BRISEK_JSON_FIELD_(T, a)
#define BRISEK_JSON_FE_2(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_1(T, __VA_ARGS__))
#define BRISEK_JSON_FE_3(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_2(T, __VA_ARGS__))
#define BRISEK_JSON_FE_4(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_3(T, __VA_ARGS__))
#define BRISEK_JSON_FE_5(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_4(T, __VA_ARGS__))
#define BRISEK_JSON_FE_6(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_5(T, __VA_ARGS__))
#define BRISEK_JSON_FE_7(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_6(T, __VA_ARGS__))
#define BRISEK_JSON_FE_8(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_7(T, __VA_ARGS__))
#define BRISEK_JSON_FE_9(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_8(T, __VA_ARGS__))
#define BRISEK_JSON_FE_10(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_9(T, __VA_ARGS__))
#define BRISEK_JSON_FE_11(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_10(T, __VA_ARGS__))
#define BRISEK_JSON_FE_12(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_11(T, __VA_ARGS__))
#define BRISEK_JSON_FE_13(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_12(T, __VA_ARGS__))
#define BRISEK_JSON_FE_14(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_13(T, __VA_ARGS__))
#define BRISEK_JSON_FE_15(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_14(T, __VA_ARGS__))
#define BRISEK_JSON_FE_16(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_15(T, __VA_ARGS__))
#define BRISEK_JSON_FE_17(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_16(T, __VA_ARGS__))
#define BRISEK_JSON_FE_18(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_17(T, __VA_ARGS__))
#define BRISEK_JSON_FE_19(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_18(T, __VA_ARGS__))
#define BRISEK_JSON_FE_20(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_19(T, __VA_ARGS__))
#define BRISEK_JSON_FE_21(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_20(T, __VA_ARGS__))
#define BRISEK_JSON_FE_22(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_21(T, __VA_ARGS__))
#define BRISEK_JSON_FE_23(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_22(T, __VA_ARGS__))
#define BRISEK_JSON_FE_24(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_23(T, __VA_ARGS__))
#define BRISEK_JSON_FE_25(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_24(T, __VA_ARGS__))
#define BRISEK_JSON_FE_26(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_25(T, __VA_ARGS__))
#define BRISEK_JSON_FE_27(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_26(T, __VA_ARGS__))
#define BRISEK_JSON_FE_28(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_27(T, __VA_ARGS__))
#define BRISEK_JSON_FE_29(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_28(T, __VA_ARGS__))
#define BRISEK_JSON_FE_30(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_29(T, __VA_ARGS__))
#define BRISEK_JSON_FE_31(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_30(T, __VA_ARGS__))
#define BRISEK_JSON_FE_32(T, a, ...) BRISEK_JSON_FIELD_(T, a), BRISEK_JSON_EXPAND(BRISEK_JSON_FE_31(T, __VA_ARGS__))
#define BRISEK_JSON_FE_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, \
                            _17, _18, _19, _20, _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, \
                            _31, _32, NAME, ...)                                                  \
  NAME
#define BRISEK_JSON_FOR_EACH(T, ...)                                                              \
  BRISEK_JSON_EXPAND(BRISEK_JSON_FE_PICK(                                                         \
      __VA_ARGS__, BRISEK_JSON_FE_32, BRISEK_JSON_FE_31, BRISEK_JSON_FE_30, BRISEK_JSON_FE_29,    \
      BRISEK_JSON_FE_28, BRISEK_JSON_FE_27, BRISEK_JSON_FE_26, BRISEK_JSON_FE_25,                 \
      BRISEK_JSON_FE_24, BRISEK_JSON_FE_23, BRISEK_JSON_FE_22, BRISEK_JSON_FE_21,                 \
      BRISEK_JSON_FE_20, BRISEK_JSON_FE_19, BRISEK_JSON_FE_18, BRISEK_JSON_FE_17,                 \
      BRISEK_JSON_FE_16, BRISEK_JSON_FE_15, BRISEK_JSON_FE_14, BRISEK_JSON_FE_13,                 \
      BRISEK_JSON_FE_12, BRISEK_JSON_FE_11, BRISEK_JSON_FE_10, BRISEK_JSON_FE_9,                  \
      BRISEK_JSON_FE_8, BRISEK_JSON_FE_7, BRISEK_JSON_FE_6, BRISEK_JSON_FE_5, BRISEK_JSON_FE_4,   \
      BRISEK_JSON_FE_3, BRISEK_JSON_FE_2, BRISEK_JSON_FE_1)(T, __VA_ARGS__))

/// Declares a record's JSON fields inside its struct; the keys are the member names, in order.
#define BRISEK_JSON_FIELDS(Type, ...) \
  static constexpr auto jsonFields() { return std::make_tuple(BRISEK_JSON_FOR_EACH(Type, __VA_ARGS__)); }

/// Declares the raw texts of an enumeration, at namespace scope outside any namespace:
///   BRISEK_JSON_ENUM(brisek::EntryKind, {brisek::EntryKind::folder, "folder"}, ...)
#define BRISEK_JSON_ENUM(E, ...)                                               \
  template <>                                                                  \
  struct brisek::json::EnumTexts<E> {                                          \
    static constexpr std::pair<E, std::string_view> values[] = {__VA_ARGS__}; \
  };
