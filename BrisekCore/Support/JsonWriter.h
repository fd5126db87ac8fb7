#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace brisek {
class Uuid;
}

namespace brisek::json {

/// A streaming JSON writer that appends compact text to a string: every reply to the page and
/// every file of records goes through it, also documents too large to build as a `Value` first
/// (snapshots of millions of entries). Numbers are written with `std::to_chars`, whose shortest
/// form reads back to the same double.
///
/// The caller keeps the structure right (a key before each value inside an object); the writer
/// places the commas. Strings must be valid UTF-8; they are escaped as JSON requires and
/// otherwise copied byte for byte, sixteen bytes at a time where nothing needs escaping.
///
/// The writer works in `out` beyond its end while it writes: the text is complete in `out`, and
/// `out` holds nothing after it, once `finish()` has run or the writer is gone. One writer
/// belongs to one thread.
class Writer {
 public:
  /// Appends to what `out` holds.
  explicit Writer(std::string& out) : out_(out), length_(out.size()) {}
  ~Writer() { finish(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  /// Ends `out` after the text written so far. The writer may go on writing afterwards.
  void finish() { out_.resize(length_); }

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  /// A key that needs no escaping: a record's field name as the code declares it.
  void fieldKey(std::string_view name);

  void string(std::string_view text);
  /// A UUID as its upper-case text.
  void uuid(const Uuid& id);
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
  void resumeObject(bool hasMembers) { needComma_ = hasMembers; }
  /// Appends `text` as it is, with no comma and no change of the writer's state: the brackets
  /// that join the pieces of a document written side by side.
  void append(std::string_view text) { put(text); }

  /// Appends `text` as a JSON string, escaped, to `out`.
  static void appendEscaped(std::string& out, std::string_view text);

  /// Writes the text of a finite double at `at` (room for 32 bytes), exactly as `std::to_chars`
  /// would: the shortest that reads back to the same double. Answers the end.
  static char* shortest(char* at, double value);

 private:
  /// Room for `bytes` more bytes at the end of the text; the caller fills them and then counts
  /// them with `advance`.
  char* room(std::size_t bytes) {
    if (out_.size() - length_ < bytes) grow(bytes);
    return out_.data() + length_;
  }
  void advance(std::size_t bytes) { length_ += bytes; }
  void grow(std::size_t bytes);
  void put(char c) {
    *room(1) = c;
    ++length_;
  }
  void put(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    length_ += text.size();
  }
  /// The text, quoted and escaped; a comma first when one is due.
  void quoted(std::string_view text, bool isKey);
  // A comma goes before the next key or value: something was written at this level already.
  void beforeValue() {
    if (needComma_) put(',');
  }

  std::string& out_;
  std::size_t length_;  // of the text in `out_`; what follows it is spare room
  bool needComma_ = false;
};

}  // namespace brisek::json
