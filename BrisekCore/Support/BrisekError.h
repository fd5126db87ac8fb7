#pragma once

#include <exception>
#include <string>

namespace brisek {

/// The engine's error: one case the user can act on, with its Russian user text. Engine
/// operations and the controller throw it; whoever catches it shows `errorDescription()`
/// unchanged (a failed page request is answered with it, a failed scan stores it).
///
/// A plain value with no equality and no JSON form. Errors of the system (POSIX, JSON,
/// cancellation) are never wrapped in it.
class BrisekError : public std::exception {
 public:
  enum class Code {
    scanFailed,
    invalidLibrary,
    existingLibrary,
    invalidPath,
    unsupportedVolume,
    disconnected,
    invalidPoster,
    missingItem,
    missingTitle,
    invalidRating,
    duplicateMedia,
    invalidDescription,
    sourceKindMismatch,
    catalogChanged,
  };

  /// "Не удалось прочитать содержимое: " followed by `reason`.
  static BrisekError scanFailed(std::string reason) {
    return BrisekError(Code::scanFailed, std::move(reason));
  }
  static BrisekError invalidLibrary() { return BrisekError(Code::invalidLibrary); }
  static BrisekError existingLibrary() { return BrisekError(Code::existingLibrary); }
  static BrisekError invalidPath() { return BrisekError(Code::invalidPath); }
  static BrisekError unsupportedVolume() { return BrisekError(Code::unsupportedVolume); }
  static BrisekError disconnected() { return BrisekError(Code::disconnected); }
  static BrisekError invalidPoster() { return BrisekError(Code::invalidPoster); }
  static BrisekError missingItem() { return BrisekError(Code::missingItem); }
  static BrisekError missingTitle() { return BrisekError(Code::missingTitle); }
  static BrisekError invalidRating() { return BrisekError(Code::invalidRating); }
  static BrisekError duplicateMedia() { return BrisekError(Code::duplicateMedia); }
  static BrisekError invalidDescription() { return BrisekError(Code::invalidDescription); }
  static BrisekError sourceKindMismatch() { return BrisekError(Code::sourceKindMismatch); }
  static BrisekError catalogChanged() { return BrisekError(Code::catalogChanged); }

  /// The scanner's payload when a file changed while it was read.
  static constexpr const char* fileChangedWhileReading = "Файл изменился во время чтения.";

  Code code() const { return code_; }
  /// The text given to `scanFailed`; empty for the other cases.
  const std::string& payload() const { return payload_; }
  /// The user text of the case, byte for byte.
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  explicit BrisekError(Code code, std::string payload = {});

  Code code_;
  std::string payload_;
  std::string description_;
};

}  // namespace brisek
