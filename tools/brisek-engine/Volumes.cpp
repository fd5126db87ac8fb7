/*
 * Prints the volumes that discovery reports as mounted, as one JSON text or as tab-separated
 * lines. Finding none still exits with 0.
 */
#include <iostream>

#include "BrisekCore/Volumes/VolumeDiscovery.h"
#include "Command.h"

namespace brisek::tool {

namespace {

int volumes(const std::vector<std::string>& arguments) {
  bool asJson = !arguments.empty() && arguments[0] == "--json";
  // The flag counts only in first place and must then stand alone.
  if (arguments.size() > (asJson ? 1u : 0u)) throw UsageError{"unexpected argument"};
  auto list = VolumeDiscovery::mounted();
  if (asJson) {
    std::cout << json::encodeText(list) << "\n";
    return 0;
  }
  // An unknown capacity is printed as "-" so that each line keeps its five columns.
  for (const auto& volume : list) {
    std::cout << volume.identity << "\t" << volume.name << "\t"
              << (volume.internalDisk ? "internal" : "external") << "\t"
              << (volume.capacity ? std::to_string(*volume.capacity) : "-") << "\t"
              << volume.root.native() << "\n";
  }
  if (list.empty()) std::cerr << "no volume with a file-system UUID is mounted\n";
  return 0;
}

const Command::Registration registration(
    "volumes", "[--json]",
    "lists the mounted volumes: identity, name, internal flag, capacity in bytes, mount point",
    volumes);

}  // namespace

}  // namespace brisek::tool
