/*
 * Follows the chain of references inside an EPUB: the container gives the package path, the
 * package gives the metadata and cover hints, and those lead to the image. A failure in the first
 * two steps ends the read with nothing, while a failure in the cover chain only leaves the cover
 * absent. The package path is kept to the end because the cover reference is resolved against it.
 */
#include "BrisekCore/Metadata/EpubReader.h"

#include "BrisekCore/Imaging/PosterImage.h"
#include "BrisekCore/Metadata/ArchiveMembers.h"
#include "BrisekCore/Metadata/BookXml.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Text.h"

namespace brisek {
namespace {

// "%XX" sequences decoded; nothing for a broken sequence or a result that is no UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two more characters: in "a%4" `i` is 1 and the size 3, so 3 >= 3 refuses it,
    // while "%20" passes with 2 < 3.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex(text[i + 1]);
    int low = hex(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Checked only on the finished text, since one character may span several sequences: "%C3%A9" is
  // two bytes but one letter.
  if (!text::isValidUtf8(out)) return std::nullopt;
  return out;
}

// The cover named by the package, prepared as a poster; nothing when it is missing or broken.
std::optional<std::string> packageCover(const std::filesystem::path& file,
                                        const std::vector<std::string>& extract,
                                        const std::string& rootfile, const BookXML& packageXml) {
  std::optional<std::string> reference = packageXml.coverHref;
  // The manifest is searched by id only when no item was marked as the cover; an id the manifest
  // lacks gives no cover.
  if (!reference && packageXml.coverID) {
    auto found = packageXml.manifest.find(*packageXml.coverID);
    if (found != packageXml.manifest.end()) reference = found->second;
  }
  if (!reference) return std::nullopt;
  // Decoded before the path is resolved, so that a "%2F" arrives there as a plain slash.
  auto decoded = percentDecoded(*reference);
  if (!decoded) return std::nullopt;
  auto member = ArchiveMembers::archivePath(*decoded, rootfile);
  if (!member) return std::nullopt;
  auto image = ArchiveMembers::unzip(file, extract, *member, BookFileMetadata::coverLimit);
  if (!image) return std::nullopt;
  try {
    return PosterImage::prepareBytes(std::move(*image));
  } catch (const BrisekError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<BookFileMetadata> EpubReader::read(const std::filesystem::path& file,
                                                 bool includeCover) {
  const auto& extract = ArchiveMembers::arguments();
  auto container = ArchiveMembers::unzip(file, extract, std::string("META-INF/container.xml"),
                                         BookFileMetadata::containerLimit);
  if (!container) return std::nullopt;
  auto containerXml = BookXML::read(*container, true);
  if (!containerXml || !containerXml->rootfile) return std::nullopt;
  const std::string rootfile = *containerXml->rootfile;

  auto package = ArchiveMembers::unzip(file, extract, rootfile, BookFileMetadata::packageLimit);
  if (!package) return std::nullopt;
  auto packageXml = BookXML::read(*package, true);
  if (!packageXml) return std::nullopt;

  std::optional<BookFileMetadata> result(std::move(packageXml->book));
  // Only `book` was moved out above; the hints and the manifest that `packageCover` reads are
  // still in place.
  result->cover = includeCover ? packageCover(file, extract, rootfile, *packageXml) : std::nullopt;
  return result;
}

}  // namespace brisek
