// The snapshot command: packs, unpacks, describes and queries snapshot files (either form), as
// written by "scan --save" or found in a library's "Snapshots" folder, and compacts a folder.

#include <chrono>
#include <filesystem>
#include <iostream>

#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "Command.h"

namespace brisek::tool {

namespace {

Snapshot readSnapshot(const std::string& path) { return SnapshotStore::loadFile(path); }

/// Splits the arguments into plain ones and the flag --hide-service.
std::vector<std::string> plainArguments(const std::vector<std::string>& arguments, bool& hide) {
  std::vector<std::string> plain;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--hide-service") {
      hide = true;
    } else {
      plain.push_back(arguments[i]);
    }
  }
  return plain;
}

int snapshotCommand(const std::vector<std::string>& arguments) {
  if (arguments.empty()) throw UsageError{"a subcommand is needed"};
  const std::string& action = arguments[0];
  bool hide = false;
  auto args = plainArguments(arguments, hide);
  auto need = [&](std::size_t least, std::size_t most) {
    if (args.size() < least || args.size() > most) throw UsageError{"wrong arguments for " + action};
  };

  if (action == "pack" || action == "unpack") {
    need(2, 2);
    Snapshot snapshot = readSnapshot(args[0]);
    std::string json = snapshot.toJson();
    files::writeAtomically(args[1], action == "pack" ? SnapshotStore::packed(json) : json);
    return 0;
  }
  if (action == "stat") {
    need(1, 1);
    auto start = std::chrono::steady_clock::now();
    std::string bytes = files::readBounded(args[0], SnapshotStore::defaultMaxJsonBytes);
    Snapshot snapshot = SnapshotStore::decodeFile(bytes);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    nlohmann::ordered_json out;
    out["fileBytes"] = bytes.size();
    out["compressed"] = bytes.starts_with(SnapshotStore::magic);
    out["loadSeconds"] = seconds;
    out["entryCount"] = snapshot.entryCount();
    out["childrenLists"] = snapshot.childrenListCount();
    if (snapshot.unreadablePaths) {
      out["unreadablePaths"] = snapshot.unreadablePaths->size();
    } else {
      out["unreadablePaths"] = nullptr;
    }
    out["root"] = json::parse(json::encodeText(snapshot.root));
    if (snapshot.changes) out["changes"] = json::parse(json::encodeText(*snapshot.changes));
    std::cout << out.dump() << "\n";
    return 0;
  }
  if (action == "search") {
    need(2, 4);
    Snapshot snapshot = readSnapshot(args[0]);
    auto page = snapshot.search(args[1], args.size() > 2 ? integerArgument(args[2]) : 0,
                                args.size() > 3 ? integerArgument(args[3]) : 50, hide, {});
    std::cout << json::encodeText(page) << "\n";
    return 0;
  }
  if (action == "page") {
    need(2, 4);
    Snapshot snapshot = readSnapshot(args[0]);
    auto page = snapshot.page(args[1], args.size() > 2 ? integerArgument(args[2]) : 0,
                              args.size() > 3 ? integerArgument(args[3]) : 50, hide, {});
    std::cout << json::encodeText(page) << "\n";
    return 0;
  }
  if (action == "reveal") {
    need(2, 3);
    Snapshot snapshot = readSnapshot(args[0]);
    auto reveal =
        snapshot.reveal(args[1], args.size() > 2 ? integerArgument(args[2]) : 50, hide, {}, false);
    std::cout << json::encodeText(reveal) << "\n";
    return 0;
  }
  if (action == "compact") {
    need(1, 1);
    std::cout << json::encodeText(SnapshotStore::compactExisting(args[0])) << "\n";
    return 0;
  }
  throw UsageError{"unknown subcommand: " + action};
}

const Command::Registration registration(
    "snapshot",
    "pack IN OUT | unpack IN OUT | stat FILE | search FILE TEXT [OFFSET [LIMIT]] [--hide-service] | "
    "page FILE FOLDER [OFFSET [LIMIT]] [--hide-service] | reveal FILE PATH [PAGESIZE] "
    "[--hide-service] | compact FOLDER",
    "packs, unpacks, describes and queries snapshot files; compacts a snapshot folder",
    snapshotCommand);

}  // namespace

}  // namespace brisek::tool
