#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Volumes/FileSignature.h"

namespace brisek {

/// An optional `FileSignature` as an entry keeps it: the interface of `std::optional` (values
/// are handed out by copy) at the size of one pointer, for a member that a snapshot holds for
/// every measured media file.
///
/// The value lives on the heap. Where its numbers lie in the usual ranges (an inode below 2^32,
/// a size below 64 GiB, both times from 1970 to 2106) it is packed into 24 bytes, which the
/// allocator serves in 32; any other value is kept whole (48 bytes, served in 64). A disk of half
/// a million media files thus keeps its signatures in 16 MB instead of 32 MB. Unpacking gives
/// back exactly the value stored.
class StoredSignature {
 public:
  using value_type = FileSignature;

  StoredSignature() noexcept = default;
  StoredSignature(std::nullopt_t) noexcept {}
  StoredSignature(const FileSignature& value) { store(value); }
  StoredSignature(const std::optional<FileSignature>& value) {
    if (value) store(*value);
  }
  StoredSignature(const StoredSignature& other) {
    if (other) store(*other);
  }
  StoredSignature(StoredSignature&& other) noexcept : block_(std::exchange(other.block_, 0)) {}
  ~StoredSignature() { reset(); }

  StoredSignature& operator=(const StoredSignature& other) {
    if (this != &other) {
      if (other) {
        store(*other);
      } else {
        reset();
      }
    }
    return *this;
  }
  StoredSignature& operator=(StoredSignature&& other) noexcept {
    if (this != &other) {
      reset();
      block_ = std::exchange(other.block_, 0);
    }
    return *this;
  }
  StoredSignature& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  StoredSignature& operator=(const FileSignature& value) {
    store(value);
    return *this;
  }
  StoredSignature& operator=(const std::optional<FileSignature>& value) {
    if (value) {
      store(*value);
    } else {
      reset();
    }
    return *this;
  }

  bool has_value() const noexcept { return block_ != 0; }
  explicit operator bool() const noexcept { return has_value(); }

  /// The value; only when there is one.
  FileSignature operator*() const;
  FileSignature value() const {
    if (!has_value()) throw std::bad_optional_access();
    return **this;
  }
  template <class U>
  FileSignature value_or(U&& fallback) const {
    return has_value() ? **this : static_cast<FileSignature>(std::forward<U>(fallback));
  }
  std::optional<FileSignature> optional() const {
    return has_value() ? std::optional<FileSignature>(**this) : std::nullopt;
  }

  void reset() noexcept;

  friend bool operator==(const StoredSignature& a, const StoredSignature& b) {
    return a.optional() == b.optional();
  }
  friend bool operator==(const StoredSignature& a, const std::optional<FileSignature>& b) {
    return a.optional() == b;
  }
  friend bool operator==(const StoredSignature& a, const FileSignature& b) {
    return a.has_value() && *a == b;
  }
  friend bool operator==(const StoredSignature& a, std::nullopt_t) noexcept {
    return !a.has_value();
  }

 private:
  /// Stores `value`, reusing the block held when it has the form `value` needs.
  void store(const FileSignature& value);

  /// The address of the heap block, with bit 0 set when the block holds the packed form; 0 when
  /// there is no value.
  std::uintptr_t block_ = 0;
};

namespace json {

/// An optional value to the codec, as `std::optional` is: left out of a record when empty, read
/// as empty from null or a missing key.
template <>
struct IsOptional<StoredSignature> : std::true_type {};

template <>
struct Coder<StoredSignature> {
  static Value encode(const StoredSignature& value, const Options& options) {
    if (!value) return nullptr;
    return Coder<FileSignature>::encode(*value, options);
  }
  static void write(Writer& writer, const StoredSignature& value, const Options& options) {
    if (!value) {
      writer.null();
    } else {
      json::write(writer, *value, options);
    }
  }
  static StoredSignature decode(const Value& value, const Options& options) {
    if (value.is_null()) return std::nullopt;
    return Coder<FileSignature>::decode(value, options);
  }
};

}  // namespace json

}  // namespace brisek
