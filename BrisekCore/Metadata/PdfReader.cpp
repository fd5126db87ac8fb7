#include "BrisekCore/Metadata/PdfReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <poppler-document.h>
#include <poppler-global.h>

#include "BrisekCore/Support/Posix.h"
#include "BrisekCore/Support/Text.h"

namespace brisek {
namespace {

// poppler reports damaged files on standard error; a damaged book is simply no book here.
void quiet(const std::string&, void*) {}

std::string utf8(const poppler::ustring& value) {
  if (value.empty()) return {};
  poppler::byte_array bytes = value.to_utf8();
  std::string out(bytes.begin(), bytes.end());
  // Text strings of a PDF may carry a byte-order mark and NUL padding.
  if (out.starts_with("\xEF\xBB\xBF")) out.erase(0, 3);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  if (!text::isValidUtf8(out)) return {};
  return out;
}

}  // namespace

std::optional<BookFileMetadata> PdfReader::read(const std::filesystem::path& file) {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(quiet, nullptr); });

  // Opened here first: only a regular file goes to poppler, which then opens it by name.
  {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  }
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(file.string()));
  if (!document) return std::nullopt;

  BookFileMetadata result;
  result.title = utf8(document->info_key("Title"));
  result.author = utf8(document->info_key("Author"));
  result.description = utf8(document->info_key("Subject"));
  std::string keywords = utf8(document->info_key("Keywords"));
  result.reference.isbn = result.title + " " + result.description + " " + keywords;
  return result;
}

}  // namespace brisek
