/*
 * Checks a library document in two stages. Reading, decoding and the version test come first, and
 * a refusal there ends the run before a card is looked at. A single pass over the cards then
 * gathers the counts and prints each problem as it is met, so the summary and the exit status come
 * last and cover the whole document.
 */
#include <cstdint>
#include <iostream>
#include <set>
#include <string>
#include <system_error>
#include <tuple>

#include "BrisekCore/Library/Library.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Volumes/RelativePath.h"
#include "Command.h"

namespace brisek::tool {

namespace {

/// Larger documents than this are not libraries this program wrote.
constexpr std::size_t maxDocumentBytes = std::size_t{1} << 30;

/// Reads, decodes and checks one "library.json": prints its counts and every card that breaks
/// a rule the library keeps when it saves (title, rating, registered disk, valid paths, one card
/// per place). Exit status 0 when the document is sound, 1 when it has problems, 3 when it is
/// refused as a whole.
int libraryCheck(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) throw UsageError{"expected the path of a library.json"};
  const std::string& path = arguments[0];

  std::string text;
  try {
    text = files::readBounded(path, maxDocumentBytes);
  } catch (const std::system_error& error) {
    std::cerr << "refused: cannot read " << path << ": " << error.what() << "\n";
    return 3;
  }
  Library library;
  try {
    library = json::decodeText<Library>(text);
  } catch (const json::DecodingError& error) {
    std::cerr << "refused: not a library document: " << error.what() << "\n";
    return 3;
  }
  // The version must match exactly, so older documents are refused as well as newer ones. The test
  // follows decoding because it reads the number from the decoded library.
  if (library.version != Library::currentVersion) {
    std::cerr << "refused: document version " << library.version << " is not supported (only "
              << Library::currentVersion << ")\n";
    return 3;
  }

  std::int64_t sources = 0, notes = 0, lessons = 0, legacyMarks = 0, missing = 0, problems = 0;
  // The places taken so far, as pairs of disk and path: the same path on two disks is two places.
  std::set<std::tuple<Uuid, std::string>> places;
  // Counts and prints in one step, so that the total agrees with the lines printed. One card can
  // be reported several times.
  auto problem = [&](const Media& card, const std::string& what) {
    ++problems;
    std::cout << "card " << card.id.text() << " (" << card.title << "): " << what << "\n";
  };
  std::set<Uuid> cardIDs;
  for (const Media& card : library.media) {
    // The first card with an id passes and the later ones are reported: three cards sharing an id
    // give two problems.
    if (!cardIDs.insert(card.id).second) problem(card, "the id is used by an earlier card");
    try {
      // A throw ends validate at once, so at most one problem per card comes from it. Catching it
      // here lets the remaining checks and cards go on.
      card.validate();
    } catch (const BrisekError& error) {
      problem(card, error.errorDescription());
    }
    if (!library.findDisk(card.diskID)) problem(card, "its disk is not registered");
    notes += static_cast<std::int64_t>(card.notes.size());
    if (card.watchedLessons) lessons += static_cast<std::int64_t>(card.watchedLessons->size());
    for (const MediaSource& source : card.sources()) {
      ++sources;
      // An unset flag counts as not missing.
      if (source.missing.value_or(false)) ++missing;
      if (source.watchedPaths) legacyMarks += static_cast<std::int64_t>(source.watchedPaths->size());
      if (!RelativePath::isValid(source.path)) {
        problem(card, "invalid source path \"" + source.path + "\"");
      }
      // An invalid path is entered here too, so the same invalid path used twice on one disk gives
      // three problems: two for the path and one for the place.
      if (!places.emplace(source.diskID, source.path).second) {
        problem(card, "another source already stands at \"" + source.path + "\"");
      }
    }
  }

  std::cout << "name: " << library.name << "\nversion: " << library.version
            << "\ndisks: " << library.disks.size() << "\ntopics: " << library.topics.size()
            << "\ncards: " << library.media.size() << "\nsources: " << sources
            << "\nmissing sources: " << missing << "\nnotes: " << notes
            << "\nwatched lessons: " << lessons << "\nlegacy watched paths: " << legacyMarks
            << "\nproblems: " << problems << "\n";
  return problems == 0 ? 0 : 1;
}

const Command::Registration registration(
    "library-check", "FILE",
    "decodes a library.json, checks its cards and prints its counts", libraryCheck);

}  // namespace

}  // namespace brisek::tool
