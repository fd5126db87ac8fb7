#include "BrisekCore/Metadata/PdfReader.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "BrisekCore/Metadata/ArchiveMembers.h"
#include "BrisekCore/Support/FileIO.h"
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

  // poppler gets the bytes read here, never the name: a name checked and then opened again could
  // meanwhile lead to a FIFO, which would block poppler's read for ever.
  std::string bytes;
  try {
    UniqueFd fd = files::openRegularFile(file);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 ||
        static_cast<std::uint64_t>(info.st_size) > BookFileMetadata::pdfLimit) {
      return std::nullopt;
    }
    bytes = ArchiveMembers::readPrefix(fd.get(), BookFileMetadata::pdfLimit);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (bytes.empty() || bytes.size() > BookFileMetadata::pdfLimit) return std::nullopt;
  // The document reads the bytes in place; they outlive it.
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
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
