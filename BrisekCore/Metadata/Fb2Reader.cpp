/*
 * Brings the FB2 text into memory by one of two routes, chosen by the file name alone, and hands
 * it to a single parse. A name that does not end in ".zip" is read directly; an archive is listed
 * first, and its chosen member is then extracted in a second run. A failure on either route gives
 * an empty result.
 */
#include "BrisekCore/Metadata/Fb2Reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "BrisekCore/Metadata/ArchiveMembers.h"
#include "BrisekCore/Metadata/BookXml.h"
#include "BrisekCore/Support/Posix.h"
#include "BrisekCore/Support/Text.h"

namespace brisek {

std::optional<BookFileMetadata> Fb2Reader::read(const std::filesystem::path& file,
                                                bool includeCover) {
  std::string name = text::lowercased(file.filename().string());
  std::string bytes;
  if (!name.ends_with(".zip")) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before fstat can
    // refuse it.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat info {};
    // Asked of the descriptor, not the path, so the file tested is the file read.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    try {
      bytes = ArchiveMembers::readPrefix(fd.get(), BookFileMetadata::fb2Limit);
    } catch (const std::system_error&) {
      return std::nullopt;
    }
  } else {
    if (!name.ends_with(".fb2.zip")) return std::nullopt;
    auto list = ArchiveMembers::unzip(file, ArchiveMembers::listArguments(), std::nullopt,
                                      BookFileMetadata::zipListLimit);
    if (!list || !text::isValidUtf8(*list)) return std::nullopt;
    std::optional<std::string> member;
    std::size_t start = 0;
    while (start < list->size() && !member) {
      std::size_t end = list->find('\n', start);
      // The last line may lack its newline.
      if (end == std::string::npos) end = list->size();
      std::string line = list->substr(start, end - start);
      start = end + 1;
      if (line.empty()) continue;
      // Lowercase serves only the suffix test; `unzip` gets the member name as listed.
      if (text::lowercased(line).ends_with(".fb2") && ArchiveMembers::validEntry(line)) {
        member = line;
      }
    }
    if (!member) return std::nullopt;
    auto extracted =
        ArchiveMembers::unzip(file, ArchiveMembers::arguments(), member, BookFileMetadata::fb2Limit);
    if (!extracted) return std::nullopt;
    bytes = std::move(*extracted);
  }
  // A text over the limit is refused, not parsed in part.
  if (bytes.size() > BookFileMetadata::fb2Limit) return std::nullopt;
  auto parsed = BookXML::read(bytes, includeCover);
  if (!parsed) return std::nullopt;
  BookFileMetadata result = std::move(parsed->book);
  result.cover = std::move(parsed->cover);
  return result;
}

}  // namespace brisek
