/*
 * Checks, splits and joins path text, and asks the file system only to find the real path of a
 * directory. The textual functions never resolve links or dots, so relative gives a meaningful
 * answer only when item and root are written in the same form, for example both canonical.
 */
#include "BrisekCore/Volumes/RelativePath.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Posix.h"

namespace brisek {

namespace {

/// Components as a file URL gives them: "/" first for an absolute path, empty pieces dropped.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into the caller's text, which must outlive them. "/a//b/" gives "/", "a", "b",
  // while "a/b" has no leading "/" and so never matches an absolute root.
  std::vector<std::string_view> result;
  if (!path.empty() && path.front() == '/') result.push_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) result.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return result;
}

}  // namespace

bool RelativePath::isValid(std::string_view text) {
  if (text.empty()) return true;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = text.find('/', start);
    std::string_view piece =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Empty pieces also rule out absolute paths and trailing slashes: "/a" starts with one and
    // "a/" ends with one.
    if (piece.empty() || piece == "." || piece == ".." ||
        piece.find('\0') != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string RelativePath::parent(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  return std::string(path.substr(0, slash));
}

std::string RelativePath::relative(const std::filesystem::path& item,
                                   const std::filesystem::path& root) {
  const std::string& itemText = item.native();
  const std::string& rootText = root.native();
  auto itemParts = components(itemText);
  auto rootParts = components(rootText);
  // This check keeps the index into itemParts in range below. Whole components are compared, so
  // /mnt/ab is not taken to lie under /mnt/a.
  if (rootParts.size() > itemParts.size()) throw BrisekError::invalidPath();
  for (std::size_t i = 0; i < rootParts.size(); ++i) {
    if (itemParts[i] != rootParts[i]) throw BrisekError::invalidPath();
  }
  std::string result;
  for (std::size_t i = rootParts.size(); i < itemParts.size(); ++i) {
    if (!result.empty()) result.push_back('/');
    result.append(itemParts[i]);
  }
  return result;
}

std::filesystem::path RelativePath::canonicalDirectory(const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the free deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) throwErrno();
  return std::filesystem::path(resolved.get());
}

}  // namespace brisek
