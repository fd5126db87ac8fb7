#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "BrisekCore/Support/Json.h"

namespace brisek {

/// An optional value kept on the heap: `std::optional`'s interface at the size of one pointer.
/// For a rarely present member of a record held by the million, where an inline optional would
/// cost its full size in every record. Copies are deep, moves take the pointer over; comparisons
/// compare values (two empty boxes are equal, an empty box equals `std::nullopt`).
template <class T>
class Box {
 public:
  using value_type = T;

  Box() noexcept = default;
  Box(std::nullopt_t) noexcept {}
  Box(const T& value) : value_(std::make_unique<T>(value)) {}
  Box(T&& value) : value_(std::make_unique<T>(std::move(value))) {}
  Box(const std::optional<T>& value) {
    if (value) value_ = std::make_unique<T>(*value);
  }
  Box(const Box& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Box(Box&&) noexcept = default;

  Box& operator=(const Box& other) {
    if (this != &other) assign(other.value_.get());
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  Box& operator=(std::nullopt_t) noexcept {
    value_.reset();
    return *this;
  }
  Box& operator=(const T& value) {
    assign(&value);
    return *this;
  }
  Box& operator=(T&& value) {
    if (value_) {
      *value_ = std::move(value);
    } else {
      value_ = std::make_unique<T>(std::move(value));
    }
    return *this;
  }
  Box& operator=(const std::optional<T>& value) {
    assign(value ? &*value : nullptr);
    return *this;
  }

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }

  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

  T& value() & {
    if (!value_) throw std::bad_optional_access();
    return *value_;
  }
  const T& value() const& {
    if (!value_) throw std::bad_optional_access();
    return *value_;
  }
  template <class U>
  T value_or(U&& fallback) const {
    return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }

  void reset() noexcept { value_.reset(); }
  template <class... Args>
  T& emplace(Args&&... args) {
    value_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *value_;
  }

  /// The value as an inline optional.
  std::optional<T> optional() const { return value_ ? std::optional<T>(*value_) : std::nullopt; }

  friend bool operator==(const Box& a, const Box& b) { return equal(a.value_.get(), b.value_.get()); }
  friend bool operator==(const Box& a, const std::optional<T>& b) {
    return equal(a.value_.get(), b ? &*b : nullptr);
  }
  friend bool operator==(const Box& a, const T& b) { return equal(a.value_.get(), &b); }
  friend bool operator==(const Box& a, std::nullopt_t) noexcept { return !a.value_; }

 private:
  static bool equal(const T* a, const T* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return *a == *b;
  }
  void assign(const T* value) {
    if (value == nullptr) {
      value_.reset();
    } else if (value_) {
      *value_ = *value;
    } else {
      value_ = std::make_unique<T>(*value);
    }
  }

  std::unique_ptr<T> value_;
};

namespace json {

/// A box is an optional value to the codec: as a record field it is left out when empty and
/// read as empty from null or a missing key; on its own, empty is null.
template <class T>
struct IsOptional<Box<T>> : std::true_type {};

template <class T>
struct Coder<Box<T>> {
  static Value encode(const Box<T>& value, const Options& options) {
    if (!value) return nullptr;
    return Coder<T>::encode(*value, options);
  }
  static void write(Writer& writer, const Box<T>& value, const Options& options) {
    if (!value) {
      writer.null();
    } else {
      json::write(writer, *value, options);
    }
  }
  static Box<T> decode(const Value& value, const Options& options) {
    if (value.is_null()) return std::nullopt;
    return Coder<T>::decode(value, options);
  }
};

}  // namespace json

}  // namespace brisek
