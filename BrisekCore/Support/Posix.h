#pragma once

#include <system_error>
#include <utility>

namespace brisek {

/// The error thrown for a failed system call: a `std::system_error` in the generic (POSIX)
/// category with the call's errno. A number that is no known POSIX code, 0 included, becomes
/// EIO (5), so a caller never sees a meaningless code.
std::system_error posixError(int code);
/// Throws `posixError(errno)`; call it right after the failing call.
[[noreturn]] void throwErrno();
[[noreturn]] void throwPosixError(int code);

/// Owns one open file descriptor and closes it when it goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace brisek
