/*
 * Gives fuzz targets one scratch folder per process, input files inside it, and checks that abort.
 * The first use of the folder creates it, and later calls return the same path. A failed check
 * prints its reason to stderr before aborting, so a broken invariant ends the run as a crash.
 */
#include "FuzzSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace brisek::fuzz {

namespace {

void removeScratch() {
  std::error_code ignored;
  std::filesystem::remove_all(scratchFolder(), ignored);
}

}  // namespace

const std::filesystem::path& scratchFolder() {
  static const std::filesystem::path folder = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/brisek-fuzz-XXXXXX";
    // Overwrites the six X's in place, so `pattern` then holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("brisek fuzz: mkdtemp");
      std::abort();
    }
    std::atexit(&removeScratch);
    return std::filesystem::path(pattern);
  }();
  return folder;
}

std::filesystem::path writeScratch(std::string_view name, std::string_view contents) {
  std::filesystem::path file = scratchFolder() / name;
  // Reusing a name replaces the file; truncation keeps a longer earlier input from leaving its
  // tail.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  require(fd >= 0, "the scratch file opens");
  // A write may take fewer bytes than asked, so the rest is retried; empty contents leave an empty
  // file.
  while (!contents.empty()) {
    ssize_t written = ::write(fd, contents.data(), contents.size());
    require(written > 0, "the scratch file is written");
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(fd);
  return file;
}

// Unlike assert, this still checks when NDEBUG is defined.
void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "brisek fuzz: broken invariant: %s\n", what);
  std::abort();
}

void requireEqual(std::string_view a, std::string_view b, const char* what) {
  if (a == b) return;
  // Written whole: the texts may hold NUL bytes.
  std::fputs("brisek fuzz: first text:  ", stderr);
  std::fwrite(a.data(), 1, a.size(), stderr);
  std::fputs("\nbrisek fuzz: second text: ", stderr);
  std::fwrite(b.data(), 1, b.size(), stderr);
  std::fputs("\n", stderr);
  require(false, what);
}

}  // namespace brisek::fuzz
