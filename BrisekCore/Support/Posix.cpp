#include "BrisekCore/Support/Posix.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brisek {

std::system_error posixError(int code) {
  // glibc knows a description for every code it can return; anything else is not a POSIX code.
  if (code <= 0 || strerrordesc_np(code) == nullptr) code = EIO;
  return std::system_error(code, std::generic_category());
}

void throwErrno() { throw posixError(errno); }

void throwPosixError(int code) { throw posixError(code); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace brisek
