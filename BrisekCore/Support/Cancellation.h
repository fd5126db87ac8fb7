#pragma once

#include <exception>
#include <stop_token>

namespace brisek {

/// The one error that means "cancelled": long operations throw it when their stop token is
/// triggered, and callers answer it with nothing (a page request gets null). It carries no text.
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

/// Throws `CancellationError` when a stop was requested on `token`.
inline void checkCancellation(const std::stop_token& token) {
  if (token.stop_requested()) throw CancellationError();
}

}  // namespace brisek
