// The catalogue commands: search over snapshot files, and the duplicate finder over folders.

#include <chrono>
#include <iostream>

#include "BrisekCore/Catalog/DuplicateFinder.h"
#include "BrisekCore/Catalog/FileCatalogResults.h"
#include "BrisekCore/Support/ParallelRanges.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "Command.h"
#include "TreeIndex.h"

namespace brisek::tool {

namespace {

int search(const std::vector<std::string>& arguments) {
  auto separator = std::find(arguments.begin(), arguments.end(), "--");
  // The first "--" splits the arguments: at least one file must stand before it and exactly one
  // query after it. With "a -- film" the separator is at index 1, and 1 + 2 equals the argument
  // count, so it passes; a missing query or a second word after it is refused.
  if (separator == arguments.begin() || separator == arguments.end() ||
      separator + 2 != arguments.end()) {
    throw UsageError{"give one or more snapshot files, then --, then the query"};
  }
  std::string queryText = *(separator + 1);
  FileCatalog::Query query;
  // A leading brace alone marks a JSON query, which brings its own order. Other text, the empty
  // one included, becomes the search text.
  if (!queryText.empty() && queryText.front() == '{') {
    query = json::decodeText<FileCatalog::Query>(queryText);
  } else {
    query.text = queryText;
    query.order = FileCatalog::Query::Order::name;
  }
  std::vector<FileCatalog::Source> sources;
  auto started = std::chrono::steady_clock::now();
  // The snapshots are read and indexed at once, each on its own thread.
  const auto snapshots = static_cast<std::size_t>(separator - arguments.begin());
  // Sized before the threads start, so that each one writes to its own slot and the vector never
  // reallocates under them; no lock is needed.
  std::vector<FileCatalog::Index> indexes(snapshots);
  parallelRanges(snapshots, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      Snapshot snapshot = SnapshotStore::loadFile(arguments[i]);
      indexes[i] = FileCatalog::Index::of(snapshot);
    }
  });
  // The sources follow the order of the arguments, whichever snapshot was ready first. Their ids
  // are random, so they differ from run to run. Each index is moved out, which leaves nothing to
  // read in indexes afterwards.
  for (std::size_t i = 0; i < snapshots; ++i) {
    std::string name = std::filesystem::path(arguments[i]).stem().string();
    sources.emplace_back(Uuid::random(), name, true, std::move(indexes[i]));
  }
  auto indexed = std::chrono::steady_clock::now();
  FileCatalog::Results results = FileCatalog::search(query, sources, {});
  FileCatalog::Page page = results.page(0, 150);
  auto searched = std::chrono::steady_clock::now();
  json::Options reply{json::DateEncoding::millisecondsSince1970};
  std::cout << json::encodeText(page, reply) << "\n";
  // Counts and timings go to standard error, so that standard output holds the JSON page alone.
  // The search time includes building that page but not printing it.
  std::cerr << "matches " << results.matches.size() << ", eligible " << results.eligible
            << ", index " << std::chrono::duration<double>(indexed - started).count()
            << " s, search " << std::chrono::duration<double>(searched - indexed).count()
            << " s\n";
  return 0;
}

int dupes(const std::vector<std::string>& arguments) {
  if (arguments.size() < 3 || arguments[0] != "--mode") {
    throw UsageError{"give --mode name|content and one or more folders"};
  }
  auto mode = json::fromRawValue<DuplicateFinder::Mode>(arguments[1]);
  if (!mode) throw UsageError{"the mode is name or content"};
  std::vector<FileCatalog::Source> sources;
  DuplicateFinder::Volumes volumes;
  for (std::size_t i = 2; i < arguments.size(); ++i) {
    // Resolves links and dots, so that the last part is a real folder name: "." inside /data/films
    // becomes /data/films, named "films". It throws when the folder does not exist.
    std::filesystem::path root = std::filesystem::canonical(arguments[i]);
    // One id is shared by the source and the volume of a folder; it is what ties an indexed entry
    // to the place it can be read from.
    Uuid id = Uuid::random();
    sources.emplace_back(id, root.filename().string(), true, indexDirectory(root));
    volumes.emplace(id, MountedVolume(root.string(), root.filename().string(), true,
                                      std::nullopt, root, "0"));
  }
  auto started = std::chrono::steady_clock::now();
  // The callback ignores what it is given, so nothing is printed until the whole search has ended.
  auto report = DuplicateFinder::find(*mode, sources, volumes, [](const auto&) {});
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  json::Options reply{json::DateEncoding::millisecondsSince1970};
  for (const auto& group : report.groups) {
    std::cout << json::rawValue(group.kind()) << "\t" << json::rawValue(group.category()) << "\t"
              << group.bytes() << "\t" << group.fileCount() << "\n";
    for (const auto& item : group.items()) {
      std::string root;
      // An item carries only its disk id, so the folder is found by position: sources[s] was built
      // from arguments[2 + s], after "--mode" and its value. The third folder is s = 2 and
      // arguments[4]. This holds only while sources keeps the order it was built in. The folder is
      // printed as it was typed, not in its resolved form.
      for (std::size_t s = 0; s < sources.size(); ++s) {
        if (sources[s].id == item.diskID) root = arguments[2 + s];
      }
      std::cout << "\t" << root << "/" << item.path << "\n";
    }
  }
  std::cout << "totals " << json::encodeText(report.totals, reply) << " groups "
            << report.groups.size() << " checked " << report.checked << " unavailable "
            << report.unavailable << "\n";
  std::cerr << "find " << elapsed << " s\n";
  // Both are moved away here, so this must stay after the last line that reads them.
  keepUntilExit(std::move(sources));
  keepUntilExit(std::move(report));
  return 0;
}

const Command::Registration searchCommand(
    "search", "SNAPSHOT... -- QUERY",
    "runs a catalogue query (a query JSON object, or a text ordered by name) over snapshot files "
    "(either form) and prints the first page of 150 rows and the totals",
    search);
const Command::Registration dupesCommand(
    "dupes", "--mode name|content DIR...",
    "finds duplicate files and folders over the given folders, each standing for one disk, and "
    "prints the groups and totals",
    dupes);

}  // namespace

}  // namespace brisek::tool
