/*
 * Polls a folder watcher and prints the folders that changed, standing in for the scans that would
 * normally use them up. Each printed checkpoint is committed with a fresh date, and that date is
 * passed to the next checkpoint request. Without a count the loop runs until the process is
 * stopped.
 */
#include <charconv>
#include <chrono>
#include <iostream>
#include <thread>

#include "BrisekCore/Volumes/VolumeEvents.h"
#include "Command.h"

namespace brisek::tool {

namespace {

// The whole text must be a number, so "1s" is refused. The test is written as !(value > 0) because
// NaN fails every comparison and is thereby refused too.
double parsePositive(const std::string& text, const char* what) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !(value > 0)) {
    throw UsageError{std::string("bad ") + what + ": " + text};
  }
  return value;
}

// Watches a folder as if it were a volume and, every interval, takes a checkpoint the way a scan
// does: a checkpoint that asks for a scan is printed and then committed as if that scan had been
// published, so the next one names only what changed after it.
int watch(const std::vector<std::string>& arguments) {
  std::optional<std::string> folder;
  double interval = 1.0;
  std::optional<long> count;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if ((argument == "--interval" || argument == "--count") && i + 1 < arguments.size()) {
      // Skipping two characters drops the dashes, so the message reads "bad interval: x".
      double value = parsePositive(arguments[++i], argument.c_str() + 2);
      if (argument == "--interval") {
        interval = value;
      } else {
        count = static_cast<long>(value);
      }
    } else if (!folder && !argument.starts_with("--")) {
      folder = argument;
    } else {
      throw UsageError{"unexpected argument: " + argument};
    }
  }
  if (!folder) throw UsageError{"expected a folder"};

  MountedVolume volume("watched-folder", *folder, false, std::nullopt, *folder, "0");
  auto watcher = VolumeEvents::start(volume);
  if (!watcher) {
    std::cerr << "brisek-engine: cannot watch " << volume.root.native() << "\n";
    return 1;
  }
  std::cout << "watching " << volume.root.native() << ": " << watcher->watchCount()
            << " folders, journal " << watcher->journalID() << std::endl;

  std::optional<Date> published;
  for (long printed = 0; !count || printed < *count;) {
    auto checkpoint = watcher->checkpoint(published, false);
    // An empty list means nothing changed: it is neither printed, committed nor counted towards
    // --count. A missing list is different and asks for a scan of the whole volume.
    if (checkpoint.directories && checkpoint.directories->empty()) {
      std::this_thread::sleep_for(std::chrono::duration<double>(interval));
      continue;
    }
    std::cout << "checkpoint " << checkpoint.serial << ": ";
    if (!checkpoint.directories) {
      std::cout << "scan the whole volume\n";
    } else {
      std::cout << checkpoint.directories->size() << " folders\n";
      for (const auto& directory : *checkpoint.directories) std::cout << "  " << directory << "\n";
    }
    std::cout.flush();
    // The same date goes to the commit and to the next checkpoint call, so both sides agree on
    // when the pretended scan was published.
    published = Date::now();
    watcher->commit(checkpoint, *published);
    ++printed;
  }
  return 0;
}

const Command::Registration registration(
    "watch", "DIR [--interval SECONDS] [--count N]",
    "watches DIR and prints, as it changes, the folders a scan would rescan (stops after N "
    "checkpoints when given)",
    watch);

}  // namespace

}  // namespace brisek::tool
