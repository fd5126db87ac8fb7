#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brisek::json {

/// A streaming JSON writer that appends compact text to a string, for documents too large to
/// build as a `Value` first (snapshots of millions of entries). Numbers are written with
/// `std::to_chars`, whose shortest form reads back to the same double.
///
/// The caller keeps the structure right (a key before each value inside an object); the writer
/// places the commas. Strings must be valid UTF-8; they are escaped as JSON requires and
/// otherwise copied byte for byte. One writer belongs to one thread.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);

  void string(std::string_view text);
  void number(std::int64_t value);
  void number(std::uint64_t value);
  void number(int value) { number(static_cast<std::int64_t>(value)); }
  /// Throws `EncodingError` for a number that is not finite.
  void number(double value);
  void boolean(bool value);
  void null();
  /// Appends a complete JSON text as one value.
  void raw(std::string_view json);

  /// Goes on inside an object whose opening brace another writer wrote (a large document is
  /// written in pieces side by side); `hasMembers` tells whether members came before.
  void resumeObject(bool hasMembers) { first_.push_back(!hasMembers); }

  /// Appends `text` as a JSON string, escaped, to `out`.
  static void appendEscaped(std::string& out, std::string_view text);

 private:
  void beforeValue();

  std::string& out_;
  std::vector<bool> first_;  // one flag per open container: no element written yet
  bool afterKey_ = false;
};

}  // namespace brisek::json
