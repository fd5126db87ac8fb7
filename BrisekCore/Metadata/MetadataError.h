#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "BrisekCore/Metadata/MetadataProvider.h"

namespace brisek {

/// The one error of the online catalogues and of the API keys: every failure of a search, a
/// refresh, a details request, an artwork download or a key operation reaches the user as the
/// Russian text of one of its cases (`errorDescription()`), unchanged.
///
/// A layer that turns a lower failure into a case drops the lower failure: nothing but the case
/// and its values is kept. A plain value; any thread may make, copy and throw it.
class MetadataError : public std::exception {
 public:
  enum class Code {
    missingKey,
    credential,
    request,
    offline,
    emptyQuery,
    invalidISBN,
    invalidResponse,
    legacyProvider,
    artwork,
    litresArtworkRequired,
  };

  /// A film catalogue request without a key.
  static MetadataError missingKey(MetadataProvider provider) {
    return MetadataError(Code::missingKey, provider, 0);
  }
  /// The key store failed; `status` is its error code, never shown.
  static MetadataError credential(std::int32_t status) {
    return MetadataError(Code::credential, MetadataProvider::poiskKino, status);
  }
  /// A reply outside 200-299 (a refused redirect included).
  static MetadataError request(MetadataProvider provider, int status) {
    return MetadataError(Code::request, provider, status);
  }
  /// The catalogue could not be reached.
  static MetadataError offline(MetadataProvider provider) {
    return MetadataError(Code::offline, provider, 0);
  }
  static MetadataError emptyQuery() { return MetadataError(Code::emptyQuery); }
  static MetadataError invalidISBN() { return MetadataError(Code::invalidISBN); }
  static MetadataError invalidResponse() { return MetadataError(Code::invalidResponse); }
  static MetadataError legacyProvider() { return MetadataError(Code::legacyProvider); }
  static MetadataError artwork() { return MetadataError(Code::artwork); }
  static MetadataError litresArtworkRequired() {
    return MetadataError(Code::litresArtworkRequired);
  }

  Code code() const { return code_; }
  /// The provider of `missingKey`, `request` and `offline`; meaningless for the other cases.
  MetadataProvider provider() const { return provider_; }
  /// The HTTP status of `request` or the key store's status of `credential`; 0 otherwise.
  std::int64_t status() const { return status_; }

  /// The user text of the case, byte for byte.
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  /// Same case with the same values.
  friend bool operator==(const MetadataError& a, const MetadataError& b) {
    return a.code_ == b.code_ && a.description_ == b.description_ && a.status_ == b.status_;
  }

 private:
  explicit MetadataError(Code code, MetadataProvider provider = MetadataProvider::poiskKino,
                         std::int64_t status = 0);

  Code code_;
  MetadataProvider provider_;
  std::int64_t status_;
  std::string description_;
};

}  // namespace brisek
