#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brisek {

/// A 128-bit identifier. New ones are random (version 4); the text form is the usual
/// 8-4-4-4-12 hexadecimal form in upper case. Parsing accepts either case.
///
/// Ordering compares the 16 bytes as unsigned values from the first on, which gives the same
/// order as comparing the upper-case texts. A plain value; any thread may use it.
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;
  explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

  /// A new random identifier from the kernel's random source.
  static Uuid random();
  /// The identifier written in `text`, or nothing when the text is not exactly a UUID in the
  /// 36-character form (no braces, no surrounding spaces).
  static std::optional<Uuid> parse(std::string_view text);

  /// The 36-character upper-case text.
  std::string text() const;
  const Bytes& bytes() const { return bytes_; }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace brisek

template <>
struct std::hash<brisek::Uuid> {
  std::size_t operator()(const brisek::Uuid& id) const noexcept {
    std::uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | id.bytes()[i];
    for (int i = 8; i < 16; ++i) b = (b << 8) | id.bytes()[i];
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};
