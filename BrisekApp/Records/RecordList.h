#pragma once

#include <span>

#include "BrisekCore/Support/Json.h"

// A page record may show a list that the controller holds (every card of the library) without
// copying it: a `std::span<const T>` field is written as a JSON array of its elements. Page
// records are encode-only, so there is no decoding.

template <class T>
struct brisek::json::Coder<std::span<const T>> {
  static Value encode(std::span<const T> values, const Options& options) {
    Value array = Value::array();
    for (const auto& value : values) array.push_back(Coder<T>::encode(value, options));
    return array;
  }
  static void write(Writer& writer, std::span<const T> values, const Options& options) {
    writer.beginArray();
    for (const auto& value : values) json::write(writer, value, options);
    writer.endArray();
  }
};
