/*
 * Pulls single members or the name list out of ZIP archives by running an external tool and
 * capturing its output. A reference found in one member can be turned into a member path by
 * `archivePath`, and `unzip` puts a given name through `validEntry` before it opens the archive. A
 * refused name or failed run comes back as an absent value, whereas `readPrefix`, which works on
 * an open descriptor, throws.
 */
#include "BrisekCore/Metadata/ArchiveMembers.h"

#include <unistd.h>

#include <cerrno>

#include "BrisekCore/Support/ChildProcess.h"
#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Support/Posix.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/RelativePath.h"

namespace brisek {

const std::vector<std::string>& ArchiveMembers::arguments() {
  static const std::vector<std::string> extract{"-p", "-P", ""};
  return extract;
}

const std::vector<std::string>& ArchiveMembers::listArguments() {
  static const std::vector<std::string> list{"-Z1"};
  return list;
}

bool ArchiveMembers::validEntry(std::string_view name) {
  if (!name.empty() && name.front() == '-') return false;
  if (!RelativePath::isValid(name)) return false;
  // Tested apart from the path rule, since "" can stand for a root folder but names no member.
  if (name.empty()) return false;
  if (name.find_first_of("\\[]*?") != std::string_view::npos) return false;
  std::size_t index = 0;
  while (index < name.size()) {
    char32_t c = text::nextCodePoint(name, index);
    // Covers LF, VT, FF and CR, then NEL and the Unicode line and paragraph separators, which take
    // several bytes in UTF-8 and so need decoding.
    if ((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) return false;
  }
  return true;
}

std::optional<std::string> ArchiveMembers::archivePath(std::string_view reference,
                                                       std::string_view base) {
  if (reference.starts_with('/') || reference.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  auto split = [](std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('/', start);
      if (end == std::string_view::npos) end = text.size();
      // Empty pieces are skipped, so doubled or trailing slashes vanish.
      if (end > start) pieces.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return pieces;
  };
  // Drops the document's own name and keeps its folder: base "OEBPS/text/ch1.xhtml" with
  // "../img/a.png" gives "OEBPS/img/a.png".
  std::vector<std::string_view> stack = split(base);
  if (stack.size() > 1) {
    stack.pop_back();
  } else {
    stack.clear();
  }
  for (std::string_view piece : split(reference)) {
    if (piece == ".") continue;
    if (piece == "..") {
      if (stack.empty()) return std::nullopt;
      stack.pop_back();
      continue;
    }
    stack.push_back(piece);
  }
  // The result may be empty, as for ".." against "a/b"; `validEntry` refuses such a name.
  std::string joined;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) joined += '/';
    joined += stack[i];
  }
  return joined;
}

std::string ArchiveMembers::readPrefix(int fd, std::size_t limit) {
  std::string data;
  while (data.size() <= limit) {
    // The extra byte reveals a longer source: with limit 10 and 10 bytes held, one more is
    // requested, and an 11th ends the loop.
    std::size_t want = std::min<std::size_t>(limit - data.size() + 1, 65536);
    std::size_t used = data.size();
    data.resize(used + want);
    ssize_t n = ::read(fd, data.data() + used, want);
    if (n < 0) {
      if (errno == EINTR) {
        // Undoes the growth before retrying, or the unfilled bytes would count as data.
        data.resize(used);
        continue;
      }
      throwErrno();
    }
    data.resize(used + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return data;
}

std::optional<std::string> ArchiveMembers::unzip(const std::filesystem::path& archive,
                                                 const std::vector<std::string>& arguments,
                                                 const std::optional<std::string>& entry,
                                                 std::size_t limit) {
  if (entry && !validEntry(*entry)) return std::nullopt;
  // The tool reads the archive through a descriptor opened here and handed over as its fourth
  // one: it treats "[", "*" and "?" in an archive's name as a pattern to search for, so the
  // name of a file from a disk must never reach it. Only a regular file is handed over: the tool
  // would wait on a FIFO until its time runs out.
  UniqueFd file;
  try {
    file = files::openRegularFile(archive);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::vector<std::string> argv = arguments;
  argv.push_back("/proc/self/fd/3");
  if (entry) argv.push_back(*entry);
  ChildProcess::Options options;
  options.outputLimit = limit;
  options.timeLimit = timeLimit;
  options.passedDescriptors = {file.get()};
  auto result = ChildProcess::run(tool, argv, options);
  // Output over the limit is discarded whole, so the caller gets no cut-off member.
  if (!result || result->exitStatus != 0 || result->output.empty() ||
      result->output.size() > limit) {
    return std::nullopt;
  }
  return std::move(result->output);
}

}  // namespace brisek
