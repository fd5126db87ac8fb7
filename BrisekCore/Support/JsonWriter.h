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
  /// Writes from offset `from` (at most `out.size()`) on, over what `out` holds there: a string
  /// that already has room as its size is written over in place rather than filled first, and
  /// what the text does not reach is cut off at the end.
  Writer(std::string& out, std::size_t from) : out_(out), length_(from) {}
  ~Writer() { finish(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  /// Ends `out` after the text written so far. The writer may go on writing afterwards.
  void finish() { out_.resize(length_); }

  // The marks, keys and small values are written inline: a reply of thousands of cards holds
  // millions of them, and a record's keys are constants where they are written.
  void beginObject() { opening('{'); }
  void endObject() { closing('}'); }
  void beginArray() { opening('['); }
  void endArray() { closing(']'); }
  void key(std::string_view name);
  /// A key that needs no escaping: a record's field name as the code declares it. Always inlined,
  /// so that the copy of a record's key is made for its constant length.
  [[gnu::always_inline]] void fieldKey(std::string_view name) {
    char* at = room(name.size() + 4);
    // The comma is always stored and then written over when none is due.
    at[0] = ',';
    std::size_t length = needComma_ ? 1 : 0;
    at[length] = '"';
    copyShort(at + length + 1, name.data(), name.size());
    length += name.size() + 1;
    at[length] = '"';
    at[length + 1] = ':';
    advance(length + 2);
    needComma_ = false;
  }

  /// A key with its marks, `,"key":`, as a constant text of `size` bytes: all of it where a
  /// member comes before (a comma is due), or all but its comma where the key is an object's
  /// first. Always inlined, so that the copy is a move or two of a constant.
  [[gnu::always_inline]] void constantKey(const char* text, std::size_t size) {
    std::memcpy(room(size), text, size);
    advance(size);
    needComma_ = false;
  }
  /// The same text of a key that may or may not be its object's first: its comma is written
  /// only when one is due.
  [[gnu::always_inline]] void constantKeyAfterAny(const char* text, std::size_t size) {
    char* at = room(size);
    at[0] = ',';
    std::size_t comma = needComma_ ? 1 : 0;
    std::memcpy(at + comma, text + 1, size - 1);
    advance(comma + size - 1);
    needComma_ = false;
  }

  void string(std::string_view text) {
    quoted(text, false);
    needComma_ = true;
  }
  /// A UUID as its upper-case text.
  void uuid(const Uuid& id);
  void number(std::int64_t value) {
    if (value >= 0 && value < 10) {
      smallNumber(static_cast<char>('0' + value));
    } else {
      wholeNumber(value);
    }
  }
  void number(std::uint64_t value) {
    if (value < 10) {
      smallNumber(static_cast<char>('0' + value));
    } else {
      wholeNumber(value);
    }
  }
  void number(int value) { number(static_cast<std::int64_t>(value)); }
  /// Throws `EncodingError` for a number that is not finite.
  void number(double value);
  void boolean(bool value) {
    // Eight bytes stored at once, of which the word and a comma before it count.
    char* at = room(9);
    at[0] = ',';
    std::size_t comma = needComma_ ? 1 : 0;
    std::memcpy(at + comma, value ? "true\0\0\0\0" : "false\0\0\0", 8);
    advance(comma + (value ? 4 : 5));
    needComma_ = true;
  }
  void null() {
    char* at = room(5);
    at[0] = ',';
    std::size_t comma = needComma_ ? 1 : 0;
    std::memcpy(at + comma, "null", 4);
    advance(comma + 4);
    needComma_ = true;
  }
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

  /// Copies a short text (a key, a piece of a number) with a few loads and stores that may
  /// overlap: when the size is a constant, as a record's key is, they are a move or two.
  static void copyShort(char* to, const char* from, std::size_t size) {
    if (size >= 16) {
      if (size > 32) {
        std::memcpy(to, from, size);
        return;
      }
      char head[16], tail[16];
      std::memcpy(head, from, 16);
      std::memcpy(tail, from + size - 16, 16);
      std::memcpy(to, head, 16);
      std::memcpy(to + size - 16, tail, 16);
    } else if (size >= 8) {
      std::uint64_t head, tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + size - 8, 8);
      std::memcpy(to, &head, 8);
      std::memcpy(to + size - 8, &tail, 8);
    } else if (size >= 4) {
      std::uint32_t head, tail;
      std::memcpy(&head, from, 4);
      std::memcpy(&tail, from + size - 4, 4);
      std::memcpy(to, &head, 4);
      std::memcpy(to + size - 4, &tail, 4);
    } else {
      for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
    }
  }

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
  /// One character, with a comma first when one is due; `completesValue` tells whether a comma
  /// is due after it (a digit) or not (an opening bracket).
  void single(char c, bool completesValue) {
    char* at = room(2);
    at[0] = ',';
    std::size_t comma = needComma_ ? 1 : 0;
    at[comma] = c;
    advance(comma + 1);
    needComma_ = completesValue;
  }
  void opening(char mark) { single(mark, false); }
  void closing(char mark) {
    put(mark);
    needComma_ = true;
  }
  void smallNumber(char digit) { single(digit, true); }
  void wholeNumber(std::int64_t value);
  void wholeNumber(std::uint64_t value);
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

/// Copies to `to` (room for `text.size()` bytes) the bytes at the start of `text` that need no
/// escaping and answers their count, reading `width` bytes at a time: 32 (AVX2), 16 (SSE2) or 8
/// (a plain word), or fewer where the process may not use the wider form. The writer takes the
/// widest; tests reach each of them through this.
std::size_t copyPlainRun(std::string_view text, char* to, unsigned width);

}  // namespace brisek::json
