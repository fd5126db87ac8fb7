/*
 * Wraps a folder in a MountedVolume made up for the scan and captures it into a snapshot. Progress
 * goes to standard error while the capture runs and the result to standard output after it, so the
 * two can be redirected apart; one flag turns both into JSON. The snapshot file, when asked for,
 * is written before the result is printed.
 */
#include <iostream>

#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Support/JsonWriter.h"
#include "BrisekCore/Volumes/MountedVolume.h"
#include "BrisekCore/Volumes/SnapshotReader.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "Command.h"

namespace brisek::tool {

namespace {

void printStats(const char* label, const MediaStats& stats) {
  std::cout << label << "bytes " << stats.bytes << ", seconds " << stats.seconds << ", files "
            << stats.files << ", folders " << stats.folders << ", media " << stats.mediaFiles
            << ", unknown durations " << stats.unknownDurations << ", skipped " << stats.skipped
            << "\n";
}

std::string phaseName(ScanProgress::Phase phase) {
  // The phase encodes as a quoted word, so the first and last characters are dropped: five
  // characters, three letters within quotes, become substr(1, 3). The length test keeps size() - 2
  // from wrapping around on a shorter text.
  std::string quoted = json::encodeText(phase);
  return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : quoted;
}

// Captures any folder as if it were the root of a volume of its own, and prints the root's
// statistics, the unreadable places and the progress (to standard error, as the scan throttles
// it).
int scan(const std::vector<std::string>& arguments) {
  bool asJson = false;
  std::optional<std::string> folder;
  std::optional<std::string> saveTo;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto& argument = arguments[i];
    if (argument == "--json") {
      asJson = true;
    } else if (argument == "--save") {
      if (i + 1 == arguments.size()) throw UsageError{"--save needs a file"};
      // Takes the next argument as the file, whatever it looks like, and steps over it so that it
      // is not read again as the folder.
      saveTo = arguments[++i];
    } else if (!folder) {
      folder = argument;
    } else {
      throw UsageError{"unexpected argument: " + argument};
    }
  }
  if (!folder) throw UsageError{"a folder is needed"};
  std::filesystem::path root(*folder);
  MountedVolume volume("scan", std::filesystem::absolute(root).filename().string(), true,
                       std::nullopt, root, "scan");
  // The flag is captured by value, so the callback does not depend on this function's variables.
  SnapshotReader::Report report = [asJson](const ScanProgress& progress) {
    if (asJson) {
      std::cerr << json::encodeText(progress) << "\n";
    } else {
      std::cerr << phaseName(progress.phase) << " files " << progress.files << " folders "
                << progress.folders << " bytes " << progress.bytes << " skipped "
                << progress.skipped << " media " << progress.media << " measured "
                << progress.measured << " " << progress.path << "\n";
    }
  };
  Snapshot snapshot = SnapshotReader::capture(volume, "", nullptr, report);
  if (saveTo) SnapshotStore::writeFile(snapshot, *saveTo);
  std::vector<std::string> unreadable;
  if (snapshot.unreadablePaths) {
    // Sorted in a copy, so that the output order does not depend on the snapshot's container.
    // Without unreadable places the list stays empty, and the JSON still has the key with an empty
    // array.
    unreadable.assign(snapshot.unreadablePaths->begin(), snapshot.unreadablePaths->end());
    std::sort(unreadable.begin(), unreadable.end());
  }
  if (asJson) {
    nlohmann::ordered_json out;
    // The root is encoded to text and parsed back so that it nests as JSON instead of appearing as
    // a quoted string. The ordered type keeps the keys in the order they are set here.
    out["root"] = nlohmann::ordered_json::parse(json::encodeText(snapshot.root));
    out["entryCount"] = snapshot.entryCount();
    out["unreadablePaths"] = unreadable;
    std::cout << out.dump() << "\n";
  } else {
    std::cout << "entries: " << snapshot.entryCount() << "\n";
    printStats("root: ", snapshot.root.stats);
    for (const auto& path : unreadable) std::cout << "unreadable: " << path << "\n";
  }
  keepUntilExit(std::move(snapshot));
  return 0;
}

const Command::Registration registration(
    "scan", "DIR [--json] [--save FILE]",
    "scans a folder as a volume rooted there: root statistics, unreadable paths, progress; "
    "--save writes the snapshot file",
    scan);

}  // namespace

}  // namespace brisek::tool
