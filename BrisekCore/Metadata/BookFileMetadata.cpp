/*
 * Turns a book file on disk into one normalised record. The extension alone picks the format
 * reader; the reader fills a raw record, and normalized then trims, cuts and checks its fields
 * before the caller sees them. A failed reader and a record with nothing left in it both end as an
 * empty result, so callers need only one test.
 */
#include "BrisekCore/Metadata/BookFileMetadata.h"

#include <sys/stat.h>

#include "BrisekCore/Metadata/BookText.h"
#include "BrisekCore/Metadata/EpubReader.h"
#include "BrisekCore/Metadata/Fb2Reader.h"
#include "BrisekCore/Metadata/MetadataQuery.h"
#include "BrisekCore/Metadata/MobiReader.h"
#include "BrisekCore/Metadata/PdfReader.h"
#include "BrisekCore/Support/Text.h"

namespace brisek {
namespace {

// Only the last path component is searched, so a dot in a directory name does not count.
// "Book.FB2.ZIP" gives "zip", and a name without a dot gives an empty string.
std::string lowerExtension(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  return text::lowercased(std::string_view(name).substr(dot + 1));
}

// Trimmed again after the cut, which may end just after white space inside the text.
std::string cut(std::string_view text, std::size_t characters) {
  return std::string(text::trimmed(text::graphemePrefix(text::trimmed(text), characters)));
}

}  // namespace

bool BookFileMetadata::supports(std::string_view path) {
  std::string lower = text::lowercased(path);
  // The double extension is tested first because the code below sees just "zip", which it does not
  // accept.
  if (lower.ends_with(".fb2.zip")) return true;
  std::string_view last = lower;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view extension = last.substr(dot + 1);
  return extension == "epub" || extension == "pdf" || extension == "fb2" || extension == "mobi" ||
         extension == "azw3";
}

std::optional<BookFileMetadata> BookFileMetadata::normalized(const BookFileMetadata& raw) {
  BookFileMetadata result;
  result.title = cut(raw.title, titleLimit);
  result.author = cut(raw.author, titleLimit);
  result.description = cut(raw.description, descriptionLimit);
  // Text without a valid ISBN becomes an empty field and does not reject the record.
  result.reference.isbn = MetadataQuery::findISBN(raw.reference.isbn).value_or("");
  result.reference.year = booktext::firstYear(raw.reference.year).value_or("");
  result.cover = raw.cover;
  if (result.title.empty() && result.author.empty() && result.description.empty() &&
      result.reference.isbn.empty() && result.reference.year.empty() && !result.cover) {
    return std::nullopt;
  }
  return result;
}

std::optional<BookFileMetadata> BookFileMetadata::read(const std::filesystem::path& file,
                                                       bool includeCover) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file passes, while directories and pipes
  // are turned away before a reader opens them.
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string extension = lowerExtension(file);
  std::optional<BookFileMetadata> raw;
  if (extension == "epub") {
    raw = EpubReader::read(file, includeCover);
  } else if (extension == "pdf") {
    raw = PdfReader::read(file);
  } else if (extension == "fb2" || extension == "zip") {
    // Every ".zip" name lands here, a wider choice than supports makes.
    raw = Fb2Reader::read(file, includeCover);
  } else if (extension == "mobi" || extension == "azw3") {
    raw = MobiReader::read(file, includeCover);
  } else {
    return std::nullopt;
  }
  if (!raw) return std::nullopt;
  // PdfReader is not told about includeCover, so the caller's choice is enforced here for all
  // formats.
  if (!includeCover) raw->cover.reset();
  return normalized(*raw);
}

}  // namespace brisek
