#pragma once

// The input of a target that takes a JSON value: parsed as every untrusted JSON text is, or
// nothing when the parser refuses it.

#include <optional>

#include "BrisekCore/Support/Json.h"
#include "FuzzSupport.h"

namespace brisek::fuzz {

inline std::optional<json::Value> jsonInput(const std::uint8_t* data, std::size_t size) {
  try {
    return json::parse(bytes(data, size));
  } catch (const json::DecodingError&) {
    return std::nullopt;
  }
}

}  // namespace brisek::fuzz
