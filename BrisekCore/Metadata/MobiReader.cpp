/*
 * Extracts title, authors, description, ISBN, year and optionally a cover from a MOBI file by
 * following offsets from the Palm record list to record 0 and its EXTH block. Until record 0 and
 * its MOBI header are accepted, a failure gives nothing at all; after that, a missing or damaged
 * part only leaves its fields unset. Offsets are read through `bigEndian`, which gives nothing
 * outside the bytes at hand.
 */
#include "BrisekCore/Metadata/MobiReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "BrisekCore/Imaging/PosterImage.h"
#include "BrisekCore/Metadata/ArchiveMembers.h"
#include "BrisekCore/Metadata/BookText.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Posix.h"
#include "BrisekCore/Support/Text.h"

namespace brisek {
namespace {

// An unsigned big-endian integer of `width` bytes at `at`, or nothing when it does not lie
// wholly inside `data`. All arithmetic is 64-bit, so offsets from the file cannot overflow.
std::optional<std::uint64_t> bigEndian(std::string_view data, std::uint64_t at, int width) {
  // The first test keeps the subtraction in the second from wrapping below zero.
  if (at > data.size() || data.size() - at < static_cast<std::uint64_t>(width)) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) {
    value = (value << 8) | static_cast<unsigned char>(data[at + static_cast<std::uint64_t>(i)]);
  }
  return value;
}

// `length` must be at least 1, or `length - 1` would wrap to a huge limit. The result can be
// shorter than asked when the file ends early.
std::optional<std::string> readAt(int fd, std::uint64_t offset, std::uint64_t length) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return std::nullopt;
  try {
    return ArchiveMembers::readPrefix(fd, length - 1);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// Leaves the file position at the end; later reads go through `readAt`, which seeks first.
std::optional<std::uint64_t> fileLength(int fd) {
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return std::nullopt;
  return static_cast<std::uint64_t>(end);
}

}  // namespace

std::optional<BookFileMetadata> MobiReader::read(const std::filesystem::path& file,
                                                 bool includeCover) {
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer. The type is then checked on
  // the open descriptor, so it is the file actually read that is judged.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

  std::string head;
  try {
    head = ArchiveMembers::readPrefix(fd.get(), BookFileMetadata::mobiHeadLimit);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // The record list starts at byte 78 with eight bytes per record, so 86 bytes are the least that
  // hold one entry.
  if (head.size() <= 85 || head.compare(60, 8, "BOOKMOBI") != 0) return std::nullopt;
  auto count = bigEndian(head, 76, 2);
  if (!count || *count < 1) return std::nullopt;
  const std::uint64_t recordCount = *count;
  auto start = bigEndian(head, 78, 4);
  // Record 0 cannot begin inside the record list: with two records it starts at byte 94 or later.
  if (!start || *start < 78 + 8 * recordCount) return std::nullopt;

  std::optional<std::uint64_t> end;
  if (recordCount == 1) {
    end = fileLength(fd.get());
  } else {
    // A record ends where the next one starts; 86 is the offset field of the second entry (78 +
    // 8).
    end = bigEndian(head, 86, 4);
  }
  // The lower bound is tested first, so `*end - *start` cannot wrap in the upper one.
  if (!end || *end < *start + BookFileMetadata::mobiRecordZeroMinimum ||
      *end - *start > BookFileMetadata::mobiRecordZeroLimit) {
    return std::nullopt;
  }
  const std::uint64_t recordLength = *end - *start;
  auto recordBytes = readAt(fd.get(), *start, recordLength);
  if (!recordBytes || recordBytes->size() < recordLength) return std::nullopt;
  // Only the record itself counts, never the byte read past it.
  std::string_view record = std::string_view(*recordBytes).substr(0, recordLength);

  if (record.substr(16, 4) != "MOBI") return std::nullopt;
  auto headerLength = bigEndian(record, 20, 4);
  // The header length counts from byte 16, where "MOBI" stands, hence the 16 added here and to the
  // EXTH offsets below.
  if (!headerLength || *headerLength < 24 || 16 + *headerLength > record.size()) {
    return std::nullopt;
  }
  const std::uint64_t h = *headerLength;
  auto encoding = bigEndian(record, 28, 4);
  const bool windows1252 = encoding && *encoding == 1252;
  auto decode = [windows1252](std::string_view bytes) -> std::optional<std::string> {
    if (windows1252) return booktext::decodeWindows1252(bytes);
    // Any encoding other than 1252 is taken as UTF-8, and bytes that are not valid UTF-8 give no
    // text.
    if (!text::isValidUtf8(bytes)) return std::nullopt;
    return std::string(bytes);
  };

  BookFileMetadata result;
  auto nameOffset = bigEndian(record, 84, 4);
  auto nameLength = bigEndian(record, 88, 4);
  // The name's offset counts from the start of record 0. Comparing the length with what remains
  // after the offset keeps the cut inside the record.
  if (nameOffset && nameLength && *nameOffset <= record.size() &&
      *nameLength <= record.size() - *nameOffset) {
    result.title = decode(record.substr(*nameOffset, *nameLength)).value_or("");
  }

  std::vector<std::string> authors;
  std::optional<std::uint64_t> coverOffset;
  auto exthLength = bigEndian(record, 20 + h, 4);
  auto exthCount = bigEndian(record, 24 + h, 4);
  // The size test must come first, because `substr` throws when its start lies past the end. With
  // a header length of 232, "EXTH" is at 248, its length at 252, its count at 256 and the first
  // entry at 260.
  if (record.size() < 28 + h || record.substr(16 + h, 4) != "EXTH" || !exthLength ||
      *exthLength < 12 || 16 + h + *exthLength > record.size() || !exthCount) {
    return result;
  }
  const std::uint64_t exthEnd = 16 + h + *exthLength;
  std::uint64_t at = 28 + h;
  for (std::uint64_t i = 0; i < *exthCount; ++i) {
    if (record.size() < at + 8) break;
    auto type = bigEndian(record, at, 4);
    auto length = bigEndian(record, at + 4, 4);
    // An entry's length includes its own eight-byte head, so 12 means a four-byte value. Requiring
    // 8 makes each round move forward; a bad entry ends the loop but keeps what was read before
    // it.
    if (!type || !length || *length < 8 || at + *length > exthEnd) break;
    std::string_view value = record.substr(at + 8, *length - 8);
    switch (*type) {
      case 100:
        if (authors.size() < BookFileMetadata::authorLimit) {
          authors.push_back(decode(value).value_or(""));
        }
        break;
      case 103:
        result.description = booktext::replaceTags(decode(value).value_or(""), " ");
        break;
      case 104:
        // The first ISBN that is not empty stays, whereas a later year or description replaces an
        // earlier one.
        if (result.reference.isbn.empty()) result.reference.isbn = decode(value).value_or("");
        break;
      case 106:
        result.reference.year = decode(value).value_or("");
        break;
      case 201:
        coverOffset = bigEndian(value, 0, 4);
        break;
      case 503:
        // Replaces the name from the MOBI header, unless this title is blank or does not decode.
        if (auto title = decode(value); title && !text::trimmed(*title).empty()) {
          result.title = *title;
        }
        break;
      default:
        break;
    }
    at += *length;
  }
  for (std::size_t i = 0; i < authors.size(); ++i) {
    if (i > 0) result.author += ", ";
    result.author += authors[i];
  }

  if (!includeCover || !coverOffset) return result;
  auto firstImage = bigEndian(record, 108, 4);
  // The cover offset counts from the first image record. With 100 records and the first image at
  // 90, offset 9 gives record 99 and offset 10 is refused.
  if (!firstImage || *firstImage >= recordCount || *coverOffset >= recordCount - *firstImage) {
    return result;
  }
  const std::uint64_t index = *firstImage + *coverOffset;
  auto coverStart = bigEndian(head, 78 + 8 * index, 4);
  // A cover must lie after record 0. An entry beyond the part of the list held in `head` also ends
  // here, without a cover.
  if (!coverStart || *coverStart < *end) return result;
  std::optional<std::uint64_t> coverEnd;
  if (index + 1 < recordCount) {
    coverEnd = bigEndian(head, 86 + 8 * index, 4);
  } else {
    coverEnd = fileLength(fd.get());
  }
  // The size is checked before reading, so an oversized cover is never loaded.
  if (!coverEnd || *coverStart >= *coverEnd ||
      *coverEnd - *coverStart > BookFileMetadata::coverLimit) {
    return result;
  }
  auto image = readAt(fd.get(), *coverStart, *coverEnd - *coverStart);
  if (!image) return result;
  try {
    result.cover = PosterImage::prepareBytes(std::move(*image));
  } catch (const BrisekError&) {
    result.cover.reset();
  }
  return result;
}

}  // namespace brisek
