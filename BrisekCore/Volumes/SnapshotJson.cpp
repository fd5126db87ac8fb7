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
// index are sized once.

#include <simdjson.h>

#include <cmath>
#include <limits>

#include "BrisekCore/Volumes/Snapshot.h"

namespace brisek {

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

/// A member's key, read in place when it holds no escape. The first pass has checked that every
/// string is closed, so the scan stops at the closing quote at the latest.
std::string_view fieldKey(od::field& field) {
  const char* start = field.key().raw();
  for (const char* at = start;; ++at) {
    if (*at == '"') return {start, static_cast<std::size_t>(at - start)};
    if (*at == '\\') break;
  }
  return take(field.unescaped_key(), "a key");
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

}  // namespace

Snapshot Snapshot::fromJson(std::string text) {
  std::size_t size = text.size();
  if (text.capacity() < size + simdjson::SIMDJSON_PADDING) text.reserve(size + simdjson::SIMDJSON_PADDING);
  return fromPaddedJson(std::string_view(text.data(), size));
}

Snapshot Snapshot::fromPaddedJson(std::string_view text) {
  simdjson::padded_string_view view(text.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING);
  od::parser parser;
  od::document document = take(parser.iterate(view), "a JSON document");
  od::object top = take(document.get_object(), "an object");

  static constexpr const char* names[] = {"date", "root", "entries", "children"};
  bool seen[4] = {};
  Snapshot snapshot;
  std::vector<std::string_view> paths;
  for (auto result : top) {
    od::field field = take(std::move(result), "a member");
    std::string_view key = fieldKey(field);
    od::value item = field.value();
    inKey(key, [&] {
      if (key == "date") {
        snapshot.date = Date{doubleOf(item)}, seen[0] = true;
      } else if (key == "root") {
        snapshot.root = decodeEntry(item), seen[1] = true;
      } else if (key == "changes") {
        if (isNull(item)) {
          snapshot.changes.reset();
        } else {
          snapshot.changes = decodeChanges(item);
        }
      } else if (key == "entries") {
        // Counting skims the parser's index of the text, far cheaper than growing the storage.
        od::object entries = objectOf(item);
        std::size_t count = take(entries.count_fields(), "an object");
        snapshot.reserveEntries(snapshot.storedEntryCount() + count);
        for (auto memberResult : entries) {
          od::field member = take(std::move(memberResult), "a member");
          std::string_view path = fieldKey(member);
          od::value body = member.value();
          Entry entry = inKey(path, [&] { return decodeEntry(body); });
          snapshot.setEntry(path, std::move(entry));
        }
        seen[2] = true;
      } else if (key == "children") {
        for (auto memberResult : objectOf(item)) {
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
            snapshot.setChildren(folder, paths);
          });
        }
        seen[3] = true;
      } else if (key == "unreadablePaths") {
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
      }
    });
  }
  const char* trailing = nullptr;
  if (document.current_location().get(trailing) == simdjson::SUCCESS) {
    throw DecodingError("the text goes on after the snapshot");
  }
  requireAll(seen, names, 4);
  snapshot.finishDecoding();
  return snapshot;
}

}  // namespace brisek
